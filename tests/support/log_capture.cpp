#include "support/log_capture.hpp"

#include "obfuscators/log_bridge.hpp"

namespace quillon::test {
namespace {
LogCapture capture;
void record_line(std::uint32_t index, const char* message) { capture.record(index, message); }
}  // namespace

LogCapture& LogCapture::install() {
  install_log_callback(record_line);
  return capture;
}

std::vector<LoggedLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : lines_) out.push_back(line.message);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void LogCapture::record(std::uint32_t index, const char* message) {
  std::lock_guard lock(mutex_);
  lines_.push_back({index, message});
}

}  // namespace quillon::test
