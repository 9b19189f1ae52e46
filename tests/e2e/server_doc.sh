#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Follows docs/server.md literally: every block marked "<!-- test: SIDE run -->" runs, and every
# block marked "<!-- test: SIDE file PATH -->" is written to PATH, in the document's order, SIDE
# being the server's or the client's network namespace. The only things filled in are the
# "<contents of FILE>" placeholders, from the files that earlier blocks made.
#
# The machines are three network namespaces: the client (the laptop, 203.0.113.100), the server
# (203.0.113.7, and 192.0.2.7 toward the third one) and a host on the internet (192.0.2.1), which
# has no route to the tunnel's addresses, so reaching it through the tunnel proves the server's
# masquerading. The run happens in a mount namespace of its own, where /etc is an overlay that
# takes every file written, and /run/wireguard and /run/netns are empty: nothing reaches the
# machine's own configuration. systemctl is played by a small stand-in, mounted over the real
# one, that starts and stops what the units would (the programs with the ARGS of their
# instance's file, wg-quick, nft).
#
# At the end: the laptop pings the server and the internet host through the tunnel, and the
# server's WireGuard knows the laptop at a session socket of the server program.
#
# Environment (set by CTest): QUILLON_BINARY, QUILLON_SERVER_BINARY. Exit status: 0 passed, 1
# failed, 77 skipped (the reason on stdout).
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DOC=$HERE/../../docs/server.md
ID=$$
CLI_NS=qo-doc-cli-$ID
SRV_NS=qo-doc-srv-$ID
NET_NS=qo-doc-net-$ID
WORK=""

log() { echo "server-doc: $*"; }
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  if [ -n "$WORK" ]; then
    local f
    for f in "$WORK"/state/*.err "$WORK"/state/*.out "$WORK"/block.*; do
      [ -s "$f" ] || continue
      echo "---- ${f##*/} (last lines)"
      tail -n 15 "$f"
    done
  fi
  exit 1
}

if [ -z "${QO_DOC_INSIDE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (network and mount namespaces, TUN devices)"
  [ -c /dev/net/tun ] || skip "no /dev/net/tun (wireguard-go needs a TUN device)"
  for tool in ip wg wg-quick wireguard-go nft ping unshare; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/test installs it)"
  done
  for var in QUILLON_BINARY QUILLON_SERVER_BINARY; do
    [ -x "${!var:-}" ] || fail "$var does not name an executable (run through CTest)"
  done
  err=$(unshare --mount --propagation private true 2>&1) || skip "mount namespaces refused: $err"
  QO_DOC_INSIDE=1 exec unshare --mount --propagation private bash "${BASH_SOURCE[0]}"
fi

# ---------------------------------------------------------------------------------------------
# Inside a mount namespace of our own.

