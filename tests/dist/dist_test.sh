#!/usr/bin/env bash
# Checks of the installation and of the Debian package, run on a built tree:
#   dist_test.sh CASE BUILD_DIR SCRATCH_DIR VERSION
# Every case works below SCRATCH_DIR; the cases after `install` read the prefix it fills.
# Status 77 means skipped (CTest's SKIP_RETURN_CODE), with the reason on standard error.
set -euo pipefail

case_name=$1
build_dir=$2
scratch=$3
project_version=$4
prefix=$scratch/prefix
VERSION_LINE="quillon-obfuscator $project_version"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

need() {
  command -v "$1" >/dev/null || fail "$1 is missing (scripts/test installs it)"
}

fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
}

# The ExecStart= line of a unit file.
exec_start() {
  sed -n 's/^ExecStart=//p' "$1"
}

# Long options (--name) that a help text lists.
long_options() {
  grep -o -- '--[a-z][a-z0-9-]*' | sort -u
}

case_install() {
  fresh_dir "$prefix"
  cmake --install "$build_dir" --prefix "$prefix" >/dev/null

  local expected=(
    bin/quillon-obfuscator
    share/man/man1/quillon-obfuscator.1
    lib/systemd/system/quillon-obfuscator@.service
    share/doc/quillon-obfuscator/examples/example.conf
    share/doc/quillon-obfuscator/examples/fwmark.conf
  )
  local file
  for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "cmake --install did not install $file"
  done
  [ -x "$prefix/bin/quillon-obfuscator" ] || fail "bin/quillon-obfuscator is not executable"

  local version
  version=$("$prefix/bin/quillon-obfuscator" --version)
  [ "$version" = "$VERSION_LINE" ] || fail "installed --version printed '$version'"

  # The unit starts the program where this installation put it, not where the build tree
  # was configured to install it.
  local start
  start=$(exec_start "$prefix/lib/systemd/system/quillon-obfuscator@.service")
  [ "$start" = "$prefix/bin/quillon-obfuscator \$ARGS" ] || fail "unit has ExecStart=$start"
}

case_man_page() {
  need man
  local page=$prefix/share/man/man1/quillon-obfuscator.1
  local rendered=$scratch/man_page/rendered.txt
  local warnings=$scratch/man_page/warnings.txt
  fresh_dir "$scratch/man_page"

  MANWIDTH=80 man --warnings -l "$page" >"$rendered" 2>"$warnings" ||
    fail "man -l failed: $(cat "$warnings")"
  [ ! -s "$warnings" ] || fail "man -l warned: $(cat "$warnings")"

  local section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS METHODS "EXIT STATUS" ENVIRONMENT; do
    grep -q "^$section\$" "$rendered" || fail "the man page has no $section section"
  done
  grep -qF "$VERSION_LINE" "$rendered" || fail "the man page does not show '$VERSION_LINE'"
  grep -qw REDACT_LOGS "$rendered" || fail "the man page does not describe REDACT_LOGS"

  # Every option that the program's help texts list is in the page: the common ones come from
  # --help through help2man, the methods' own ones from the hand-written METHODS section.
  local program=$prefix/bin/quillon-obfuscator
  local source_text option
  source_text=$(sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' "$page")
  for option in $({
    "$program" --help
    "$program" lwo --help
    "$program" udp-over-tcp --help
  } | long_options); do
    grep -qF -- "$option" <<<"$source_text" || fail "the man page does not mention $option"
  done
}

case_systemd_unit() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  local units=$scratch/systemd_unit/units
  local out=$scratch/systemd_unit/out.txt
  fresh_dir "$units"
  cp "$prefix/lib/systemd/system/quillon-obfuscator@.service" "$units/"
  # Instance "marked" has the drop-in for --fwmark; instance "plain" has none.
  mkdir "$units/quillon-obfuscator@marked.service.d"
  cp "$prefix/share/doc/quillon-obfuscator/examples/fwmark.conf" \
    "$units/quillon-obfuscator@marked.service.d/"

  export SYSTEMD_UNIT_PATH=$units:
  export MANPATH=$prefix/share/man:
  local instance
  for instance in plain marked; do
    systemd-analyze verify "quillon-obfuscator@$instance.service" >"$out" 2>&1 ||
      fail "systemd-analyze verify refused instance $instance: $(cat "$out")"
    [ ! -s "$out" ] || fail "systemd-analyze verify warned on instance $instance: $(cat "$out")"
  done

  # What systemd makes of the sandboxing ("✓" held, "✗" not held).
  security() {
    systemd-analyze security --offline=yes --no-pager "quillon-obfuscator@$1.service" 2>&1
  }
  expect() {
    local report=$1 mark=$2 setting=$3
    grep -qE "^$mark $setting " <<<"$report" || fail "expected '$mark $setting' in: $report"
  }
  local plain marked
  plain=$(security plain)
  marked=$(security marked)
  local setting
  for setting in 'User=/DynamicUser=' 'NoNewPrivileges=' 'ProtectSystem=' 'ProtectHome=' \
    'PrivateTmp=' 'PrivateDevices=' 'CapabilityBoundingSet=~CAP_NET_ADMIN' \
    'CapabilityBoundingSet=~CAP_SYS_ADMIN' 'RestrictAddressFamilies=~AF_PACKET' \
    'SystemCallFilter=~@privileged'; do
    expect "$plain" ✓ "$setting"
  done
  # The drop-in adds CAP_NET_ADMIN and nothing else.
  expect "$marked" ✗ 'CapabilityBoundingSet=~CAP_NET_ADMIN'
  expect "$marked" ✓ 'CapabilityBoundingSet=~CAP_SYS_ADMIN'
  expect "$marked" ✓ 'CapabilityBoundingSet=~CAP_NET_\(BIND_SERVICE\|BROADCAST\|RAW\)'
  expect "$marked" ✓ 'User=/DynamicUser='
}

