// SPDX-License-Identifier: MIT
// The key parser and the Base64 decoder under it: an accepted text is the one canonical
// encoding of what it decodes to, so encoding the result gives the text back; any 32 bytes,
// encoded, parse back to the same key.
#include <string>

#include "cli.hpp"
#include "fuzz_target.hpp"
#include "platform/base64.hpp"

namespace {

// RFC 4648 section 4, with padding.
std::string encode(std::span<const std::uint8_t> bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (n > 2) group |= bytes[i + 2];
    for (std::size_t s = 0; s < 4; ++s) {
      out += s <= n ? ALPHABET[(group >> (18 - 6 * s)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace

QUILLON_FUZZ_TARGET(parse_key) {
  const std::string text(input.begin(), input.end());

  const auto decoded = quillon::base64_decode(text);
  if (decoded) FUZZ_CHECK(encode(*decoded) == text);

  const auto key = quillon::cli::parse_key(text);
  FUZZ_CHECK(key.has_value() == (decoded && decoded->size() == 32));
  if (key) {
    FUZZ_CHECK(text.size() == 44 && text.back() == '=');
    FUZZ_CHECK(encode(*key) == text);
  } else if (!decoded) {
    FUZZ_CHECK(key.error() == "invalid base64 key: " + decoded.error());
  } else {
    FUZZ_CHECK(key.error() ==
               "WireGuard key must be 32 bytes, got " + std::to_string(decoded->size()));
  }

  // The same input read as raw key bytes: every 32 bytes have a text that parses back to them.
  if (input.size() >= 32) {
    const auto bytes = input.first(32);
    const auto back = quillon::cli::parse_key(encode(bytes));
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(std::equal(back->begin(), back->end(), bytes.begin()));
  }
}
