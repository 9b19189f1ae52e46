#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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
VERSION=$project_version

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

# The programs that the installation and the package ship, one a line.
programs() {
  cat "$build_dir/programs.txt"
}

case_install() {
  fresh_dir "$prefix"
  cmake --install "$build_dir" --prefix "$prefix" >/dev/null

  local expected=(
    share/doc/quillon-obfuscator/examples/example.conf
    share/doc/quillon-obfuscator/examples/fwmark.conf
    share/doc/quillon-obfuscator/examples/server.conf
    share/doc/quillon-obfuscator/examples/wireguard-interface.conf
    share/doc/quillon-obfuscator/README.md
    share/doc/quillon-obfuscator/security.md
    share/doc/quillon-obfuscator/server.md
    share/doc/quillon-obfuscator/library.md
    share/doc/quillon-obfuscator/copyright
    share/doc/quillon-obfuscator/changelog.Debian.gz
    # The library with the programs, without naming a component.
    include/quillon/obfuscator.h
    lib/libquillon-obfuscator.a
    lib/libquillon-obfuscator.so
    lib/pkgconfig/quillon-obfuscator.pc
    lib/cmake/quillon-obfuscator/quillon-obfuscator-config.cmake
    lib/cmake/quillon-obfuscator/quillon-obfuscator-targets.cmake
  )
  local program
  for program in $(programs); do
    expected+=(
      "bin/$program"
      "share/man/man1/$program.1.gz"
      "lib/systemd/system/$program@.service"
      "share/bash-completion/completions/$program"
    )
  done
  local file
  for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "cmake --install did not install $file"
  done
  local version
  for program in $(programs); do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
    [ "$(stat -c %a "$prefix/etc/$program")" = 755 ] ||
      fail "etc/$program is not a folder of mode 0755"
    version=$("$prefix/bin/$program" --version)
    [ "$version" = "$program $VERSION" ] || fail "installed $program --version printed '$version'"
  done

  # Each unit starts its program where this installation put it, not where the build tree was
  # configured to install it.
  local start
  for program in $(programs); do
    start=$(exec_start "$prefix/lib/systemd/system/$program@.service")
    [[ "$start" == "$prefix/bin/$program "* ]] || fail "$program@.service has ExecStart=$start"
  done
}

case_man_page() {
  need man
  fresh_dir "$scratch/man_page"
  local program
  for program in $(programs); do
    man_page_of "$program"
  done
}

