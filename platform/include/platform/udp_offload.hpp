// SPDX-License-Identifier: MIT
// UDP offload (Linux): a run of equal-size datagrams to one destination sent as one buffer that
// the system cuts into its datagrams (segmentation, UDP_SEGMENT), and a run of datagrams from one
// sender received as one buffer with the size of its segments (coalescing, UDP_GRO). The batch
// types of receive_batch.hpp and send_batch.hpp use them; this header holds what decides whether
// a socket may and how a batch is cut into runs.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace quillon::net {

// The most datagrams one segmented send carries. The system takes up to 64 (128 from Linux 6.9).
inline constexpr std::size_t MAX_SEGMENTS = 64;
// The largest UDP payloads, which bound the bytes of one run as they bound one datagram:
// 65,535 - 20 (IPv4 header) - 8, and 65,535 - 8 (the IPv6 payload length covers the UDP header).
inline constexpr std::size_t MAX_IPV4_PAYLOAD = 65507;
inline constexpr std::size_t MAX_IPV6_PAYLOAD = 65527;

// What a UDP socket does beyond one datagram per buffer.
struct Offload {
  bool segmentation = false;  // sends runs as one buffer each (UDP_SEGMENT)
  bool coalescing = false;    // receives coalesced runs (UDP_GRO)

  friend bool operator==(const Offload&, const Offload&) = default;
};

// Whether an environment switch leaves its feature on: only "0" turns it off; unset (nullptr),
// empty or anything else leaves it on.
bool switch_on(const char* value);

// The offload that the environment allows: both, unless QUILLON_GSO=0 turns segmentation off or
// QUILLON_GRO=0 turns coalescing off. Read once per process; a switch that turns something off
// says so in one info line when it is read.
Offload allowed_offload();

// Whether the Linux release text `release` (uname -r, e.g. "6.1.0-18-amd64") is `major`.`minor`
// or later. A text that does not start with a version counts as older.
bool release_at_least(std::string_view release, int major, int minor);

// Turns on, on the UDP socket `fd`, what `wanted` asks for and the system supports, and returns
// what the socket does: segmentation when the system accepts the UDP_SEGMENT option (Linux 4.18
// and later), coalescing when it accepts UDP_GRO and runs Linux 5.12 or later (the coalescing of
// earlier releases is not trusted). Nothing else about the socket changes.
Offload enable_offload(int fd, Offload wanted);

// The receive buffer asked for on a socket that receives bulk. Under a WireGuard upload at full
// speed the system's default (208 KiB) overflows while the relay is busy with a batch; twice
// this (the system doubles it) holds the bursts measured there. The system caps what is asked
// at net.core.rmem_max, which takes no privilege.
inline constexpr int BULK_RECEIVE_BUFFER = 1 << 20;

// Asks for BULK_RECEIVE_BUFFER, or the system's maximum when that is less, on socket `fd`; never
// lowers what the socket has. Nothing is reported: a smaller buffer only drops more.
void enlarge_receive_buffer(int fd);

// Bounds of one run: at most `max_segments` datagrams and `max_bytes` bytes in all, and segments
// of at most `max_segment_size` bytes (larger ones did not fit the path).
struct RunLimits {
  std::size_t max_segments = MAX_SEGMENTS;
  std::size_t max_bytes = MAX_IPV4_PAYLOAD;
  std::size_t max_segment_size = MAX_IPV6_PAYLOAD;
};

// How many datagrams from the front of `datagrams` (all to one destination, in order) go as the
// next run: the first datagram's size is the segment size; the datagrams behind it join while
// they have that size, and one shorter datagram may end the run, as the system cuts the last
// segment short. At least 1 for a non-empty span: an empty datagram, one larger than
// max_segment_size and one that nothing joins go alone, as plain datagrams.
std::size_t run_length(std::span<const iovec> datagrams, const RunLimits& limits);

}  // namespace quillon::net
