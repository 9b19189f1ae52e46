#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One end-to-end scenario: a real WireGuard tunnel (wireguard-go and wg, client and server in two
# network namespaces joined by a veth pair) carried by quillon-obfuscator in the client's
# namespace and quillon-obfuscator-server in the server's.
#
#   run.sh udp-over-tcp | lwo-v1 | lwo-v2       the tunnel by one method, measured
#   run.sh lwo-v1-cross-check | lwo-v2-cross-check
#                                               the client program against the independent LWO
#                                               peer (tests/e2e/lwo_peer.cpp) instead of the
#                                               server program
#   run.sh several-clients                      three clients of one server at once, one of
#                                               them roaming to a new source port mid-transfer
#   run.sh udptunnel-interop | udptunnel-client Debian's udptunnel as the far end of the client
#                                               program, and as the client of the server program
#   run.sh offload | offload-udp-over-tcp       the UDP offload of both programs, by lwo v2 or
#                                               udp-over-tcp: the tunnel directly, then through
#                                               both programs with offload off (QUILLON_GSO=0
#                                               QUILLON_GRO=0 in their environment), then on
#                                               (their default); throughput, RTT and the CPU
#                                               time per MiB carried of each program and of
#                                               both wireguard-go processes
#   run.sh compare                              a benchmark: WireGuard direct, through both
#                                               programs, and through the client program and
#                                               the suite's own far end (e2e_lwo_peer,
#                                               e2e_tcp_peer), alternated in rounds, for lwo v1,
#                                               lwo v2 and udp-over-tcp (E2E_COMPARE_SECONDS,
#                                               E2E_COMPARE_ROUNDS, E2E_COMPARE_METHODS)
#   run.sh direct                               the tunnel without either program
#
# Each measured scenario first measures the tunnel directly (client endpoint = the server's UDP
# port), then through both programs (endpoint = 127.0.0.1 and the port the client program
# announces) in the same run, and prints both figures with their ratio. Every iperf3 transfer
# also charges the CPU time (utime+stime from /proc/PID/stat) that the programs and the
# wireguard-go processes spent during it to the MiB it carried. Only a broken tunnel or a
# program's fault fails a run, never a figure. Exit status: 0 passed, 1 failed, 77 skipped (the
# reason on stdout).
#
# Environment (set by CTest): QUILLON_BINARY, QUILLON_SERVER_BINARY, E2E_LWO_PEER, E2E_TCP_PEER
# (the comparison only), E2E_DATAGRAMS, optionally E2E_FIGURES (a Markdown file that collects one
# table row per scenario; the offload and comparison scenarios keep theirs in FILE-offload.md and
# FILE-compare.md beside it, for FILE.md) and E2E_SECONDS (length of each iperf3 transfer,
# default 3; the comparison's is E2E_COMPARE_SECONDS).
set -uo pipefail

SCENARIO=${1:-}
SECONDS_PER_TRANSFER=${E2E_SECONDS:-3}

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
qo_names qo-e2e qoe qoc qos
ECHO_PORT=6000 # far end of the udptunnel runs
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
    udptunnel-*) tools+=(udptunnel ss) ;;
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
  for var in QUILLON_BINARY QUILLON_SERVER_BINARY E2E_LWO_PEER E2E_DATAGRAMS; do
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
# to server and back, each transfer bounded in time; and COST (see iperf).
measure() {
  local what=$1 out
  out=$(in_cli ping -q -c 20 -i 0.05 -W 1 "$TUN_SRV") || true
  local received
  received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$out")
  [ "${received:-0}" -ge 18 ] || fail "$what: ping lost too much: $(grep received <<<"$out")"
  RTT=$(sed -n 's|^rtt [^=]*= [0-9.]*/\([0-9.]*\)/.*|\1|p' <<<"$out")
  COST=()
  iperf "$what" up
  UP=$RATE
  iperf "$what" down -R
  DOWN=$RATE
  log "$what: ping $received/20, rtt $RTT ms; iperf3 up $UP Mbit/s, down $DOWN Mbit/s"
  local direction name costs
  for direction in up down; do
    costs=""
    for name in "${CPU_TRACKED[@]}"; do costs+=" $name ${COST[$direction:$name]},"; done
    [ -z "$costs" ] || log "$what: CPU ms per MiB $direction:${costs%,}"
  done
}

# The processes (names under which they were started) whose CPU time each iperf3 transfer is
# charged with, and what it cost them: COST[DIRECTION:NAME], CPU milliseconds (utime+stime) per
# MiB the transfer carried, DIRECTION up or down.
CPU_TRACKED=()
declare -A COST=()
CLK_TCK=$(getconf CLK_TCK)

# utime + stime of process $1, all its threads, in clock ticks.
cpu_ticks() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  # After the command name (in parentheses, may hold spaces): state is field 3, utime 14, stime 15.
  awk '{print $12 + $13}' <<<"${stat##*) }"
}

