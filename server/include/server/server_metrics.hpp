// SPDX-License-Identifier: MIT
// What the server's metrics endpoint serves: the figures of each listener, read from what the
// workers and the session budget count already (nothing is counted for the metrics alone), as
// Prometheus metric families:
//
//   quillon_server_build_info{version}                          gauge, always 1
//   quillon_server_sessions{listener,state}                     gauge: confirmed, unconfirmed
//   quillon_server_datagrams_total{listener,direction}          to_wireguard, to_client
//   quillon_server_bytes_total{listener,direction}
//   quillon_server_dropped_datagrams_total{listener,cause}
//   quillon_server_refusals_total{listener,cause}
//   quillon_server_evictions_total{listener}
//   quillon_server_handshake_timeouts_total{listener}
//
// Every label value of every listener has its sample from the first scrape on, zeros included,
// so that a rate over a cause that has not happened yet is 0 rather than no data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/counters.hpp"
#include "server/metrics_text.hpp"

namespace quillon::server {

struct ListenerFigures {
  // The listener as operators name it: its method, with the version under lwo ("lwo-v1",
  // "lwo-v2", "udp-over-tcp").
  std::string name;
  std::uint64_t sessions_confirmed = 0;    // WireGuard has answered them
  std::uint64_t sessions_unconfirmed = 0;  // not yet
  // Datagrams and bytes each way, and what was not relayed, by cause. The refusals of a session
  // are among the causes (drop_for): the datagrams of a refused client under lwo, the refused
  // connections under udp-over-tcp.
  stats::TrafficSnapshot traffic;
  std::uint64_t evictions = 0;  // unconfirmed sessions closed for a newcomer at the cap
  // Sessions closed unconfirmed when they ran out: WireGuard never answered them.
  std::uint64_t handshake_timeouts = 0;
};

// The families above, `version` in the build information; each family's samples listener by
// listener, in the order given.
std::vector<MetricFamily> server_metric_families(std::span<const ListenerFigures> listeners,
                                                 std::string_view version);

}  // namespace quillon::server
