#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of libquillon-obfuscator as others see it:
#   library_test.sh CASE
# with these variables set (tests/capi/CMakeLists.txt): LIBRARY (the built shared library),
# SOURCE_DIR (the project), BUILD_DIR, SCRATCH (a folder of its own), PYTHON.
# The cases after `install` read the prefix that it fills. `abi-baseline` records the ABI that
# `abi` compares against (capi/abi/README.md).
set -euo pipefail

case_name=$1
header=$SOURCE_DIR/capi/include/quillon/obfuscator.h
baseline=$SOURCE_DIR/capi/abi/libquillon-obfuscator.abi
prefix=$SCRATCH/prefix
doc=$SOURCE_DIR/docs/library.md

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  command -v "$1" >/dev/null || fail "$1 is missing (scripts/test installs it)"
}

fresh_dir() {
  rm -rf "$1"
  mkdir -p "$1"
}

# The functions that the header declares.
declared_functions() {
  grep -A1 '^QUILLON_API' "$header" | grep -o 'quillon_[a-z0-9_]*(' | tr -d '(' | sort -u
}

# The code block of docs/library.md that follows the line "<!-- file: NAME -->", so that the
# examples that the tests build and run are the ones the document shows.
extract_example() {
  local name=$1 out=$2
  awk -v marker="<!-- file: $name -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }
  ' "$doc" >"$out"
  [ -s "$out" ] || fail "docs/library.md has no code block marked '<!-- file: $name -->'"
}

case_exports() {
  need nm
  local exported declared
  # Defined dynamic symbols without their version suffix, and without the version node itself
  # (an absolute symbol named after the node).
  exported=$(nm -D --defined-only "$LIBRARY" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' |
    sort -u)
  declared=$(declared_functions)
  [ -n "$declared" ] || fail "found no declarations in $header"
  local extra missing
  extra=$(comm -23 <(echo "$exported") <(echo "$declared"))
  missing=$(comm -13 <(echo "$exported") <(echo "$declared"))
  [ -z "$extra" ] || fail "exported beyond the header: $extra"
  [ -z "$missing" ] || fail "declared but not exported: $missing"
  # Every export carries the version node of the version script.
  if nm -D --defined-only "$LIBRARY" | awk '$2 != "A"' | grep -v '@@QUILLON_0$'; then
    fail "exports above lack the version QUILLON_0"
  fi
}

soname_of() {
  readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'
}

# The exported functions and the types of the public header that they use; no source paths.
abi_options=(--headers-dir "$SOURCE_DIR/capi/include/quillon" --drop-private-types
  --exported-interfaces-only --no-show-locs --no-comp-dir-path --no-corpus-path
  --type-id-style hash)

case_abi_baseline() {
  need abidw
  abidw "${abi_options[@]}" --out-file "$baseline" "$LIBRARY"
  echo "recorded the ABI of $(soname_of "$LIBRARY") in $baseline"
}

case_abi() {
  need abidiff
  need readelf
  [ -f "$baseline" ] || fail "no ABI baseline at $baseline"
  local recorded built
  recorded=$(sed -n "s/.*soname='\([^']*\)'.*/\1/p" "$baseline" | head -n1)
  built=$(soname_of "$LIBRARY")
  if [ "$recorded" != "$built" ]; then
    fail "the baseline records $recorded but the library is $built: after a deliberate SONAME" \
      "bump, record the new ABI (capi/abi/README.md)"
  fi
  # Both sides as abidw reads them with the same options, so that only the interface counts.
  local built_abi=$SCRATCH/built.abi report=$SCRATCH/abidiff.txt status=0
  mkdir -p "$SCRATCH"
  abidw "${abi_options[@]}" --out-file "$built_abi" "$LIBRARY"
  abidiff "$baseline" "$built_abi" >"$report" 2>&1 || status=$?
  cat "$report"
  # abidiff's status is a bit set: 1 error, 2 usage, 4 ABI change, 8 incompatible change (a
  # symbol gone). A changed layout only sets 4, so every change fails until it is recorded.
  if ((status & 3)); then
    fail "abidiff failed (status $status)"
  elif ((status & 8)); then
    fail "incompatible ABI change in $built: keep the interface, or bump" \
      "QUILLON_LIBRARY_SOVERSION and record the new ABI (capi/abi/README.md)"
  elif ((status & 4)); then
    fail "the ABI of $built changed (above). New functions and members added at the end of a" \
      "sized structure keep it compatible: record the new ABI. Anything else breaks it: bump" \
      "QUILLON_LIBRARY_SOVERSION, then record the new ABI (capi/abi/README.md)"
  fi
}

