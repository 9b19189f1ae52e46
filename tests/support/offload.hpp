// SPDX-License-Identifier: MIT
// UDP offload for tests, independent of the code under test: a sender that hands the system one
// run of datagrams as one segmented message, so that a socket that coalesces receives them as
// one coalesced message.
#pragma once

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon::test {

using Datagram = std::vector<std::uint8_t>;

// Sends `run` (all of the first datagram's size but the last, which may be shorter) from the
// UDP socket `fd` to `to` with one sendmsg and a UDP_SEGMENT control message. Returns the
// system's error text, or an empty text when the run went.
std::string send_run(int fd, const asio::ip::udp::endpoint& to, const std::vector<Datagram>& run);

// Turns receive coalescing on for the UDP socket `fd`; false when the system refuses.
bool coalesce(int fd);

// Why a test of both offloads cannot run on this system, or nothing.
std::optional<std::string> lacks_offload();

// What arrived on a UDP socket, a coalesced message split at the segment size the system
// reported with it.
struct Arrivals {
  std::vector<Datagram> datagrams;
  asio::ip::udp::endpoint from;  // the sender of the last message
  std::size_t coalesced = 0;     // messages that held more than one datagram
};

// Receives on the UDP socket `fd` until `count` datagrams have arrived or `timeout` has passed
// since the last one.
Arrivals receive_datagrams(int fd, std::size_t count, std::chrono::milliseconds timeout);

// UDP_GRO on every UDP socket of process `pid` (each taken over with pidfd_getfd) but the test's
// own, which the process inherited (`inherited`), or nothing when its descriptors cannot be taken.
std::optional<std::vector<int>> coalescing_of_udp_sockets(int pid, std::vector<int> inherited);

}  // namespace quillon::test
