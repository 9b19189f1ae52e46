// SPDX-License-Identifier: MIT
// Strict standard Base64 (RFC 4648 section 4, canonical padding, no whitespace).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

// Decodes `text`, which must be the canonical encoding of its bytes: symbols of the standard
// alphabet, then exactly the padding that completes the last group of four, and zero bits in the
// part of the last symbol that carries no data. The checks run in this order and the first one
// that fails gives the error message:
//
// 1. Every byte is an alphabet symbol or "=". The first byte that is neither gives
//    "Invalid symbol B, offset I." (B its value in decimal, I its position from 0).
// 2. The number of alphabet symbols, wherever they stand, must not leave one symbol over after
//    the last group of four (one symbol carries only 6 bits, less than a byte):
//    "Invalid input length: N" with N the length of the whole text.
// 3. When the last group holds two or three symbols, the low bits of its last symbol that carry
//    no data (4 or 2 of them) must be zero: "Invalid last symbol B, offset I." for that symbol.
// 4. The text must be the symbols followed by exactly the "=" that fill the last group to four
//    (none, one or two): a missing, extra or misplaced "=" gives "Invalid padding".
//
// So "AAAAA" fails by its length, "AAAAAA" (no padding), "AAAA=" and "AA=A" by their padding.
// The empty text decodes to no bytes.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace quillon