WORK=$(mktemp -d /tmp/qo-server-doc.XXXXXX) || fail "mktemp"
cleanup() {
  local ns p
  for ns in "$CLI_NS" "$SRV_NS" "$NET_NS"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$p" 2>/dev/null; done
  done
  sleep 0.2
  for ns in "$CLI_NS" "$SRV_NS" "$NET_NS"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo "FAIL: interrupted"; exit 1' INT TERM HUP

mkdir -p "$WORK"/{upper,overlay-work,state,bin}
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$WORK/upper,workdir=$WORK/overlay-work" /etc ||
  skip "no overlay file system for /etc"
for dir in /run/wireguard /run/netns; do
  mkdir -p "$dir" && mount -t tmpfs -o mode=0755 tmpfs "$dir" || skip "cannot mount a tmpfs on $dir"
done
mkdir -p /etc/wireguard /etc/quillon-obfuscator /etc/quillon-obfuscator-server
# A server without netbase (debootstrap's minbase, container images) has neither file: the
# document's commands must need no protocol or service names.
rm -f /etc/protocols /etc/services

# The machines.
for ns in "$CLI_NS" "$SRV_NS" "$NET_NS"; do
  err=$(ip netns add "$ns" 2>&1) || skip "network namespaces refused: $err"
  ip -n "$ns" link set lo up
done
err=$(ip netns exec "$CLI_NS" true 2>&1) || skip "ip netns exec cannot run a program in a namespace: $err"
ip link add eth0 netns "$CLI_NS" type veth peer name eth0 netns "$SRV_NS" || fail "veth client-server"
ip link add eth1 netns "$SRV_NS" type veth peer name eth0 netns "$NET_NS" || fail "veth server-internet"
ip -n "$CLI_NS" addr add 203.0.113.100/24 dev eth0 &&
  ip -n "$SRV_NS" addr add 203.0.113.7/24 dev eth0 &&
  ip -n "$SRV_NS" addr add 192.0.2.7/24 dev eth1 &&
  ip -n "$NET_NS" addr add 192.0.2.1/24 dev eth0 || fail "addresses"
for link in "$CLI_NS eth0" "$SRV_NS eth0" "$SRV_NS eth1" "$NET_NS eth0"; do
  read -r ns dev <<<"$link"
  ip -n "$ns" link set "$dev" up || fail "$dev up in $ns"
done

# systemctl as far as the document uses it.
cat >"$WORK/bin/systemctl" <<'EOF'
#!/usr/bin/env bash
# Plays systemctl for the units of docs/server.md: quillon-obfuscator@ and
# quillon-obfuscator-server@ run their program with the ARGS of /etc/PROGRAM/INSTANCE.conf and
# count as started once it has printed its listening line (Type=notify); wg-quick@NAME is
# wg-quick; nftables loads /etc/nftables.conf.
set -uo pipefail
state=$QO_DOC_STATE
now=0
words=()
for word in "$@"; do
  case $word in
    --now) now=1 ;;
    --no-block | --quiet | -q) ;;
    *) words+=("$word") ;;
  esac
done
command=${words[0]:-}
unit=${words[1]:-}
unit=${unit%.service}

start() {
  case $unit in
    nftables) nft -f /etc/nftables.conf ;;
    wg-quick@*) wg-quick up "${unit#wg-quick@}" ;;
    quillon-obfuscator@* | quillon-obfuscator-server@*)
      local program=${unit%@*} instance=${unit#*@} binary ARGS=""
      binary=$QUILLON_BINARY
      [ "$program" = quillon-obfuscator-server ] && binary=$QUILLON_SERVER_BINARY
      # shellcheck disable=SC1090
      source "/etc/$program/$instance.conf" || exit 1
      # shellcheck disable=SC2086 # ARGS is split at spaces, as systemd splits $ARGS
      "$binary" $ARGS >"$state/$unit.out" 2>"$state/$unit.err" </dev/null &
      local pid=$!
      echo "$pid" >"$state/$unit.pid"
      for _ in $(seq 50); do
        grep -q '^listening on ' "$state/$unit.out" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      echo "$unit failed to start: $(tail -n 3 "$state/$unit.err")" >&2
      return 1
      ;;
    *) echo "systemctl stand-in: no unit $unit" >&2; return 1 ;;
  esac
}

stop() {
  case $unit in
    nftables) nft flush ruleset ;;
    wg-quick@*) wg-quick down "${unit#wg-quick@}" ;;
    *)
      [ -f "$state/$unit.pid" ] || return 0
      local pid
      pid=$(cat "$state/$unit.pid")
      rm -f "$state/$unit.pid"
      kill -TERM "$pid" 2>/dev/null || return 0
      for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null
      ;;
  esac
}

case $command in
  daemon-reload) ;;
  enable) [ "$now" = 1 ] && start ;;
  start) start ;;
  restart) stop; start ;;
  stop) stop ;;
  *) echo "systemctl stand-in: '$command' is not played" >&2; exit 1 ;;
esac
EOF
chmod +x "$WORK/bin/systemctl"
# In place of the real one, which wg-quick would find first (it puts its own folder in front of
# PATH).
systemctl_path=$(command -v systemctl || echo /usr/bin/systemctl)
[ -e "$systemctl_path" ] || touch "$systemctl_path"
mount --bind "$WORK/bin/systemctl" "$systemctl_path" || fail "cannot put the stand-in in place"

# Runs command "$@" on SIDE $1 (server or client).
on() {
  local ns=$CLI_NS
  [ "$1" = server ] && ns=$SRV_NS
  shift
  ip netns exec "$ns" env QO_DOC_STATE="$WORK/state" \
    QUILLON_BINARY="$QUILLON_BINARY" QUILLON_SERVER_BINARY="$QUILLON_SERVER_BINARY" "$@"
}

