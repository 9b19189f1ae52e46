#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Soak: real WireGuard traffic through the programs by one method for a while, in the network of
# run.sh (wireguard-go client and server in two namespaces, the client program in the client's,
# the server program in the server's), watching both programs' resident memory and open
# descriptors and checking that nothing they relayed was altered.
#
#   soak.sh udp-over-tcp | lwo-v1 | lwo-v2  [SECONDS]
#
# Load: one iperf3 TCP transfer both ways at once for SECONDS (default 600), a ping every 0.2 s
# beside it. Every SOAK_SAMPLE_SECONDS (default 5) each program's VmRSS (/proc/PID/status) and
# descriptors (/proc/PID/fd) are sampled. After the warm-up (a tenth of the run, 5 to 60 s)
# neither may grow: descriptors never above their count at the end of the warm-up, resident
# memory never more than SOAK_RSS_SLACK_KIB (default 1024) above it.
#
# Nothing altered: WireGuard authenticates every message, so a datagram altered on the way is
# dropped by the receiving side and never counted as received. After the load, 200 pings at a
# gentle rate must all come back, and over that quiet phase each side's received bytes
# (wg show transfer) must grow by exactly what the other side sent; the server program must
# have dropped nothing as invalid. Under the load itself, what one side sent and the other never
# received is reported, with the datagrams dropped by the client program's own full UDP receive
# queues.
#
# Environment as for run.sh (QUILLON_BINARY, QUILLON_SERVER_BINARY, E2E_DATAGRAMS);
# optionally SOAK_FIGURES, a Markdown file that collects one table row per method.
# Exit status: 0 passed, 1 failed, 77 skipped (the reason on stdout).
set -uo pipefail

METHOD=${1:-}
DURATION=${2:-600}
case $METHOD in
  udp-over-tcp | lwo-v1 | lwo-v2) ;;
  *)
    echo "usage: $0 udp-over-tcp|lwo-v1|lwo-v2 [SECONDS]" >&2
    exit 2
    ;;
esac
if ! [[ $DURATION =~ ^[0-9]+$ ]] || ((DURATION < 10)); then
  echo "the soak lasts 10 seconds or more" >&2
  exit 2
fi

source "$(dirname "$0")/run.sh"
SCENARIO=soak-$METHOD
SAMPLE_EVERY=${SOAK_SAMPLE_SECONDS:-5}
RSS_SLACK_KIB=${SOAK_RSS_SLACK_KIB:-1024}
WARMUP=$((DURATION / 10))
((WARMUP < 5)) && WARMUP=5
((WARMUP > 60)) && WARMUP=60
QUIET_PINGS=200

# The server program in the server namespace, then the client program in front of it.
start_method() {
  local args server_args
  case $METHOD in
    udp-over-tcp)
      server_args=(udp-over-tcp)
      args=(udp-over-tcp)
      ;;
    lwo-v1)
      server_args=(lwo --server-public-key "$SRV_PUB" --client-public-key "$CLI_PUB")
      args=(lwo --server-public-key "$SRV_PUB" --public-key "$CLI_PUB" --lwo-version v1)
      ;;
    lwo-v2)
      server_args=(lwo --server-public-key "$SRV_PUB" --lwo-version v2)
      args=(lwo --server-public-key "$SRV_PUB" --lwo-version v2)
      ;;
  esac
  start_server server "${server_args[@]}"
  start proxy "$CLI_NS" "$QUILLON_BINARY" --server "$SRV_ADDR" --port "$PEER_PORT" "${args[@]}"
  read_announced_port proxy
  # ip netns exec becomes the program: its PID is the program's. Compared as files (device and
  # inode), since the path the system gives for the executable differs inside a chroot.
  PROXY_PID=${PID[proxy]}
  SERVER_PID=${PID[server]}
  [ "$(stat -L -c %d:%i "/proc/$PROXY_PID/exe")" = "$(stat -L -c %d:%i "$QUILLON_BINARY")" ] ||
    fail "PID $PROXY_PID is not the client program"
  [ "$(stat -L -c %d:%i "/proc/$SERVER_PID/exe")" = "$(stat -L -c %d:%i "$QUILLON_SERVER_BINARY")" ] ||
    fail "PID $SERVER_PID is not the server program"
  local since
  since=$(date +%s)
  connect_peers "127.0.0.1:$PORT"
  await_handshake "$since"
}