# Sets RATE to the receiver's throughput (Mbit/s) of one bounded iperf3 transfer and
# COST[DIRECTION:NAME] for every process of CPU_TRACKED.
iperf() {
  local what=$1 direction=$2 out name
  shift 2
  local -A ticks=()
  for name in "${CPU_TRACKED[@]}"; do
    alive "${PID[$name]}" || fail "$what: $name ended before the iperf3 transfer $direction"
    ticks[$name]=$(cpu_ticks "${PID[$name]}")
  done
  out=$(timeout $((SECONDS_PER_TRANSFER + 20)) ip netns exec "$CLI_NS" \
    iperf3 -c "$TUN_SRV" -t "$SECONDS_PER_TRANSFER" -f m --connect-timeout 5000 "$@" 2>&1)
  local status=$?
  for name in "${CPU_TRACKED[@]}"; do
    alive "${PID[$name]}" || fail "$what: $name ended during the iperf3 transfer $direction"
    ticks[$name]=$(($(cpu_ticks "${PID[$name]}") - ${ticks[$name]}))
  done
  [ $status -eq 0 ] || fail "$what: iperf3 $direction failed (status $status): $(tail -n 3 <<<"$out")"
  RATE=$(awk '/receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1)}' <<<"$out")
  awk -v r="${RATE:-0}" 'BEGIN { exit !(r > 0) }' || fail "$what: iperf3 $direction carried nothing"
  # What the receiver got, in MiB (iperf3's byte units are powers of 1,024).
  local mib
  mib=$(awk '/receiver/ {
      for (i = 2; i <= NF; i++) if ($i ~ /^[KMGT]?Bytes$/) {
        p = index("BKMGT", substr($i, 1, 1)) - 3
        printf "%.6f", $(i - 1) * 1024 ^ p; exit
      }
    }' <<<"$out")
  awk -v m="${mib:-0}" 'BEGIN { exit !(m > 0) }' || fail "$what: no transfer size in iperf3's output"
  for name in "${CPU_TRACKED[@]}"; do
    COST[$direction:$name]=$(awk -v t="${ticks[$name]}" -v hz="$CLK_TCK" -v m="$mib" \
      'BEGIN { printf "%.2f", t * 1000 / hz / m }')
  done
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

FIGURES_HEADER='| Scenario | iperf3 up, direct (Mbit/s) | up, via programs | ratio | iperf3 down, direct | down, via programs | ratio | ping RTT, direct (ms) | RTT, via programs | ratio |
|---|---|---|---|---|---|---|---|---|---|'

# keep_row LABEL ROW [FILE HEADER]: replaces the row of LABEL (its first cells) in FILE
# (default $E2E_FIGURES), which starts with HEADER.
keep_row() {
  local label=$1 row=$2 file=${3-${E2E_FIGURES:-}} header=${4:-$FIGURES_HEADER}
  [ -n "$file" ] || return 0
  [ -s "$file" ] || echo "$header" >"$file"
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
  CPU_TRACKED=(wg-cli wg-srv)
  measure direct
  CPU_TRACKED=()
  D_RTT=$RTT D_UP=$UP D_DOWN=$DOWN
}

# What goes before the client program's command line: `env NAME=VALUE...` to set its
# environment. The name under which the server program on the path was started.
PROGRAM_ENV=()
SERVER_NAME=server

# Through the program: starts it in the client namespace with "$@", points the client at the
# port it announces, and measures, charging the CPU time of both programs (the server program
# where one runs) and both wireguard-go processes: sets P_RTT, P_UP, P_DOWN and COST.
measure_through_program() {
  local name=$1 since
  shift
  start "$name" "$CLI_NS" "${PROGRAM_ENV[@]}" "$QUILLON_BINARY" "$@"
  read_announced_port "$name"
  log "$name listens on 127.0.0.1:$PORT"
  since=$(date +%s)
  connect_peers "127.0.0.1:$PORT"
  await_handshake "$since"
  CPU_TRACKED=("$name")
  [ -z "${PID[$SERVER_NAME]:-}" ] || CPU_TRACKED+=("$SERVER_NAME")
  CPU_TRACKED+=(wg-cli wg-srv)
  measure "$name"
  CPU_TRACKED=()
  P_RTT=$RTT P_UP=$UP P_DOWN=$DOWN
}

# Ends the independent peer and shows its counters ("name=value" words on its last line).
peer_counters() {
  stop "$1"
  COUNTERS=$(tail -n 1 "$WORK/$1.err")
  log "$COUNTERS"
}

counter() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" <<<"$COUNTERS"; }

# Ends program $1 with SIGTERM; it must end within 5 s, with status 0 or (the client program,
# which takes SIGTERM's default action) by that signal, and its log must hold no error.
stop_program() {
  local name=$1 pid=${PID[$1]} status allowed=${2:-0}
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && fail "$name did not end within 5 s of SIGTERM"
  wait "$pid"
  status=$?
  unset "PID[$name]"
  [ "$status" -eq 0 ] || [ "$status" -eq "$allowed" ] ||
    fail "$name ended with status $status after SIGTERM"
  grep -q '^\[ERROR\]' "$WORK/$name.err" &&
    fail "$name logged errors: $(grep '^\[ERROR\]' "$WORK/$name.err" | head -n 3)"
  return 0
}

# Ends the server program $1 as stop_program does and keeps its summary line in SUMMARY.
stop_server() {
  local name=$1
  stop_program "$name"
  SUMMARY=$(grep 'Traffic: ' "$WORK/$name.err" | tail -n 1)
  [ -n "$SUMMARY" ] || fail "$name logged no summary at its end"
  log "$name: ${SUMMARY#*Traffic: }"
}

# A drop count of SUMMARY by its cause ("invalid input", "v2 reject", ...).
dropped() { sed -n "s/.*[:,] $1 \([0-9]*\).*/\1/p" <<<"$SUMMARY"; }

# How many sessions the server program $1 opened.
sessions_opened() { grep -c 'Session opened for ' "$WORK/$1.err"; }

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
  start_server server udp-over-tcp
  route_only_marked_packets
  measure_through_program proxy --server "$SRV_ADDR" --port "$PEER_PORT" --fwmark "$FWMARK" \
    udp-over-tcp
  stop proxy
  stop_server server
  [ "$(sessions_opened server)" -eq 1 ] || fail "the server opened $(sessions_opened server) sessions, not 1"
  report "udp-over-tcp (--fwmark)"
}