# The marked blocks of the document, each as "SIDE KIND [PATH]" followed by its lines and a
# line "@@end".
awk '
  /^<!-- test: [a-z]+ (run|file [^ ]+) -->$/ { header = $3 " " $4 (NF > 5 ? " " $5 : ""); next }
  header != "" && /^```/ && !inside { inside = 1; print header; next }
  inside && /^```$/ { inside = 0; header = ""; print "@@end"; next }
  inside { print }
' "$DOC" >"$WORK/blocks"
[ "$(grep -c '^@@end$' "$WORK/blocks")" -ge 10 ] || fail "docs/server.md has too few marked blocks"

# Fills the "<contents of FILE>" placeholders of standard input.
fill() {
  local text
  text=$(cat)
  while [[ $text =~ \<contents\ of\ ([^>]+)\> ]]; do
    local path=${BASH_REMATCH[1]} value
    [ -s "$path" ] || fail "docs/server.md names $path before a block makes it"
    value=$(cat "$path")
    text=${text//"${BASH_REMATCH[0]}"/$value}
  done
  printf '%s\n' "$text"
}

n=0
while read -r side kind path; do
  n=$((n + 1))
  body=$WORK/block.$n
  : >"$body"
  while IFS= read -r line && [ "$line" != "@@end" ]; do printf '%s\n' "$line" >>"$body"; done
  case $kind in
    file)
      log "$side: writing $path"
      mkdir -p "$(dirname "$path")"
      (umask 077 && fill <"$body" >"$path") || fail "block $n: cannot write $path"
      ;;
    run)
      log "$side: running $(tr '\n' ';' <"$body")"
      on "$side" bash -eo pipefail "$body" >"$body.out" 2>&1 ||
        fail "block $n on the $side failed: $(tail -n 5 "$body.out")"
      ;;
  esac
done <"$WORK/blocks"

# What the set-up gives.
out=$(on client ping -c 3 -i 0.2 -W 2 10.8.0.1 2>&1) || fail "no answer from the server through the tunnel: $out"
out=$(on client ping -c 3 -i 0.2 -W 2 192.0.2.1 2>&1) ||
  fail "no answer from the internet host through the tunnel and the server's masquerading: $out"
endpoint=$(on server wg show wg0 endpoints | awk '{print $2}')
[[ $endpoint == 127.0.0.1:* ]] || fail "the server's WireGuard has the laptop at $endpoint, not at the server program"
grep -q 'Session opened for 203\.0\.113\.100:[0-9]*/UDP' "$WORK/state/quillon-obfuscator-server@wg0.err" ||
  fail "the server program opened no session for the laptop"
[ "$(on server nft list chain inet filter input | grep -c 'policy drop')" -eq 1 ] ||
  fail "the server's firewall is not in place"
# WireGuard's own port is closed to the outside: the laptop's tunnel pointed straight at it
# carries nothing (without the firewall WireGuard would take the authenticated packets and
# answer), and carries again once pointed back at the client program.
server_key=$(cat /etc/wireguard/server.pub)
on client wg set home peer "$server_key" endpoint 203.0.113.7:51820 || fail "wg set"
on client ping -c 2 -i 0.5 -W 1 10.8.0.1 >/dev/null 2>&1 && fail "WireGuard's port 51820 is open to the laptop"
on client wg set home peer "$server_key" endpoint 127.0.0.1:51821 || fail "wg set"
on client ping -c 1 -W 2 10.8.0.1 >/dev/null || fail "no answer after pointing back at the client program"
log "the laptop reaches the server (10.8.0.1) and the internet host (192.0.2.1) through the tunnel; WireGuard sees it at $endpoint"

# Taking the tunnel down stops the client program (PreDown).
on client wg-quick down home >"$WORK/down.out" 2>&1 || fail "wg-quick down home: $(tail -n 3 "$WORK/down.out")"
[ ! -f "$WORK/state/quillon-obfuscator@home.pid" ] || fail "wg-quick down left the client program running"
log "passed"