case_example_conf() {
  # The example's ARGS, split as systemd splits $ARGS, start the proxy. The fixed listen port
  # is left out so that the check never meets a port in use.
  local conf=$prefix/share/doc/quillon-obfuscator/examples/example.conf
  local args
  args=$(sed -n 's/^ARGS="\(.*\)"$/\1/p' "$conf")
  [ -n "$args" ] || fail "no ARGS=\"...\" line in $conf"
  args=$(sed -E 's/--listen-port [0-9]+ //' <<<"$args")
  local out=$scratch/example_conf.out status=0
  set -f
  # shellcheck disable=SC2086
  timeout 2 "$prefix/bin/quillon-obfuscator" $args >"$out" 2>"$out.err" || status=$?
  set +f
  [ "$status" -eq 124 ] || fail "the proxy ended with status $status: $(cat "$out.err")"
  grep -qE '^listening on 127\.0\.0\.1:[1-9][0-9]*$' "$out" ||
    fail "no listening line from the example's arguments: $(cat "$out" "$out.err")"
}

case_deb() {
  need cpack
  need dpkg-deb
  need dpkg-shlibdeps
  local deb_dir=$scratch/deb
  local root=$scratch/deb/root
  fresh_dir "$deb_dir"
  cpack --config "$build_dir/CPackConfig.cmake" -B "$deb_dir" >"$deb_dir/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$deb_dir/cpack.log")"
  local debs=("$deb_dir"/quillon-obfuscator_*.deb)
  if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "cpack made no single .deb: ${debs[*]}"
  fi
  local deb=${debs[0]}

  field() {
    dpkg-deb --field "$deb" "$1"
  }
  [ "$(field Package)" = quillon-obfuscator ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$project_version" ] || fail "Version: $(field Version)"
  [ "$(field Section)" = net ] || fail "Section: $(field Section)"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture: $(field Architecture)"
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
  [ -n "$(field Description)" ] || fail "no Description"

  mkdir "$root"
  dpkg -x "$deb" "$root"
  local program=$root/usr/bin/quillon-obfuscator
  [ -x "$program" ] || fail "the package holds no usr/bin/quillon-obfuscator"
  [ -f "$root/usr/share/man/man1/quillon-obfuscator.1" ] || fail "the package holds no man page"
  local unit=$root/usr/lib/systemd/system/quillon-obfuscator@.service
  [ -f "$unit" ] || fail "the package holds no unit"
  # The unit names the program where the package puts it, not CPack's staging directory.
  [ "$(exec_start "$unit")" = "/usr/bin/quillon-obfuscator \$ARGS" ] ||
    fail "packaged unit has ExecStart=$(exec_start "$unit")"

  local version
  version=$("$program" --version)
  [ "$version" = "$VERSION_LINE" ] || fail "packaged --version printed '$version'"

  # Depends names the Debian package of every shared library the program loads.
  local depends library owner
  depends=$(field Depends)
  for library in $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
    owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "/usr$library" 2>/dev/null ||
      dpkg -S "${library#/usr}" 2>/dev/null) || fail "no Debian package owns $library"
    owner=${owner%%:*}
    [[ ", $depends" == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "Depends ($depends) lacks $owner, which ships $library"
  done
}

"case_$case_name"
