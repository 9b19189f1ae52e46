#include "obfuscators/log_bridge.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t valid_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return length;
}

// Length of the maximal prefix of an invalid sequence that a decoder replaces by one U+FFFD
// (the "substitution of maximal subparts" practice): the lead byte and the continuation bytes
// that were still acceptable after it.
std::size_t invalid_prefix(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) break;
  }
  return i;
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

// The message with every invalid UTF-8 sequence replaced by U+FFFD.
std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t valid = valid_sequence(text.substr(i));
    if (valid != 0) {
      out.append(text.substr(i, valid));
      i += valid;
    } else {
      out += "\xEF\xBF\xBD";
      i += invalid_prefix(text.substr(i));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t valid = valid_sequence(text.substr(i));
    if (valid == 0) return false;
    i += valid;
  }
  return true;
}

}  // namespace

void log_to_stderr(std::uint32_t level_index, const char* message) {
  if (message == nullptr) return;
  std::string_view text(message);
  std::string replaced;
  if (!is_valid_utf8(text)) {
    replaced = replace_invalid(text);
    text = replaced;
  }
  const std::string_view name = level_name(level_index);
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
  // The line goes out in one writev under the stream's lock, so lines of concurrent callers
  // never interleave; anything buffered in the stream goes first.
  ::flockfile(stderr);
  std::fflush(stderr);
  write_all(parts, 5);
  ::funlockfile(stderr);
}

}  // namespace quillon