# v1 with the client's key read from the server's WireGuard interface, as a server with many
# clients runs it.
scenario_lwo_v1() {
  make_tunnel
  measure_direct
  start_server server lwo --server-public-key "$SRV_PUB" --wireguard-interface "$WG_SRV"
  measure_through_program proxy --server "$SRV_ADDR" --port "$PEER_PORT" \
    lwo --server-public-key "$SRV_PUB" --public-key "$CLI_PUB" --lwo-version v1
  stop proxy
  stop_server server
  [ "$(dropped 'key lookup failed')" = 0 ] || fail "the server could not find the client's key"
  [ "$(sessions_opened server)" -eq 1 ] || fail "the server opened $(sessions_opened server) sessions, not 1"
  report "lwo v1"
}

scenario_lwo_v2() {
  make_tunnel
  measure_direct
  start_server server lwo --server-public-key "$SRV_PUB" --lwo-version v2
  measure_through_program proxy --server "$SRV_ADDR" --port "$PEER_PORT" \
    lwo --server-public-key "$SRV_PUB" --lwo-version v2
  stop proxy

  # The same path with the wrong server key on the client's side must not carry the tunnel: the
  # server drops what the program disguised with that key, opens no session for it and answers
  # nothing.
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
  stop proxy-wrong-key
  stop_server server
  local refused=$(($(dropped 'v2 reject') + $(dropped 'invalid input')))
  ((refused > 0)) || fail "the server dropped nothing from the wrong key"
  [ "$(sessions_opened server)" -eq 1 ] || fail "the server opened a session for the wrong key"
  log "wrong server key: no handshake, no answer to 7 pings, $refused datagrams dropped by the server, no session"
  report "lwo v2"
}

# ---------------------------------------------------------------------------------------------
# The programs' UDP offload

# The figures of one path of an offload run, as table cells (see OFFLOAD_HEADER): throughput up
# and down with their ratios to direct, RTT, and the CPU ms per MiB of the client program, the
# server program (both "-" on the direct path) and the two wireguard-go processes, up then down.
offload_cells() {
  local client=$1 server=$2 cells direction name
  cells="$UP | $(ratio "$UP" "$D_UP") | $DOWN | $(ratio "$DOWN" "$D_DOWN") | $RTT"
  for direction in up down; do
    for name in "$client" "$server" wg-cli wg-srv; do cells+=" | ${COST[$direction:$name]:--}"; done
  done
  echo "$cells"
}

OFFLOAD_HEADER='| Method | Path | iperf3 up (Mbit/s) | x direct | iperf3 down (Mbit/s) | x direct | ping RTT (ms) | up, CPU ms/MiB: client program | server program | wireguard-go client | wireguard-go server | down, CPU ms/MiB: client program | server program | wireguard-go client | wireguard-go server |
|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|'

# offload_runs LABEL SERVER_METHOD_ARGS... -- CLIENT_METHOD_ARGS... (after make_tunnel, so that
# the arguments can name its keys): in one run the tunnel directly, then through both programs with their UDP offload off (QUILLON_GSO=0 QUILLON_GRO=0 in
# the environment of both), then on (their default). Each path: 20 pings and an iperf3 transfer
# each way, with the CPU time of every process on the path per MiB carried. Both programs start
# afresh for each path (the server on a port of its own, so that nothing of the previous one's
# connection stands in the way), must carry the tunnel with one session, end on SIGTERM with
# status 0 and log no error. The figures are printed and kept, never judged: a loaded machine
# makes any of them.
offload_runs() {
  local label=$1 server_args=() client_args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do server_args+=("$1"); shift; done
  shift
  client_args=("$@")
  # The PIDs must be wireguard-go's own (ip netns exec and env exec it), not a parent's.
  local name
  for name in wg-cli wg-srv; do
    [ "$(cat "/proc/${PID[$name]}/comm" 2>/dev/null)" = wireguard-go ] ||
      fail "$name: PID ${PID[$name]} is not wireguard-go's ($(cat "/proc/${PID[$name]}/comm" 2>/dev/null))"
  done
  measure_direct
  local rows=("| $label | direct | $(offload_cells - -) |")
  local variant port=$PEER_PORT env
  for variant in off on; do
    env=()
    [ "$variant" = off ] && env=(env QUILLON_GSO=0 QUILLON_GRO=0)
    start "server-$variant" "$SRV_NS" "${env[@]}" "$QUILLON_SERVER_BINARY" \
      --listen "$SRV_ADDR:$port" --forward "127.0.0.1:$WG_PORT" "${server_args[@]}"
    await_line "server-$variant" '^listening on ' 10
    PROGRAM_ENV=("${env[@]}") SERVER_NAME=server-$variant
    measure_through_program "proxy-$variant" --server "$SRV_ADDR" --port "$port" "${client_args[@]}"
    PROGRAM_ENV=() SERVER_NAME=server
    rows+=("| $label | offload $variant | $(offload_cells "proxy-$variant" "server-$variant") |")
    stop_program "proxy-$variant" $((128 + 15))
    stop_server "server-$variant"
    [ "$(sessions_opened "server-$variant")" -eq 1 ] ||
      fail "the server opened $(sessions_opened "server-$variant") sessions, not 1"
    if [ "$variant" = off ]; then
      # The switches must reach both programs: each says that it turned both off.
      local program
      for program in proxy-off server-off; do
        if ! grep -q 'QUILLON_GSO=0: UDP segmentation offload is off' "$WORK/$program.err" ||
          ! grep -q 'QUILLON_GRO=0: UDP receive coalescing is off' "$WORK/$program.err"; then
          fail "$program did not report its offload off: $(head -n 5 "$WORK/$program.err")"
        fi
      done
    fi
    port=$((port + 1))
  done

  local file=""
  [ -z "${E2E_FIGURES:-}" ] || file=${E2E_FIGURES%.md}-offload.md
  echo "figures offload $label: $SECONDS_PER_TRANSFER s per iperf3 transfer; CPU = utime+stime per MiB received"
  echo "$OFFLOAD_HEADER"
  local row
  for row in "${rows[@]}"; do
    echo "$row"
    keep_row "$(cut -d'|' -f2-3 <<<"$row" | sed 's/^ *//; s/ *$//')" "$row" "$file" "$OFFLOAD_HEADER"
  done
}

