// SPDX-License-Identifier: MIT
// UDP offload for tests, independent of the code under test: a sender that hands the system one
// run of datagrams as one segmented message, so that a socket that coalesces receives them as
// one coalesced message.
#pragma once

#include <asio/ip/udp.hpp>
#include <cstdint>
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

}  // namespace quillon::test
