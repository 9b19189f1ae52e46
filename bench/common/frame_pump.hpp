// SPDX-License-Identifier: MIT
// The framing of the UDP-to-TCP references: every datagram travels on the TCP stream as a
// 16-bit big-endian length followed by its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace quillon::bench {

enum class PumpEnd { StreamClosed, Failed, Deadline };

struct PumpResult {
  PumpEnd end = PumpEnd::StreamClosed;
  std::string error;  // what failed, for PumpEnd::Failed
};

struct PumpState;

// Carries datagrams between a connected, non-blocking UDP socket and a connected, non-blocking
// TCP socket in both directions, on one thread with epoll: the datagrams of one recvmmsg go out
// as one gathered write of their frames, and the complete frames of one read go out with one
// sendmmsg. While a gathered write waits for room on the stream, no datagram is read.
// The buffers are allocated once, when the pump is made: make it before the first datagram can
// arrive, so that no datagram waits on the allocation. With `offload` the UDP side receives
// coalesced runs (UDP_GRO) and sends runs of equal-size datagrams segmented (UDP_SEGMENT).
class FramePump {
 public:
  explicit FramePump(bool offload = false);
  ~FramePump();
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  // Returns at the end of the stream, on a failure, or at `deadline_ns` of the monotonic clock.
  PumpResult run(int udp_fd, int tcp_fd, std::int64_t deadline_ns);

 private:
  std::unique_ptr<PumpState> state_;
};

// Sets TCP_NODELAY, as the proxy does on its connection.
void set_no_delay(int tcp_fd);

}  // namespace quillon::bench
