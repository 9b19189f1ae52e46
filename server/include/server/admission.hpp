// SPDX-License-Identifier: MIT
// What the server takes from the internet side under lwo: a datagram that the LWO transform
// restores to a well-formed WireGuard message. Everything else is dropped, with its cause.
//
// The server is the far end of the client program: what the client disguises, the server
// restores with the server's public key (both versions); its answers it disguises with
// lwo::Obfuscation, keyed with the client's public key under v1 and with its own under v2, the
// answers' handshakes padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "obfuscators/lwo/transform.hpp"
#include "platform/counters.hpp"

namespace quillon::server {

// A well-formed WireGuard message: a type byte of 1 to 4 followed by three reserved zero bytes
// (WireGuard reads the four as one little-endian type number), at the size of its type:
// initiation 148, response 92, cookie reply 64, transport data 32 or more (header, payload,
// tag). WireGuard pads a payload to whole 16-byte blocks but never beyond the interface's MTU,
// so a packet of the MTU's size (1420 by default) leaves unpadded: any length from 32 on occurs.
bool is_wireguard_message(std::span<const std::uint8_t> datagram);

// From a client: restores the datagram in place with `restore` and checks that it is WireGuard.
// The plain length, or the cause to drop it for: V2Reject for a tagged datagram that fails its
// checks, InvalidInput for anything that is not a well-formed WireGuard message once restored.
std::expected<std::size_t, stats::Drop> admit(const lwo::Deobfuscation& restore,
                                              std::span<std::uint8_t> datagram);

}  // namespace quillon::server
