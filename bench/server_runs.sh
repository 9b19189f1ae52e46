# SPDX-License-Identifier: MIT
# The server part of scripts/bench (sourced by it, which defines start, stop, port_of,
# cpu_ticks, field, median, wait_bounded, the tools' paths, KEY, RUNS, WORK and CLK_TCK).
#
# Throughput: quillon-obfuscator-server with 1, 2, 4 and 8 workers in front of a UDP far end
# standing in for WireGuard, with 1, 64 and 1,024 client sessions (distinct source ports, or
# connections, from `quillon-load clients`), each direction, with its UDP offload off
# (QUILLON_GSO=0 QUILLON_GRO=0) and on (its default), as VARIANTS says; delivered datagrams per
# second (counted at the receiving end), the relay's CPU time per delivered datagram and, with
# several workers, how evenly their threads shared it. The references of the same run: lwo
# against ref-udp-relay, udp-over-tcp against ref-tcp2udp and Debian's `udptunnel -s`; each of
# them serves one client, so they run with one session, and none of them offloads. The far end
# takes coalesced runs (sink LOAD_GRO) and sends runs segmented (blast LOAD_GSO) where the
# client's runs do, so that it keeps up; toward the server it is also measured as a stock
# receiver (no UDP_GRO), as most WireGuards are. The clients send and receive plain datagrams.
#
# The load must not be what is measured: the sending end gets cores of its own (3 where the
# machine has 6 or more), the receiving end one, the server the rest. Every row says whether
# the load, not the server, set its rate: "G" when the server delivered at least 0.98 of what
# the sending end offered (it carried all there was), "R" when the receiving end's own sockets
# dropped more than 1 % (it could not take more).
#
# Sessions: the cost of opening and closing sessions (sessions per second of CPU time) and the
# resident memory of an idle one, with the server's default offload.
#
# With SERVER_METRICS=1 (--server-metrics) every server runs with its metrics endpoint on, and a
# scraper reads it once a second while the server lives, as a monitoring system would: the
# figures then include the scrapes (the endpoint's own thread, on the server's cores).
# shellcheck shell=bash disable=SC2154

SERVER_BIN="$BUILD_DIR/src/server/quillon-obfuscator-server"

# --- cores -----------------------------------------------------------------------------------
# Where the machine has 4 cores or more: the server on cores 1 to S_SERVER_CORES, the sending end
# (the clients toward the server, the far end back) on the next S_SEND_CORES (3 from 6 cores
# on), the receiving end on core 0, which it shares with the rest of the system. A worker count
# beyond the server's cores shares them (the table's "cores" column). Unpinned on fewer cores.
if [ "$NPROC" -ge 4 ]; then
  S_SEND_CORES=$((NPROC - 3 < 3 ? NPROC - 3 : 3))
  S_SERVER_CORES=$((NPROC - S_SEND_CORES - 1))
  S_CPU_SEND="$((S_SERVER_CORES + 1))-$((S_SERVER_CORES + S_SEND_CORES))"
  S_CPU_RECV=0
  S_SEND_THREADS=$S_SEND_CORES
else
  S_SEND_CORES=0 S_SERVER_CORES=$NPROC S_CPU_SEND="" S_CPU_RECV="" S_SEND_THREADS=2
fi
# The server's cores for WORKERS workers (the references: 1).
relay_cores() { echo $(($1 < S_SERVER_CORES ? $1 : S_SERVER_CORES)); }
relay_cpus() { [ "$S_SEND_CORES" -gt 0 ] && echo "1-$(relay_cores "$1")" || true; }
# The pace of the hellos that open the sessions of the session runs: all at once, they would
# overflow the listening socket's receive queue while the worker opens the first ones. The
# cost of a session is its CPU time, whatever the pace.
SESSION_RATE=2000

s_is_tcp() { [ "$1" = udp-over-tcp ] || [ "$1" = ref-tcp2udp ] || [ "$1" = udptunnel ]; }
s_label() {
  case "$1" in
    lwo-v1) echo "lwo v1" ;;
    lwo-v2) echo "lwo v2" ;;
    udptunnel) echo "udptunnel -s" ;;
    *) echo "$1" ;;
  esac
}
# What the clients send toward the relay, and what arrives at the clients from it.
s_client_content() { case "$1" in lwo-v*) echo "$1:$KEY" ;; *) echo wg ;; esac; }
s_client_check() {
  case "$1" in
    lwo-v*) echo "$1:$KEY" ;;
    ref-udp-relay) echo none ;;  # its stand-in transform is no LWO
    *) echo wg ;;
  esac
}
s_far_check() { [ "$1" = ref-udp-relay ] && echo none || echo wg; }

