# SPDX-License-Identifier: MIT
# Shared by the project's scripts: installs what is missing and builds.
# shellcheck shell=bash

QUILLON_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build needs (the micro-benchmarks and the man pages included).
QUILLON_BUILD_PACKAGES=(g++ cmake ninja-build pkgconf dpkg-dev libasio-dev libcli11-dev libfmt-dev
  libsystemd-dev libb2-dev googletest libgtest-dev libbenchmark-dev help2man)
# Debian packages that the Debian package needs besides (dpkg-shlibdeps runs `file`).
QUILLON_PACKAGE_PACKAGES=(dpkg-dev file)
# Debian packages that the installation checks need besides: man -l, systemd-analyze, the
# package's lint and hardening checks.
QUILLON_DIST_TEST_PACKAGES=("${QUILLON_PACKAGE_PACKAGES[@]}" man-db systemd lintian devscripts)
# The library's checks besides: its ABI against the committed baseline (abidw, abidiff), a C
# consumer through pkg-config, and the Python example through ctypes.
QUILLON_DIST_TEST_PACKAGES+=(abigail-tools python3)

# Debian packages that the static builds for other architectures need (scripts/release): the
# cross toolchains, user-mode emulation for their tests, `ip` for the tests' loopback.
QUILLON_RELEASE_PACKAGES=(crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static
  iproute2)

# Debian packages the end-to-end tests run: a userspace WireGuard client and server, traffic, an
# independent UDP-over-TCP end, the firewall of docs/server.md; ethtool turns a test veth's checksum
# offload off.
QUILLON_E2E_PACKAGES=(wireguard-go wireguard-tools iperf3 udptunnel iproute2 iputils-ping nftables
  ethtool)

# Installs the packages among "$@" that are not installed yet.
quillon_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >&2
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
