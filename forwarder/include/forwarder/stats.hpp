// SPDX-License-Identifier: MIT
// What a forwarder tells other threads while it runs: the datagrams it has carried each way and
// how far its connection to the server has come.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/counters.hpp"

namespace quillon::forwarder {

enum class ConnectionState : std::uint8_t {
  WaitingForClient,  // no datagram from the local client yet: nothing to connect for
  Connecting,
  Connected,
  Closed,  // the connection has ended, or could not be made
};

// Written only by the thread that runs the forwarder, read by any: the counters as
// stats::TrafficCounters has them, the state a relaxed atomic stored at each change.
struct ForwarderStats {
  stats::TrafficCounters traffic;
  std::atomic<ConnectionState> connection{ConnectionState::WaitingForClient};

  void enter(ConnectionState state) { connection.store(state, std::memory_order_relaxed); }
};

}  // namespace quillon::forwarder