# A port on 127.0.0.1 that nothing listens on, for udptunnel, which cannot be given port 0
# (-t for TCP, -u for UDP).
free_port() {
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 30000))
    ss -Hln "$1" "sport = :$port" 2>/dev/null | grep -q . || { echo "$port"; return 0; }
  done
  return 1
}

# s_start_relay KIND WORKERS FAR_PORT [EXTRA...]: the relay of KIND in front of 127.0.0.1 (or,
# for udptunnel, 127.0.0.2) at FAR_PORT; sets S_RELAY_PID and S_RELAY_PORT. A server KIND may
# carry its offload variant: lwo-v2:off is started with QUILLON_GSO=0 QUILLON_GRO=0 in its
# environment; lwo-v2 and lwo-v2:on with the server's default; S_SERVER_ENV adds to it.
S_SERVER_ENV=()  # NAME=VALUE for the server's environment besides the offload switches
S_SCRAPER_PID=""  # the scraper of the server's metrics, while one runs
s_start_relay() {
  local kind=${1%%:*} workers=$2 far=$3 server=(env "${S_SERVER_ENV[@]}")
  [ "$(variant_of "$1")" = off ] && server+=(QUILLON_GSO=0 QUILLON_GRO=0)
  server+=("$SERVER_BIN")
  shift 3
  [ "$SERVER_METRICS" -eq 0 ] || set -- "$@" --metrics 127.0.0.1:0
  local cpus
  cpus=$(relay_cpus "$workers")
  case "$kind" in
    lwo-v1)
      start srelay "$cpus" "${server[@]}" --listen 127.0.0.1:0 --forward "127.0.0.1:$far" \
        --threads "$workers" "$@" lwo --server-public-key "$KEY" --client-public-key "$KEY" ;;
    lwo-v2)
      start srelay "$cpus" "${server[@]}" --listen 127.0.0.1:0 --forward "127.0.0.1:$far" \
        --threads "$workers" "$@" lwo --server-public-key "$KEY" --lwo-version v2 ;;
    udp-over-tcp)
      start srelay "$cpus" "${server[@]}" --listen 127.0.0.1:0 --forward "127.0.0.1:$far" \
        --threads "$workers" "$@" udp-over-tcp ;;
    ref-udp-relay)
      start srelay "$cpus" "$REF_UDP" --server 127.0.0.1 --port "$far" --seconds 600 ;;
    ref-tcp2udp)
      start srelay "$cpus" "$REF_TCP2UDP" --server 127.0.0.1 --port "$far" --seconds 600 ;;
    udptunnel)
      S_RELAY_PORT=$(free_port -t) || return 1
      # udptunnel ends with its connection, before its CPU time could be read: the shell that
      # waits for it prints it (`times`: the children's user and system time, second line).
      start srelay "$cpus" bash -c 'udptunnel "$@"; times >&2' bash -s "$S_RELAY_PORT" "127.0.0.2/$far"
      S_RELAY_PID=$STARTED
      for _ in $(seq 100); do
        ss -Hltn "sport = :$S_RELAY_PORT" | grep -q LISTEN && return 0
        sleep 0.01
      done
      return 1
      ;;
  esac
  S_RELAY_PID=$STARTED
  local port
  for _ in $(seq 500); do
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)\(\/\(udp\|tcp\)\)\{0,1\}$/\1/p' \
      "$WORK/srelay.out" | head -n 1)
    if [ -n "$port" ]; then
      S_RELAY_PORT=$port
      # The references have no metrics.
      [ "$SERVER_METRICS" -eq 0 ] || [[ "$kind" == ref-* ]] || s_start_scraper
      return 0
    fi
    kill -0 "$S_RELAY_PID" 2>/dev/null || break
    sleep 0.01
  done
  echo "relay $kind did not start: $(head -c 300 "$WORK/srelay.err")" >&2
  return 1
}

# s_start_scraper: reads the metrics of the server just started (its "metrics on ADDR:PORT"
# line, printed with the listening lines) once a second until it ends or the scraper is stopped;
# each scrape answered is a line of $WORK/scrapes. Sets S_SCRAPER_PID.
s_start_scraper() {
  local address
  address=$(sed -n 's/^metrics on //p' "$WORK/srelay.out" | head -n 1)
  [ -n "$address" ] || { echo "the server announced no metrics endpoint" >&2; return 0; }
  start sscraper "$S_CPU_RECV" bash -c '
    while kill -0 "$1" 2>/dev/null; do
      curl -sf -o /dev/null --max-time 2 "http://$2/metrics" && echo ok >>"$3"
      sleep 1
    done' bash "$S_RELAY_PID" "$address" "$WORK/scrapes"
  S_SCRAPER_PID=$STARTED
}

