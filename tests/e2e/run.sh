#!/usr/bin/env bash
# One end-to-end scenario: a real WireGuard tunnel (wireguard-go and wg, client and server in two
# network namespaces joined by a veth pair) carried by quillon-obfuscator.
#
#   run.sh udp-over-tcp | lwo-v1 | lwo-v2 | udptunnel-interop | direct
#
# Each WireGuard scenario first measures the tunnel directly (client endpoint = the server's UDP
# port), then through the program running in the client namespace (endpoint = 127.0.0.1 and the
# port it announces) in front of a server-side peer in the server namespace, and prints both
# figures with their ratio. Exit status: 0 passed, 1 failed, 77 skipped (the reason on stdout).
#
# Environment (set by CTest): QUILLON_BINARY, E2E_FRAME_PEER, E2E_LWO_PEER, E2E_DATAGRAMS,
# optionally E2E_FIGURES (a Markdown file that collects one table row per scenario) and
# E2E_SECONDS (length of each iperf3 transfer, default 3).
set -uo pipefail

SCENARIO=${1:-}
SECONDS_PER_TRANSFER=${E2E_SECONDS:-3}

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qo_names qo-e2e qoe qoc qos
ECHO_PORT=6000 # far end of the udptunnel interop
FWMARK=51820
FWMARK_TABLE=100

log() { echo "e2e[$SCENARIO]: $*"; }

skip() {
  echo "SKIP: $*"
  exit 77
}

dump_logs() {
  [ -n "$WORK" ] || return 0
  local f
  for f in "$WORK"/*.out "$WORK"/*.err; do
    [ "${f##*/}" = iperf-srv.out ] && continue
    [ -s "$f" ] || continue
    echo "---- ${f##*/} (last lines)"
    tail -n 15 "$f"
  done
}

fail() {
  echo "FAIL: $*"
  dump_logs
  exit 1
}

trap qo_cleanup EXIT
trap 'echo "FAIL: interrupted"; exit 1' INT TERM HUP

# ---------------------------------------------------------------------------------------------
# Preconditions: what the machine must offer, else a skip with the reason.

check_preconditions() {
  [ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TUN devices)"
  local tools=(ip)
  case $SCENARIO in
    udptunnel-interop) tools+=(udptunnel ss) ;;
    *)
      [ -c /dev/net/tun ] || skip "no /dev/net/tun (wireguard-go needs a TUN device)"
      tools+=(wireguard-go wg iperf3 ping)
      ;;
  esac
  local tool
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/test installs it)"
  done
  local var
  for var in QUILLON_BINARY E2E_FRAME_PEER E2E_LWO_PEER E2E_DATAGRAMS; do
    [ -x "${!var:-}" ] || fail "$var does not name an executable (run through CTest)"
  done
  probe_namespaces
}

# ---------------------------------------------------------------------------------------------
# WireGuard

# Pings until the tunnel answers (WireGuard retries its handshake every 5 s), at most 16 s; then
# both sides must report a handshake made in this phase.
await_handshake() {
  local since=$1 i
  for ((i = 0; i < 8; i++)); do
    in_cli ping -c 1 -W 2 "$TUN_SRV" >/dev/null && break
  done
  ((i < 8)) || fail "no answer through the tunnel within 16 s"
  local hs_cli hs_srv
  hs_cli=$(latest_handshake "$CLI_NS" "$WG_CLI")
  hs_srv=$(latest_handshake "$SRV_NS" "$WG_SRV")
  [ "${hs_cli:-0}" -ge "$since" ] || fail "client reports no new handshake (latest: ${hs_cli:-none})"
  [ "${hs_srv:-0}" -ge "$since" ] || fail "server reports no new handshake (latest: ${hs_srv:-none})"
  log "handshake seen by both sides (client $hs_cli, server $hs_srv)"
}