case_install() {
  fresh_dir "$prefix"
  local component
  for component in library library-dev; do
    cmake --install "$BUILD_DIR" --prefix "$prefix" --component "$component" >/dev/null
  done
  local soname
  soname=$(soname_of "$LIBRARY")
  local expected=(
    "lib/$soname"
    lib/libquillon-obfuscator.so
    lib/libquillon-obfuscator.a
    include/quillon/obfuscator.h
    lib/pkgconfig/quillon-obfuscator.pc
    lib/cmake/quillon-obfuscator/quillon-obfuscator-config.cmake
    lib/cmake/quillon-obfuscator/quillon-obfuscator-config-version.cmake
    lib/cmake/quillon-obfuscator/quillon-obfuscator-targets.cmake
  )
  local file
  for file in "${expected[@]}"; do
    [ -e "$prefix/$file" ] || fail "the library's components did not install $file"
  done
  # Only the library: the program and its files come with the default installation.
  [ ! -e "$prefix/bin" ] || fail "the library's components installed bin/: $(ls "$prefix/bin")"
  grep -qx "prefix=$prefix" "$prefix/lib/pkgconfig/quillon-obfuscator.pc" ||
    fail "the pkg-config file does not name the prefix $prefix"
}

# Builds the document's C example as a program outside the project would: with find_package
# against the shared and the static library, and with pkg-config.
case_consumer() {
  need pkg-config
  local work=$SCRATCH/consumer
  fresh_dir "$work"
  extract_example example.c "$work/example.c"
  cmake -S "$SOURCE_DIR/tests/capi/consumer" -B "$work/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$work/example.c" >"$work/configure.log" 2>&1 ||
    fail "configuring the consumer failed: $(cat "$work/configure.log")"
  cmake --build "$work/build" >"$work/build.log" 2>&1 ||
    fail "building the consumer failed: $(cat "$work/build.log")"

  local flags
  flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs quillon-obfuscator) ||
    fail "pkg-config does not know quillon-obfuscator"
  # shellcheck disable=SC2086
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$work/example.c" $flags \
    -Wl,-rpath,"$prefix/lib" -o "$work/build/example_pkg_config" 2>"$work/pkg-config.log" ||
    fail "building with pkg-config failed: $(cat "$work/pkg-config.log")"

  # The fully static link as the document writes it: the archive carries fmt, of which Debian
  # has no static library.
  local static_command
  static_command=$(sed -n 's/^\(cc -static app\.c .*)\) *#.*$/\1/p' "$doc")
  [ -n "$static_command" ] || fail "docs/library.md shows no 'cc -static app.c ...' line"
  cp "$work/example.c" "$work/app.c"
  (cd "$work" && PKG_CONFIG_PATH=$prefix/lib/pkgconfig eval "$static_command" \
    -o build/example_all_static) >"$work/static.log" 2>&1 ||
    fail "the static link of docs/library.md failed: $static_command: $(cat "$work/static.log")"

  # The static builds need no libquillon-obfuscator.so at run time, the fully static one no
  # shared library at all.
  if readelf -d "$work/build/example_static" | grep -q 'libquillon-obfuscator'; then
    fail "example_static needs the shared library"
  fi
  if readelf -d "$work/build/example_all_static" | grep -q NEEDED; then
    fail "example_all_static needs shared libraries: $(readelf -d "$work/build/example_all_static")"
  fi
  local program
  for program in example_shared example_static example_pkg_config example_all_static; do
    "$PYTHON" "$SOURCE_DIR/tests/capi/example_driver.py" "$work/build/$program" ||
      fail "$program did not relay as the example should"
  done
}

case_python() {
  local work=$SCRATCH/python
  fresh_dir "$work"
  extract_example example.py "$work/example.py"
  LD_LIBRARY_PATH=$prefix/lib "$PYTHON" "$SOURCE_DIR/tests/capi/example_driver.py" \
    "$PYTHON" "$work/example.py" || fail "the Python example did not relay as it should"
}

case "$case_name" in
exports) case_exports ;;
abi) case_abi ;;
abi-baseline) case_abi_baseline ;;
install) case_install ;;
consumer) case_consumer ;;
python) case_python ;;
*) fail "unknown case $case_name" ;;
esac