# s_stop_relay: stops the relay (and its scraper).
s_stop_relay() {
  [ -z "$S_SCRAPER_PID" ] || stop "$S_SCRAPER_PID"
  S_SCRAPER_PID=""
  stop "$S_RELAY_PID"
}

# thread_ticks PID: "TID TICKS" (utime+stime) of each of the process's threads but its first:
# the server's workers.
thread_ticks() {
  local task stat
  for task in /proc/"$1"/task/*; do
    [ "${task##*/}" = "$1" ] && continue
    stat=$(cat "$task/stat" 2>/dev/null) || continue
    echo "${task##*/} $(echo "${stat##*) }" | awk '{print $12 + $13}')"
  done
}

# worker_spread BEFORE AFTER WORKERS: the least and the most CPU time that one worker took in
# between, as fractions of the workers' mean ("0 0" with fewer than two workers, or no time at
# all). The workers are the WORKERS busiest threads: any other thread of the server idles.
worker_spread() {
  awk 'NR == FNR { before[$1] = $2; next } ($1 in before) { print $2 - before[$1] }' "$1" "$2" |
    sort -g -r | awk -v workers="$3" '
      NR <= workers { d[++n] = $1; sum += $1 }
      END {
        if (n < 2 || sum <= 0) { print "0 0"; exit }
        lo = hi = d[1]
        for (i = 2; i <= n; i++) { if (d[i] < lo) lo = d[i]; if (d[i] > hi) hi = d[i] }
        printf "%.2f %.2f\n", lo * n / sum, hi * n / sum
      }'
}

