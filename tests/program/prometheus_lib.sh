# SPDX-License-Identifier: MIT
# Shared by the tests in which a real Prometheus (Debian's package) scrapes a metrics endpoint
# once a second and is queried through its HTTP API (sourced by prometheus_test.sh and
# prometheus_server_test.sh). Exits 77 where Prometheus, promtool, curl or jq is missing
# (scripts/lib.sh installs them for the tests). Every wait has a deadline; every process started
# is stopped by its PID at the end (track PID).
# shellcheck shell=bash
set -euo pipefail

for tool in prometheus promtool curl jq; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (QUILLON_TEST_PACKAGES in scripts/lib.sh)"
    exit 77
  fi
done

started=$EPOCHREALTIME
work=$(mktemp -d)
tracked=()
prometheus_pid=

# stop PID: SIGTERM, then SIGKILL if it has not ended within 10 s; reaped either way, with its
# status.
stop() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || true
  wait_for 10 gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null
}
gone() { ! kill -0 "$1" 2>/dev/null; }

# track PID: stopped at the end unless untrack PID came first; Prometheus first, the rest in the
# reverse order of their start.
track() { tracked=("$1" "${tracked[@]}"); }
untrack() {
  local kept=() pid
  for pid in "${tracked[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  tracked=("${kept[@]}")
}
cleanup() {
  local pid
  [ -n "$prometheus_pid" ] && { stop "$prometheus_pid" || true; }
  for pid in "${tracked[@]}"; do stop "$pid" || true; done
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

# lint ADDR:PORT: one scrape of the endpoint, checked by promtool.
lint() {
  local exposition lint
  exposition=$(curl -sS --max-time 5 "http://$1/metrics") || fail "curl could not scrape $1"
  lint=$(promtool check metrics <<<"$exposition" 2>&1) || fail "promtool check metrics: $lint"
}

# start_prometheus ADDR:PORT: Prometheus scraping the endpoint every second as job "quillon",
# its web port on 127.0.0.1 a random one, tried again while another program holds it; sets api
# (the base of its HTTP API) and prometheus_pid.
api=
start_prometheus() {
  cat >"$work/prometheus.yml" <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: quillon
    static_configs:
      - targets: ['$1']
YAML
  local port
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/data" \
      --web.listen-address="127.0.0.1:$port" >"$work/prometheus.log" 2>&1 &
    prometheus_pid=$!
    ready() { curl -sf --max-time 2 "http://127.0.0.1:$port/-/ready" >/dev/null || gone "$prometheus_pid"; }
    wait_for 30 ready || fail "Prometheus was not ready within 30 s"
    if ! gone "$prometheus_pid"; then
      api="http://127.0.0.1:$port/api/v1"
      return 0
    fi
    wait "$prometheus_pid" || true
    prometheus_pid=
    grep -q 'address already in use' "$work/prometheus.log" || fail "Prometheus did not start"
  done
  fail "no free port for Prometheus after 5 attempts"
}

# stop_prometheus: stops it, and fails unless it ended well.
stop_prometheus() {
  stop "$prometheus_pid" || fail "Prometheus did not end well"
  prometheus_pid=
}

# query EXPR: the JSON result vector of an instant query.
query() {
  curl -sf --max-time 5 --data-urlencode "query=$1" "$api/query" | jq -c '.data.result'
}
# value EXPR: the value of the one sample EXPR selects, as Prometheus writes it; empty if none.
value() {
  query "$1" | jq -r 'if length == 1 then .[0].value[1] else empty end'
}
# scraped_twice METRIC: true once Prometheus has stored two scrapes of METRIC at least.
scraped_twice() { [ "$(value "count_over_time($1[1m]) >= 2")" != "" ]; }
# metadata: the JSON of every family's type and HELP text; meta JSON FAMILY FIELD reads one.
metadata() { curl -sf --max-time 5 "$api/metadata"; }
meta() { jq -r --arg m "$2" --arg f "$3" '.data[$m][0][$f]' <<<"$1"; }
# The scrape target's health and last error.
target_field() {
  curl -sf --max-time 5 "$api/targets" | jq -r ".data.activeTargets[0].$1"
}

# check DESCRIPTION ACTUAL EXPECTED
failures=0
check() {
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1: got '$2', expected '$3'" >&2
    failures=$((failures + 1))
  fi
}

# finish WHAT: fails when a check failed; otherwise one line with the run's time.
finish() {
  [ "$failures" -eq 0 ] || fail "$failures figures differ"
  local elapsed
  elapsed=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  echo "$1; the run took $elapsed s"
}