# Sets RTT, UP and DOWN: mean ping round trip (ms) and iperf3 TCP throughput (Mbit/s) from client
# to server and back, each transfer bounded in time.
measure() {
  local what=$1 out
  out=$(in_cli ping -q -c 20 -i 0.05 -W 1 "$TUN_SRV") || true
  local received
  received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$out")
  [ "${received:-0}" -ge 18 ] || fail "$what: ping lost too much: $(grep received <<<"$out")"
  RTT=$(sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p' <<<"$out")
  iperf "$what" up
  UP=$RATE
  iperf "$what" down -R
  DOWN=$RATE
  log "$what: ping $received/20, rtt $RTT ms; iperf3 up $UP Mbit/s, down $DOWN Mbit/s"
}

# Sets RATE to the receiver's throughput (Mbit/s) of one bounded iperf3 transfer.
iperf() {
  local what=$1 direction=$2 out
  shift 2
  out=$(timeout $((SECONDS_PER_TRANSFER + 20)) ip netns exec "$CLI_NS" \
    iperf3 -c "$TUN_SRV" -t "$SECONDS_PER_TRANSFER" -f m --connect-timeout 5000 "$@" 2>&1)
  local status=$?
  [ $status -eq 0 ] || fail "$what: iperf3 $direction failed (status $status): $(tail -n 3 <<<"$out")"
  RATE=$(awk '/receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1)}' <<<"$out")
  awk -v r="${RATE:-0}" 'BEGIN { exit !(r > 0) }' || fail "$what: iperf3 $direction carried nothing"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# Prints the figures and keeps them as one Markdown row per scenario in $E2E_FIGURES.
report() {
  local label=$1
  local up_ratio down_ratio rtt_ratio
  up_ratio=$(ratio "$P_UP" "$D_UP")
  down_ratio=$(ratio "$P_DOWN" "$D_DOWN")
  rtt_ratio=$(ratio "$P_RTT" "$D_RTT")
  echo "figures $label: iperf3 up $P_UP Mbit/s (direct $D_UP, ratio $up_ratio)," \
    "down $P_DOWN Mbit/s (direct $D_DOWN, ratio $down_ratio)," \
    "ping rtt $P_RTT ms (direct $D_RTT, ratio $rtt_ratio)"
  keep_row "$label" "| $label | $D_UP | $P_UP | $up_ratio | $D_DOWN | $P_DOWN | $down_ratio | $D_RTT | $P_RTT | $rtt_ratio |"
}

FIGURES_HEADER='| Scenario | iperf3 up, direct (Mbit/s) | up, via program | ratio | iperf3 down, direct | down, via program | ratio | ping RTT, direct (ms) | RTT, via program | ratio |
|---|---|---|---|---|---|---|---|---|---|'

keep_row() {
  local label=$1 row=$2 file=${E2E_FIGURES:-}
  [ -n "$file" ] || return 0
  [ -s "$file" ] || echo "$FIGURES_HEADER" >"$file"
  grep -vF "| $label |" "$file" >"$file.new" || true
  echo "$row" >>"$file.new"
  mv "$file.new" "$file"
}

# Direct WireGuard, for comparison, measured in the same run: sets D_RTT, D_UP, D_DOWN.
measure_direct() {
  local since
  since=$(date +%s)
  connect_peers "$SRV_ADDR:$WG_PORT"
  await_handshake "$since"
  measure direct
  D_RTT=$RTT D_UP=$UP D_DOWN=$DOWN
}

# Through the program: starts it in the client namespace with "$@", points the client at the
# port it announces, and measures: sets P_RTT, P_UP, P_DOWN.
measure_through_program() {
  local name=$1 since
  shift
  start "$name" "$CLI_NS" "$QUILLON_BINARY" "$@"
  read_announced_port "$name"
  log "$name listens on 127.0.0.1:$PORT"
  since=$(date +%s)
  connect_peers "127.0.0.1:$PORT"
  await_handshake "$since"
  measure "$name"
  P_RTT=$RTT P_UP=$UP P_DOWN=$DOWN
}

# Ends the server-side peer and shows its counters ("name=value" words on its last line).
peer_counters() {
  stop "$1"
  COUNTERS=$(tail -n 1 "$WORK/$1.err")
  log "$COUNTERS"
}

counter() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$COUNTERS"; }

# ---------------------------------------------------------------------------------------------
# Scenarios

scenario_direct() {
  make_tunnel
  measure_direct
}

# The server is reachable from the client namespace only by packets that carry the firewall
# mark, so the run also proves that --fwmark reaches the program's outbound socket.
route_only_marked_packets() {
  in_cli ip route del "$VETH_NET" dev "$VETH_CLI" || fail "route del"
  in_cli ip route add "$VETH_NET" dev "$VETH_CLI" table "$FWMARK_TABLE" || fail "route add"
  in_cli ip rule add fwmark "$FWMARK" lookup "$FWMARK_TABLE" || fail "ip rule"
  in_cli ping -c 1 -W 1 "$SRV_ADDR" >/dev/null 2>&1 && fail "unmarked packets still reach the server"
  in_cli ping -c 1 -W 2 -m "$FWMARK" "$SRV_ADDR" >/dev/null || fail "marked packets do not reach the server"
}

scenario_udp_over_tcp() {
  make_tunnel
  measure_direct
  start frame-peer "$SRV_NS" "$E2E_FRAME_PEER" "$SRV_ADDR:$PEER_PORT" "127.0.0.1:$WG_PORT"
  await_line frame-peer '^listening on ' 10
  route_only_marked_packets
  measure_through_program proxy --server "$SRV_ADDR" --port "$PEER_PORT" --fwmark "$FWMARK" \
    udp-over-tcp
  peer_counters frame-peer
  report "udp-over-tcp (--fwmark)"
}

lwo_handshakes_relayed() {
  [ "$(counter initiations)" -gt 0 ] || fail "the LWO peer saw no handshake initiation"
  [ "$(counter responses)" -gt 0 ] || fail "the LWO peer sent no handshake response"
}

scenario_lwo_v1() {
  make_tunnel
  measure_direct
  start lwo-peer "$SRV_NS" "$E2E_LWO_PEER" v1 "$SRV_ADDR:$PEER_PORT" "127.0.0.1:$WG_PORT" \
    "$SRV_PUB" "$CLI_PUB"
  await_line lwo-peer '^listening on ' 10
  measure_through_program proxy --server "$SRV_ADDR" --port "$PEER_PORT" \
    lwo --server-public-key "$SRV_PUB" --public-key "$CLI_PUB" --lwo-version v1
  peer_counters lwo-peer
  lwo_handshakes_relayed
  report "lwo v1"
}

scenario_lwo_v2() {
  make_tunnel
  measure_direct
  start lwo-peer "$SRV_NS" "$E2E_LWO_PEER" v2 "$SRV_ADDR:$PEER_PORT" "127.0.0.1:$WG_PORT" "$SRV_PUB"
  await_line lwo-peer '^listening on ' 10
  measure_through_program proxy --server "$SRV_ADDR" --port "$PEER_PORT" \
    lwo --server-public-key "$SRV_PUB" --lwo-version v2
  stop proxy

  # The same path with the wrong server key on the client's side must not carry the tunnel: the
  # peer drops what the program disguised with that key.
  local wrong out
  wrong=$(wg genkey | wg pubkey) || fail "wg genkey"
  start proxy-wrong-key "$CLI_NS" "$QUILLON_BINARY" --server "$SRV_ADDR" --port "$PEER_PORT" \
    lwo --server-public-key "$wrong" --lwo-version v2
  read_announced_port proxy-wrong-key
  connect_peers "127.0.0.1:$PORT"
  # Two handshake attempts (WireGuard retries after 5 s).
  out=$(in_cli ping -q -c 7 -i 1 -W 1 "$TUN_SRV") && fail "the tunnel works with a wrong server key"
  grep -q ' 0 received' <<<"$out" || fail "pings answered with a wrong server key: $out"
  [ "$(latest_handshake "$CLI_NS" "$WG_CLI")" = 0 ] || fail "client made a handshake with a wrong server key"
  [ "$(latest_handshake "$SRV_NS" "$WG_SRV")" = 0 ] || fail "server made a handshake with a wrong server key"
  peer_counters lwo-peer
  lwo_handshakes_relayed
  [ "$(counter dropped)" -gt 0 ] || fail "the LWO peer dropped nothing from the wrong key"
  log "wrong server key: no handshake, no answer to 7 pings, the peer dropped the datagrams"
  report "lwo v2"
}

# Datagram level against Debian's udptunnel as the far end: it relays one frame per TCP read, so
# one datagram is in flight at a time; its UDP side sends from a second socket and listens on
# its destination's port number, so the echo answers to that fixed address, not to the sender.
scenario_udptunnel_interop() {
  local i out
  start udptunnel "$SRV_NS" udptunnel -s "$PEER_PORT" "$CLI_ADDR/$ECHO_PORT"
  for ((i = 0; i < 50; i++)); do
    in_srv ss -Hltn "sport = :$PEER_PORT" | grep -q LISTEN && break
    alive "${PID[udptunnel]}" || fail "udptunnel ended at start"
    sleep 0.1
  done
  ((i < 50)) || fail "udptunnel does not listen on TCP port $PEER_PORT"
  start echo "$CLI_NS" "$E2E_DATAGRAMS" echo "$CLI_ADDR:$ECHO_PORT" "$SRV_ADDR:$ECHO_PORT"
  await_line echo '^listening on ' 10
  start proxy "$CLI_NS" "$QUILLON_BINARY" --server "$SRV_ADDR" --port "$PEER_PORT" udp-over-tcp
  read_announced_port proxy
  # No empty datagram: udptunnel takes an empty answer for the end of its connection.
  out=$(timeout 60 ip netns exec "$CLI_NS" "$E2E_DATAGRAMS" exchange "127.0.0.1:$PORT" 400 \
    1 2 32 92 148 200 576 1000 1420 1472 4000 8192 32768 65507 2>&1) ||
    fail "datagram exchange: $out"
  log "$out"
  local mean
  mean=$(sed -n 's/.*mean round trip \([0-9.]*\) ms.*/\1/p' <<<"$out")
  echo "figures udptunnel interop: 400 datagrams of 1 to 65507 bytes, one in flight, mean round trip $mean ms"
}

# ---------------------------------------------------------------------------------------------

# Sourced (by soak.sh), this file only lends its functions.
[[ ${BASH_SOURCE[0]} != "$0" ]] && return 0

case $SCENARIO in
  direct | udp-over-tcp | lwo-v1 | lwo-v2 | udptunnel-interop) ;;
  *)
    echo "usage: $0 udp-over-tcp|lwo-v1|lwo-v2|udptunnel-interop|direct" >&2
    exit 2
    ;;
esac

check_preconditions
WORK=$(mktemp -d /tmp/qo-e2e.XXXXXX) || fail "mktemp"
remove_stale_namespaces
make_network
"scenario_${SCENARIO//-/_}"
log "passed"