S_NOTHING="0 0 0 0 0 0 0 0"
S_HELLO_RATE=""  # hellos per second: clients that arrive one after another (empty: at once)
# s_throughput KIND[:VARIANT] SESSIONS WORKERS DIR [RECEIVER]: prints "delivered_rate
# cpu_ns_per_datagram bad offered_rate dropped received spread_low spread_high" (zeros when
# nothing arrived): dropped is what the receiving end's own sockets lost to a full queue, the
# spread the least and the most CPU time of one worker relative to their mean. RECEIVER (c2s
# only): gro, the far end takes coalesced runs (the default where the load offloads), or plain.
s_throughput() {
  local relay=$1 kind=${1%%:*} sessions=$2 workers=$3 dir=$4 receiver=${5:-gro}
  local transport=udp far_bind=127.0.0.1:0 far_extra=() bound=$(( ${LOAD_SECONDS%.*} + 30 ))
  # Paced hellos: the run lasts as long as they take, and the far end waits between two.
  local idle=0.5
  if [ -n "$S_HELLO_RATE" ]; then
    bound=$(awk -v b="$bound" -v n="$sessions" -v r="$S_HELLO_RATE" 'BEGIN { printf "%d", b + n / r + 1 }')
    idle=$(awk -v r="$S_HELLO_RATE" 'BEGIN { printf "%.2f", 2 / r + 0.5 }')
  fi
  s_is_tcp "$kind" && transport=tcp
  if [ "$kind" = udptunnel ]; then
    # udptunnel listens on the far end's port number on every address, and sends from a socket
    # of its own: the far end sits on 127.0.0.2 and is sent to at 127.0.0.1, at a port chosen
    # here.
    far_bind=127.0.0.2:$(free_port -u) far_extra=(--reuse-address)
  fi
  local far_pid c0 c1 line far_line received offered dropped
  S_RELAY_PID=0
  if [ "$dir" = c2s ]; then
    local gro=("${LOAD_GRO[@]}")
    [ "$receiver" = plain ] && gro=()
    start sfar "$S_CPU_RECV" "$LOAD" sink --bind "$far_bind" "${far_extra[@]}" --threads 1 \
      --idle "$idle" --wait 15 --seconds "$bound" --check "$(s_far_check "$kind")" "${gro[@]}"
  else
    local to=(--learn --sessions "$sessions")
    # udptunnel's datagrams come from its sending socket: send to its listening one.
    [ "$kind" = udptunnel ] && to=(--after-hello --to "127.0.0.1:${far_bind#*:}")
    start sfar "$S_CPU_SEND" "$LOAD" blast --bind "$far_bind" "${far_extra[@]}" \
      --threads "$S_SEND_THREADS" --count 1000000000 --size "$S_SIZE" --seconds "$LOAD_SECONDS" \
      --wait 15 --content wg "${to[@]}" "${LOAD_GSO[@]}"
  fi
  far_pid=$STARTED
  local far_port
  far_port=$(sed_far_port) || { stop "$far_pid"; echo "$S_NOTHING"; return; }
  if ! s_start_relay "$relay" "$workers" "$far_port"; then
    s_stop_relay; stop "$far_pid"
    echo "$S_NOTHING"
    return
  fi
  local clients=("$LOAD" clients --to "127.0.0.1:$S_RELAY_PORT" --transport "$transport"
    --sessions "$sessions" --size "$S_SIZE" --content "$(s_client_content "$kind")")
  [ -z "$S_HELLO_RATE" ] || clients+=(--hello-rate "$S_HELLO_RATE")
  c0=$(cpu_ticks "$S_RELAY_PID")
  thread_ticks "$S_RELAY_PID" >"$WORK/threads0"
  if [ "$dir" = c2s ]; then
    line=$(pinned "$S_CPU_SEND" timeout "$bound" "${clients[@]}" --threads "$S_SEND_THREADS" \
      --seconds "$LOAD_SECONDS" 2>>"$WORK/sclients.err" | grep '^clients' || true)
    thread_ticks "$S_RELAY_PID" >"$WORK/threads1"
    wait_bounded "$far_pid" "$bound"
    c1=$(cpu_ticks "$S_RELAY_PID")
    far_line=$(grep '^sink' "$WORK/sfar.out" || true)
    received=$(field received "$far_line")
    offered=$(field rate_pps "$line")
    line=$far_line
  else
    line=$(pinned "$S_CPU_RECV" timeout "$bound" "${clients[@]}" --threads 1 --receive \
      --idle 0.5 --wait 15 --seconds "$bound" --check "$(s_client_check "$kind")" \
      2>>"$WORK/sclients.err" | grep '^clients' || true)
    thread_ticks "$S_RELAY_PID" >"$WORK/threads1"
    wait_bounded "$far_pid" "$bound"
    c1=$(cpu_ticks "$S_RELAY_PID")
    far_line=$(grep '^blast' "$WORK/sfar.out" || true)
    received=$(field received "$line")
    offered=$(field rate_pps "$far_line")
  fi
  dropped=$(field dropped "$line")
  if [ "$kind" = udptunnel ]; then
    wait_bounded "$S_RELAY_PID" 5
    c0=0 c1=$(tail -n 1 "$WORK/srelay.err" | awk -v hz="$CLK_TCK" '
      function seconds(t) { split(t, p, "m"); return p[1] * 60 + p[2] }
      { printf "%.0f", (seconds($1) + seconds($2)) * hz }')
  fi
  s_stop_relay; stop "$far_pid"
  if [ -z "$received" ] || [ "$received" -eq 0 ]; then
    echo "$S_NOTHING"
    return
  fi
  local spread="0 0"
  [ "$workers" -lt 2 ] || spread=$(worker_spread "$WORK/threads0" "$WORK/threads1" "$workers")
  awk -v r="$(field rate_pps "$line")" -v t=$((c1 - c0)) -v hz="$CLK_TCK" -v n="$received" \
    -v bad="$(field bad "$line")" -v offered="${offered:-0}" -v dropped="${dropped:-0}" \
    -v spread="$spread" \
    'BEGIN { printf "%s %.0f %s %s %s %s %s\n", r, t * 1e9 / hz / n, (bad == "" ? 0 : bad),
      offered, dropped, n, spread }'
}
# The port of the far end's "listening on ADDR:PORT" line, within 5 s.
sed_far_port() {
  local port
  for _ in $(seq 500); do
    port=$(sed -n 's/^listening on [0-9.]*:\([0-9][0-9]*\)$/\1/p' "$WORK/sfar.out" | head -n 1)
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.01
  done
  echo "far end did not start: $(head -c 300 "$WORK/sfar.err")" >&2
  return 1
}

