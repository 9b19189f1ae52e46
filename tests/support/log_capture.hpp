// Records what reaches the log callback, for tests that check log lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quillon::test {

struct LoggedLine {
  std::uint32_t index;
  std::string message;
};

// Installs the recording callback as the process's log callback (once per process) and returns
// the recorder. Records made after the call are kept until clear().
class LogCapture {
 public:
  static LogCapture& install();

  std::vector<LoggedLine> lines() const;
  std::vector<std::string> messages() const;
  void clear();

  void record(std::uint32_t index, const char* message);

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

}  // namespace quillon::test