# Appends "SECONDS_SINCE_START RSS_KIB DESCRIPTORS" of the client program to the samples, and
# the same of the server program to the server's samples.
sample() {
  alive "$PROXY_PID" || fail "the client program ended during the soak"
  alive "$SERVER_PID" || fail "the server program ended during the soak"
  local pid file
  for pid in "$PROXY_PID" "$SERVER_PID"; do
    file=$WORK/samples
    [ "$pid" = "$SERVER_PID" ] && file=$WORK/server-samples
    echo "$1 $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")" \
      "$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)" >>"$file"
  done
}

# "RX TX": the bytes a WireGuard side has received (authenticated) from its peer and sent to it.
transfer() { ip netns exec "$1" wg show "$2" transfer | awk '{print $2, $3}'; }

# Datagrams dropped at the program's own UDP sockets (their receive queues were full).
socket_drops() {
  local inodes
  inodes=$(find "/proc/$PROXY_PID/fd" -mindepth 1 -maxdepth 1 -lname 'socket:*' -printf '%l\n' |
    sed 's/^socket:\[\([0-9]*\)\]$/\1/' | tr '\n' ' ')
  awk -v list="$inodes" '
    BEGIN { n = split(list, a, " "); for (i = 1; i <= n; i++) mine[a[i]] = 1 }
    FNR > 1 && ($10 in mine) { drops += $NF }
    END { print drops + 0 }' "/proc/$PROXY_PID/net/udp" "/proc/$PROXY_PID/net/udp6"
}

percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", 100 * a / b; else print 0 }'; }

run_load() {
  local c_rx0 c_tx0 s_rx0 s_tx0 c_rx1 c_tx1 s_rx1 s_tx1
  read -r c_rx0 c_tx0 < <(transfer "$CLI_NS" "$WG_CLI")
  read -r s_rx0 s_tx0 < <(transfer "$SRV_NS" "$WG_SRV")
  log "load for $DURATION s (warm-up $WARMUP s), samples every $SAMPLE_EVERY s"
  timeout $((DURATION + 30)) ip netns exec "$CLI_NS" iperf3 -c "$TUN_SRV" -t "$DURATION" --bidir \
    -f m --connect-timeout 5000 >"$WORK/iperf.out" 2>&1 &
  local iperf_pid=$!
  ip netns exec "$CLI_NS" ping -q -i 0.2 -W 2 -w "$DURATION" "$TUN_SRV" >"$WORK/ping-load.out" 2>&1 &
  local ping_pid=$!

  local started=$SECONDS next=0
  while alive "$iperf_pid"; do
    if ((SECONDS - started >= next)); then
      sample $((SECONDS - started))
      next=$((next + SAMPLE_EVERY))
    fi
    sleep 0.5
  done
  wait "$iperf_pid"
  local status=$?
  wait "$ping_pid" 2>/dev/null
  sample $((SECONDS - started))
  [ $status -eq 0 ] || fail "iperf3 failed (status $status): $(tail -n 3 "$WORK/iperf.out")"

  UP=$(awk '/\[TX-C\]/ && /receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1)}' "$WORK/iperf.out")
  DOWN=$(awk '/\[RX-C\]/ && /receiver/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1)}' "$WORK/iperf.out")
  awk -v u="${UP:-0}" -v d="${DOWN:-0}" 'BEGIN { exit !(u > 0 && d > 0) }' ||
    fail "iperf3 carried nothing one way: up ${UP:-?}, down ${DOWN:-?}"
  PINGS_UNDER_LOAD=$(sed -n 's/^\([0-9]*\) packets transmitted, \([0-9]*\) received.*/\2\/\1/p' "$WORK/ping-load.out")

  sleep 1
  read -r c_rx1 c_tx1 < <(transfer "$CLI_NS" "$WG_CLI")
  read -r s_rx1 s_tx1 < <(transfer "$SRV_NS" "$WG_SRV")
  LOST_UP=$(((c_tx1 - c_tx0) - (s_rx1 - s_rx0)))
  LOST_DOWN=$(((s_tx1 - s_tx0) - (c_rx1 - c_rx0)))
  LOST_UP_PCT=$(percent "$LOST_UP" $((c_tx1 - c_tx0)))
  LOST_DOWN_PCT=$(percent "$LOST_DOWN" $((s_tx1 - s_tx0)))
  DROPS=$(socket_drops)
  log "iperf3 up $UP Mbit/s, down $DOWN Mbit/s; pings $PINGS_UNDER_LOAD;" \
    "sent but never received: up $LOST_UP bytes ($LOST_UP_PCT %), down $LOST_DOWN bytes" \
    "($LOST_DOWN_PCT %); dropped at the program's UDP sockets: $DROPS"
}

