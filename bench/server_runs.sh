# SPDX-License-Identifier: MIT
# The server part of scripts/bench (sourced by it, which defines start, stop, port_of,
# cpu_ticks, field, median, wait_bounded, the tools' paths, KEY, RUNS, WORK and CLK_TCK).
#
# Throughput: quillon-obfuscator-server with 1, 2 and 4 workers in front of a UDP far end
# standing in for WireGuard, with 1, 64 and 1,024 client sessions (distinct source ports, or
# connections, from `quillon-load clients`), each direction, with its UDP offload off
# (QUILLON_GSO=0 QUILLON_GRO=0) and on (its default), as VARIANTS says; delivered datagrams per
# second (counted at the receiving end) and the relay's CPU time per delivered datagram. The
# references of the same run: lwo against ref-udp-relay, udp-over-tcp against ref-tcp2udp and
# Debian's `udptunnel -s`; each of them serves one client, so they run with one session, and
# none of them offloads. The far end takes coalesced runs (sink LOAD_GRO) and sends runs
# segmented (blast LOAD_GSO) where the client's runs do, so that it keeps up; the clients send
# and receive plain datagrams.
#
# Sessions: the cost of opening and closing sessions (sessions per second of CPU time) and the
# resident memory of an idle one, with the server's default offload.
# shellcheck shell=bash disable=SC2154

SERVER_BIN="$BUILD_DIR/src/server/quillon-obfuscator-server"

# --- cores -----------------------------------------------------------------------------------
# The relay's workers on cores 1 to 4, the clients on 5 and 6, the far end on 7 and 0, where the
# machine has 8 or more; unpinned otherwise.
if [ "$NPROC" -ge 8 ]; then
  S_CPU_RELAY=(1 1 1-2 1-4 1-4) S_CPU_CLIENTS=5-6 S_CPU_FAR=7,0
else
  S_CPU_RELAY=("" "" "" "" "") S_CPU_CLIENTS="" S_CPU_FAR=""
fi
relay_cpus() { echo "${S_CPU_RELAY[$1]:-${S_CPU_RELAY[4]}}"; }
CLIENT_THREADS=3
FAR_THREADS=3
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
# environment; lwo-v2 and lwo-v2:on with the server's default.
s_start_relay() {
  local kind=${1%%:*} workers=$2 far=$3 server=("$SERVER_BIN")
  [ "$(variant_of "$1")" = off ] && server=(env QUILLON_GSO=0 QUILLON_GRO=0 "$SERVER_BIN")
  shift 3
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
    [ -n "$port" ] && { S_RELAY_PORT=$port; return 0; }
    kill -0 "$S_RELAY_PID" 2>/dev/null || break
    sleep 0.01
  done
  echo "relay $kind did not start: $(head -c 300 "$WORK/srelay.err")" >&2
  return 1
}

