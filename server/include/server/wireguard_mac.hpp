// SPDX-License-Identifier: MIT
// WireGuard's first MAC of a handshake message, as its receiver checks it before anything else:
// MAC1 = BLAKE2s-128 keyed with BLAKE2s-256("mac1----" || the receiver's public key), over the
// message up to MAC1. Anyone who knows the public key can make one, so it proves no identity;
// what it proves is that the sender knows whom it talks to, which a shape-forged flood does not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "obfuscators/config.hpp"

namespace quillon::server {

using Blake2sDigest = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;

// BLAKE2s-256 of `data`, keyed with `key` (at most 32 bytes; empty: unkeyed).
Blake2sDigest blake2s_256(std::span<const std::uint8_t> data,
                          std::span<const std::uint8_t> key = {});

// Whether `a` and `b` hold the same bytes, in a time that depends on their length only.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Where MAC1 lies in the handshake messages a peer receives: an initiation (type 1, 148 bytes)
// and a response (type 2, 92 bytes). MAC2 follows it; the bytes before it are what it covers.
inline constexpr std::size_t INITIATION_MAC1_OFFSET = 116;
inline constexpr std::size_t RESPONSE_MAC1_OFFSET = 60;

class Mac1Check {
 public:
  // For messages to the peer with `receiver_public_key`: the key is derived once here.
  explicit Mac1Check(const WireGuardKey& receiver_public_key);

  // Whether `message`, an initiation or a response at its size, carries the MAC1 that its
  // receiver expects. False for any other type or size.
  bool valid(std::span<const std::uint8_t> message) const;

  // The MAC1 that `message` should carry (BLAKE2s-128 of the bytes before it), for an
  // initiation or a response at its size; none for anything else.
  std::optional<Mac> compute(std::span<const std::uint8_t> message) const;

  const Blake2sDigest& key() const { return key_; }

 private:
  Blake2sDigest key_;
};

}  // namespace quillon::server
