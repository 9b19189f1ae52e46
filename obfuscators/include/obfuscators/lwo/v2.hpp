// SPDX-License-Identifier: MIT
// LWO version 2: one key, the server's public key, both ways. The leading bytes of handshake
// and transport messages are XORed with a key stream S(j) = (K[j mod 32] + N + j) mod 256,
// N being the datagram's total length mod 256; byte 1 carries the length tag
// 0x40 | ((K[0] + N) & 0x3F); handshakes are padded with 1 to 256 random bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "obfuscators/config.hpp"

namespace quillon::lwo::v2 {

inline constexpr std::size_t MAX_PADDING = 256;

// The random input of one handshake: the padding is `length_draw + 1` bytes (1 to 256), taken
// from the front of `bytes`. Transport data and unrecognised datagrams do not read it.
struct HandshakeRandom {
  std::uint8_t length_draw = 0;
  std::array<std::uint8_t, MAX_PADDING> bytes{};
};

// Whether `obfuscate` pads this plain datagram, and so needs a HandshakeRandom drawn from the
// random source: a handshake initiation of at least 148 bytes or a response of at least 92.
bool pads(std::span<const std::uint8_t> datagram);

// Disguises the first `n` bytes of `buffer` in place; `buffer.size()` is the capacity that
// bounds the padding, which is written behind byte n - 1 and left out when it would not fit.
// Returns the length to send. Datagrams of other types, or too short for their type, are left
// as they are and keep their length.
std::size_t obfuscate(std::span<std::uint8_t> buffer, std::size_t n, const WireGuardKey& key,
                      const HandshakeRandom& random);

// Restores a datagram in place. Untagged datagrams (byte 1 outside 0x40 to 0x7F, or shorter
// than 2 bytes) are accepted unchanged. A tagged datagram must carry the tag and the reserved
// bytes of its length and key and a type whose length range holds it, else it is rejected
// (nullopt). Returns the length to deliver: 148 or 92 for handshakes, whose padding is cut
// off, the whole length otherwise.
std::optional<std::size_t> deobfuscate(std::span<std::uint8_t> datagram, const WireGuardKey& key);

}  // namespace quillon::lwo::v2