# s_sessions KIND COUNT: opens COUNT sessions against a server with one worker (the hellos at
# SESSION_RATE), keeps them idle, then lets them end; prints "hello_rate setup_cpu_us
# teardown_cpu_us rss_per_kib sessions". The figures are per session that the server opened: a
# hello lost on a loaded machine makes one session fewer, not a failed run. Under udp-over-tcp a
# session takes two descriptors, so COUNT is lowered to what the descriptor limit allows.
s_sessions() {
  local kind=$1 count=$2 transport=udp
  if s_is_tcp "$kind"; then
    transport=tcp
    local limit
    limit=$(ulimit -Hn)
    [ "$limit" = unlimited ] || [ $((2 * count + 100)) -le "$limit" ] || count=$(((limit - 100) / 2))
  fi
  # Sessions stay open until every hello has been sent and the far end has seen the last.
  local idle=$((count / SESSION_RATE + 8))
  start sfar "$S_CPU_RECV" "$LOAD" sink --count "$count" --idle 5 --wait 15 --seconds 60 \
    --check wg
  local far_pid=$STARTED far_port
  far_port=$(sed_far_port) || { stop "$far_pid"; echo "0 0 0 0"; return; }
  if ! s_start_relay "$kind" 1 "$far_port" --idle-timeout "$idle" --max-sessions $((count + 16)); then
    s_stop_relay; stop "$far_pid"
    echo "0 0 0 0"
    return
  fi
  local pid=$S_RELAY_PID rss0 rss1 c0 c1 c2 hold=4
  sleep 0.2
  rss0=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  c0=$(cpu_ticks "$pid")
  start sclients "$S_CPU_SEND" "$LOAD" clients --to "127.0.0.1:$S_RELAY_PORT" \
    --transport "$transport" --sessions "$count" --threads "$S_SEND_THREADS" --size "$S_SIZE" \
    --content "$(s_client_content "$kind")" --hold "$hold" --rate "$SESSION_RATE"
  local clients_pid=$STARTED
  wait_bounded "$far_pid" 60
  c1=$(cpu_ticks "$pid")
  rss1=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  local line opened
  line=$(grep '^sink' "$WORK/sfar.out" || true)
  opened=$(grep -c 'Session opened' "$WORK/srelay.err" || true)
  # Every session ends: lwo's once idle for the timeout, udp-over-tcp's when the clients close
  # their connections at the end of the hold.
  wait_bounded "$clients_pid" $((count / SESSION_RATE + hold + 10))
  local closed=0
  for _ in $(seq $(((idle + 5) * 20))); do
    closed=$(grep -c 'Session closed' "$WORK/srelay.err" || true)
    [ "$closed" -ge "$opened" ] && break
    sleep 0.05
  done
  c2=$(cpu_ticks "$pid")
  s_stop_relay
  if [ "$opened" -lt $((count * 9 / 10)) ] || [ "$closed" -lt "$opened" ]; then
    echo "sessions $kind: $opened of $count sessions opened (the far end got $(field received "$line") hellos), $closed closed; $(grep -v 'Session' "$WORK/srelay.err" | tail -n 3 | tr '\n' ' ')" >&2
    echo "0 0 0 0 0"
    return
  fi
  awk -v rate="$(field rate_pps "$line")" -v a=$((c1 - c0)) -v b=$((c2 - c1)) -v hz="$CLK_TCK" \
    -v n="$opened" -v m=$((rss1 - rss0)) \
    'BEGIN { printf "%.0f %.1f %.1f %.2f %d\n", rate, a * 1e6 / hz / n, b * 1e6 / hz / n, m / n, n }'
}

# s_cells FILE: "rate cpu_ns lim" of a row's runs: medians, and what limited the rate (see the
# table's legend), from the median ratios of delivered to offered and of dropped to delivered.
s_cells() {
  awk '{ r[NR] = $1; c[NR] = $2; g[NR] = ($4 > 0 ? $1 / $4 : 0); d[NR] = ($6 > 0 ? $5 / $6 : 0) }
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    END {
      if (NR == 0) { print "0 0 -"; exit }
      lim = (median(g, NR) >= 0.98 ? "G" : "") (median(d, NR) > 0.01 ? "R" : "")
      printf "%s %s %s\n", median(r, NR), median(c, NR), (lim == "" ? "-" : lim)
    }' "$1"
}

