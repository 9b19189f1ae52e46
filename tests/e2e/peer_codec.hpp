// SPDX-License-Identifier: MIT
// The server side of both wire formats, as the far end of the end-to-end runs speaks them:
// UDP-over-TCP frames (16-bit big-endian length, then the datagram) and LWO v1/v2 as a VPN
// server applies it. Written apart from the program's own transforms, so that an end-to-end run
// compares two implementations of each format instead of one with itself.
//
// Pure functions on byte spans; randomness comes in as arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillon::e2e {

using Key = std::array<std::uint8_t, 32>;

// ---- UDP-over-TCP frames ----

inline constexpr std::size_t FRAME_HEADER_SIZE = 2;

struct Frame {
  std::span<const std::uint8_t> datagram;
  std::size_t size;  // header and datagram: how far the next frame starts
};

// The first frame at the start of `bytes`, or nullopt while it is incomplete.
std::optional<Frame> first_frame(std::span<const std::uint8_t> bytes);

// The frame header of a datagram of `length` bytes.
std::array<std::uint8_t, FRAME_HEADER_SIZE> frame_header(std::uint16_t length);

// ---- LWO v1: the leading bytes XORed with the receiver's public key, byte 1 a random marker ----
namespace lwo_v1 {

// Disguises a plain WireGuard message. `marker` becomes byte 1 with bit 7 set.
void obfuscate(std::span<std::uint8_t> datagram, const Key& key, std::uint8_t marker);

// Restores a disguised message; anything it does not recognise stays as it is.
void deobfuscate(std::span<std::uint8_t> datagram, const Key& key);

}  // namespace lwo_v1

// ---- LWO v2: a length-dependent key stream, a length tag in byte 1, padded handshakes ----
namespace lwo_v2 {

// Random input of one obfuscation: byte 0 draws the padding length (1 + byte 0), the rest is
// the padding itself.
inline constexpr std::size_t RANDOM_SIZE = 257;

// Disguises the `length`-byte message at the start of `buffer`, padding handshake messages
// inside `buffer`. Returns the length to send.
std::size_t obfuscate(std::span<std::uint8_t> buffer, std::size_t length, const Key& key,
                      std::span<const std::uint8_t, RANDOM_SIZE> random);

// Restores a disguised message and returns its plain length; nullopt when a tagged datagram
// fails its checks and must be dropped. Untagged datagrams come back unchanged.
std::optional<std::size_t> deobfuscate(std::span<std::uint8_t> datagram, const Key& key);

}  // namespace lwo_v2

}  // namespace quillon::e2e
