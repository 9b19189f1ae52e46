// SPDX-License-Identifier: MIT
// A real WireGuard handshake, captured on the loopback between two wireguard-go peers (Debian's
// 0.0.20220316): the initiation, the response and the first keepalive, byte for byte, with the
// peers' public keys. Golden values for what checks WireGuard's own fields.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "obfuscators/config.hpp"

namespace quillon::test::handshake {

// "EOUh8+7+gmPg0DlMdUvDy9v+llEYfnxD0cE8NW0TCi0=": the responder (the server).
inline constexpr WireGuardKey RESPONDER_KEY = {
    0x10, 0xe5, 0x21, 0xf3, 0xee, 0xfe, 0x82, 0x63, 0xe0, 0xd0, 0x39, 0x4c, 0x75, 0x4b, 0xc3, 0xcb,
    0xdb, 0xfe, 0x96, 0x51, 0x18, 0x7e, 0x7c, 0x43, 0xd1, 0xc1, 0x3c, 0x35, 0x6d, 0x13, 0x0a, 0x2d};
// "xr277bPuxjxQNyShZQ3Z+2C/nOCCwf7zkkoq2gqbOmA=": the initiator (the client).
inline constexpr WireGuardKey INITIATOR_KEY = {
    0xc6, 0xbd, 0xbb, 0xed, 0xb3, 0xee, 0xc6, 0x3c, 0x50, 0x37, 0x24, 0xa1, 0x65, 0x0d, 0xd9, 0xfb,
    0x60, 0xbf, 0x9c, 0xe0, 0x82, 0xc1, 0xfe, 0xf3, 0x92, 0x4a, 0x2a, 0xda, 0x0a, 0x9b, 0x3a, 0x60};

// BLAKE2s-256("mac1----" || RESPONDER_KEY): the key of the initiation's MAC1.
inline constexpr std::string_view RESPONDER_MAC1_KEY_HEX =
    "e63c43f08d1f2eb51caed182b02df6bc98361fe4d2e8c35f5478e4188eb0bf10";

// Type 1, 148 bytes; MAC1 (bytes 116 to 131) keyed for the responder, MAC2 zero.
inline constexpr std::string_view INITIATION_HEX =
    "010000003507f40f63bdf4ef522ee6cbf8aa83a37b488c75a9b55370569a5941f3b599fc7cb60250250d932d0f0e"
    "d1472a06fa9025c92cfc2c12a44629826dde0baa516bf73f5aae49118e566d6916848f9e047446e750a5b95887c3"
    "5964ee304577c20bcb8b6e6a6540ae6f0c0b96692d0b455f949cdd034d9703f39254c14eeb0d314b000000000000"
    "00000000000000000000";
// Type 2, 92 bytes; MAC1 (bytes 60 to 75) keyed for the initiator, MAC2 zero.
inline constexpr std::string_view RESPONSE_HEX =
    "02000000853b46e93507f40fb5749c711f0a9ec906aafbe549937b0706033a4382931236da7975d47c492434511f"
    "af3c0eb1d4466883c259da6c315db4ccc85a2d1d460c69d4fa1cd37c0d3a00000000000000000000000000000000";
// Type 4, 32 bytes: the initiator's first keepalive (counter 0, an empty payload and its tag).
inline constexpr std::string_view KEEPALIVE_HEX =
    "04000000853b46e900000000000000009b923a310013ef47d8afc848b9bd66ad";

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  const auto digit = [](char c) {
    return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  };
  std::vector<std::uint8_t> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return bytes;
}

}  // namespace quillon::test::handshake
