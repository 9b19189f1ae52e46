// SPDX-License-Identifier: MIT
// Traffic counters in tests: expected figures written as one expression, readable failures, and
// a wait for figures that a relay on another thread adds once its batch is through.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "platform/counters.hpp"

namespace quillon::stats {

inline void PrintTo(const TrafficSnapshot& counts, std::ostream* out) {
  *out << "{to server " << counts.datagrams_to(Way::ToServer) << " datagrams "
       << counts.bytes_to(Way::ToServer) << " bytes, to client "
       << counts.datagrams_to(Way::ToClient) << " datagrams " << counts.bytes_to(Way::ToClient)
       << " bytes, dropped:";
  for (std::size_t i = 0; i < DROP_CAUSE_COUNT; ++i) {
    if (counts.drops[i] != 0)
      *out << " " << to_string(static_cast<Drop>(i)) << " " << counts.drops[i];
  }
  *out << "}";
}

}  // namespace quillon::stats

namespace quillon::test {

// Figures as a test expects them: what went each way, then the drops.
struct Counted {
  std::uint64_t to_server = 0;
  std::uint64_t to_server_bytes = 0;
  std::uint64_t to_client = 0;
  std::uint64_t to_client_bytes = 0;
};

inline stats::TrafficSnapshot counted(
    Counted delivered, std::initializer_list<std::pair<stats::Drop, int>> drops = {}) {
  stats::TrafficSnapshot out;
  out.delivered(stats::Way::ToServer, delivered.to_server, delivered.to_server_bytes);
  out.delivered(stats::Way::ToClient, delivered.to_client, delivered.to_client_bytes);
  for (const auto& [cause, count] : drops) out.dropped(cause, static_cast<std::uint64_t>(count));
  return out;
}

// The figures that `read` gives once they equal `expected`, or the last ones read when they
// still differ after `timeout`: a relay adds a batch's figures after its last send, so a peer
// may have the datagrams a moment before the counters show them.
inline stats::TrafficSnapshot counts_once_equal(
    const std::function<stats::TrafficSnapshot()>& read, const stats::TrafficSnapshot& expected,
    std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto counts = read();
  while (counts != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    counts = read();
  }
  return counts;
}

}  // namespace quillon::test