scenario_offload() {
  make_tunnel
  offload_runs "lwo v2" lwo --server-public-key "$SRV_PUB" --lwo-version v2 -- \
    lwo --server-public-key "$SRV_PUB" --lwo-version v2
}

scenario_offload_udp_over_tcp() {
  make_tunnel
  offload_runs udp-over-tcp udp-over-tcp -- udp-over-tcp
}

# ---------------------------------------------------------------------------------------------
# The comparison run: WireGuard direct, through the client program and the server program, and
# through the client program and the suite's own far end (e2e_lwo_peer for lwo, e2e_tcp_peer for
# udp-over-tcp), for each method, in rounds that alternate the paths so that a drift of the
# machine touches them alike. A benchmark, not a check: CTest runs it as a smoke of one round of
# 1 s transfers; E2E_COMPARE_SECONDS (8 for the figures), E2E_COMPARE_ROUNDS and
# E2E_COMPARE_METHODS make the real run.

COMPARE_HEADER='| Method | Path | iperf3 up (Mbit/s) | x direct | iperf3 down (Mbit/s) | x direct | ping RTT (ms) | x direct | up, CPU ms/MiB: client program | far end | down, CPU ms/MiB: client program | far end |
|---|---|---|---|---|---|---|---|---|---|---|---|'

# compare_path METHOD PATH ROUND PORT: measures one path (direct, server or peer) of METHOD on
# the far end's port PORT and appends "METHOD PATH ROUND UP DOWN RTT CLIENT_UP FAR_UP CLIENT_DOWN
# FAR_DOWN" to $WORK/compare (CPU ms per MiB; "-" where the path has no such process).
compare_path() {
  local method=$1 path=$2 round=$3 port=$4
  if [ "$path" = direct ]; then
    measure_direct
    echo "direct direct $round $D_UP $D_DOWN $D_RTT - - - -" >>"$WORK/compare"
    return
  fi
  local server_args=() client_args=() far
  case $method in
    lwo-v1)
      server_args=(lwo --server-public-key "$SRV_PUB" --wireguard-interface "$WG_SRV")
      client_args=(lwo --server-public-key "$SRV_PUB" --public-key "$CLI_PUB" --lwo-version v1) ;;
    lwo-v2)
      server_args=(lwo --server-public-key "$SRV_PUB" --lwo-version v2)
      client_args=(lwo --server-public-key "$SRV_PUB" --lwo-version v2) ;;
    udp-over-tcp)
      server_args=(udp-over-tcp)
      client_args=(udp-over-tcp) ;;
  esac
  far=$path-$method
  if [ "$path" = server ]; then
    start_server "$far" --listen "$SRV_ADDR:$port" "${server_args[@]}"
  else
    case $method in
      lwo-v1) start "$far" "$SRV_NS" "$E2E_LWO_PEER" v1 "$SRV_ADDR:$port" "127.0.0.1:$WG_PORT" \
        "$SRV_PUB" "$CLI_PUB" ;;
      lwo-v2) start "$far" "$SRV_NS" "$E2E_LWO_PEER" v2 "$SRV_ADDR:$port" "127.0.0.1:$WG_PORT" \
        "$SRV_PUB" ;;
      udp-over-tcp) start "$far" "$SRV_NS" "$E2E_TCP_PEER" "$SRV_ADDR:$port" "127.0.0.1:$WG_PORT" ;;
    esac
    await_line "$far" '^listening on ' 10
  fi
  SERVER_NAME=$far
  measure_through_program "client-$method" --server "$SRV_ADDR" --port "$port" "${client_args[@]}"
  SERVER_NAME=server
  echo "$method $path $round $P_UP $P_DOWN $P_RTT ${COST[up:client-$method]} ${COST[up:$far]}" \
    "${COST[down:client-$method]} ${COST[down:$far]}" >>"$WORK/compare"
  stop_program "client-$method" $((128 + 15))
  if [ "$path" = server ]; then
    stop_server "$far"
  else
    peer_counters "$far"
  fi
}

