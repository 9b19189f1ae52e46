// SPDX-License-Identifier: MIT
// The log of a test: every record that the code under test makes, kept with its level, target
// and message.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace quillon::test {

struct LogLine {
  log::Level level;
  std::string target;
  std::string message;
};

class CapturingLogger final : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    if (!throw_on_.empty() && record.message.starts_with(throw_on_)) {
      throw_on_.clear();
      throw std::runtime_error("injected failure");
    }
    lines_.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  // The next record whose message starts with `prefix` throws instead of being kept: a failure
  // injected at that point of the code that logs it.
  void throw_once_on(std::string prefix) {
    std::lock_guard lock(mutex_);
    throw_on_ = std::move(prefix);
  }
  void flush() override {}

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
  }
  std::vector<std::string> messages(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }
  bool contains(std::string_view message) const {
    for (const auto& line : lines()) {
      if (line.message == message) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    throw_on_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
  std::string throw_on_;
};

// The process's logger: registered on first use (registration is once per process) at the
// given maximum level, and emptied.
CapturingLogger& capture_log(log::Level max_level = log::Level::Info);

}  // namespace quillon::test
