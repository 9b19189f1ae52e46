#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real Prometheus (Debian's package) scrapes the server program's metrics endpoint once a
# second while known traffic crosses the server (server_traffic: three lwo v2 tunnels with a
# stand-in WireGuard, and junk); once the traffic has stopped, Prometheus' HTTP API must give
# back exactly what crossed: datagrams and bytes each way, the sessions open, the junk under its
# cause, nothing else dropped or refused, and the program's version. promtool's lint checks the
# exposition. Exits 77 where Prometheus, curl or jq is missing (prometheus_lib.sh).
set -euo pipefail

traffic=${SERVER_TRAFFIC:?SERVER_TRAFFIC names the server_traffic program}
server=${QUILLON_SERVER_BINARY:?QUILLON_SERVER_BINARY names the server program}
# shellcheck source=prometheus_lib.sh
source "$(dirname "$0")/prometheus_lib.sh"

"$traffic" >"$work/traffic.out" 2>"$work/traffic.err" &
traffic_pid=$!
track "$traffic_pid"
announced() { grep -q '^metrics on 127\.0\.0\.1:[0-9]*$' "$work/traffic.out" || gone "$traffic_pid"; }
wait_for 20 announced || fail "no metrics line within 20 s"
target=$(sed -n 's/^metrics on //p' "$work/traffic.out")
[ -n "$target" ] || fail "the server did not start: $(cat "$work/traffic.err")"
lint "$target"
start_prometheus "$target"

relayed() { grep -q '^relayed ' "$work/traffic.out" || gone "$traffic_pid"; }
wait_for 60 relayed || fail "the traffic did not end within 60 s"
line=$(grep '^relayed ' "$work/traffic.out") || fail "the traffic failed: $(cat "$work/traffic.err")"
# field NAME: the figure NAME=N of the line.
field() { tr ' ' '\n' <<<"$line" | sed -n "s/^$1=//p"; }
echo "sent through the server: ${line#relayed }"

# The traffic has stopped; a worker adds a batch to its counters just after sending it, so the
# scrapes are read until the last datagrams show, bounded, then every figure is compared.
series() { echo "quillon_server_$1{job=\"quillon\",listener=\"lwo-v2\"${2:-}}"; }
caught_up() {
  [ "$(value "$(series datagrams_total ',direction="to_client"')")" = "$(field to_client_datagrams)" ] &&
    [ "$(value "$(series dropped_datagrams_total ',cause="invalid_input"')")" = "$(field invalid_input)" ]
}
wait_for 30 caught_up || echo "the scrapes did not catch up within 30 s" >&2
wait_for 30 scraped_twice quillon_server_build_info || fail "no second scrape within 30 s"

check "target health" "$(target_field health)" up
check "target's last scrape error" "$(target_field lastError)" ""
# 1 build + 2 sessions + 2 x 2 traffic + 8 drop causes + 5 refusal causes + 2
check "samples per scrape" "$(value 'scrape_samples_scraped{job="quillon"}')" 22
for direction in to_wireguard to_client; do
  check "datagrams $direction" "$(value "$(series datagrams_total ",direction=\"$direction\"")")" \
    "$(field "${direction}_datagrams")"
  check "bytes $direction" "$(value "$(series bytes_total ",direction=\"$direction\"")")" \
    "$(field "${direction}_bytes")"
done
check "confirmed sessions" "$(value "$(series sessions ',state="confirmed"')")" "$(field sessions)"
check "unconfirmed sessions" "$(value "$(series sessions ',state="unconfirmed"')")" 0
check "junk dropped as invalid input" \
  "$(value "$(series dropped_datagrams_total ',cause="invalid_input"')")" "$(field invalid_input)"
check "every datagram dropped" "$(value 'sum(quillon_server_dropped_datagrams_total)')" \
  "$(field invalid_input)"
check "refusals" "$(value 'sum(quillon_server_refusals_total)')" 0
check "evictions" "$(value "$(series evictions_total)")" 0
check "handshake timeouts" "$(value "$(series handshake_timeouts_total)")" 0
version=$("$server" --version | awk '{ print $2 }')
check "build information" "$(value "quillon_server_build_info{version=\"$version\"}")" 1

families=$(metadata)
check "type of the sessions" "$(meta "$families" quillon_server_sessions type)" gauge
check "type of the datagrams" "$(meta "$families" quillon_server_datagrams_total type)" counter

echo "Prometheus read: datagrams to WireGuard $(value "$(series datagrams_total ',direction="to_wireguard"')"), to clients $(value "$(series datagrams_total ',direction="to_client"')"); bytes to WireGuard $(value "$(series bytes_total ',direction="to_wireguard"')"), to clients $(value "$(series bytes_total ',direction="to_client"')"); sessions confirmed $(value "$(series sessions ',state="confirmed"')")"

stop_prometheus
untrack "$traffic_pid"
stop "$traffic_pid" || fail "the server did not end with status 0: $(cat "$work/traffic.err")"

finish "Prometheus read back exactly what crossed the server"
