// SPDX-License-Identifier: MIT
#include "platform/journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace quillon::journal {

namespace {

// Parses one decimal field of JOURNAL_STREAM ("<device>:<inode>").
template <typename Number>
bool parse_field(std::string_view text, Number& value) {
  // from_chars stops at the first character that does not fit, so the end check is what refuses
  // "12x". Empty text and values too large for Number fail by the error code.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// A process can inherit JOURNAL_STREAM and still have its stderr redirected, so the variable alone
// proves nothing: its device and inode must match those of the open descriptor.
bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string_view text(stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!parse_field(text.substr(0, colon), device) || !parse_field(text.substr(colon + 1), inode)) {
    return false;
  }
  struct stat status {};
  if (::fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

// Every line gets its own prefix: at priority 6, the lines a and b become <6>a and <6>b. A newline
// at the end adds no further prefix. The priority must be a single digit.
std::string with_priority(Priority priority, std::string_view text) {
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::string out;
  out.reserve(text.size() + sizeof prefix);
  bool line_start = true;
  for (const char c : text) {
    if (line_start) out.append(prefix, sizeof prefix);
    out.push_back(c);
    line_start = c == '\n';
  }
  // An empty text is still one (empty) line.
  if (text.empty()) out.append(prefix, sizeof prefix);
  return out;
}

std::string for_stderr(Priority priority, std::string_view text) {
  return stderr_is_journal() ? with_priority(priority, text) : std::string(text);
}

}  // namespace quillon::journal
