// SPDX-License-Identifier: MIT
// The per-datagram step of either LWO version, for whatever loop carries the datagrams: the
// transform, the random draws it needs and the report of a failing random source. No sockets and
// no loop state: the client's relay uses it, and so can the other end of the tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "obfuscators/config.hpp"
#include "obfuscators/lwo/random.hpp"
#include "obfuscators/lwo/v2.hpp"

namespace quillon::lwo {

// Disguises one datagram after another for one peer.
class Obfuscation {
 public:
  // `key`: under v1 the public key of the peer that receives the datagrams, under v2 the
  // server's. `label` names the direction in the line that reports a failing random source
  // (a string literal, e.g. "lwo v2 out").
  Obfuscation(LwoVersion version, const WireGuardKey& key, RandomFill random,
              std::string_view label);

  // Disguises the datagram of `n` bytes at the start of `slot` in place; the slot's size is the
  // capacity that bounds the v2 padding. Returns the length to send. Nothing when the datagram
  // must be dropped: it needs random bytes (a v1 marker, v2 padding) and the source failed,
  // since predictable ones would give it away. A failing source is reported once per run of
  // failures.
  std::optional<std::size_t> apply(std::span<std::uint8_t> slot, std::size_t n);

  // Whether `apply` writes padding behind this plain datagram (a v2 handshake), and so needs
  // room behind it.
  bool pads(std::span<const std::uint8_t> datagram) const {
    return version_ == LwoVersion::V2 && v2::pads(datagram);
  }

 private:
  LwoVersion version_;
  WireGuardKey key_;
  RandomFill random_;
  RandomBytes markers_;          // v1
  v2::HandshakeRandom padding_;  // v2
  RandomFailureReport failures_;
};

// Restores one datagram after another, disguised with `key` (under v1 the public key of the peer
// that receives them, under v2 the server's).
class Deobfuscation {
 public:
  Deobfuscation(LwoVersion version, const WireGuardKey& key) : version_(version), key_(key) {}

  // Restores the datagram in place and returns the length to deliver, or nothing when it is to
  // be dropped (v2 rejects a tagged datagram that fails its checks; v1 rejects none).
  std::optional<std::size_t> apply(std::span<std::uint8_t> datagram) const;

 private:
  LwoVersion version_;
  WireGuardKey key_;
};

}  // namespace quillon::lwo
