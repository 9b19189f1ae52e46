// SPDX-License-Identifier: MIT
// Where a session socket speaks to WireGuard from. WireGuard defends itself per source address:
// under load it answers handshakes with cookies bound to the sender's address and port, and
// admits only so many handshakes per address and second. Behind the server every client would
// be one address, 127.0.0.1, and one flood would starve them all; so when WireGuard is on the
// IPv4 loopback each client's session speaks from a loopback address of its own, drawn from its
// host with the process's keyed hash. A client keeps its address across ports and sessions, and
// the ports of one address stop bounding the sessions.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>

#include "server/session_table.hpp"

namespace quillon::server {

// The loopback address for the sessions of `client`'s host (host_of), keyed with `seed`: in
// 127.0.0.0/8 but out of 127.0.0.0/16, where the system's own addresses lie (127.0.0.1,
// 127.0.0.53, 127.0.1.1), and never with a last byte of 0 or 255. That leaves 255 * 256 * 254
// addresses, about 16.6 million.
asio::ip::address_v4 session_source(const ClientKey& client, std::uint64_t seed);

// Whether the session sources apply: WireGuard at an IPv4 loopback address.
bool sources_per_client(const asio::ip::udp::endpoint& forward);

// Whether a session socket that the system bound to `bound` must give its port back and bind
// again: a session never holds WireGuard's own port, on any address, or WireGuard could not take
// its port again after a restart.
bool must_rebind(const asio::ip::udp::endpoint& bound, const asio::ip::udp::endpoint& forward);

}  // namespace quillon::server
