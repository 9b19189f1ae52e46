// SPDX-License-Identifier: MIT
// LWO version 1: the leading bytes of each WireGuard message XORed with the receiving peer's
// public key, repeated, and byte 1 overwritten with a random marker whose bit 7 is set. The
// length of a datagram never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "obfuscators/config.hpp"

namespace quillon::lwo::v1 {

// Number of leading bytes disguised for a plain message type: 148 (handshake initiation),
// 92 (handshake response), 64 (cookie reply), 32 (transport data); 0 for any other type.
std::size_t prefix_length(std::uint8_t type);

// Whether `obfuscate` changes this plain datagram, and so needs a random byte: a known type
// and at least its prefix length. Every other datagram travels unchanged.
bool obfuscates(std::span<const std::uint8_t> datagram);

// Disguises a plain datagram in place for the peer whose public key is `key`. Byte 1 becomes
// `random | 0x80`. Datagrams that `obfuscates` refuses are left as they are.
void obfuscate(std::span<std::uint8_t> datagram, const WireGuardKey& key, std::uint8_t random);

// Restores a datagram disguised for `key`, in place. Never rejects: a datagram whose type
// byte does not decode to 1 to 4, or that is shorter than its prefix length, is left as it is.
void deobfuscate(std::span<std::uint8_t> datagram, const WireGuardKey& key);

}  // namespace quillon::lwo::v1
