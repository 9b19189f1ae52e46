# SPDX-License-Identifier: MIT
# A real WireGuard tunnel on one machine: wireguard-go client and server in two network
# namespaces joined by a veth pair, with processes started in them, tracked by PID and stopped in
# reverse order; more client namespaces where a run needs them, and quillon-obfuscator-server in
# front of the WireGuard server. Shared by tests/e2e/run.sh and scripts/demo.
#
# The caller defines log MESSAGE, fail MESSAGE (does not return) and skip MESSAGE (the machine
# cannot do it; does not return), calls qo_names once, sets WORK to a scratch directory before
# starting anything, and calls qo_cleanup on exit.
# shellcheck shell=bash disable=SC2034 # the addresses are for the callers

WG_RUN_DIR=/var/run/wireguard

# Addresses exist only inside the two namespaces.
VETH_NET=10.77.0.0/24
CLI_ADDR=10.77.0.1
SRV_ADDR=10.77.0.2
TUN_CLI=10.78.0.1
TUN_SRV=10.78.0.2
WG_PORT=51820
PEER_PORT=5001 # quillon-obfuscator-server (or the independent peer) in front of WireGuard

WORK=""
NETNS_MADE=()
WG_MADE=() # wireguard-go interfaces beside WG_CLI and WG_SRV, whose control sockets go at the end
declare -A PID=()
PID_ORDER=()

# Names everything a run creates after the shell's PID, so that clean-up removes only its own:
# qo_names NAMESPACE_PREFIX VETH_PREFIX WG_CLIENT_PREFIX WG_SERVER_PREFIX. Interface names take
# at most 15 bytes, PID included.
qo_names() {
  ID=$$
  NS_PREFIX=$1
  CLI_NS=$1-cli-$ID
  SRV_NS=$1-srv-$ID
  VETH_CLI=$2${ID}c
  VETH_SRV=$2${ID}s
  # wireguard-go control sockets share /var/run/wireguard: the names must differ between runs.
  WG_CLI_PREFIX=$3
  WG_SRV_PREFIX=$4
  WG_CLI=$3$ID
  WG_SRV=$4$ID
}

