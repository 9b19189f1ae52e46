// SPDX-License-Identifier: MIT
#include "platform/utf8.hpp"

namespace quillon::utf8 {
namespace {

struct Lead {
  std::size_t length;  // 0: not a lead byte
  unsigned char low;   // range of the first continuation byte
  unsigned char high;
};

Lead lead(unsigned char b0) {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

// Bytes at the start of `s` that belong to one sequence as far as it is acceptable, and whether
// that sequence is complete.
std::pair<std::size_t, bool> scan(std::string_view s) {
  const Lead l = lead(static_cast<unsigned char>(s[0]));
  if (l.length == 0) return {1, false};
  std::size_t i = 1;
  for (; i < l.length && i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? l.low : 0x80) || b > (i == 1 ? l.high : 0xBF)) break;
  }
  return {i, i == l.length};
}

}  // namespace

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, complete] = scan(text.substr(i));
    if (!complete) return false;
    i += length;
  }
  return true;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto [length, complete] = scan(text.substr(i));
    if (complete) {
      out.append(text.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += length;
  }
  return out;
}

}  // namespace quillon::utf8