# The spread of clients over workers: SPREAD_SESSIONS sessions on SPREAD_WORKERS workers toward
# the server (offload as the last variant): the clients arriving at once with the system's hash
# alone (QUILLON_STEER=0) and with the server's steering, and arriving one after another with
# the steering (the system's hash does not care when they come). One after another means a sweep
# apart under lwo, whose steering deals buckets only at its expiry sweeps (every second) once
# no session opened for 250 ms, and 20 a second under udp-over-tcp, which deals at every
# connection. Appends s_throughput's figures per run to the method's files.
s_pace() { if s_is_tcp "$1"; then echo 20; else echo 0.75; fi; }
s_spread_runs() {
  local kind=$1 results=$2 row arrival steering
  for row in together:hash together:steer paced:steer; do
    arrival=${row%%:*} steering=${row#*:}
    S_SERVER_ENV=() S_HELLO_RATE=""
    [ "$steering" = hash ] && S_SERVER_ENV=(QUILLON_STEER=0)
    [ "$arrival" = paced ] && S_HELLO_RATE=$(s_pace "$kind")
    [ ! -t 2 ] || printf '\r%-70s' "server spread: $kind $arrival $steering" >&2
    s_throughput "$kind:${VARIANTS[-1]}" "$SPREAD_SESSIONS" "$SPREAD_WORKERS" c2s \
      >>"$results/spread_${kind}_${arrival}_$steering"
  done
  S_SERVER_ENV=() S_HELLO_RATE=""
}

s_spread_table() {
  local results=$1 kind row arrival steering f rate lim
  echo "Spread of clients over workers: $SPREAD_SESSIONS sessions on $SPREAD_WORKERS workers toward the server"
  echo "(offload ${VARIANTS[-1]}, ${LOAD_SECONDS} s of load); arrival: together = all hellos (and connections) at"
  echo "once, paced = one after another (lwo $(s_pace lwo-v2) a second, a sweep apart; udp-over-tcp"
  echo "$(s_pace udp-over-tcp) a second); hash = the system's alone (QUILLON_STEER=0), steer = the server's"
  echo "steering; low/high = the least and the most CPU time of one worker over the workers' mean"
  echo "(median of the runs; +-15 % is 0.85-1.15); lim as above"
  printf '%-14s %-9s %-6s %6s %6s | %11s %3s\n' method arrival steer low high delivered/s lim
  for kind in "${s_methods[@]}"; do
    for row in together:hash together:steer paced:steer; do
      arrival=${row%%:*} steering=${row#*:}
      f=$results/spread_${kind}_${arrival}_$steering
      [ -s "$f" ] || continue
      read -r rate _ lim <<<"$(s_cells "$f")"
      # Paced, the far end's rate spans the arrivals too: no figure.
      [ "$arrival" = together ] || rate=0 lim=-
      awk -v k="$(s_label "$kind")" -v a="$arrival" -v s="$steering" -v lo="$(median "$f" 7)" \
        -v hi="$(median "$f" 8)" -v r="$rate" -v lim="$lim" '
        BEGIN {
          printf "%-14s %-9s %-6s %6.2f %6.2f | %11s %3s\n", k, a, s, lo, hi,
            (r > 0 ? sprintf("%.0f", r) : "-"), lim
        }'
    done
  done
}

server_benchmarks() {
  [ -x "$SERVER_BIN" ] || { echo "missing $SERVER_BIN (build it, or drop --no-build)" >&2; exit 1; }
  local has_udptunnel=1
  command -v udptunnel >/dev/null || has_udptunnel=0
  IFS=, read -r -a s_sessions_list <<<"$SERVER_SESSIONS"
  IFS=, read -r -a s_workers_list <<<"$SERVER_WORKERS"
  IFS=, read -r -a s_methods <<<"$SERVER_METHODS"
  local results=$WORK/server-results
  mkdir -p "$results"

  # The far end toward the server as a receiver that coalesces (gro) and, for the last variant,
  # as a stock one (plain), where the load offloads; without offload it is plain anyway.
  local receivers=(gro) default_receiver=gro
  if [ "$LOAD_OFFLOAD" -eq 1 ]; then receivers+=(plain); else receivers=(plain) default_receiver=plain; fi

  # Interleaved runs, as above; each method's references once per run, with one session.
  local run kind sessions workers dir refs variant receiver
  for run in $(seq 1 "$RUNS"); do
    for dir in c2s s2c; do
      for kind in "${s_methods[@]}"; do
        refs=(ref-udp-relay)
        if s_is_tcp "$kind"; then
          refs=(ref-tcp2udp)
          [ "$has_udptunnel" = 1 ] && refs+=(udptunnel)
        fi
        for ref in "${refs[@]}"; do
          [ ! -t 2 ] || printf '\r%-70s' "server run $run: $ref $dir" >&2
          s_throughput "$ref" 1 1 "$dir" "$default_receiver" >>"$results/${ref}_1_1_$dir"
        done
        for sessions in "${s_sessions_list[@]}"; do
          for workers in "${s_workers_list[@]}"; do
            for variant in "${VARIANTS[@]}"; do
              [ ! -t 2 ] || printf '\r%-70s' "server run $run: $kind $variant $sessions x $workers $dir" >&2
              s_throughput "$kind:$variant" "$sessions" "$workers" "$dir" "$default_receiver" \
                >>"$results/${kind}_${variant}_${sessions}_${workers}_$dir"
            done
            # The stock receiver: the last variant only, toward the server only.
            for receiver in "${receivers[@]:1}"; do
              [ "$dir" = c2s ] || continue
              variant=${VARIANTS[-1]}
              [ ! -t 2 ] || printf '\r%-70s' "server run $run: $kind $variant $sessions x $workers $dir $receiver" >&2
              s_throughput "$kind:$variant" "$sessions" "$workers" "$dir" "$receiver" \
                >>"$results/${kind}_${variant}_${sessions}_${workers}_${dir}_$receiver"
            done
          done
        done
      done
    done
    for kind in "${s_methods[@]}"; do
      [ "$SPREAD_SESSIONS" -gt 0 ] && s_spread_runs "$kind" "$results"
      [ ! -t 2 ] || printf '\r%-70s' "server run $run: $kind sessions" >&2
      s_sessions "$kind" "$SESSION_COUNT" >>"$results/sessions_$kind"
    done
  done
  [ ! -t 2 ] || printf '\r%70s\r' '' >&2

  echo
  echo "Server: quillon-obfuscator-server, $S_SIZE-byte WireGuard transport datagrams, ${LOAD_SECONDS} s unpaced"
  echo "each way; clients: quillon-load clients, one socket (UDP) or connection (TCP) per session;"
  echo "far end: quillon-load sink (toward the server) and blast (back)"
  if [ "$S_SEND_CORES" -gt 0 ]; then
    echo "cores: server 1-$S_SERVER_CORES (as many as it has workers, the rest share them), sending end"
    echo "$S_CPU_SEND ($S_SEND_THREADS threads: the clients toward the server, the far end back), receiving end $S_CPU_RECV (1 thread)"
  else
    echo "cores: not pinned (fewer than 4); sending end $S_SEND_THREADS threads, receiving end 1"
  fi
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$SERVER_METRICS" -eq 1 ]; then
    echo "metrics: on (--metrics 127.0.0.1:0), scraped once a second while each server ran:"
    echo "$(wc -l <"$WORK/scrapes" 2>/dev/null || echo 0) scrapes answered over all the runs"
  else
    echo "metrics: off (--server-metrics turns them on, scraped once a second)"
  fi
  if [ "$LOAD_OFFLOAD" -eq 1 ]; then
    echo "far end: sends runs segmented (blast --gso, toward one session only); receives coalesced"
    echo "(rcv gro, sink --gro) or as a stock receiver (rcv plain, no UDP_GRO; offload ${VARIANTS[-1]} only);"
    echo "clients: plain datagrams both ways"
  else
    echo "far end and clients: one datagram per buffer (--plain-load)"
  fi
  echo "delivered/s counted at the receiving end; cpu_ns = the server's utime+stime per delivered"
  echo "datagram; off and on: the server with its UDP offload off (QUILLON_GSO=0 QUILLON_GRO=0)"
  echo "and on (its default); the references never offload, their figures stand under off;"
  echo "lim: G = generator-limited (delivered >= 0.98 of offered: the load, not the server, set the"
  echo "rate), R = the receiving end's sockets dropped over 1 % (it could not take more), - = the"
  echo "server set the rate; x_ref against the method's reference of the same run (one session);"
  echo "x_w1 against one worker with as many sessions (offload ${VARIANTS[-1]}); spread = the least and"
  echo "the most CPU time of one worker over the workers' mean (offload ${VARIANTS[-1]}); offered/s over"
  echo "all of the row's runs; bad summed"
  printf '%-14s %4s %5s %8s %7s %5s %11s | %11s %3s %5s %11s %3s %5s %5s | %7s %5s %7s %5s | %9s | %4s\n' \
    relay dir rcv sessions workers cores offered/s off/s lim x_ref on/s lim x_ref x_w1 off_ns \
    x_ref on_ns x_ref spread bad
  local ref ref_f ref_rate ref_cpu row k suffix
  for dir in c2s s2c; do
    for kind in "${s_methods[@]}"; do
      ref=ref-udp-relay
      s_is_tcp "$kind" && ref=ref-tcp2udp
      ref_f=$results/${ref}_1_1_$dir
      ref_rate=$(median "$ref_f" 1) ref_cpu=$(median "$ref_f" 2)
      local rows=("$ref 1 1 $default_receiver")
      if s_is_tcp "$kind" && [ "$has_udptunnel" = 1 ]; then rows+=("udptunnel 1 1 $default_receiver"); fi
      for sessions in "${s_sessions_list[@]}"; do
        for workers in "${s_workers_list[@]}"; do
          rows+=("$kind $sessions $workers $default_receiver")
          if [ "$dir" = c2s ]; then
            for receiver in "${receivers[@]:1}"; do rows+=("$kind $sessions $workers $receiver"); done
          fi
        done
      done
      for row in "${rows[@]}"; do
        read -r k sessions workers receiver <<<"$row"
        suffix=""
        [ "$receiver" = "$default_receiver" ] || suffix=_$receiver
        # The files of the row: a reference's one under off, a method's one per variant that
        # the row measured.
        local files=() off_f="" on_f="" w1_f="" last_f=""
        case "$k" in
          ref-*|udptunnel) off_f=$results/${k}_1_1_$dir files=("$off_f") ;;
          *)
            for variant in "${VARIANTS[@]}"; do
              [ -z "$suffix" ] || [ "$variant" = "${VARIANTS[-1]}" ] || continue
              files+=("$results/${k}_${variant}_${sessions}_${workers}_$dir$suffix")
              printf -v "${variant}_f" '%s' "${files[-1]}"
            done
            w1_f=$results/${k}_${VARIANTS[-1]}_${sessions}_1_$dir$suffix
            last_f=${files[-1]}
            ;;
        esac
        local off_cells="0 0 -" on_cells="0 0 -" w1_rate=0 last_rate=0 spread="0 0"
        [ -z "$off_f" ] || off_cells=$(s_cells "$off_f")
        [ -z "$on_f" ] || on_cells=$(s_cells "$on_f")
        if [ -n "$last_f" ]; then
          [ ! -s "$w1_f" ] || w1_rate=$(median "$w1_f" 1)
          last_rate=$(median "$last_f" 1)
          spread="$(median "$last_f" 7) $(median "$last_f" 8)"
        fi
        # Back toward the clients the receiving end is the clients, which never coalesce.
        [ "$dir" = c2s ] || receiver=plain
        awk -v k="$(s_label "$k")" -v dir="$dir" -v rcv="$receiver" -v s="$sessions" -v w="$workers" \
          -v cores="$(relay_cores "$workers")" \
          -v offered="$(cat "${files[@]}" | median /dev/stdin 4)" -v ref_rate="$ref_rate" \
          -v off="$off_cells" -v on="$on_cells" -v w1="$w1_rate" -v last="$last_rate" \
          -v ref_cpu="$ref_cpu" -v spread="$spread" \
          -v bad="$(cat "${files[@]}" | sum_column /dev/stdin 3)" '
          function group(x,   s) {
            if (x <= 0) return "-"
            x = sprintf("%.0f", x); s = ""
            while (length(x) > 3) { s = "," substr(x, length(x) - 2) s; x = substr(x, 1, length(x) - 3) }
            return x s
          }
          function ratio(a, b) { return (b > 0 && a > 0) ? sprintf("%.2f", a / b) : "-" }
          BEGIN {
            split(off, o, " "); split(on, n, " "); split(spread, sp, " ")
            printf "%-14s %4s %5s %8s %7s %5s %11s | %11s %3s %5s %11s %3s %5s %5s | %7s %5s %7s %5s | %9s | %4s\n",
              k, dir, rcv, s, w, cores, group(offered), group(o[1]), o[3], ratio(o[1], ref_rate),
              group(n[1]), n[3], ratio(n[1], ref_rate), ratio(last, w1), group(o[2]),
              ratio(o[2], ref_cpu), group(n[2]), ratio(n[2], ref_cpu),
              (sp[2] > 0 ? sp[1] "-" sp[2] : "-"), bad
          }'
      done
    done
  done

  if [ "$SPREAD_SESSIONS" -gt 0 ]; then
    echo
    s_spread_table "$results"
  fi

  echo
  echo "Sessions: up to $SESSION_COUNT sessions opened against one worker (one hello each, $SESSION_RATE a second),"
  echo "held idle, then ended (lwo: idle for the timeout; udp-over-tcp: connections closed); per session opened:"
  echo "CPU to open it (hello relayed included) and to end it, resident memory while idle"
  printf '%-14s %9s %9s %12s %13s %15s %8s\n' method sessions hellos/s open_cpu_us \
    close_cpu_us sessions/cpu_s rss_KiB
  for kind in "${s_methods[@]}"; do
    f=$results/sessions_$kind
    awk -v k="$(s_label "$kind")" -v rate="$(median "$f" 1)" -v opening="$(median "$f" 2)" \
      -v closing="$(median "$f" 3)" -v rss="$(median "$f" 4)" -v n="$(median "$f" 5)" '
      BEGIN {
        per = (opening + closing) > 0 ? 1e6 / (opening + closing) : 0
        printf "%-14s %9d %9.0f %12.1f %13.1f %15.0f %8.2f\n", k, n, rate, opening, closing, per, rss
      }'
  done
  local slab
  slab=$(awk '$1 == "UDP" || $1 == "TCP" { printf "%s %s bytes, ", $1, $4 }' /proc/slabinfo 2>/dev/null || true)
  [ -z "$slab" ] || echo "plus the kernel's socket of each session (slab objects: ${slab%, })"
}
