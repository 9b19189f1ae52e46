// SPDX-License-Identifier: MIT
#include "server/server_metrics.hpp"

#include <array>
#include <cstddef>

#include "server/session_table.hpp"

namespace quillon::server {
namespace {

using stats::Drop;
using stats::Way;

// A value of a label as the metrics write it, stable across versions: a query keeps its
// meaning when a summary line rewords a cause.
template <typename T>
struct Named {
  T value;
  // Views a string literal, which lives as long as the program; it is copied into a std::string
  // when a sample is built.
  std::string_view label;
};

// The order of these tables is the order of the samples in the output.
constexpr std::array DIRECTIONS = {Named<Way>{Way::ToServer, "to_wireguard"},
                                   Named<Way>{Way::ToClient, "to_client"}};

// The causes that stand for a refused session are left out here, because REFUSALS reads them from
// the same counters. Listing one in both tables would serve the same datagrams twice.
constexpr std::array DROPS = {
    Named<Drop>{Drop::InvalidInput, "invalid_input"},
    Named<Drop>{Drop::V2Reject, "v2_reject"},
    Named<Drop>{Drop::BadMac1, "bad_mac1"},
    Named<Drop>{Drop::NoSession, "no_session"},
    Named<Drop>{Drop::KeyLookup, "key_lookup"},
    Named<Drop>{Drop::RandomSource, "random_source"},
    Named<Drop>{Drop::SendFailure, "send_failure"},
    Named<Drop>{Drop::WireGuardUnreachable, "wireguard_unreachable"},
};

// Counted among the drops (drop_for), served apart.
constexpr std::array REFUSALS = {
    Named<SessionRefusal>{SessionRefusal::Cap, "session_cap"},
    Named<SessionRefusal>{SessionRefusal::Failed, "open_failed"},
    Named<SessionRefusal>{SessionRefusal::PrefixCap, "prefix_cap"},
    Named<SessionRefusal>{SessionRefusal::Rate, "rate_limit"},
    Named<SessionRefusal>{SessionRefusal::PrefixRate, "prefix_rate"},
};

// Every cause is served once, as a drop or as a refusal, but the client program's own two
// (NoClientYet, SourceCheck): a new cause must find its place above.
constexpr std::size_t CLIENT_ONLY_CAUSES = 2;
// The sum is 8 drops, 5 refusals and 2 client causes, so it holds for 15 causes. Only the totals
// are compared: a cause named twice in place of another would still compile, so check the names as
// well.
static_assert(DROPS.size() + REFUSALS.size() + CLIENT_ONLY_CAUSES == stats::DROP_CAUSE_COUNT);

}  // namespace

// The families are created empty, then filled listener by listener, so that each one gathers the
// samples of all listeners under a single HELP and TYPE header. Two listeners give 4 session
// samples, 16 drop samples and 10 refusal samples. Without listeners, only the build information
// has a sample, and the other families are returned empty.
std::vector<MetricFamily> server_metric_families(std::span<const ListenerFigures> listeners,
                                                 std::string_view version) {
  MetricFamily build{"quillon_server_build_info",
                     MetricType::Gauge,
                     "The program's version, as a label; the value is always 1.",
                     {}};
  build.add({{"version", std::string(version)}}, 1);

  // A gauge, because the figure falls again when sessions close; the counters below hold running
  // totals.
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
    // Every sample in this loop carries the listener's name first. Two listeners of the same name
    // would yield samples with identical labels, so the names must differ.
    const MetricLabel name{"listener", listener.name};
    // The two states are separate samples of one family: adding them gives all the sessions of the
    // listener.
    sessions.add({name, {"state", "confirmed"}}, listener.sessions_confirmed);
    sessions.add({name, {"state", "unconfirmed"}}, listener.sessions_unconfirmed);
    for (const auto& direction : DIRECTIONS) {
      // One label serves both families, which keeps the directions of datagrams and bytes in step.
      const MetricLabel label{"direction", std::string(direction.label)};
      datagrams.add({name, label}, traffic.datagrams_to(direction.value));
      bytes.add({name, label}, traffic.bytes_to(direction.value));
    }
    for (const auto& drop : DROPS) {
      drops.add({name, {"cause", std::string(drop.label)}}, traffic.drops_of(drop.value));
    }
    for (const auto& refusal : REFUSALS) {
      // A refusal has no counter of its own in the snapshot: drop_for names the drop cause it was
      // counted under. SessionRefusal::Cap, for instance, reads Drop::SessionCap and is served as
      // session_cap.
      refusals.add({name, {"cause", std::string(refusal.label)}},
                   traffic.drops_of(drop_for(refusal.value)));
    }
    // Evictions and timeouts come from the listener's own figures, not from its traffic snapshot,
    // since they count closed sessions and not datagrams.
    evictions.add({name}, listener.evictions);
    timeouts.add({name}, listener.handshake_timeouts);
  }

  std::vector<MetricFamily> families;
  // The list holds pointers because the elements of an initializer list are const: families listed
  // by value would be copied, not moved. The order here is the order in which they are served.
  for (auto* family :
       {&build, &sessions, &datagrams, &bytes, &drops, &refusals, &evictions, &timeouts}) {
    families.push_back(std::move(*family));
  }
  return families;
}

}  // namespace quillon::server
