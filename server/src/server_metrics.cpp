// SPDX-License-Identifier: MIT
#include "server/server_metrics.hpp"

#include <array>
#include <cstddef>

#include "server/session_table.hpp"

namespace quillon::server {
namespace {

using stats::Drop;
using stats::Way;

struct Direction {
  Way way;
  std::string_view label;
};
constexpr std::array DIRECTIONS = {Direction{Way::ToServer, "to_wireguard"},
                                   Direction{Way::ToClient, "to_client"}};

// The causes of dropped datagrams as the metrics name them, stable across versions: a query
// keeps its meaning when a summary line rewords a cause.
struct DropLabel {
  Drop cause;
  std::string_view label;
};
constexpr std::array DROPS = {
    DropLabel{Drop::InvalidInput, "invalid_input"},
    DropLabel{Drop::V2Reject, "v2_reject"},
    DropLabel{Drop::BadMac1, "bad_mac1"},
    DropLabel{Drop::NoSession, "no_session"},
    DropLabel{Drop::KeyLookup, "key_lookup"},
    DropLabel{Drop::RandomSource, "random_source"},
    DropLabel{Drop::SendFailure, "send_failure"},
    DropLabel{Drop::WireGuardUnreachable, "wireguard_unreachable"},
};

struct RefusalLabel {
  SessionRefusal refusal;
  std::string_view label;
};
constexpr std::array REFUSALS = {
    RefusalLabel{SessionRefusal::Cap, "session_cap"},
    RefusalLabel{SessionRefusal::Failed, "open_failed"},
    RefusalLabel{SessionRefusal::PrefixCap, "prefix_cap"},
    RefusalLabel{SessionRefusal::Rate, "rate_limit"},
    RefusalLabel{SessionRefusal::PrefixRate, "prefix_rate"},
};

// Every cause is served once, as a drop or as a refusal, but the client program's own two
// (NoClientYet, SourceCheck): a new cause must find its place above.
constexpr std::size_t CLIENT_ONLY_CAUSES = 2;
static_assert(DROPS.size() + REFUSALS.size() + CLIENT_ONLY_CAUSES == stats::DROP_CAUSE_COUNT);

MetricLabel listener_label(const ListenerFigures& figures) {
  return {"listener", figures.name};
}

}  // namespace

std::vector<MetricFamily> server_metric_families(std::span<const ListenerFigures> listeners,
                                                 std::string_view version) {
  MetricFamily build{"quillon_server_build_info",
                     MetricType::Gauge,
                     "The program's version, as a label; the value is always 1.",
                     {}};
  build.add({{"version", std::string(version)}}, 1);

  MetricFamily sessions{
      "quillon_server_sessions",
      MetricType::Gauge,
      "Sessions open, by state: confirmed (WireGuard has answered the client) or unconfirmed.",
      {}};
  MetricFamily datagrams{"quillon_server_datagrams_total",
                         MetricType::Counter,
                         "Datagrams relayed: from clients to WireGuard (to_wireguard) and from "
                         "WireGuard to clients (to_client).",
                         {}};
  MetricFamily bytes{"quillon_server_bytes_total",
                     MetricType::Counter,
                     "Bytes relayed, as WireGuard's own datagrams (without the method's "
                     "disguise, padding or framing), by direction.",
                     {}};
  MetricFamily drops{"quillon_server_dropped_datagrams_total",
                     MetricType::Counter,
                     "Datagrams not relayed, by cause; those of clients refused a session are "
                     "counted in quillon_server_refusals_total.",
                     {}};
  MetricFamily refusals{"quillon_server_refusals_total",
                        MetricType::Counter,
                        "New clients refused a session, by cause: each datagram of a refused "
                        "client under lwo, each refused connection under udp-over-tcp.",
                        {}};
  MetricFamily evictions{"quillon_server_evictions_total",
                         MetricType::Counter,
                         "Unconfirmed sessions closed to make room for a new client at the "
                         "session cap.",
                         {}};
  MetricFamily timeouts{"quillon_server_handshake_timeouts_total",
                        MetricType::Counter,
                        "Sessions closed at the handshake timeout: WireGuard never answered them.",
                        {}};

  for (const auto& listener : listeners) {
    const auto& traffic = listener.traffic;
    const MetricLabel name = listener_label(listener);
    sessions.add({name, {"state", "confirmed"}}, listener.sessions_confirmed);
    sessions.add({name, {"state", "unconfirmed"}}, listener.sessions_unconfirmed);
    for (const auto& direction : DIRECTIONS) {
      const MetricLabel label{"direction", std::string(direction.label)};
      datagrams.add({name, label}, traffic.datagrams_to(direction.way));
      bytes.add({name, label}, traffic.bytes_to(direction.way));
    }
    for (const auto& drop : DROPS) {
      drops.add({name, {"cause", std::string(drop.label)}}, traffic.drops_of(drop.cause));
    }
    for (const auto& refusal : REFUSALS) {
      refusals.add({name, {"cause", std::string(refusal.label)}},
                   traffic.drops_of(drop_for(refusal.refusal)));
    }
    evictions.add({name}, listener.evictions);
    timeouts.add({name}, listener.handshake_timeouts);
  }

  std::vector<MetricFamily> families;
  for (auto* family :
       {&build, &sessions, &datagrams, &bytes, &drops, &refusals, &evictions, &timeouts}) {
    families.push_back(std::move(*family));
  }
  return families;
}

}  // namespace quillon::server