# After the load: every ping comes back, and each side receives exactly what the other sent.
quiet_check() {
  local c_rx0 c_tx0 s_rx0 s_tx0 c_rx1 c_tx1 s_rx1 s_tx1 out received
  read -r c_rx0 c_tx0 < <(transfer "$CLI_NS" "$WG_CLI")
  read -r s_rx0 s_tx0 < <(transfer "$SRV_NS" "$WG_SRV")
  out=$(in_cli ping -q -c "$QUIET_PINGS" -i 0.02 -s 1000 -W 2 "$TUN_SRV")
  received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' <<<"$out")
  sleep 1
  read -r c_rx1 c_tx1 < <(transfer "$CLI_NS" "$WG_CLI")
  read -r s_rx1 s_tx1 < <(transfer "$SRV_NS" "$WG_SRV")
  [ "${received:-0}" -eq "$QUIET_PINGS" ] || fail "quiet phase: $(grep received <<<"$out")"
  [ $((c_tx1 - c_tx0)) -eq $((s_rx1 - s_rx0)) ] ||
    fail "quiet phase: the client sent $((c_tx1 - c_tx0)) bytes, the server authenticated $((s_rx1 - s_rx0))"
  [ $((s_tx1 - s_tx0)) -eq $((c_rx1 - c_rx0)) ] ||
    fail "quiet phase: the server sent $((s_tx1 - s_tx0)) bytes, the client authenticated $((c_rx1 - c_rx0))"
  QUIET="$QUIET_PINGS/$QUIET_PINGS pings, $((c_tx1 - c_tx0)) + $((s_tx1 - s_tx0)) bytes all authenticated"
  log "quiet phase: $QUIET"
}

