#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The container images of scripts/image carry a real WireGuard tunnel: wireguard-go client and
# server in the namespaces of run.sh, the server program's image run by podman with host
# networking in the server's namespace, the client program's image in the client's, lwo v2
# between them. Checks that the programs in the containers run as the image's unprivileged user
# without capabilities, that the tunnel answers pings and carries an iperf3 transfer each way,
# and that both end well on SIGTERM.
#
# Builds the images first (scripts/image, which builds the static programs unless they are up
# to date), under a tag of this run, removed at the end. Skips, with the reason, where podman
# cannot run a container here: the runtime is tried as podman is configured, then runc.
#
# Environment as for run.sh (QUILLON_BINARY and QUILLON_SERVER_BINARY are not used: the
# programs are the images'). Exit status: 0 passed, 1 failed, 77 skipped (the reason on stdout).
set -uo pipefail

source "$(dirname "$0")/run.sh"
SCENARIO=image
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TAG=e2e-$ID
IMAGES=()
CONTAINERS=()

image_cleanup() {
  local name
  for name in "${CONTAINERS[@]}"; do podman rm -f "$name" >/dev/null 2>&1; done
  qo_cleanup
  for name in "${IMAGES[@]}"; do podman rmi -f "$name" >/dev/null 2>&1; done
}
trap image_cleanup EXIT

[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, TUN devices, rootful podman)"
[ -c /dev/net/tun ] || skip "no /dev/net/tun (wireguard-go needs a TUN device)"
for tool in podman buildah /usr/libexec/podman/catatonit ip wireguard-go wg iperf3 ping; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (apt-get install podman runc catatonit buildah, and scripts/test's packages)"
done
WORK=$(mktemp -d /tmp/qo-image.XXXXXX) || fail "mktemp"

log "building the images (scripts/image --tag $TAG)"
"$ROOT/scripts/image" --tag "$TAG" amd64 >"$WORK/image.out" 2>"$WORK/image.err" ||
  fail "scripts/image failed: $(tail -n 20 "$WORK/image.err")"
IMAGES=("localhost/quillon-obfuscator:$TAG" "localhost/quillon-obfuscator-server:$TAG")
for image in "${IMAGES[@]}"; do
  size=$(podman image inspect --format '{{.Size}}' "$image") || fail "podman does not know $image"
  log "$image: $size bytes"
done

# Container settings: limits within this machine's hard ones (podman's default of 1,048,576
# descriptors is above many machines' hard limit, which the runtime then cannot set; podman
# caps its own process count at 32,768, and the programs need a few threads), and the runtime
# that can start a container here.
nproc=$(ulimit -Hu)
[ "$nproc" = unlimited ] || ((nproc > 4096)) && nproc=4096
RUN=(podman run --rm --ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit "nproc=$nproc:$nproc")
probe() { "${RUN[@]}" --network host "$@" "localhost/quillon-obfuscator-server:$TAG" --version 2>&1; }
if ! out=$(probe); then
  if out_runc=$(probe --runtime runc); then
    RUN+=(--runtime runc)
    log "the configured runtime cannot start containers here ($(tail -n 1 <<<"$out")); using runc"
  else
    skip "podman cannot run a container here: $(tail -n 1 <<<"$out"); with runc: $(tail -n 1 <<<"$out_runc")"
  fi
fi
[[ "$(probe)" == "quillon-obfuscator-server "[0-9]* ]] ||
  fail "the server image printed '$(probe)' for --version"

# start_container NAME NAMESPACE [--PODMAN-OPTION...] IMAGE ARGUMENTS...: runs IMAGE as
# container NAME in the network namespace with the program's ARGUMENTS, under NAME for
# start/stop. The container joins the namespace as it would join the
# host's network (--network host); podman itself runs outside it, since `ip netns exec` mounts
# a /sys of its own without the control groups that the runtime needs.
start_container() {
  local name=$1 ns=$2 options=()
  shift 2
  while [[ $1 == --* ]]; do
    options+=("$1")
    shift
  done
  local image=$1
  shift
  CONTAINERS+=("qo-$name-$ID")
  "${RUN[@]}" "${options[@]}" --network "ns:/run/netns/$ns" --name "qo-$name-$ID" "$image" "$@" \
    >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
  PID[$name]=$!
  PID_ORDER+=("$name")
}

# The program in container $1 (below the init, where the container has one): runs as the
# image's user, with no capability at all.
check_unprivileged() {
  local pid
  pid=$(podman inspect --format '{{.State.Pid}}' "qo-$1-$ID") || fail "podman inspect qo-$1-$ID"
  [[ "$(cat "/proc/$pid/comm")" == quillon-obfusc* ]] || read -r pid <"/proc/$pid/task/$pid/children"
  [[ "$(cat "/proc/$pid/comm")" == quillon-obfusc* ]] ||
    fail "$1: PID $pid is $(cat "/proc/$pid/comm"), not the program"
  [ "$(stat -c %u:%g "/proc/$pid")" = 65532:65532 ] || fail "$1 runs as $(stat -c %u:%g "/proc/$pid")"
  grep -q '^CapEff:[[:space:]]*0*$' "/proc/$pid/status" ||
    fail "$1 has capabilities: $(grep '^Cap' "/proc/$pid/status")"
  log "$1: PID $pid, user 65532, no capabilities"
}

remove_stale_namespaces
make_network
make_tunnel
measure_direct
start_container server "$SRV_NS" "localhost/quillon-obfuscator-server:$TAG" \
  --listen "$SRV_ADDR:$PEER_PORT" --forward "127.0.0.1:$WG_PORT" \
  lwo --server-public-key "$SRV_PUB" --lwo-version v2
await_line server '^listening on ' 30
# The client program leaves SIGTERM to its default action, which the kernel does not take for
# the first process of a PID namespace: podman's --init runs a small init as that process, which
# passes the signal on.
start_container proxy "$CLI_NS" --init "localhost/quillon-obfuscator:$TAG" \
  --server "$SRV_ADDR" --port "$PEER_PORT" lwo --server-public-key "$SRV_PUB" --lwo-version v2
read_announced_port proxy
log "proxy listens on 127.0.0.1:$PORT"
check_unprivileged server
check_unprivileged proxy

since=$(date +%s)
connect_peers "127.0.0.1:$PORT"
await_handshake "$since"
measure "through the images"
P_RTT=$RTT P_UP=$UP P_DOWN=$DOWN

# podman passes SIGTERM on to the program: the server ends with status 0, the client program by
# the signal (128 + 15).
stop_program proxy 143
stop_server server
[ "$(sessions_opened server)" -eq 1 ] || fail "the server opened $(sessions_opened server) sessions, not 1"
E2E_FIGURES="" report "images (lwo v2)"
log "passed"
