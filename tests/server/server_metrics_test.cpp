// SPDX-License-Identifier: MIT
// The server's metric families from fixed figures, against the exposition written out by hand:
// every family with its HELP and TYPE lines, each listener's samples in its order, every cause
// under its stable name with its own count, and the refusals read from their drop causes.
#include "server/server_metrics.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "server/metrics_text.hpp"

namespace quillon::server {
namespace {

using stats::Drop;
using stats::Way;

// Each figure its own value, so that a sample that reads the wrong counter shows.
ListenerFigures lwo_v2() {
  // The counters have to start at zero, because the calls below add to them or set them once and
  // the expected text holds exactly these numbers.
  ListenerFigures figures;
  figures.name = "lwo-v2";
  // Both counts end up in one gauge family, told apart by the state label, with the confirmed
  // sample written first.
  figures.sessions_confirmed = 3;
  figures.sessions_unconfirmed = 2;
  // One call feeds two families: 1027 is the datagram count and 1'200'004 the byte count.
  // Way::ToServer is written as direction "to_wireguard".
  figures.traffic.delivered(Way::ToServer, 1027, 1'200'004);
  // The byte count is 2^64 - 1, the largest a 64-bit unsigned counter holds. It must be printed
  // digit for digit: a path through double would round it to 18446744073709551616, and a signed
  // one would show -1. Any further bytes delivered this way would wrap the counter.
  figures.traffic.delivered(Way::ToClient, 998, 18'446'744'073'709'551'615u);
  // The causes from 11 to 18 belong to the dropped-datagrams family, whose samples the expected
  // text lists in this same order.
  figures.traffic.dropped(Drop::InvalidInput, 11);
  figures.traffic.dropped(Drop::V2Reject, 12);
  figures.traffic.dropped(Drop::BadMac1, 13);
  figures.traffic.dropped(Drop::NoSession, 14);
  figures.traffic.dropped(Drop::KeyLookup, 15);
  figures.traffic.dropped(Drop::RandomSource, 16);
  figures.traffic.dropped(Drop::SendFailure, 17);
  figures.traffic.dropped(Drop::WireGuardUnreachable, 18);
  // The causes from 21 to 25 are recorded as drops too, but must come out only in the refusals
  // family. The label is not always the enumerator's name: SessionOpenFailed is written as
  // "open_failed".
  figures.traffic.dropped(Drop::SessionCap, 21);
  figures.traffic.dropped(Drop::SessionOpenFailed, 22);
  figures.traffic.dropped(Drop::PrefixCap, 23);
  figures.traffic.dropped(Drop::RateLimit, 24);
  figures.traffic.dropped(Drop::PrefixRate, 25);
  // The client program's causes: never served by the server.
  figures.traffic.dropped(Drop::NoClientYet, 98);
  // Neither 98 nor 99 stands anywhere in the expected text, so a family that let one of these
  // causes through would fail the comparison.
  figures.traffic.dropped(Drop::SourceCheck, 99);
  // Evictions and handshake timeouts are fields of their own, not drop causes, so each gives one
  // sample per listener with no cause label.
  figures.evictions = 31;
  figures.handshake_timeouts = 32;
  return figures;
}

// The whole exposition is compared as one string, so a changed help text, a reordered family or an
// added cause fails here until the expected text is changed with it.
TEST(ServerMetrics, WritesEveryFamilyWithEachListenersSamplesInOrder) {
  // This listener sets only a few figures. Everything left untouched must still appear as a sample
  // of 0, even a cause such as v2_reject.
  ListenerFigures tcp;
  tcp.name = "udp-over-tcp";
  tcp.sessions_confirmed = 1;
  tcp.traffic.delivered(Way::ToServer, 5, 700);
  // The same cause holds 21 for the other listener, so mixed-up listeners would show. The 4 must
  // appear as a refusal, while all dropped-datagram samples of this listener stay 0.
  tcp.traffic.dropped(Drop::SessionCap, 4);
  // The order here is the order of samples inside each family: families form the outer loop of the
  // text, listeners the inner one.
  const std::vector<ListenerFigures> listeners = {lwo_v2(), tcp};

  // The raw string opens right at the first HELP line and closes after a line break, so the output
  // must have no blank line in front and must end in exactly one newline. Indenting the expected
  // lines would make the spaces part of the text. The version passed in appears only as a label of
  // the build info sample, which has no listener label.
  EXPECT_EQ(
      format_metrics(server_metric_families(listeners, "1.2.3")),
      R"(# HELP quillon_server_build_info The program's version, as a label; the value is always 1.
# TYPE quillon_server_build_info gauge
quillon_server_build_info{version="1.2.3"} 1
# HELP quillon_server_sessions Sessions open, by state: confirmed (WireGuard has answered the client) or unconfirmed.
# TYPE quillon_server_sessions gauge
quillon_server_sessions{listener="lwo-v2",state="confirmed"} 3
quillon_server_sessions{listener="lwo-v2",state="unconfirmed"} 2
quillon_server_sessions{listener="udp-over-tcp",state="confirmed"} 1
quillon_server_sessions{listener="udp-over-tcp",state="unconfirmed"} 0
# HELP quillon_server_datagrams_total Datagrams relayed: from clients to WireGuard (to_wireguard) and from WireGuard to clients (to_client).
# TYPE quillon_server_datagrams_total counter
quillon_server_datagrams_total{listener="lwo-v2",direction="to_wireguard"} 1027
quillon_server_datagrams_total{listener="lwo-v2",direction="to_client"} 998
quillon_server_datagrams_total{listener="udp-over-tcp",direction="to_wireguard"} 5
quillon_server_datagrams_total{listener="udp-over-tcp",direction="to_client"} 0
# HELP quillon_server_bytes_total Bytes relayed, as WireGuard's own datagrams (without the method's disguise, padding or framing), by direction.
# TYPE quillon_server_bytes_total counter
quillon_server_bytes_total{listener="lwo-v2",direction="to_wireguard"} 1200004
quillon_server_bytes_total{listener="lwo-v2",direction="to_client"} 18446744073709551615
quillon_server_bytes_total{listener="udp-over-tcp",direction="to_wireguard"} 700
quillon_server_bytes_total{listener="udp-over-tcp",direction="to_client"} 0
# HELP quillon_server_dropped_datagrams_total Datagrams not relayed, by cause; those of clients refused a session are counted in quillon_server_refusals_total.
# TYPE quillon_server_dropped_datagrams_total counter
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="invalid_input"} 11
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="v2_reject"} 12
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="bad_mac1"} 13
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="no_session"} 14
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="key_lookup"} 15
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="random_source"} 16
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="send_failure"} 17
quillon_server_dropped_datagrams_total{listener="lwo-v2",cause="wireguard_unreachable"} 18
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="invalid_input"} 0
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="v2_reject"} 0
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="bad_mac1"} 0
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="no_session"} 0
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="key_lookup"} 0
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="random_source"} 0
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="send_failure"} 0
quillon_server_dropped_datagrams_total{listener="udp-over-tcp",cause="wireguard_unreachable"} 0
# HELP quillon_server_refusals_total New clients refused a session, by cause: each datagram of a refused client under lwo, each refused connection under udp-over-tcp.
# TYPE quillon_server_refusals_total counter
quillon_server_refusals_total{listener="lwo-v2",cause="session_cap"} 21
quillon_server_refusals_total{listener="lwo-v2",cause="open_failed"} 22
quillon_server_refusals_total{listener="lwo-v2",cause="prefix_cap"} 23
quillon_server_refusals_total{listener="lwo-v2",cause="rate_limit"} 24
quillon_server_refusals_total{listener="lwo-v2",cause="prefix_rate"} 25
quillon_server_refusals_total{listener="udp-over-tcp",cause="session_cap"} 4
quillon_server_refusals_total{listener="udp-over-tcp",cause="open_failed"} 0
quillon_server_refusals_total{listener="udp-over-tcp",cause="prefix_cap"} 0
quillon_server_refusals_total{listener="udp-over-tcp",cause="rate_limit"} 0
quillon_server_refusals_total{listener="udp-over-tcp",cause="prefix_rate"} 0
# HELP quillon_server_evictions_total Unconfirmed sessions closed to make room for a new client at the session cap.
# TYPE quillon_server_evictions_total counter
quillon_server_evictions_total{listener="lwo-v2"} 31
quillon_server_evictions_total{listener="udp-over-tcp"} 0
# HELP quillon_server_handshake_timeouts_total Sessions closed at the handshake timeout: WireGuard never answered them.
# TYPE quillon_server_handshake_timeouts_total counter
quillon_server_handshake_timeouts_total{listener="lwo-v2"} 32
quillon_server_handshake_timeouts_total{listener="udp-over-tcp"} 0
)");
}

}  // namespace
}  // namespace quillon::server