# s_throughput KIND[:VARIANT] SESSIONS WORKERS DIR: prints "delivered_rate cpu_ns_per_datagram
# bad offered_rate" (zeros when nothing arrived).
s_throughput() {
  local relay=$1 kind=${1%%:*} sessions=$2 workers=$3 dir=$4
  local transport=udp far_bind=127.0.0.1:0 far_extra=() bound=$(( ${LOAD_SECONDS%.*} + 30 ))
  s_is_tcp "$kind" && transport=tcp
  if [ "$kind" = udptunnel ]; then
    # udptunnel listens on the far end's port number on every address, and sends from a socket
    # of its own: the far end sits on 127.0.0.2 and is sent to at 127.0.0.1, at a port chosen
    # here.
    far_bind=127.0.0.2:$(free_port -u) far_extra=(--reuse-address)
  fi
  local far_pid c0 c1 line far_line received offered
  S_RELAY_PID=0
  if [ "$dir" = c2s ]; then
    local threads=$FAR_THREADS
    [ "$kind" = udptunnel ] && threads=1
    start sfar "$S_CPU_FAR" "$LOAD" sink --bind "$far_bind" "${far_extra[@]}" --threads "$threads" \
      --idle 0.5 --wait 15 --seconds "$bound" --check "$(s_far_check "$kind")" "${LOAD_GRO[@]}"
  else
    local to=(--learn --sessions "$sessions")
    # udptunnel's datagrams come from its sending socket: send to its listening one.
    [ "$kind" = udptunnel ] && to=(--after-hello --to "127.0.0.1:${far_bind#*:}")
    start sfar "$S_CPU_FAR" "$LOAD" blast --bind "$far_bind" "${far_extra[@]}" \
      --threads "$FAR_THREADS" --count 1000000000 --size "$S_SIZE" --seconds "$LOAD_SECONDS" \
      --wait 15 --content wg "${to[@]}" "${LOAD_GSO[@]}"
  fi
  far_pid=$STARTED
  local far_port
  far_port=$(sed_far_port) || { stop "$far_pid"; echo "0 0 0 0"; return; }
  if ! s_start_relay "$relay" "$workers" "$far_port"; then
    stop "$S_RELAY_PID" "$far_pid"
    echo "0 0 0 0"
    return
  fi
  local clients=("$LOAD" clients --to "127.0.0.1:$S_RELAY_PORT" --transport "$transport"
    --sessions "$sessions" --threads "$CLIENT_THREADS" --size "$S_SIZE"
    --content "$(s_client_content "$kind")")
  c0=$(cpu_ticks "$S_RELAY_PID")
  if [ "$dir" = c2s ]; then
    line=$(pinned "$S_CPU_CLIENTS" timeout "$bound" "${clients[@]}" --seconds "$LOAD_SECONDS" \
      2>>"$WORK/sclients.err" | grep '^clients' || true)
    wait_bounded "$far_pid" "$bound"
    c1=$(cpu_ticks "$S_RELAY_PID")
    far_line=$(grep '^sink' "$WORK/sfar.out" || true)
    received=$(field received "$far_line")
    offered=$(field rate_pps "$line")
    line=$far_line
  else
    line=$(pinned "$S_CPU_CLIENTS" timeout "$bound" "${clients[@]}" --receive --idle 0.5 \
      --wait 15 --seconds "$bound" --check "$(s_client_check "$kind")" \
      2>>"$WORK/sclients.err" | grep '^clients' || true)
    wait_bounded "$far_pid" "$bound"
    c1=$(cpu_ticks "$S_RELAY_PID")
    far_line=$(grep '^blast' "$WORK/sfar.out" || true)
    received=$(field received "$line")
    offered=$(field rate_pps "$far_line")
  fi
  if [ "$kind" = udptunnel ]; then
    wait_bounded "$S_RELAY_PID" 5
    c0=0 c1=$(tail -n 1 "$WORK/srelay.err" | awk -v hz="$CLK_TCK" '
      function seconds(t) { split(t, p, "m"); return p[1] * 60 + p[2] }
      { printf "%.0f", (seconds($1) + seconds($2)) * hz }')
  fi
  stop "$S_RELAY_PID" "$far_pid"
  if [ -z "$received" ] || [ "$received" -eq 0 ]; then
    echo "0 0 0 0"
    return
  fi
  awk -v r="$(field rate_pps "$line")" -v t=$((c1 - c0)) -v hz="$CLK_TCK" -v n="$received" \
    -v bad="$(field bad "$line")" -v offered="${offered:-0}" \
    'BEGIN { printf "%s %.0f %s %s\n", r, t * 1e9 / hz / n, (bad == "" ? 0 : bad), offered }'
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
  start sfar "$S_CPU_FAR" "$LOAD" sink --count "$count" --idle 5 --wait 15 --seconds 60 \
    --check wg
  local far_pid=$STARTED far_port
  far_port=$(sed_far_port) || { stop "$far_pid"; echo "0 0 0 0"; return; }
  if ! s_start_relay "$kind" 1 "$far_port" --idle-timeout "$idle" --max-sessions $((count + 16)); then
    stop "$S_RELAY_PID" "$far_pid"
    echo "0 0 0 0"
    return
  fi
  local pid=$S_RELAY_PID rss0 rss1 c0 c1 c2 hold=4
  sleep 0.2
  rss0=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  c0=$(cpu_ticks "$pid")
  start sclients "$S_CPU_CLIENTS" "$LOAD" clients --to "127.0.0.1:$S_RELAY_PORT" \
    --transport "$transport" --sessions "$count" --threads "$CLIENT_THREADS" --size "$S_SIZE" \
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
  stop "$pid"
  if [ "$opened" -lt $((count * 9 / 10)) ] || [ "$closed" -lt "$opened" ]; then
    echo "sessions $kind: $opened of $count sessions opened (the far end got $(field received "$line") hellos), $closed closed; $(grep -v 'Session' "$WORK/srelay.err" | tail -n 3 | tr '\n' ' ')" >&2
    echo "0 0 0 0 0"
    return
  fi
  awk -v rate="$(field rate_pps "$line")" -v a=$((c1 - c0)) -v b=$((c2 - c1)) -v hz="$CLK_TCK" \
    -v n="$opened" -v m=$((rss1 - rss0)) \
    'BEGIN { printf "%.0f %.1f %.1f %.2f %d\n", rate, a * 1e6 / hz / n, b * 1e6 / hz / n, m / n, n }'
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

  # Interleaved runs, as above; each method's references once per run, with one session.
  local run kind sessions workers dir refs variant
  for run in $(seq 1 "$RUNS"); do
    for dir in c2s s2c; do
      for kind in "${s_methods[@]}"; do
        refs=(ref-udp-relay)
        if s_is_tcp "$kind"; then
          refs=(ref-tcp2udp)
          [ "$has_udptunnel" = 1 ] && refs+=(udptunnel)
        fi
        for ref in "${refs[@]}"; do
          [ ! -t 2 ] || printf '\r%-60s' "server run $run: $ref $dir" >&2
          s_throughput "$ref" 1 1 "$dir" >>"$results/${ref}_1_1_$dir"
        done
        for sessions in "${s_sessions_list[@]}"; do
          for workers in "${s_workers_list[@]}"; do
            for variant in "${VARIANTS[@]}"; do
              [ ! -t 2 ] || printf '\r%-60s' "server run $run: $kind $variant $sessions x $workers $dir" >&2
              s_throughput "$kind:$variant" "$sessions" "$workers" "$dir" \
                >>"$results/${kind}_${variant}_${sessions}_${workers}_$dir"
            done
          done
        done
      done
    done
    for kind in "${s_methods[@]}"; do
      [ ! -t 2 ] || printf '\r%-60s' "server run $run: $kind sessions" >&2
      s_sessions "$kind" "$SESSION_COUNT" >>"$results/sessions_$kind"
    done
  done
  [ ! -t 2 ] || printf '\r%60s\r' '' >&2

  echo
  echo "Server: quillon-obfuscator-server, $S_SIZE-byte WireGuard transport datagrams; clients:"
  echo "quillon-load clients, $CLIENT_THREADS threads, one socket (UDP) or connection (TCP) per"
  echo "session; far end: quillon-load sink/blast, $FAR_THREADS threads; ${LOAD_SECONDS} s unpaced"
  if [ -n "$S_CPU_CLIENTS" ]; then
    echo "cores: relay $(relay_cpus 1) to $(relay_cpus 4) (by workers), clients $S_CPU_CLIENTS, far end $S_CPU_FAR"
  else
    echo "cores: not pinned (fewer than 8)"
  fi
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$LOAD_OFFLOAD" -eq 1 ]; then
    echo "far end: runs received coalesced and sent segmented (quillon-load --gro/--gso); clients: plain"
  else
    echo "far end and clients: one datagram per buffer (--plain-load)"
  fi
  echo "delivered/s counted at the receiving end; cpu_ns = relay's utime+stime per delivered"
  echo "datagram; off and on: the server with its UDP offload off (QUILLON_GSO=0 QUILLON_GRO=0)"
  echo "and on (its default); the references never offload, their figures stand under off;"
  echo "x_ref against the method's reference of the same run (one session); x_w1 against one worker"
  echo "with as many sessions (offload ${VARIANTS[-1]}); offered/s over all of the row's runs; bad summed"
  printf '%-14s %4s %8s %7s %12s | %12s %6s %12s %6s %6s | %8s %6s %8s %6s | %5s\n' \
    relay dir sessions workers offered/s off/s x_ref on/s x_ref x_w1 off_ns x_ref on_ns x_ref bad
  local f ref ref_f ref_rate ref_cpu row k
  for dir in c2s s2c; do
    for kind in "${s_methods[@]}"; do
      ref=ref-udp-relay
      s_is_tcp "$kind" && ref=ref-tcp2udp
      ref_f=$results/${ref}_1_1_$dir
      ref_rate=$(median "$ref_f" 1) ref_cpu=$(median "$ref_f" 2)
      local rows=("$ref 1 1")
      if s_is_tcp "$kind" && [ "$has_udptunnel" = 1 ]; then rows+=("udptunnel 1 1"); fi
      for sessions in "${s_sessions_list[@]}"; do
        for workers in "${s_workers_list[@]}"; do rows+=("$kind $sessions $workers"); done
      done
      for row in "${rows[@]}"; do
        read -r k sessions workers <<<"$row"
        # The files of the row: a reference's one under off, a method's one per variant.
        local files=() off_f="" on_f="" w1_f=""
        case "$k" in
          ref-*|udptunnel) off_f=$results/${k}_1_1_$dir files=("$off_f") ;;
          *)
            for variant in "${VARIANTS[@]}"; do
              files+=("$results/${k}_${variant}_${sessions}_${workers}_$dir")
              printf -v "${variant}_f" '%s' "$results/${k}_${variant}_${sessions}_${workers}_$dir"
            done
            w1_f=$results/${k}_${VARIANTS[-1]}_${sessions}_1_$dir
            ;;
        esac
        local off_rate=0 off_cpu=0 on_rate=0 on_cpu=0 w1_rate=0 last_rate=0
        [ -z "$off_f" ] || { off_rate=$(median "$off_f" 1); off_cpu=$(median "$off_f" 2); }
        [ -z "$on_f" ] || { on_rate=$(median "$on_f" 1); on_cpu=$(median "$on_f" 2); }
        if [ -n "$w1_f" ]; then
          w1_rate=$(median "$w1_f" 1)
          last_rate=$(median "${files[-1]}" 1)
        fi
        awk -v k="$(s_label "$k")" -v dir="$dir" -v s="$sessions" -v w="$workers" \
          -v offered="$(cat "${files[@]}" | median /dev/stdin 4)" -v ref_rate="$ref_rate" \
          -v off_rate="$off_rate" -v on_rate="$on_rate" -v w1="$w1_rate" -v last="$last_rate" \
          -v off_cpu="$off_cpu" -v on_cpu="$on_cpu" -v ref_cpu="$ref_cpu" \
          -v bad="$(cat "${files[@]}" | sum_column /dev/stdin 3)" '
          function group(x,   s) {
            if (x <= 0) return "-"
            x = sprintf("%.0f", x); s = ""
            while (length(x) > 3) { s = "," substr(x, length(x) - 2) s; x = substr(x, 1, length(x) - 3) }
            return x s
          }
          function ratio(a, b) { return (b > 0 && a > 0) ? sprintf("%.2f", a / b) : "-" }
          BEGIN {
            printf "%-14s %4s %8s %7s %12s | %12s %6s %12s %6s %6s | %8s %6s %8s %6s | %5s\n",
              k, dir, s, w, group(offered), group(off_rate), ratio(off_rate, ref_rate),
              group(on_rate), ratio(on_rate, ref_rate), ratio(last, w1), group(off_cpu),
              ratio(off_cpu, ref_cpu), group(on_cpu), ratio(on_cpu, ref_cpu), bad
          }'
      done
    done
  done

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
