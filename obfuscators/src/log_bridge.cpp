// SPDX-License-Identifier: MIT
#include "obfuscators/log_bridge.hpp"

#include "platform/journal.hpp"
#include "platform/utf8.hpp"

#include <fmt/format.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace quillon {
namespace {

// One logger per process, created on the first install and never freed.
std::atomic<CallbackLogger*> installed{nullptr};

std::string_view level_name(std::uint32_t index) {
  switch (index) {
    case 0:
      return "TRACE";
    case 1:
      return "DEBUG";
    case 2:
      return "INFO";
    case 3:
      return "WARN";
    case 4:
      return "ERROR";
    default:
      return "LOG";
  }
}

// The syslog priority that journald files a record under.
journal::Priority journal_priority(std::uint32_t index) {
  switch (index) {
    case 0:
    case 1:
      return journal::Priority::Debug;
    case 3:
      return journal::Priority::Warning;
    case 4:
      return journal::Priority::Error;
    default:
      return journal::Priority::Info;
  }
}

}  // namespace

void CallbackLogger::log(const log::Record& record) {
  // The callback takes a C string: a message with an inner NUL cannot be passed whole.
  if (record.message.find('\0') != std::string_view::npos) return;
  const auto index = static_cast<std::uint32_t>(5 - static_cast<int>(record.level));
  callback_(index, record.message.data());
}

void install_log_callback(LogCallback callback) {
  CallbackLogger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) {
    auto fresh = std::make_unique<CallbackLogger>(callback);
    if (installed.compare_exchange_strong(logger, fresh.get(), std::memory_order_acq_rel)) {
      logger = fresh.release();
    }
  }
  if (log::set_logger(*logger)) {
    log::set_max_level(log::Level::Info);
  }
}

namespace {

// Writes all of `parts` to standard error with as few system calls as the kernel allows.
void write_all(iovec* parts, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, parts, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

// The line goes out in one writev under the stream's lock, so lines of concurrent callers never
// interleave; anything buffered in the stream goes first.
void write_line(iovec* parts, int count) {
  ::flockfile(stderr);
  std::fflush(stderr);
  write_all(parts, count);
  ::funlockfile(stderr);
}

}  // namespace

void log_to_stderr(std::uint32_t level_index, const char* message) {
  if (message == nullptr) return;
  std::string_view text(message);
  std::string replaced;
  if (!utf8::is_valid(text)) {
    replaced = utf8::replace_invalid(text);
    text = replaced;
  }
  const std::string_view name = level_name(level_index);
  if (journal::stderr_is_journal()) {
    // Under the journal every line starts with the record's priority ("<3>[ERROR] ..."), so
    // that `journalctl -p err` finds the errors; journald strips the prefix again.
    std::string line =
        journal::with_priority(journal_priority(level_index), fmt::format("[{}] {}\n", name, text));
    iovec whole{line.data(), line.size()};
    write_line(&whole, 1);
    return;
  }
  char open[] = "[";
  char close[] = "] ";
  char newline[] = "\n";
  iovec parts[] = {
      {open, 1},
      {const_cast<char*>(name.data()), name.size()},
      {close, 2},
      {const_cast<char*>(text.data()), text.size()},
      {newline, 1},
  };
  write_line(parts, 5);
}

}  // namespace quillon