# The man page of program $1: it renders without a warning, has the sections, the version and
# the pointer to the documentation, and names every option of the program's help texts.
man_page_of() {
  local name=$1
  local page=$prefix/share/man/man1/$name.1.gz
  local rendered=$scratch/man_page/$name.txt
  local warnings=$scratch/man_page/$name.warnings.txt

  MANWIDTH=80 man --warnings -l "$page" >"$rendered" 2>"$warnings" ||
    fail "man -l $name failed: $(cat "$warnings")"
  [ ! -s "$warnings" ] || fail "man -l $name warned: $(cat "$warnings")"

  local section
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS METHODS "EXIT STATUS" ENVIRONMENT; do
    grep -q "^$section\$" "$rendered" || fail "the man page of $name has no $section section"
  done
  grep -qF "$name $VERSION" "$rendered" || fail "the man page does not show '$name $VERSION'"
  grep -qw REDACT_LOGS "$rendered" || fail "the man page of $name does not describe REDACT_LOGS"
  # SEE ALSO points to the documentation where this build installs it.
  local doc_dir
  doc_dir=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build_dir/CMakeCache.txt")/share/doc/quillon-obfuscator/
  local see_also
  see_also=$(sed -n '/^SEE ALSO$/,$p' "$rendered" | tr -s ' \n' ' ')
  grep -qF "$doc_dir" <<<"$see_also" || fail "SEE ALSO of $name does not name $doc_dir"

  # Every option that the program's help texts list is in the page: the common ones come from
  # --help through help2man, the methods' own ones from the hand-written METHODS section.
  local program=$prefix/bin/$name
  local source_text option sub
  source_text=$(zcat "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g')
  for option in $({
    "$program" --help
    for sub in $("$program" --help | help_subcommands); do
      [ "$sub" = help ] || "$program" "$sub" --help
    done
  } | long_options); do
    grep -qF -- "$option" <<<"$source_text" || fail "the man page of $name does not mention $option"
  done
}

case_systemd_unit() {
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  # The client's instance "marked" has the drop-in for --fwmark, the server's instance "wgiface"
  # the one for --wireguard-interface; instance "plain" of either has none.
  unit_of quillon-obfuscator marked fwmark.conf
  unit_of quillon-obfuscator-server wgiface wireguard-interface.conf
  # What each drop-in grants beyond the plain instance: CAP_NET_ADMIN for both, and netlink
  # sockets for reading the kernel's WireGuard.
  expect "$(security quillon-obfuscator plain)" ✓ 'RestrictAddressFamilies=~AF_NETLINK'
  expect "$(security quillon-obfuscator marked)" ✓ 'RestrictAddressFamilies=~AF_NETLINK'
  expect "$(security quillon-obfuscator-server plain)" ✓ 'RestrictAddressFamilies=~AF_NETLINK'
  expect "$(security quillon-obfuscator-server wgiface)" ✗ 'RestrictAddressFamilies=~AF_NETLINK'
}

# What systemd makes of the sandboxing of instance $2 of program $1 ("✓" held, "✗" not held).
security() {
  systemd-analyze security --offline=yes --no-pager "$1@$2.service" 2>&1
}
expect() {
  local report=$1 mark=$2 setting=$3
  grep -qE "^$mark $setting " <<<"$report" || fail "expected '$mark $setting' in: $report"
}

# The unit of program $1 verifies, for an instance without a drop-in and for instance $2 with
# the drop-in $3 of the examples; the plain one has no capability at all, the other one
# CAP_NET_ADMIN and nothing else.
unit_of() {
  local program=$1 granted=$2 drop_in=$3
  local units=$scratch/systemd_unit/units
  local out=$scratch/systemd_unit/out.txt
  mkdir -p "$units"
  cp "$prefix/lib/systemd/system/$program@.service" "$units/"
  mkdir -p "$units/$program@$granted.service.d"
  cp "$prefix/share/doc/quillon-obfuscator/examples/$drop_in" "$units/$program@$granted.service.d/"

  export SYSTEMD_UNIT_PATH=$units:
  export MANPATH=$prefix/share/man:
  local instance
  for instance in plain "$granted"; do
    systemd-analyze verify "$program@$instance.service" >"$out" 2>&1 ||
      fail "systemd-analyze verify refused $program@$instance: $(cat "$out")"
    [ ! -s "$out" ] || fail "systemd-analyze verify warned on $program@$instance: $(cat "$out")"
  done

  local plain marked
  plain=$(security "$program" plain)
  marked=$(security "$program" "$granted")
  local setting
  for setting in 'User=/DynamicUser=' 'NoNewPrivileges=' 'ProtectSystem=' 'ProtectHome=' \
    'PrivateTmp=' 'PrivateDevices=' 'CapabilityBoundingSet=~CAP_NET_ADMIN' \
    'CapabilityBoundingSet=~CAP_SYS_ADMIN' 'RestrictAddressFamilies=~AF_PACKET' \
    'SystemCallFilter=~@privileged'; do
    expect "$plain" ✓ "$setting"
  done
  # The drop-in adds CAP_NET_ADMIN and no other capability.
  expect "$marked" ✗ 'CapabilityBoundingSet=~CAP_NET_ADMIN'
  expect "$marked" ✓ 'CapabilityBoundingSet=~CAP_SYS_ADMIN'
  expect "$marked" ✓ 'CapabilityBoundingSet=~CAP_NET_\(BIND_SERVICE\|BROADCAST\|RAW\)'
  expect "$marked" ✓ 'User=/DynamicUser='
  expect "$marked" ✓ 'RestrictAddressFamilies=~AF_PACKET'
}

case_example_conf() {
  # Each example's ARGS, split as systemd splits $ARGS, start its program. Fixed ports are
  # replaced by 0 so that the check never meets a port in use.
  example_starts quillon-obfuscator example.conf '^listening on 127\.0\.0\.1:[1-9][0-9]*$'
  example_starts quillon-obfuscator-server server.conf '^listening on \[::\]:[1-9][0-9]*/udp$'
}

# The ARGS of example $2 start program $1, which prints a line matching $3.
example_starts() {
  local program=$1 conf=$prefix/share/doc/quillon-obfuscator/examples/$2 pattern=$3
  local args
  args=$(sed -n 's/^ARGS="\(.*\)"$/\1/p' "$conf")
  [ -n "$args" ] || fail "no ARGS=\"...\" line in $conf"
  args=$(sed -E -e 's/--listen-port [0-9]+ //' -e 's/(--listen [^ ]*:)[0-9]+ /\10 /' <<<"$args")
  local out=$scratch/example_conf.$program.out status=0
  set -f
  # shellcheck disable=SC2086
  timeout 2 "$prefix/bin/$program" $args >"$out" 2>"$out.err" || status=$?
  set +f
  [ "$status" -eq 124 ] || fail "$program ended with status $status: $(cat "$out.err")"
  grep -qE "$pattern" "$out" ||
    fail "no listening line from the arguments of $2: $(cat "$out" "$out.err")"
}

# The package built by the `deb` case.
built_deb() {
  local debs=("$scratch"/deb/quillon-obfuscator_*.deb)
  [ -f "${debs[0]}" ] || fail "no package in $scratch/deb (the deb case makes it)"
  echo "${debs[0]}"
}

# Program $1 in the package unpacked in $root, with what comes with it; the package's Depends
# ($depends) cover the libraries it is linked with.
packaged_program() {
  local name=$1
  local program=$root/usr/bin/$name
  [ -x "$program" ] || fail "the package holds no usr/bin/$name"
  local file
  for file in "usr/share/man/man1/$name.1.gz" "usr/share/bash-completion/completions/$name"; do
    [ -f "$root/$file" ] || fail "the package holds no $file"
  done
  [ "$(stat -c %a "$root/etc/$name")" = 755 ] ||
    fail "the package holds no folder etc/$name of mode 0755"
  local unit=$root/usr/lib/systemd/system/$name@.service
  [ -f "$unit" ] || fail "the package holds no unit $name@.service"
  # The unit names the program where the package puts it, not CPack's staging directory.
  [ "$(exec_start "$unit")" = "/usr/bin/$name \$ARGS" ] ||
    fail "packaged unit $name@.service has ExecStart=$(exec_start "$unit")"

  local version
  version=$("$program" --version)
  [ "$version" = "$name $VERSION" ] || fail "packaged $name --version printed '$version'"
  # Readiness needs no library: the notification protocol is spoken by the program itself.
  if ldd "$program" | grep -E 'libsystemd|liblzma|libgcrypt'; then
    fail "packaged $name loads the libraries above"
  fi

  # Depends names the Debian package of every shared library the program is linked with (the
  # libraries those load in turn are their packages' own dependencies).
  local library owner needed
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
  for library in $(ldd "$program" | awk -v needed=" $(echo $needed) " \
    '$2 == "=>" && $3 ~ /^\// && index(needed, " " $1 " ") { print $3 }'); do
    owner=$(dpkg -S "$library" 2>/dev/null || dpkg -S "/usr$library" 2>/dev/null ||
      dpkg -S "${library#/usr}" 2>/dev/null) || fail "no Debian package owns $library"
    owner=${owner%%:*}
    [[ ", $depends" == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
      fail "Depends ($depends) lacks $owner, which ships $library ($name)"
  done
}

case_deb() {
  need cpack
  need dpkg-deb
  need dpkg-shlibdeps
  local deb_dir=$scratch/deb
  local root=$scratch/deb/root
  local control=$scratch/deb/control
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
  # The version of the changelog's latest entry.
  local changelog_version
  changelog_version=$(zcat "$prefix/share/doc/quillon-obfuscator/changelog.Debian.gz" |
    sed -n '1s/^quillon-obfuscator (\([^)]*\)).*/\1/p')
  [[ "$(field Version)" == "$changelog_version" && "$changelog_version" == "$project_version"-* ]] ||
    fail "Version: $(field Version), the changelog's latest entry: $changelog_version"
  [ "$(field Section)" = net ] || fail "Section: $(field Section)"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture: $(field Architecture)"
  [[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
  [ -n "$(field Description)" ] || fail "no Description"

  mkdir "$root"
  dpkg -x "$deb" "$root"
  local file
  for file in usr/share/doc/quillon-obfuscator/copyright \
    usr/share/doc/quillon-obfuscator/changelog.Debian.gz \
    usr/share/doc/quillon-obfuscator/README.md; do
    [ -f "$root/$file" ] || fail "the package holds no $file"
  done
  # The library's files are its own packages'.
  local stray
  stray=$(cd "$root" && find . -name 'library.md' -o -name 'libquillon-obfuscator*' -o -name include)
  [ -z "$stray" ] || fail "the program's package holds the library's files: $stray"
  local depends
  depends=$(field Depends)
  local name
  for name in $(programs); do
    packaged_program "$name"
  done

  # The maintainer scripts: systemd reloads its units on installation and removal, instances
  # are restarted on upgrade and stopped on removal, for every program's unit template.
  mkdir "$control"
  dpkg-deb --control "$deb" "$control"
  local script
  for script in postinst prerm postrm; do
    [ -x "$control/$script" ] || fail "the package has no executable $script"
    sh -n "$control/$script" || fail "$script is not a valid shell script"
  done
  grep -q 'daemon-reload' "$control/postinst" || fail "postinst does not reload systemd"
  grep -q 'daemon-reload' "$control/postrm" || fail "postrm does not reload systemd"
  for program in $(programs); do
    grep 'try-restart ' "$control/postinst" | grep -qF " '$program@*.service'" ||
      fail "postinst does not restart the instances of $program"
    grep 'deb-systemd-invoke stop ' "$control/prerm" | grep -qF " '$program@*.service'" ||
      fail "prerm does not stop the instances of $program"
  done
}

# The library's packages, made by the deb case beside the program's: names from the SONAME,
# the shlibs file and ldconfig trigger of a shared library package, the development files in
# the -dev package, and a C program built and run against the two unpacked into a scratch root.
case_library_debs() {
  need dpkg-deb
  need pkg-config
  local deb_dir=$scratch/deb root=$scratch/library-root
  local library=("$deb_dir"/libquillon-obfuscator0_*.deb) dev=("$deb_dir"/libquillon-obfuscator-dev_*.deb)
  [ -f "${library[0]}" ] || fail "no libquillon-obfuscator0 package in $deb_dir"
  [ -f "${dev[0]}" ] || fail "no libquillon-obfuscator-dev package in $deb_dir"
  local version
  version=$(dpkg-deb --field "$(built_deb)" Version)

  field() {
    dpkg-deb --field "$1" "$2"
  }
  [ "$(field "${library[0]}" Section)" = libs ] || fail "library Section: $(field "${library[0]}" Section)"
  [ "$(field "${dev[0]}" Section)" = libdevel ] || fail "-dev Section: $(field "${dev[0]}" Section)"
  local package
  for package in "${library[0]}" "${dev[0]}"; do
    [ "$(field "$package" Version)" = "$version" ] || fail "$package: Version $(field "$package" Version)"
    [ "$(field "$package" Source)" = quillon-obfuscator ] || fail "$package: Source $(field "$package" Source)"
  done
  field "${library[0]}" Depends | grep -q 'libc6' || fail "the library does not depend on libc6"
  field "${dev[0]}" Depends | grep -qF "libquillon-obfuscator0 (= $version)" ||
    fail "-dev Depends: $(field "${dev[0]}" Depends)"

  local control=$scratch/library-control
  fresh_dir "$control"
  dpkg-deb --control "${library[0]}" "$control"
  [ "$(cat "$control/shlibs")" = "libquillon-obfuscator 0 libquillon-obfuscator0 (>= $version)" ] ||
    fail "shlibs: $(cat "$control/shlibs" 2>/dev/null)"
  [ "$(cat "$control/triggers")" = "activate-noawait ldconfig" ] ||
    fail "triggers: $(cat "$control/triggers" 2>/dev/null)"
  [ ! -e "$control/postinst" ] && [ ! -e "$control/postrm" ] ||
    fail "the library's package has maintainer scripts: $(ls "$control")"

  fresh_dir "$root"
  dpkg -x "${library[0]}" "$root"
  dpkg -x "${dev[0]}" "$root"
  local file libdir
  file=$(find "$root/usr/lib" -name 'libquillon-obfuscator.so.0' -type l)
  [ -n "$file" ] || fail "no libquillon-obfuscator.so.0 link in the library's package"
  libdir=$(dirname "$file")
  for file in include/quillon/obfuscator.h share/doc/libquillon-obfuscator-dev/library.md; do
    [ -f "$root/usr/$file" ] || fail "the -dev package holds no usr/$file"
  done
  for file in libquillon-obfuscator.so libquillon-obfuscator.a pkgconfig/quillon-obfuscator.pc \
    cmake/quillon-obfuscator/quillon-obfuscator-config.cmake; do
    [ -e "$libdir/$file" ] || fail "the -dev package holds no ${libdir#"$root"}/$file"
  done
  local shared
  shared=$(readlink -f "$libdir/libquillon-obfuscator.so.0")
  readelf -S "$shared" | grep -q '\.debug_info' && fail "the packaged library is not stripped"
  local other
  other=$(nm -D --defined-only "$shared" | awk '{print $3}' | grep -v '^quillon_' | grep -v '^QUILLON_0$' || true)
  [ -z "$other" ] || fail "the packaged library exports more than quillon_*: $other"

  # What a program built against the installed packages sees, through pkg-config.
  cat >"$scratch/version.c" <<'C'
#include <quillon/obfuscator.h>
#include <stdio.h>
int main(void) {
  printf("%s %s\n", quillon_version(), quillon_status_text(QUILLON_OK));
  return 0;
}
C
  local flags
  # shellcheck disable=SC2086
  flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig \
    pkg-config --cflags --libs quillon-obfuscator) || fail "pkg-config does not read the package's file"
  # shellcheck disable=SC2086
  cc -std=c99 "$scratch/version.c" $flags -o "$scratch/version" 2>"$scratch/version.log" ||
    fail "building against the packages failed: $(cat "$scratch/version.log")"
  local said
  said=$(LD_LIBRARY_PATH=$libdir "$scratch/version")
  [ "$said" = "$project_version success" ] || fail "the program built against the packages said: $said"
}

case_lintian() {
  command -v lintian >/dev/null || skip "lintian is not installed"
  local deb out=$scratch/lintian.txt
  deb=$(built_deb)
  # The program's package and the library's two, every tag, pedantic and experimental ones
  # included, overridden ones shown with their notes; errors and warnings fail.
  lintian -EviIL +pedantic --show-overrides "$deb" "$scratch"/deb/libquillon-obfuscator*.deb >"$out" 2>&1 || true
  # A tree configured for another prefix than /usr installs libraries in lib/, where GNUInstallDirs
  # puts them outside /usr; the packages that scripts/package makes (prefix /usr) have the
  # multiarch folder lib/<triplet>, whose pkg-config files cross builds find. Only there is the
  # warning about the other place a fault of the package.
  local libdir
  libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build_dir/CMakeCache.txt")
  if [[ "$libdir" != lib/*-* ]]; then
    sed -i '/^W: libquillon-obfuscator-dev: pkg-config-unavailable-for-cross-compilation /d' "$out"
    echo "note: libdir $libdir is not a multiarch folder; pkg-config-unavailable-for-cross-compilation not counted" >&2
  fi
  if grep -qE '^[EW]: ' "$out"; then
    fail "lintian: $(grep -vE '^N: ' "$out")"
  fi
  # The overrides' notes are the comments above them, and the licence line is none of them.
  if grep -E '^N: +.*SPDX-License-Identifier' "$out"; then
    fail "lintian shows the SPDX line as an override's note (above)"
  fi
  if grep -qE '^[IPX]: ' "$out"; then
    echo "lintian notes: $(grep -E '^[IPX]: ' "$out")" >&2
  fi
}

case_hardening() {
  local deb root=$scratch/hardening
  deb=$(built_deb)
  fresh_dir "$root"
  dpkg -x "$deb" "$root"
  local program binary
  for program in $(programs); do
    binary=$root/usr/bin/$program
    # Position-independent, full RELRO with immediate binding, stack protector, fortified
    # functions: what dpkg-buildflags' hardening asks for, read from the ELF file.
    local header dynamic segments symbols
    header=$(readelf -h "$binary")
    dynamic=$(readelf -d "$binary")
    segments=$(readelf -lW "$binary")
    symbols=$(readelf --dyn-syms -W "$binary")
    grep -qE 'Type: +DYN' <<<"$header" || fail "$program is not position-independent"
    grep -qE '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "$program is not a PIE"
    grep -q GNU_RELRO <<<"$segments" || fail "$program has no RELRO segment"
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" ||
      fail "$program binds lazily (no BIND_NOW): partial RELRO"
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program has no stack protector"
    grep -qE '__[a-z0-9_]+_chk@' <<<"$symbols" || fail "$program calls no fortified function"
    if command -v hardening-check >/dev/null; then
      # Control-flow protection needs every object of the link marked for it, and Debian 12's
      # C library start files are not: no program of Debian 12 passes that check.
      hardening-check --nocfprotection "$binary" >"$scratch/hardening.txt" 2>&1 ||
        fail "hardening-check: $(cat "$scratch/hardening.txt")"
    fi
  done
}

# Options that a help text lists under "Options:", one a line: NAME [VALUES], VALUES being "-"
# for a value the user types, the possible values joined by "," when the help lists them, and
# nothing for an option without a value.
help_options() {
  awk '
    /^[A-Za-z].*:$/ { in_options = ($0 == "Options:"); next }
    in_options && /^  -/ {
      line = $0
      sub(/^ +/, "", line)
      split(line, parts, "  ")
      spec = parts[1]
      value = ""
      if (spec ~ /<[A-Z_:]+>/) value = "-"
      if (match($0, /\[possible values: [^]]*\]/)) {
        value = substr($0, RSTART + 18, RLENGTH - 19)
        gsub(/ /, "", value)
      }
      gsub(/ <[A-Z_:]+>/, "", spec)
      n = split(spec, names, ", ")
      for (i = 1; i <= n; i++) print names[i], value
    }'
}

# Subcommands that a help text lists under "Subcommands:".
help_subcommands() {
  awk '/^[A-Za-z].*:$/ { in_sub = ($0 == "Subcommands:"); next }
       in_sub && /^  [a-z]/ { print $1 }'
}

case_completion() {
  local program
  for program in $(programs); do
    local file=$prefix/share/bash-completion/completions/$program
    local binary=$prefix/bin/$program
    # In a shell of its own, as bash-completion loads it: what the completion function offers
    # for the words "$@" (the last one being completed), sorted, one a line.
    local offers
    offers() {
      bash -c '
        source "$1"
        shift
        spec=$(complete -p "$1") || exit 1
        function=${spec#*-F }
        function=${function%% *}
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sed "/^\$/d" | sort' completion "$file" "$@" ||
        fail "no completion for $program in $file"
    }
    expect() {
      local wanted=$1
      shift
      local got
      got=$(offers "$@")
      [ "$got" = "$(sort <<<"$wanted" | sed '/^$/d')" ] ||
        fail "completing '$*' offered [$(echo $got)], expected [$(echo $wanted)]"
    }

    local help subcommands
    help=$("$binary" --help)
    subcommands=$(help_subcommands <<<"$help")
    [ -n "$subcommands" ] || fail "$program --help lists no subcommands"
    # Every option of the help, and every subcommand.
    expect "$(help_options <<<"$help" | cut -d' ' -f1)" "$program" -
    expect "$subcommands" "$program" ''
    # An option's value is not taken for the subcommand, also as --option=value.
    local valued first_sub
    valued=$(help_options <<<"$help" | awk '$2 == "-" && $1 ~ /^--/ { print $1; exit }')
    first_sub=$(head -1 <<<"$subcommands")
    if [ -n "$valued" ]; then
      expect "" "$program" "$valued" ''
      expect "$subcommands" "$program" "$valued" 1 ''
      expect "$first_sub" "$program" "$valued" = 1 "${first_sub:0:2}"
    fi

    local sub name values value
    for sub in $subcommands; do
      local sub_help
      sub_help=$("$binary" "$sub" --help)
      expect "$(help_options <<<"$sub_help" | cut -d' ' -f1)" "$program" "$sub" -
      # The listed values of the subcommand's options: offered after the option, with or
      # without "=", and filtered by what is typed; a value to type: nothing offered.
      while read -r name values; do
        [ -n "$values" ] || continue
        if [ "$values" = - ]; then
          expect "" "$program" "$sub" "$name" ''
          continue
        fi
        expect "${values//,/$'\n'}" "$program" "$sub" "$name" ''
        expect "${values//,/$'\n'}" "$program" "$sub" "$name" =
        for value in ${values//,/ }; do
          expect "$value" "$program" "$sub" "$name" = "$value"
        done
      done < <(help_options <<<"$sub_help")
    done
  done
}

"case_$case_name"