# Memory and descriptors of the samples in file $1: neither grows after the warm-up. Sets
# MEMORY and DESCRIPTORS to the figures, and the RSS_* and FD_* fields.
judge() {
  local verdict
  verdict=$(awk -v warm="$WARMUP" -v slack="$RSS_SLACK_KIB" '
    NR == 1 { rss_first = $2; fd_first = $3 }
    $1 >= warm && !seen { seen = 1; rss_warm = $2; fd_warm = $3; rss_max = $2; fd_max = $3 }
    seen { if ($2 > rss_max) rss_max = $2; if ($3 > fd_max) fd_max = $3; rss_end = $2; fd_end = $3; n++ }
    END {
      ok = seen && fd_max <= fd_warm && rss_max <= rss_warm + slack
      printf "%s %d %d %d %d %d %d %d %d %d\n", ok ? "ok" : "grew", n, rss_first, rss_warm, rss_end,
        rss_max, fd_first, fd_warm, fd_end, fd_max
    }' "$1")
  read -r OK SAMPLES RSS_FIRST RSS_WARM RSS_END RSS_MAX FD_FIRST FD_WARM FD_END FD_MAX <<<"$verdict"
  MEMORY="RSS $RSS_FIRST / $RSS_WARM / $RSS_END KiB (max $RSS_MAX)"
  DESCRIPTORS="descriptors $FD_FIRST / $FD_WARM / $FD_END (max $FD_MAX)"
}

judge_samples() {
  judge "$WORK/server-samples"
  SERVER_MEMORY=$MEMORY SERVER_DESCRIPTORS=$DESCRIPTORS
  local server_ok=$OK
  log "server program: at start / end of warm-up / end: $SERVER_MEMORY, $SERVER_DESCRIPTORS"
  judge "$WORK/samples"
  log "$SAMPLES samples after the warm-up; client program at start / end of warm-up / end: $MEMORY, $DESCRIPTORS"
  [ "$OK" = ok ] || fail "the client program grew after the warm-up: $MEMORY, $DESCRIPTORS"
  [ "$server_ok" = ok ] ||
    fail "the server program grew after the warm-up: $SERVER_MEMORY, $SERVER_DESCRIPTORS"
}

finish() {
  grep -q '^\[ERROR\]' "$WORK/proxy.err" && fail "the client program logged errors: $(grep '^\[ERROR\]' "$WORK/proxy.err" | head -n 3)"
  stop proxy
  stop_server server
  if [ "$METHOD" != udp-over-tcp ]; then
    [ "$(dropped 'invalid input')" = 0 ] && [ "$(dropped 'v2 reject')" = 0 ] ||
      fail "the server program rejected datagrams from the client program: $SUMMARY"
  fi
  echo "figures soak $METHOD: $DURATION s, iperf3 up $UP Mbit/s, down $DOWN Mbit/s, pings under" \
    "load $PINGS_UNDER_LOAD; client program $MEMORY, $DESCRIPTORS; server program" \
    "$SERVER_MEMORY, $SERVER_DESCRIPTORS; sent but never received under load: up" \
    "$LOST_UP_PCT %, down $LOST_DOWN_PCT %; dropped at the client program's sockets: $DROPS;" \
    "quiet phase: $QUIET"
  local file=${SOAK_FIGURES:-}
  [ -n "$file" ] || return 0
  [ -s "$file" ] || cat >"$file" <<'HEADER'
| Method | Seconds | iperf3 up / down (Mbit/s) | Pings under load | Client program: RSS at start / after warm-up / end (max), KiB | Client program: descriptors | Server program: RSS, KiB | Server program: descriptors | Sent, never received under load: up / down | Dropped at the client program's UDP sockets | Quiet phase |
|---|---|---|---|---|---|---|---|---|---|---|
HEADER
  grep -v "^| $METHOD |" "$file" >"$file.new" || true
  echo "| $METHOD | $DURATION | $UP / $DOWN | $PINGS_UNDER_LOAD | $RSS_FIRST / $RSS_WARM / $RSS_END ($RSS_MAX) | $FD_FIRST / $FD_WARM / $FD_END ($FD_MAX) | ${SERVER_MEMORY#RSS } | ${SERVER_DESCRIPTORS#descriptors } | $LOST_UP_PCT % / $LOST_DOWN_PCT % | $DROPS | $QUIET_PINGS/$QUIET_PINGS pings, all bytes authenticated |" >>"$file.new"
  mv "$file.new" "$file"
}

check_preconditions
WORK=$(mktemp -d /tmp/qo-soak.XXXXXX) || fail "mktemp"
remove_stale_namespaces
make_network
make_tunnel
start_method
run_load
quiet_check
judge_samples
finish
log "passed"
