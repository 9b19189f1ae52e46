#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real Prometheus (Debian's package) scrapes the metrics endpoint of metrics_fixture, which
# serves fixed figures, once a second; its HTTP API must then give back exactly what was served:
# the values (2^53 among them), a label value and a HELP text that needed escaping, the type of
# each family, the number of samples, and more than one scrape. promtool's lint checks the
# exposition itself. Every wait has a deadline; both processes are stopped by their PID. Exits 77
# where Prometheus, curl or jq is missing (scripts/lib.sh installs them for the tests).
set -euo pipefail

fixture=${METRICS_FIXTURE:?METRICS_FIXTURE names the metrics_fixture program}
for tool in prometheus promtool curl jq; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (QUILLON_TEST_PACKAGES in scripts/lib.sh)"
    exit 77
  fi
done

started=$EPOCHREALTIME
work=$(mktemp -d)
fixture_pid=
prometheus_pid=

# stop PID: SIGTERM, then SIGKILL if it has not ended within 10 s; reaped either way.
stop() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  wait_for 10 gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null
}
gone() { ! kill -0 "$1" 2>/dev/null; }

cleanup() {
  [ -n "$prometheus_pid" ] && { stop "$prometheus_pid" || true; }
  [ -n "$fixture_pid" ] && { stop "$fixture_pid" || true; }
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/prometheus.log" ]; then
    echo "--- the end of Prometheus's log:" >&2
    tail -n 20 "$work/prometheus.log" >&2
  fi
  exit 1
}

# wait_for SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds; false once SECONDS
# have passed.
wait_for() {
  local deadline
  deadline=$(($(date +%s%N) + $1 * 1000000000))
  shift
  until "$@"; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# --- the endpoint -------------------------------------------------------------------------------
"$fixture" >"$work/fixture.out" 2>"$work/fixture.err" &
fixture_pid=$!
listening() { grep -q '^listening on 127\.0\.0\.1:[0-9]*$' "$work/fixture.out"; }
wait_for 10 listening || fail "metrics_fixture did not listen: $(cat "$work/fixture.err")"
target=$(sed -n 's/^listening on //p' "$work/fixture.out")

exposition=$(curl -sS --max-time 5 "http://$target/metrics") || fail "curl could not scrape $target"
lint=$(promtool check metrics <<<"$exposition" 2>&1) || fail "promtool check metrics: $lint"

# --- Prometheus -----------------------------------------------------------------------------------
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quillon
    static_configs:
      - targets: ['$target']
EOF

# Its web port: a random one, tried again while another program holds it.
api=
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
    --web.listen-address="127.0.0.1:$port" >"$work/prometheus.log" 2>&1 &
  prometheus_pid=$!
  ready() { curl -sf --max-time 2 "http://127.0.0.1:$port/-/ready" >/dev/null || gone "$prometheus_pid"; }
  wait_for 30 ready || fail "Prometheus was not ready within 30 s"
  if ! gone "$prometheus_pid"; then
    api="http://127.0.0.1:$port/api/v1"
    break
  fi
  wait "$prometheus_pid" || true
  prometheus_pid=
  grep -q 'address already in use' "$work/prometheus.log" || fail "Prometheus did not start"
done
[ -n "$api" ] || fail "no free port for Prometheus after 5 attempts"

# query EXPR: the JSON result vector of an instant query.
query() {
  curl -sf --max-time 5 --data-urlencode "query=$1" "$api/query" | jq -c '.data.result'
}
# value EXPR: the value of the one sample EXPR selects, as Prometheus writes it; empty if none.
value() {
  query "$1" | jq -r 'if length == 1 then .[0].value[1] else empty end'
}

# Two scrapes stored at least.
scraped_twice() { [ "$(value 'count_over_time(quillon_fixture_scrapes_total[1m]) >= 2')" != "" ]; }
wait_for 30 scraped_twice || fail "no second scrape within 30 s: $(query 'up')"

# check DESCRIPTION ACTUAL EXPECTED
failures=0
check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got '$2', expected '$3'" >&2
    failures=$((failures + 1))
  fi
}

targets=$(curl -sf --max-time 5 "$api/targets")
check "target health" "$(jq -r '.data.activeTargets[0].health' <<<"$targets")" up
check "target's last scrape error" "$(jq -r '.data.activeTargets[0].lastError' <<<"$targets")" ""
check "samples per scrape" "$(value 'scrape_samples_scraped{job="quillon"}')" 4
check "datagrams to the server" \
  "$(value 'quillon_fixture_datagrams_total{listener="127.0.0.1:51821",way="to_server"}')" \
  9007199254740992
check "datagrams to the client" "$(value 'quillon_fixture_datagrams_total{way="to_client"}')" 0
sessions=$(query 'quillon_fixture_sessions')
check "sessions" "$(jq -r '.[0].value[1]' <<<"$sessions")" 3
check "escaped label value" "$(jq -r '.[0].metric.path' <<<"$sessions")" \
  "$(printf 'C:\\dir "quoted"\nline')"

metadata=$(curl -sf --max-time 5 "$api/metadata")
meta() { jq -r --arg m "$1" --arg f "$2" '.data[$m][0][$f]' <<<"$metadata"; }
check "type of the datagrams" "$(meta quillon_fixture_datagrams_total type)" counter
check "type of the sessions" "$(meta quillon_fixture_sessions type)" gauge
check "escaped HELP text" "$(meta quillon_fixture_sessions help)" \
  "$(printf 'Sessions open.\nA second line, with a \\ backslash.')"

stop "$prometheus_pid" || fail "Prometheus did not end well"
prometheus_pid=
stop "$fixture_pid" || fail "metrics_fixture did not end with status 0"
fixture_pid=

[ "$failures" -eq 0 ] || fail "$failures figures differ"
elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
echo "Prometheus read back every figure; the run took $elapsed s"
