// SPDX-License-Identifier: MIT
#include "platform/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace quillon {

namespace {

constexpr std::uint8_t NOT_A_SYMBOL = 0xff;

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(NOT_A_SYMBOL);
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
    values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> SYMBOL_VALUES = make_symbol_values();

std::uint8_t symbol_value(char c) {
  return SYMBOL_VALUES[static_cast<unsigned char>(c)];
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  // 1. Symbols, by position.
  std::size_t symbols = 0;
  std::size_t last_symbol_offset = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    if (symbol_value(text[i]) == NOT_A_SYMBOL) {
      return std::unexpected(
          fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
    }
    ++symbols;
    last_symbol_offset = i;
  }

  // 2. Length: a lone symbol in the last group cannot make a byte.
  const std::size_t tail = symbols % 4;
  if (tail == 1) {
    return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
  }

  // 3. The last symbol of a partial group: its bits beyond the last whole byte must be zero
  //    (two symbols carry 12 bits for one byte, three carry 18 bits for two bytes).
  if (tail != 0) {
    const std::uint8_t unused_mask = tail == 2 ? 0x0f : 0x03;
    if ((symbol_value(text[last_symbol_offset]) & unused_mask) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned char>(text[last_symbol_offset]),
                                         last_symbol_offset));
    }
  }

  // 4. Padding: all symbols first, then exactly the "=" that complete the last group.
  const std::size_t padding = tail == 0 ? 0 : 4 - tail;
  if (text.size() != symbols + padding || text.find('=') < symbols) {
    return std::unexpected(std::string("Invalid padding"));
  }

  std::vector<std::uint8_t> bytes;
  bytes.reserve(symbols / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    bits = (bits << 6) | symbol_value(text[i]);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      bits &= (1u << bit_count) - 1;
    }
  }
  return bytes;
}

}  // namespace quillon
