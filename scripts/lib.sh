# SPDX-License-Identifier: MIT
# Shared by the project's scripts: installs what is missing and builds.
# shellcheck shell=bash

QUILLON_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build needs (the micro-benchmarks and the man pages included).
QUILLON_BUILD_PACKAGES=(g++ cmake ninja-build pkgconf dpkg-dev libasio-dev libcli11-dev libfmt-dev
  libb2-dev googletest libgtest-dev libbenchmark-dev help2man)
# Debian packages that the Debian package needs besides (dpkg-shlibdeps runs `file`).
QUILLON_PACKAGE_PACKAGES=(dpkg-dev file)
# Debian packages that the installation checks need besides: man -l, systemd-analyze, the
# package's lint and hardening checks.
QUILLON_DIST_TEST_PACKAGES=("${QUILLON_PACKAGE_PACKAGES[@]}" man-db systemd lintian devscripts)
# The library's checks besides: its ABI against the committed baseline (abidw, abidiff), a C
# consumer through pkg-config, and the Python example through ctypes.
QUILLON_DIST_TEST_PACKAGES+=(abigail-tools python3)

# Debian packages that the program tests run besides: a real Prometheus that scrapes the metrics
# endpoint (tests/program/prometheus_test.sh), curl and jq to read its HTTP API.
QUILLON_TEST_PACKAGES=(prometheus curl jq)

# Debian packages that the static builds for other architectures need (scripts/release): each
# one's cross toolchain and the libraries the build links statically that the toolchain lacks
# (libb2's archive, as a package of that architecture); for their tests user-mode emulation and
# `ip` for the tests' loopback.
QUILLON_RELEASE_ARM64_PACKAGES=(crossbuild-essential-arm64 libb2-dev:arm64)
QUILLON_RELEASE_ARMHF_PACKAGES=(crossbuild-essential-armhf libb2-dev:armhf)
QUILLON_RELEASE_TEST_PACKAGES=(qemu-user-static iproute2)

# Debian packages that the container images need (scripts/image), and their test besides: a
# container engine, the runtime it starts containers with (runc, which also runs them where the
# control groups are a hybrid of both versions) and the small init of `podman run --init`.
QUILLON_IMAGE_PACKAGES=(buildah dpkg-dev)
QUILLON_IMAGE_TEST_PACKAGES=(podman runc catatonit)

# Debian packages the end-to-end tests run: a userspace WireGuard client and server, traffic, an
# independent UDP-over-TCP end, the firewall of docs/server.md; ethtool turns a test veth's checksum
# offload off.
QUILLON_E2E_PACKAGES=(wireguard-go wireguard-tools iperf3 udptunnel iproute2 iputils-ping nftables
  ethtool)

# Installs the packages among "$@" that are not installed yet, in one line: apt's and dpkg's
# output goes to build/install.log and is shown (its end) only on a failure, which returns 1.
quillon_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    [[ " ${missing[*]} " == *" $pkg "* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local log=$QUILLON_ROOT/build/install.log
  mkdir -p "$QUILLON_ROOT/build"
  echo "installing: ${missing[*]} (log: $log)" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  # A package of another architecture (NAME:ARCH) needs that architecture known to dpkg.
  local arch
  for pkg in "${missing[@]}"; do
    [[ $pkg == *:* ]] || continue
    arch=${pkg##*:}
    if [ "$arch" != "$(dpkg --print-architecture)" ] &&
      ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      "${sudo[@]}" dpkg --add-architecture "$arch"
    fi
  done
  # Other installations may hold dpkg's lock for a while: wait for it rather than fail.
  local apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
  if ! { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1 </dev/null; then
    tail -n 60 "$log" >&2
    echo "installing failed: $log" >&2
    return 1
  fi
}

# Configures and builds a preset: quillon_build PRESET [TARGET...]
quillon_build() {
  local preset=$1
  shift
  (cd "$QUILLON_ROOT" && cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" ${1:+--target "$@"})
}

# The same, silent unless it fails: the output goes to build/PRESET.log and is shown (its end)
# only on a failure, which ends the script.
quillon_build_quietly() {
  local preset=$1
  local log=$QUILLON_ROOT/build/$preset.log
  mkdir -p "$QUILLON_ROOT/build"
  if ! quillon_build "$@" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "build failed: $log" >&2
    exit 1
  fi
}
