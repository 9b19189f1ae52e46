#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo (scripts/demo) as a user runs it, judged by what it prints and what it leaves behind.
#
#   demo_test.sh lwo-v1 | lwo-v2 | udp-over-tcp
#       a whole run shows the listening line, a handshake on both sides, ping replies, a
#       throughput figure and both hex dumps with the sizes the method gives them;
#   demo_test.sh interrupted
#       Ctrl-C during the throughput step ends the demo at once.
# Either way, every process it started is gone and both namespaces are deleted when it ends.
#
# Environment (set by CTest): QUILLON_BINARY, QUILLON_SERVER_BINARY, E2E_CAPTURE. Exit status:
# 0 passed, 1 failed, 77 skipped (the demo's own reason on stdout).
set -uo pipefail

CASE=${1:-}
DEMO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/demo
OUT=$(mktemp /tmp/qo-demo-test.XXXXXX)
DEMO_PID=""

fail() {
  echo "FAIL: $*"
  echo "---- demo output"
  cat "$OUT"
  exit 1
}

cleanup() {
  [ -n "$DEMO_PID" ] && kill -KILL "$DEMO_PID" 2>/dev/null
  rm -f "$OUT"
}
trap cleanup EXIT

case $CASE in
  lwo-v1 | lwo-v2 | udp-over-tcp) METHOD=$CASE SECONDS_OF_TRAFFIC=2 ;;
  interrupted) METHOD=lwo-v2 SECONDS_OF_TRAFFIC=30 ;;
  *)
    echo "usage: $0 lwo-v1|lwo-v2|udp-over-tcp|interrupted" >&2
    exit 2
    ;;
esac

# In a session of its own, as in a terminal: Ctrl-C reaches its whole process group, and
# SIGINT is not ignored (a background job of a script would inherit it ignored).
DEMO_SECONDS=$SECONDS_OF_TRAFFIC setsid env --default-signal=INT \
  bash "$DEMO" --method "$METHOD" >"$OUT" 2>&1 </dev/null &
DEMO_PID=$!

# Waits up to $2 seconds for a line matching $1 in the output; false if the demo ends first.
await_output() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -q -- "$1" "$OUT" && return 0
    kill -0 "$DEMO_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Sets STATUS once the demo has ended, within $1 seconds.
await_end() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$DEMO_PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$DEMO_PID" 2>/dev/null && fail "the demo did not end within $1 s"
  wait "$DEMO_PID"
  STATUS=$?
  DEMO_PID=""
}

# While the throughput step runs everything has been started: note the processes in both
# namespaces, to check afterwards that none is left.
NAMESPACES=()
INSIDE=()
if await_output '^\[8/9\] Throughput' 60; then
  mapfile -t NAMESPACES < <(sed -n 's/^  \(client\|server\) side: namespace \([^,]*\),.*/\2/p' "$OUT")
  [ ${#NAMESPACES[@]} -eq 2 ] || fail "the demo named no two namespaces"
  for ns in "${NAMESPACES[@]}"; do
    mapfile -t -O "${#INSIDE[@]}" INSIDE < <(ip netns pids "$ns" 2>/dev/null)
  done
  [ ${#INSIDE[@]} -ge 5 ] || fail "only ${#INSIDE[@]} processes in the namespaces: ${INSIDE[*]}"
fi

if [ "$CASE" = interrupted ] && [ ${#NAMESPACES[@]} -eq 2 ]; then
  sleep 1
  kill -INT -- "-$DEMO_PID"
  await_end 10
  [ "$STATUS" -eq 130 ] || fail "status $STATUS after Ctrl-C, not 130"
  grep -q '^interrupted$' "$OUT" || fail "no 'interrupted' line"
  grep -q '^Demo done' "$OUT" && fail "the demo went on after Ctrl-C"
else
  await_end 60
  if [ "$STATUS" -eq 77 ]; then
    cat "$OUT"
    exit 77
  fi
  [ "$CASE" = interrupted ] && fail "the demo ended (status $STATUS) before its throughput step"
  [ "$STATUS" -eq 0 ] || fail "the demo ended with status $STATUS"
fi

# Nothing left behind.
grep -q '^\[cleanup\] stopping proxy server capture iperf-srv wg-srv wg-cli; deleting namespaces ' "$OUT" ||
  fail "no clean-up line"
for ns in "${NAMESPACES[@]}"; do
  ip netns list | grep -qw -- "$ns" && fail "namespace $ns is left"
done
for pid in "${INSIDE[@]}"; do
  [ -e "/proc/$pid" ] && fail "process $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline")) is left"
done
[ "$CASE" = interrupted ] && exit 0

# What a whole run shows, step by step.
expect() {
  local what=$1
  shift
  grep -qE "$@" "$OUT" || fail "no $what"
}
expect "listening line" '^    listening on 127\.0\.0\.1:[1-9][0-9]*$'
expect "server's listening line" '^    listening on 10\.77\.0\.2:5001/(udp|tcp)$'
expect "server's session line" '^    \[INFO\] Session opened for 10\.77\.0\.1:[0-9]+/(UDP|TCP)$'
[ "$(grep -cE '^      latest handshake: ' "$OUT")" -eq 2 ] || fail "no handshake on both sides"
expect "ping reply" '^    64 bytes from 10\.78\.0\.2: icmp_seq='
expect "throughput figure" '^  throughput: [0-9.]*[1-9][0-9.]* Mbit/s through the tunnel'
[ "$(grep -c '^              plain WireGuard            on the wire$' "$OUT")" -eq 2 ] ||
  fail "not two hex dumps"
[ "$(grep -c '^      0000    ' "$OUT")" -eq 2 ] || fail "not two dumps that start at offset 0"
expect "marked bytes" '^ {41}\^\^'
expect "end" '^Demo done: handshake, ping and [0-9.]+ Mbit/s through quillon-obfuscator'

# The sizes of the handshake initiation (148 bytes as WireGuard sends it) on the wire.
wire=$(sed -n '/^  The first handshake initiation from the client: 148 bytes/{n;s/^  \([0-9]*\) bytes on the wire, \([0-9]*\) of them.*/\1 \2/p}' "$OUT")
[ -n "$wire" ] || fail "no size line for the handshake initiation"
read -r size changed <<<"$wire"
case $METHOD in
  lwo-v1) ((size == 148 && changed > 100)) || fail "LWO v1 initiation: $size bytes, $changed changed" ;;
  lwo-v2) ((size > 148 && size <= 404 && changed > 100)) || fail "LWO v2 initiation: $size bytes, $changed changed" ;;
  udp-over-tcp) ((size == 150 && changed == 2)) || fail "framed initiation: $size bytes, $changed changed" ;;
esac
echo "demo $METHOD: listening line, handshake, ping, throughput and both dumps shown; initiation $size bytes on the wire, $changed changed; nothing left behind"
