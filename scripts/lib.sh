# Shared by the project's scripts: installs what is missing and builds.
# shellcheck shell=bash

QUILLON_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages the build needs (the micro-benchmarks and the man page included).
QUILLON_BUILD_PACKAGES=(g++ cmake ninja-build libasio-dev libcli11-dev libfmt-dev googletest libgtest-dev
  libbenchmark-dev help2man)
# Debian packages that the Debian package needs besides (dpkg-shlibdeps runs `file`).
QUILLON_PACKAGE_PACKAGES=(dpkg-dev file)
# Debian packages that the installation checks need besides: man -l, systemd-analyze.
QUILLON_DIST_TEST_PACKAGES=("${QUILLON_PACKAGE_PACKAGES[@]}" man-db systemd)
# The library's checks besides: its ABI against the committed baseline (abidw, abidiff), a C
# consumer through pkg-config, and the Python example through ctypes.
QUILLON_DIST_TEST_PACKAGES+=(abigail-tools pkg-config python3)

# Debian packages the end-to-end tests run: a userspace WireGuard client and server, traffic and
# an independent UDP-over-TCP far end; ethtool turns a test veth's checksum offload off.
QUILLON_E2E_PACKAGES=(wireguard-go wireguard-tools iperf3 udptunnel iproute2 iputils-ping ethtool)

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
