#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real Prometheus (Debian's package) scrapes the metrics endpoint of metrics_fixture, which
# serves fixed figures, once a second; its HTTP API must then give back exactly what was served:
# the values (2^53 among them), a label value and a HELP text that needed escaping, the type of
# each family, the number of samples, and more than one scrape. promtool's lint checks the
# exposition itself. Exits 77 where Prometheus, curl or jq is missing (prometheus_lib.sh).
set -euo pipefail

fixture=${METRICS_FIXTURE:?METRICS_FIXTURE names the metrics_fixture program}
# shellcheck source=prometheus_lib.sh
source "$(dirname "$0")/prometheus_lib.sh"

# --- the endpoint -------------------------------------------------------------------------------
"$fixture" >"$work/fixture.out" 2>"$work/fixture.err" &
fixture_pid=$!
track "$fixture_pid"
listening() { grep -q '^listening on 127\.0\.0\.1:[0-9]*$' "$work/fixture.out"; }
wait_for 10 listening || fail "metrics_fixture did not listen: $(cat "$work/fixture.err")"
target=$(sed -n 's/^listening on //p' "$work/fixture.out")
lint "$target"

# --- Prometheus -----------------------------------------------------------------------------------
start_prometheus "$target"
wait_for 30 scraped_twice quillon_fixture_scrapes_total ||
  fail "no second scrape within 30 s: $(query 'up')"

check "target health" "$(target_field health)" up
check "target's last scrape error" "$(target_field lastError)" ""
check "samples per scrape" "$(value 'scrape_samples_scraped{job="quillon"}')" 4
check "datagrams to the server" \
  "$(value 'quillon_fixture_datagrams_total{listener="127.0.0.1:51821",way="to_server"}')" \
  9007199254740992
check "datagrams to the client" "$(value 'quillon_fixture_datagrams_total{way="to_client"}')" 0
sessions=$(query 'quillon_fixture_sessions')
check "sessions" "$(jq -r '.[0].value[1]' <<<"$sessions")" 3
check "escaped label value" "$(jq -r '.[0].metric.path' <<<"$sessions")" \
  "$(printf 'C:\\dir "quoted"\nline')"

families=$(metadata)
check "type of the datagrams" "$(meta "$families" quillon_fixture_datagrams_total type)" counter
check "type of the sessions" "$(meta "$families" quillon_fixture_sessions type)" gauge
check "escaped HELP text" "$(meta "$families" quillon_fixture_sessions help)" \
  "$(printf 'Sessions open.\nA second line, with a \\ backslash.')"

stop_prometheus
untrack "$fixture_pid"
stop "$fixture_pid" || fail "metrics_fixture did not end with status 0"

finish "Prometheus read back every figure"