# The table of the comparison from $WORK/compare: medians over the rounds; each ratio is the
# median of the rounds' ratios to direct WireGuard of the same round.
compare_table() {
  local method path
  echo "$COMPARE_HEADER"
  for method in direct $COMPARE_METHODS; do
    for path in direct server peer; do
      [ "$method" = direct ] && [ "$path" != direct ] && continue
      [ "$method" != direct ] && [ "$path" = direct ] && continue
      awk -v method="$method" -v path="$path" '
        function median(list, n,   i, j, t) {
          for (i = 2; i <= n; i++) for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
            t = list[j]; list[j] = list[j - 1]; list[j - 1] = t
          }
          return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
        }
        function cell(list, n, format) { return n > 0 ? sprintf(format, median(list, n)) : "-" }
        $1 == "direct" { du[$3] = $4; dd[$3] = $5; dr[$3] = $6 }
        $1 == method && $2 == path { row[++n] = $0 }
        END {
          label = method == "direct" ? "direct" : (path == "server" ? "server program" : "independent far end")
          name = method; sub(/^lwo-/, "lwo ", name)
          for (i = 1; i <= n; i++) {
            split(row[i], f, " ")
            up[i] = f[4]; down[i] = f[5]; rtt[i] = f[6]
            xu[i] = f[4] / du[f[3]]; xd[i] = f[5] / dd[f[3]]; xr[i] = f[6] / dr[f[3]]
            for (c = 7; c <= 10; c++) if (f[c] != "-") { k[c]++; cost[c, k[c]] = f[c] }
          }
          line = sprintf("| %s | %s | %s | %s | %s | %s | %s | %s", name, label,
            cell(up, n, "%.0f"), cell(xu, n, "%.2f"), cell(down, n, "%.0f"), cell(xd, n, "%.2f"),
            cell(rtt, n, "%.3f"), cell(xr, n, "%.2f"))
          for (c = 7; c <= 10; c++) {
            delete values
            for (i = 1; i <= k[c]; i++) values[i] = cost[c, i]
            line = line " | " cell(values, k[c] + 0, "%.2f")
          }
          print line " |"
        }' "$WORK/compare"
    done
  done
}

scenario_compare() {
  [ -x "${E2E_TCP_PEER:-}" ] || fail "E2E_TCP_PEER does not name an executable (run through CTest)"
  SECONDS_PER_TRANSFER=${E2E_COMPARE_SECONDS:-1}
  local rounds=${E2E_COMPARE_ROUNDS:-1} round method path paths port=$PEER_PORT
  COMPARE_METHODS=${E2E_COMPARE_METHODS:-lwo-v1 lwo-v2 udp-over-tcp}
  for method in $COMPARE_METHODS; do
    [[ " lwo-v1 lwo-v2 udp-over-tcp " == *" $method "* ]] || fail "unknown method in E2E_COMPARE_METHODS: $method"
  done
  make_tunnel
  local load_start
  load_start=$(cut -d' ' -f1-3 /proc/loadavg)
  : >"$WORK/compare"
  for ((round = 1; round <= rounds; round++)); do
    log "round $round of $rounds (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    compare_path direct direct "$round" "$port"
    for method in $COMPARE_METHODS; do
      paths="server peer"
      ((round % 2 == 0)) && paths="peer server"
      for path in $paths; do
        # A port of its own for each far end: nothing of the previous one's connection or
        # session stands in the way.
        port=$((port + 1))
        compare_path "$method" "$path" "$round" "$port"
      done
    done
  done
  local load_end
  load_end=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "figures compare: $rounds round(s), $SECONDS_PER_TRANSFER s per iperf3 transfer, medians over the rounds; x direct = median of the rounds' ratios to direct; CPU = utime+stime per MiB received; load average (1, 5, 15 min) $load_start at the start, $load_end at the end; $(nproc) CPUs"
  local file="" row
  [ -z "${E2E_FIGURES:-}" ] || file=${E2E_FIGURES%.md}-compare.md
  [ -z "$file" ] || rm -f "$file"
  while IFS= read -r row; do
    echo "$row"
    [[ $row == "| "[a-z]* ]] || continue
    [[ $row == "| Method "* ]] && continue
    keep_row "$(cut -d'|' -f2-3 <<<"$row" | sed 's/^ *//; s/ *$//')" "$row" "$file" "$COMPARE_HEADER"
  done < <(compare_table)
  [ -z "$file" ] || echo "load average $load_start at the start, $load_end at the end; $rounds round(s) of $SECONDS_PER_TRANSFER s transfers" >>"$file"
}

# The client program against the independent LWO peer: two implementations of the format meet
# on the wire, a handshake and pings both ways.
cross_check() {
  local version=$1
  make_tunnel
  local keys=("$SRV_PUB")
  [ "$version" = v1 ] && keys+=("$CLI_PUB")
  start lwo-peer "$SRV_NS" "$E2E_LWO_PEER" "$version" "$SRV_ADDR:$PEER_PORT" \
    "127.0.0.1:$WG_PORT" "${keys[@]}"
  await_line lwo-peer '^listening on ' 10
  local args=(lwo --server-public-key "$SRV_PUB" --lwo-version "$version")
  [ "$version" = v1 ] && args+=(--public-key "$CLI_PUB")
  start proxy "$CLI_NS" "$QUILLON_BINARY" --server "$SRV_ADDR" --port "$PEER_PORT" "${args[@]}"
  read_announced_port proxy
  local since out
  since=$(date +%s)
  connect_peers "127.0.0.1:$PORT"
  await_handshake "$since"
  out=$(in_cli ping -q -c 20 -i 0.05 -s 1200 -W 1 "$TUN_SRV")
  grep -q ' 20 received' <<<"$out" || fail "pings lost through the independent peer: $out"
  peer_counters lwo-peer
  [ "$(counter initiations)" -gt 0 ] || fail "the LWO peer saw no handshake initiation"
  [ "$(counter responses)" -gt 0 ] || fail "the LWO peer sent no handshake response"
  [ "$(counter dropped)" = 0 ] || fail "the LWO peer rejected datagrams from the program"
  log "lwo $version with the independent peer: handshake and 20 of 20 pings"
}

