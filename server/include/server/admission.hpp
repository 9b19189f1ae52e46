// SPDX-License-Identifier: MIT
// What the server takes from a client: under lwo a datagram that the LWO transform restores to a
// well-formed WireGuard message, under udp-over-tcp a frame that holds one; and what that message
// may do. Everything else is dropped, with its cause.
//
// The server is the far end of the client program: what the client disguises, the server
// restores with the server's public key (both versions); its answers it disguises with
// lwo::Obfuscation, keyed with the client's public key under v1 and with its own under v2, the
// answers' handshakes padded.
//
// Only what WireGuard itself would read further reaches it, and only what can start a WireGuard
// exchange opens a session: a handshake initiation whose MAC1 was made for WireGuard's public
// key, which may take the place of an unanswered session when the server is full; and transport
// data of a padded length, from a client that roamed with its tunnel up, while the server has
// room. A response (to a handshake that WireGuard began, MAC1 checked the same), a cookie reply
// and any other transport data go only to a client's existing session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "obfuscators/lwo/transform.hpp"
#include "platform/counters.hpp"
#include "server/session_table.hpp"
#include "server/wireguard_mac.hpp"

namespace quillon::server {

// A well-formed WireGuard message: a type byte of 1 to 4 followed by three reserved zero bytes
// (WireGuard reads the four as one little-endian type number), at the size of its type:
// initiation 148, response 92, cookie reply 64, transport data 32 or more (header, payload,
// tag). WireGuard pads a payload to whole 16-byte blocks but never beyond the interface's MTU,
// so a packet of the MTU's size (1420 by default) leaves unpadded: any length from 32 on occurs.
bool is_wireguard_message(std::span<const std::uint8_t> datagram);

// Transport data padded to whole 16-byte blocks: 32 + 16k bytes. All but the packets of the
// MTU's size are; a keepalive (32) and every small packet of a roaming client are.
bool is_padded_transport(std::span<const std::uint8_t> message);

// What a well-formed WireGuard message from a client may do: the opening it may make when its
// client has no session, or none when it goes to an existing session only. `mac1` checks the
// handshakes for WireGuard's public key; null when the server does not know it, and then any
// initiation may open a session. BadMac1 for a handshake whose MAC1 fails.
std::expected<std::optional<Opening>, stats::Drop> opening_of(std::span<const std::uint8_t> message,
                                                              const Mac1Check* mac1);

// From a client: restores the datagram in place with `restore` and checks that it is WireGuard.
// The plain length, or the cause to drop it for: V2Reject for a tagged datagram that fails its
// checks, InvalidInput for anything that is not a well-formed WireGuard message once restored.
std::expected<std::size_t, stats::Drop> admit(const lwo::Deobfuscation& restore,
                                              std::span<std::uint8_t> datagram);

// A client's datagram as admitted: its plain length and what it may do (opening_of).
struct Admitted {
  std::size_t length = 0;
  std::optional<Opening> opening;
};

// admit(), then opening_of() with WireGuard's MAC1 check.
std::expected<Admitted, stats::Drop> admit(const lwo::Deobfuscation& restore, const Mac1Check& mac1,
                                           std::span<std::uint8_t> datagram);

}  // namespace quillon::server