# True while process $1 runs (a zombie counts as ended).
alive() {
  [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# Stops process $1 with SIGTERM, then SIGKILL after 3 s; reaps it.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 30); do
    alive "$pid" || break
    sleep 0.1
  done
  alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# Stops the process started under name $1.
stop() {
  [ -n "${PID[$1]:-}" ] || return 0
  stop_pid "${PID[$1]}"
  unset "PID[$1]"
}

# Stops every process still running, newest first, deletes the namespaces and the scratch
# directory.
qo_cleanup() {
  local i name
  for ((i = ${#PID_ORDER[@]} - 1; i >= 0; i--)); do
    name=${PID_ORDER[i]}
    [ -n "${PID[$name]:-}" ] && stop "$name"
  done
  for name in "${NETNS_MADE[@]}"; do
    ip netns del "$name" 2>/dev/null || true
  done
  NETNS_MADE=()
  [ -n "${WG_CLI:-}" ] && rm -f "$WG_RUN_DIR/$WG_CLI.sock" "$WG_RUN_DIR/$WG_SRV.sock"
  for name in "${WG_MADE[@]}"; do rm -f "$WG_RUN_DIR/$name.sock"; done
  WG_MADE=()
  [ -n "$WORK" ] && rm -rf "$WORK"
  WORK=""
}

# Runs "$@" in namespace $2 in the background, under name $1, output in $WORK/$1.{out,err}.
start() {
  local name=$1 ns=$2
  shift 2
  ip netns exec "$ns" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
  PID[$name]=$!
  PID_ORDER+=("$name")
}

# Waits up to $3 seconds for a line matching $2 in $WORK/$1.out; fails if the process ends first.
await_line() {
  local name=$1 pattern=$2 limit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    grep -q -- "$pattern" "$WORK/$name.out" 2>/dev/null && return 0
    if ! alive "${PID[$name]}"; then
      wait "${PID[$name]}"
      fail "$name ended (status $?) before printing '$pattern'"
    fi
    sleep 0.1
  done
  fail "$name printed no '$pattern' within $limit s"
}

# Sets PORT to the port of the "listening on 127.0.0.1:PORT" line of $1 (the client program).
read_announced_port() {
  await_line "$1" '^listening on ' 10
  PORT=$(sed -n 's/^listening on [0-9.]*:\([0-9]*\)$/\1/p' "$WORK/$1.out" | head -n 1)
  [ -n "$PORT" ] || fail "$1 announced no port: $(head -n 1 "$WORK/$1.out")"
}

in_cli() { ip netns exec "$CLI_NS" "$@"; }
in_srv() { ip netns exec "$SRV_NS" "$@"; }

# Namespaces of earlier runs of the same kind that were killed before their clean-up (their PID
# is gone).
remove_stale_namespaces() {
  local ns pid p
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$NS_PREFIX-(cli[0-9]*|srv)-[0-9]+\$"); do
    pid=${ns##*-}
    kill -0 "$pid" 2>/dev/null && continue
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null && log "removed stale namespace $ns"
    rm -f "$WG_RUN_DIR/$WG_CLI_PREFIX$pid.sock" "$WG_RUN_DIR/$WG_SRV_PREFIX$pid.sock"
    for n in 2 3; do rm -f "$WG_RUN_DIR/${WG_CLI_PREFIX}${pid}n$n.sock"; done
  done
}

# Skips unless a program can run inside a network namespace here. `ip netns exec` first makes /
# a slave mount, which fails where / is not a mount point (in a chroot, for one) although
# `ip netns add` works there. Probed with the client namespace's name, deleted again at once.
probe_namespaces() {
  local err status made=("${NETNS_MADE[@]}")
  err=$(ip netns add "$CLI_NS" 2>&1) || skip "network namespaces refused: $err"
  NETNS_MADE+=("$CLI_NS")
  err=$(ip netns exec "$CLI_NS" true 2>&1)
  status=$?
  ip netns del "$CLI_NS" 2>/dev/null
  NETNS_MADE=("${made[@]}")
  [ "$status" -eq 0 ] && return 0
  [[ $err == *make-rslave* ]] && err+=" (/ is not a mount point here, as in a chroot)"
  skip "ip netns exec cannot run a program in a network namespace: $err"
}

# Two namespaces joined by a veth pair; loopback up in both.
make_network() {
  local err ns
  for ns in "$CLI_NS" "$SRV_NS"; do
    err=$(ip netns add "$ns" 2>&1) || skip "network namespaces refused: $err"
    NETNS_MADE+=("$ns")
  done
  err=$(ip link add "$VETH_CLI" netns "$CLI_NS" type veth peer name "$VETH_SRV" netns "$SRV_NS" 2>&1) ||
    skip "veth pair refused: $err"
  in_cli ip addr add "$CLI_ADDR/24" dev "$VETH_CLI" || fail "address on $VETH_CLI"
  in_srv ip addr add "$SRV_ADDR/24" dev "$VETH_SRV" || fail "address on $VETH_SRV"
  for ns in "$CLI_NS" "$SRV_NS"; do ip -n "$ns" link set lo up || fail "lo up in $ns"; done
  in_cli ip link set "$VETH_CLI" up || fail "$VETH_CLI up"
  in_srv ip link set "$VETH_SRV" up || fail "$VETH_SRV up"
}

CLI_PUB=""
SRV_PUB=""

start_wireguard_go() {
  local name=$1 ns=$2 ifname=$3 i
  start "$name" "$ns" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$ifname"
  for ((i = 0; i < 50; i++)); do
    [ -S "$WG_RUN_DIR/$ifname.sock" ] && return 0
    if ! alive "${PID[$name]}"; then
      grep -qi tun "$WORK/$name.err" "$WORK/$name.out" &&
        skip "wireguard-go cannot create a TUN device: $(tail -n 1 "$WORK/$name.err")"
      fail "wireguard-go ($ifname) ended at start"
    fi
    sleep 0.1
  done
  fail "wireguard-go ($ifname) made no control socket within 5 s"
}

# WireGuard client and server with fresh keys (CLI_PUB, SRV_PUB), tunnel addresses TUN_CLI and
# TUN_SRV, the server on WG_PORT; an iperf3 server on the server's tunnel address.
make_tunnel() {
  (umask 077 && wg genkey >"$WORK/cli.key" && wg genkey >"$WORK/srv.key") || fail "wg genkey"
  CLI_PUB=$(wg pubkey <"$WORK/cli.key") || fail "wg pubkey"
  SRV_PUB=$(wg pubkey <"$WORK/srv.key") || fail "wg pubkey"
  start_wireguard_go wg-cli "$CLI_NS" "$WG_CLI"
  start_wireguard_go wg-srv "$SRV_NS" "$WG_SRV"
  in_srv wg set "$WG_SRV" listen-port "$WG_PORT" private-key "$WORK/srv.key" || fail "wg set $WG_SRV"
  in_cli wg set "$WG_CLI" private-key "$WORK/cli.key" || fail "wg set $WG_CLI"
  in_cli ip addr add "$TUN_CLI/24" dev "$WG_CLI" || fail "address on $WG_CLI"
  in_srv ip addr add "$TUN_SRV/24" dev "$WG_SRV" || fail "address on $WG_SRV"
  in_cli ip link set "$WG_CLI" up || fail "$WG_CLI up"
  in_srv ip link set "$WG_SRV" up || fail "$WG_SRV up"
  # Idle control connections are dropped after 10 s, so a failed client cannot block the next.
  start iperf-srv "$SRV_NS" iperf3 -s -B "$TUN_SRV" --rcv-timeout 10000
}

# quillon-obfuscator-server in the server namespace under name $1 with the options "$@",
# listening on SRV_ADDR:PEER_PORT and forwarding to WireGuard's port unless "$@" say otherwise;
# returns once it has announced its sockets.
start_server() {
  local name=$1 defaults=()
  shift
  [[ " $* " == *" --listen "* ]] || defaults+=(--listen "$SRV_ADDR:$PEER_PORT")
  [[ " $* " == *" --forward "* ]] || defaults+=(--forward "127.0.0.1:$WG_PORT")
  start "$name" "$SRV_NS" "$QUILLON_SERVER_BINARY" "${defaults[@]}" "$@"
  await_line "$name" '^listening on ' 10
}

# (Re)creates the peers on both sides, with the client's endpoint at $1. A peer made afresh has
# no session, so the next packet needs a new handshake along the new path.
connect_peers() {
  local endpoint=$1
  in_cli wg set "$WG_CLI" peer "$SRV_PUB" remove 2>/dev/null
  in_srv wg set "$WG_SRV" peer "$CLI_PUB" remove 2>/dev/null
  in_srv wg set "$WG_SRV" peer "$CLI_PUB" allowed-ips "$TUN_CLI/32" || fail "server peer"
  in_cli wg set "$WG_CLI" peer "$SRV_PUB" allowed-ips "$TUN_SRV/32" endpoint "$endpoint" ||
    fail "client peer"
}

# Seconds since the epoch of the latest handshake of interface $2 in namespace $1 (0: none).
latest_handshake() { ip netns exec "$1" wg show "$2" latest-handshakes | awk '{print $2}'; }