scenario_lwo_v1_cross_check() { cross_check v1; }
scenario_lwo_v2_cross_check() { cross_check v2; }

# ---------------------------------------------------------------------------------------------
# Three clients of one server at once

# A client namespace joined to the server's by a veth pair of its own: the client at
# 10.77.N.1, the server side at 10.77.N.2. Sets NS.
add_client_namespace() {
  local n=$1 err
  NS=$NS_PREFIX-cli$n-$ID
  err=$(ip netns add "$NS" 2>&1) || skip "network namespaces refused: $err"
  NETNS_MADE+=("$NS")
  ip link add "${VETH_CLI}$n" netns "$NS" type veth peer name "${VETH_SRV}$n" netns "$SRV_NS" ||
    fail "veth pair $n"
  ip -n "$NS" addr add "10.77.$n.1/24" dev "${VETH_CLI}$n" || fail "address on ${VETH_CLI}$n"
  ip -n "$SRV_NS" addr add "10.77.$n.2/24" dev "${VETH_SRV}$n" || fail "address on ${VETH_SRV}$n"
  ip -n "$NS" link set lo up && ip -n "$NS" link set "${VETH_CLI}$n" up &&
    ip -n "$SRV_NS" link set "${VETH_SRV}$n" up || fail "links of client $n up"
}

# The endpoint (ADDR:PORT) that the server's WireGuard has for the peer with public key $1.
server_endpoint() { in_srv wg show "$WG_SRV" endpoints | awk -v key="$1" '$1 == key { print $2 }'; }

# Latest handshake of the client's side of client $1.
client_handshake() { ip netns exec "${C_NS[$1]}" wg show "${C_WG[$1]}" latest-handshakes | awk '{print $2}'; }

# The Mbit/s of the last $2 intervals of an iperf3 run's output $1 (-i 0.5), summed.
last_intervals() {
  awk -v n="$2" '/sec/ && !/sender|receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") r[++k] = $(i - 1)}
    END {for (i = k - n + 1; i <= k; i++) if (i > 0) s += r[i]; print s + 0}' "$1"
}

