// SPDX-License-Identifier: MIT
// Hands the records of the logging front to a plain callback.
#pragma once

#include "platform/log.hpp"

#include <cstdint>

namespace quillon {

// Receives a level index (5 minus the level number: 4 error ... 0 trace) and a NUL-terminated
// UTF-8 message that is valid only for the duration of the call.
using LogCallback = void (*)(std::uint32_t level_index, const char* message);

class CallbackLogger final : public log::Logger {
 public:
  explicit CallbackLogger(LogCallback callback) : callback_(callback) {}
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& record) override;
  void flush() override {}

 private:
  LogCallback callback_;
};

// Installs the callback as the process's logger and lets error, warning and info records
// through. The first call wins; later calls change nothing.
void install_log_callback(LogCallback callback);

// Writes "[LEVEL] message\n" to standard error as one line. When standard error is the systemd
// journal, each line of it starts with the record's syslog priority ("<3>" for an error), which
// journald takes off again.
void log_to_stderr(std::uint32_t level_index, const char* message);

}  // namespace quillon
