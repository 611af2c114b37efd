#!/usr/bin/env bash
# Installs the current build into a scratch prefix and checks what a user of
# the package gets: the files, the exported symbols, the installed programs,
# and the two examples built against the prefix through find_package and
# through pkg-config.
#
#   install_test.sh BUILD_DIR SOURCE_DIR C_COMPILER CXX_COMPILER C_FLAGS CXX_FLAGS EXE_LINKER_FLAGS "PROGRAMS" SYMBOLS
#
# SYMBOLS is the committed list of what the library exports (demangled, with
# versions), for the build's word size.
set -euo pipefail
build=$1 src=$2 cc=$3 cxx=$4 cflags=$5 cxxflags=$6 ldflags=$7 programs=${8:-} expected=$9

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "-- $*"; }
# A build whose programs run under an emulator names it (tests/CMakeLists.txt).
read -ra emulator <<<"${KESTRO_TEST_EMULATOR:-}"

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }

step "installed files"
[ -f "$prefix/include/KestroLib.h" ] || fail "include/KestroLib.h missing"
lib=$(find "$prefix" -name 'libKestroLib.so' | head -n1)
[ -n "$lib" ] || fail "libKestroLib.so missing"
libdir=$(dirname "$lib")
[ -e "$libdir/libKestroLib.so.3" ] || fail "libKestroLib.so.3 missing"
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
[ "$soname" = "libKestroLib.so.3" ] || fail "SONAME is '$soname', expected libKestroLib.so.3"
config=$(find "$prefix" -name KestroLibConfig.cmake | head -n1)
[ -n "$config" ] || fail "KestroLibConfig.cmake missing"
pc=$(find "$prefix" -name kestrolib.pc | head -n1)
[ -n "$pc" ] || fail "kestrolib.pc missing"

step "exported symbols"
missing=0
nm -D --defined-only "$lib" | awk '{sub(/@.*/, "", $NF); print $NF}' | sort -u >"$work/names"
for f in $(grep -o 'Kestro_[A-Za-z_]*(' "$src/include/KestroLib.h" | tr -d '(' | sort -u); do
    grep -qx "$f" "$work/names" || { echo "not exported: $f" >&2; missing=1; }
done
[ $missing -eq 0 ] || fail "C functions of the header are not exported"
# Everything else is compared with the committed list, so that neither an
# internal nor a lost symbol goes unnoticed.
nm -DC --defined-only "$lib" | cut -d' ' -f3- | LC_ALL=C sort -u >"$work/symbols"
if ! diff -u "$expected" "$work/symbols" >"$work/symbols.diff"; then
    cat "$work/symbols.diff" >&2
    fail "the exported symbols differ from $expected ('-' lines are gone, '+' lines are new). If the change is meant, write the list again: nm -DC --defined-only $lib | cut -d' ' -f3- | LC_ALL=C sort -u >$expected"
fi

step "libKestroLib links no capture library"
# libpcap serves kestro-client --capture and kestro-host --replay only.
if readelf -d "$lib" | grep -q 'NEEDED.*libpcap'; then fail "libKestroLib.so needs libpcap"; fi
if [ -n "$programs" ]; then
    [ -f "$prefix/share/kestrolib/wireshark/kestro.lua" ] || fail "share/kestrolib/wireshark/kestro.lua missing"
fi

step "installed programs run from the prefix"
for p in $programs; do
    [ -x "$prefix/bin/$p" ] || fail "bin/$p missing"
    env -u LD_LIBRARY_PATH "${emulator[@]}" "$prefix/bin/$p" --help >"$work/$p.help" 2>&1 || fail "$p --help failed: $(cat "$work/$p.help")"
    grep -q "Usage" "$work/$p.help" || fail "$p --help printed no usage"
done

# Runs an example in both host-free modes and checks what it prints.
check_example() {
    local exe=$1
    local out
    out=$(env -u LD_LIBRARY_PATH "${emulator[@]}" "$exe" --version) || fail "$exe --version failed"
    [ "$out" = "KestroLib 3.0.0.0" ] || fail "$exe --version printed '$out'"
    out=$(env -u LD_LIBRARY_PATH "${emulator[@]}" "$exe" --selftest 2>&1) || fail "$exe --selftest failed: $out"
    echo "$out" | grep -q '^selftest ok' || fail "$exe --selftest printed '$out'"
}

for lang in c cpp; do
    step "examples/$lang through find_package(KestroLib)"
    cmake -S "$src/examples/$lang" -B "$work/cmake-$lang" -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$cflags" \
        -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/cmake-$lang.log" 2>&1 ||
        { cat "$work/cmake-$lang.log"; fail "configure examples/$lang"; }
    cmake --build "$work/cmake-$lang" >>"$work/cmake-$lang.log" 2>&1 ||
        { cat "$work/cmake-$lang.log"; fail "build examples/$lang"; }
    check_example "$work/cmake-$lang/kestro-example-$lang"

    step "examples/$lang through pkg-config"
    cp -r "$src/examples/$lang" "$work/pc-$lang"
    ( cd "$work/pc-$lang" && rm -rf build* &&
      PKG_CONFIG_PATH="$(dirname "$pc")" CC="$cc" CXX="$cxx" CFLAGS="$cflags" CXXFLAGS="$cxxflags" \
      LDFLAGS="$ldflags" make ) >"$work/pc-$lang.log" 2>&1 || { cat "$work/pc-$lang.log"; fail "make examples/$lang"; }
    check_example "$work/pc-$lang/build/kestro-example-$lang"
done
echo "install test passed"