# One server process, lwo v1 with each client's key read from WireGuard, two workers: three
# WireGuard clients (each in a namespace of its own, with its own key, client program and
# traffic) at once. Under v1 each answer is disguised with its own client's key, so a session
# that served the wrong client would break that client's tunnel. Mid-transfer client 1's
# program starts again on a new source port, as behind a NAT that rebinds: the server opens a
# session for the new address, WireGuard follows the authenticated traffic to it, and the
# tunnel carries on without a new handshake.
scenario_several_clients() {
  make_tunnel
  declare -gA C_NS=() C_WG=() C_TUN=() C_PUB=() C_SERVER=()
  C_NS[1]=$CLI_NS C_WG[1]=$WG_CLI C_TUN[1]=$TUN_CLI C_PUB[1]=$CLI_PUB C_SERVER[1]=$SRV_ADDR
  local n
  for n in 2 3; do
    add_client_namespace "$n"
    C_NS[$n]=$NS C_WG[$n]=${WG_CLI}n$n C_TUN[$n]=10.78.0.$((n + 1)) C_SERVER[$n]=10.77.$n.2
    WG_MADE+=("${C_WG[$n]}")
    (umask 077 && wg genkey >"$WORK/cli$n.key") || fail "wg genkey"
    C_PUB[$n]=$(wg pubkey <"$WORK/cli$n.key")
    start_wireguard_go "wg-cli$n" "$NS" "${C_WG[$n]}"
    ip netns exec "$NS" wg set "${C_WG[$n]}" private-key "$WORK/cli$n.key" || fail "wg set client $n"
    ip -n "$NS" addr add "${C_TUN[$n]}/24" dev "${C_WG[$n]}" || fail "tunnel address of client $n"
    ip -n "$NS" link set "${C_WG[$n]}" up || fail "${C_WG[$n]} up"
    start "iperf-srv$n" "$SRV_NS" iperf3 -s -B "$TUN_SRV" -p $((5200 + n)) --rcv-timeout 10000
  done
  start_server server --listen "0.0.0.0:$PEER_PORT" --threads 2 \
    lwo --server-public-key "$SRV_PUB" --wireguard-interface "$WG_SRV"

  # Each client's program on a fixed local port, which its WireGuard names as the endpoint.
  local since
  since=$(date +%s)
  for n in 1 2 3; do
    in_srv wg set "$WG_SRV" peer "${C_PUB[$n]}" allowed-ips "${C_TUN[$n]}/32" || fail "server peer $n"
    start "proxy$n" "${C_NS[$n]}" "$QUILLON_BINARY" --server "${C_SERVER[$n]}" --port "$PEER_PORT" \
      --listen-port 51900 lwo --server-public-key "$SRV_PUB" --public-key "${C_PUB[$n]}" --lwo-version v1
    await_line "proxy$n" '^listening on ' 10
    ip netns exec "${C_NS[$n]}" wg set "${C_WG[$n]}" peer "$SRV_PUB" allowed-ips "$TUN_SRV/32" \
      endpoint 127.0.0.1:51900 || fail "client peer $n"
  done
  for n in 1 2 3; do
    ip netns exec "${C_NS[$n]}" ping -c 1 -W 5 "$TUN_SRV" >/dev/null || fail "client $n: no answer through the tunnel"
    [ "$(client_handshake "$n")" -ge "$since" ] || fail "client $n made no handshake"
  done
  local endpoints
  endpoints=$(for n in 1 2 3; do server_endpoint "${C_PUB[$n]}"; done | sort -u | wc -l)
  [ "$endpoints" -eq 3 ] || fail "WireGuard sees $endpoints distinct endpoints for 3 clients"
  log "three handshakes; WireGuard sees each client at a session socket of its own"

  # Traffic of all three at once; client 1 roams after 1.5 s. Three streams through userspace
  # WireGuard on a loaded machine lose datagrams, and a TCP stream that loses a retransmission
  # waits its doubled timer with nothing new sent: half a second without a byte happens with or
  # without a roam. So the end of the transfer is judged over its last 2 s, 2.5 s after the
  # roam, and what the roamed session carried is read from the server.
  local seconds=6 handshake_before endpoint_before iperf_pids=()
  handshake_before=$(client_handshake 1)
  endpoint_before=$(server_endpoint "${C_PUB[1]}")
  for n in 1 2 3; do
    local port=5201
    ((n > 1)) && port=$((5200 + n))
    timeout $((seconds + 20)) ip netns exec "${C_NS[$n]}" iperf3 -c "$TUN_SRV" -p "$port" \
      -t "$seconds" -i 0.5 -f m --forceflush --connect-timeout 5000 >"$WORK/iperf$n.out" 2>&1 &
    iperf_pids[$n]=$!
  done
  sleep 1.5
  stop proxy1
  start proxy1-roamed "${C_NS[1]}" "$QUILLON_BINARY" --server "${C_SERVER[1]}" --port "$PEER_PORT" \
    --listen-port 51900 lwo --server-public-key "$SRV_PUB" --public-key "${C_PUB[1]}" --lwo-version v1
  await_line proxy1-roamed '^listening on ' 10
  local rates=()
  for n in 1 2 3; do
    wait "${iperf_pids[$n]}" || fail "client $n: iperf3 failed: $(tail -n 3 "$WORK/iperf$n.out")"
    RATE=$(awk '/receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1)}' "$WORK/iperf$n.out")
    awk -v r="${RATE:-0}" 'BEGIN { exit !(r > 0) }' || fail "client $n: iperf3 carried nothing"
    rates+=("$RATE")
  done
  local after stalled=0
  after=$(last_intervals "$WORK/iperf1.out" 4)
  # A stream whose retransmissions are lost backs its timer off (0.2, 0.4, 0.8, 1.6 s): one in
  # about ten runs, client 1's stream sat out the last 2 s that way. What decides is below: the
  # path after the roam carries pings, WireGuard moved the endpoint without a new handshake, and
  # the roamed session carried the stream's datagrams both ways.
  awk -v r="$after" 'BEGIN { exit !(r > 0) }' || stalled=1
  local endpoint_after
  endpoint_after=$(server_endpoint "${C_PUB[1]}")
  [ "$endpoint_after" != "$endpoint_before" ] || fail "WireGuard still sends client 1 to $endpoint_before"
  [ "$(client_handshake 1)" = "$handshake_before" ] || fail "client 1 needed a new handshake after roaming"
  for n in 1 2 3; do
    ip netns exec "${C_NS[$n]}" ping -c 1 -W 2 "$TUN_SRV" >/dev/null || fail "client $n: no answer after the transfer"
  done
  stop proxy1-roamed
  stop proxy2
  stop proxy3
  stop_server server
  [ "$(sessions_opened server)" -eq 4 ] || fail "the server opened $(sessions_opened server) sessions, not 4 (3 clients and the roamed one)"
  # The session of client 1's new address carried the rest of its transfer: thousands of
  # datagrams at any rate seen here (1,000 datagrams are 1.4 MB, under 3 Mbit/s for 4 s).
  local roamed closed from to
  roamed=$(grep -o 'Session opened for 10\.77\.0\.1:[0-9]*' "$WORK/server.err" | tail -n 1)
  roamed=${roamed#Session opened for }
  closed=$(grep -F "Session closed for $roamed/UDP" "$WORK/server.err")
  from=$(sed -n 's/.*: \([0-9]*\) datagrams, [0-9]* bytes from the client.*/\1/p' <<<"$closed")
  to=$(sed -n 's/.*client; \([0-9]*\) datagrams, .*/\1/p' <<<"$closed")
  [ "${from:-0}" -ge 1000 ] && [ "${to:-0}" -ge 100 ] ||
    fail "the roamed session carried too little: ${closed:-no closing line for $roamed}"
  # Only the roamed session may miss its key, for a moment (a datagram of its old session, on
  # the other worker, can move WireGuard's endpoint back while the new one is looked up); the
  # server must find it again at once and never warn.
  grep -q '^\[WARN\] Cannot find the public key' "$WORK/server.err" &&
    fail "the server lost a client's key: $(grep 'Cannot find the public key' "$WORK/server.err" | head -n 3)"
  local misses
  misses=$(grep 'Cannot find the public key' "$WORK/server.err")
  if [ -z "$misses" ]; then
    [ "$(dropped 'key lookup failed')" = 0 ] || fail "the server dropped answers for a key it never missed"
  else
    grep -v 'client at 10\.77\.0\.1:' <<<"$misses" | grep -q . &&
      fail "a key lookup missed for a client that did not roam: $misses"
    grep -q 'Found the public key of the client at 10\.77\.0\.1:' "$WORK/server.err" ||
      fail "the server did not find the roamed client's key again: $misses"
    log "the roamed session missed its key for a moment: $(dropped 'key lookup failed') answers dropped"
  fi
  ((stalled)) && log "note: client 1's stream carried nothing in its last 2 s (a backed-off retransmission timer); its path works, as checked above"
  log "iperf3 at once: ${rates[*]} Mbit/s; client 1 roamed from $endpoint_before to $endpoint_after, same handshake, its new session carried $from datagrams from it and $to back, $after Mbit/s summed over its last 4 intervals"
  echo "figures several clients: 3 clients of one server (lwo v1, keys from WireGuard, 2 workers), iperf3 ${rates[*]} Mbit/s at once for $seconds s; client 1 roamed mid-transfer and kept its tunnel"
}

# ---------------------------------------------------------------------------------------------
# Debian's udptunnel

# Waits until something listens on TCP port $2 in namespace $1, started under name $3.
await_tcp_listener() {
  local i
  for ((i = 0; i < 50; i++)); do
    ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q LISTEN && return 0
    alive "${PID[$3]}" || fail "$3 ended at start"
    sleep 0.1
  done
  fail "$3 does not listen on TCP port $2"
}

# Datagram level against Debian's udptunnel as the far end: it relays one frame per TCP read, so
# one datagram is in flight at a time; its UDP side sends from a second socket and listens on
# its destination's port number, so the echo answers to that fixed address, not to the sender.
scenario_udptunnel_interop() {
  local out
  start udptunnel "$SRV_NS" udptunnel -s "$PEER_PORT" "$CLI_ADDR/$ECHO_PORT"
  await_tcp_listener "$SRV_NS" "$PEER_PORT" udptunnel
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

# Debian's udptunnel as the client of the server program: `udptunnel -c` in the client namespace
# connects to the server, which carries its frames to a UDP echo in the server namespace, any
# datagram at all (udp-over-tcp has no admission check: that is lwo's). udptunnel listens on
# UDP port EXCHANGE_PORT of every address and sends what comes back to one fixed address with
# that port, from a second socket, so the sending end runs in the server namespace, at that
# address, and takes answers from any port of udptunnel's address.
scenario_udptunnel_client() {
  local exchange_port=$((ECHO_PORT + 1)) out
  start echo "$SRV_NS" "$E2E_DATAGRAMS" echo "127.0.0.1:$ECHO_PORT"
  await_line echo '^listening on ' 10
  start_server server --forward "127.0.0.1:$ECHO_PORT" --threads 2 udp-over-tcp
  start udptunnel "$CLI_NS" udptunnel -c "$SRV_ADDR/$PEER_PORT" "$SRV_ADDR/$exchange_port"
  local i
  for ((i = 0; i < 50; i++)); do
    grep -q 'Session opened' "$WORK/server.err" && break
    alive "${PID[udptunnel]}" || fail "udptunnel ended at start: $(cat "$WORK/udptunnel.err")"
    sleep 0.1
  done
  ((i < 50)) || fail "udptunnel did not connect to the server"
  # No empty datagram: udptunnel takes an empty frame for the end of its connection.
  out=$(timeout 60 ip netns exec "$SRV_NS" "$E2E_DATAGRAMS" exchange \
    --from "$SRV_ADDR:$exchange_port" "$CLI_ADDR:$exchange_port" 400 \
    1 2 32 92 148 200 576 1000 1420 1472 4000 8192 32768 65507 2>&1) ||
    fail "datagram exchange: $out"
  log "$out"
  stop udptunnel
  stop_server server
  [ "$(sessions_opened server)" -eq 1 ] || fail "the server opened $(sessions_opened server) sessions, not 1"
  grep -q 'Session closed for .* (connection ended): 400 datagrams' "$WORK/server.err" ||
    fail "the session did not end with udptunnel's connection after 400 datagrams: $(grep 'Session closed' "$WORK/server.err")"
  local mean
  mean=$(sed -n 's/.*mean round trip \([0-9.]*\) ms.*/\1/p' <<<"$out")
  echo "figures udptunnel client: 400 datagrams of 1 to 65507 bytes through the server program, one in flight, mean round trip $mean ms"
}

# ---------------------------------------------------------------------------------------------

# Sourced (by soak.sh), this file only lends its functions.
[[ ${BASH_SOURCE[0]} != "$0" ]] && return 0

SCENARIOS="udp-over-tcp lwo-v1 lwo-v2 lwo-v1-cross-check lwo-v2-cross-check several-clients udptunnel-interop udptunnel-client offload offload-udp-over-tcp compare direct"
if [[ " $SCENARIOS " != *" $SCENARIO "* ]]; then
  echo "usage: $0 ${SCENARIOS// /|}" >&2
  exit 2
fi

check_preconditions
WORK=$(mktemp -d /tmp/qo-e2e.XXXXXX) || fail "mktemp"
remove_stale_namespaces
make_network
"scenario_${SCENARIO//-/_}"
log "passed"
