#!/usr/bin/env bash
# CI stage "release": the README's Install section as a new user follows it,
# on a fresh copy of the tree: the three build and install commands exactly
# as written (a Release build, installed into /opt/kestro), then the CMake
# and pkg-config snippets against that install. The Release build must not
# warn: users build without -Werror, so the build log is checked instead.
#
#   bash scripts/ci/release.sh WORK_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/ci/common.sh"
work=$(realpath -m "$1")
prefix=/opt/kestro

mkdir -p "$work"
readme_block "" 1 >"$work/install.sh"
readme_block "" 2 >"$work/snippet.cmake"
readme_block "" 3 >"$work/pkg-config.sh"
grep -q "cmake --install build --prefix $prefix" "$work/install.sh" ||
    fail "the README's first Install block no longer installs into $prefix; update this stage"

# /opt/kestro is the README's; an install that is already there is set
# aside for the stage and put back afterwards.
saved=""
if [ -e "$prefix" ]; then
    saved=$prefix.before-ci.$$
    $SUDO mv "$prefix" "$saved"
fi
cleanup() {
    $SUDO rm -rf "$prefix"
    [ -z "$saved" ] || $SUDO mv "$saved" "$prefix"
}
trap cleanup EXIT

step "README Install commands, as written, in a fresh tree"
fresh_tree "$USER_TREE"
cd "$USER_TREE"
if [ -n "$SUDO" ]; then  # the README's own alternative for a user without root
    sed -i 's/^cmake --install /sudo cmake --install /' "$work/install.sh"
fi
with_compiler_cache run_lines "$work/install.sh"
no_warnings "$work/install.sh.log" "the Release build"
grep -- '-- KestroLib: not built:' "$work/install.sh.log" || true  # shown, not fatal: a user's machine may lack them

step "what landed in $prefix"
for f in include/KestroLib.h lib/libKestroLib.so lib/libKestroLib.so.3 lib/pkgconfig/kestrolib.pc \
         lib/cmake/KestroLib/KestroLibConfig.cmake share/man/man1/kestro-client.1.gz; do
    [ -e "$prefix/$f" ] || fail "$prefix/$f missing"
done
[ ! -e "$prefix/share/doc" ] || fail "a plain install must not carry the Debian packages' doc files: $(ls "$prefix/share/doc")"
for p in kestro-host kestro-client kestro-discover kestro-bridge; do
    env -u LD_LIBRARY_PATH "$prefix/bin/$p" --help >/dev/null || fail "$prefix/bin/$p --help"
done
loopback_stream "$prefix/bin/kestro-host" "$prefix/bin/kestro-client" 10

step "the README's CMake snippet"
mkdir -p "$work/cmake-app"
cp "$ROOT/examples/cpp/main.cpp" "$work/cmake-app/myapp.cpp"
{
    echo "cmake_minimum_required(VERSION 3.16)"
    echo "project(MyApp LANGUAGES CXX)"
    echo "add_executable(myapp myapp.cpp)"
    cat "$work/snippet.cmake"
} >"$work/cmake-app/CMakeLists.txt"
cmake -S "$work/cmake-app" -B "$work/cmake-app/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake-app.log" 2>&1 &&
    cmake --build "$work/cmake-app/build" >>"$work/cmake-app.log" 2>&1 || { cat "$work/cmake-app.log"; fail "CMake snippet"; }
[ "$(env -u LD_LIBRARY_PATH "$work/cmake-app/build/myapp" --version)" = "KestroLib 3.0.0.0" ] || fail "myapp --version"

step "the README's pkg-config line"
mkdir -p "$work/pc-app"
cp "$ROOT/examples/c/main.c" "$work/pc-app/myapp.c"
(cd "$work/pc-app" && run_lines "$work/pkg-config.sh")
[ "$(env -u LD_LIBRARY_PATH "$work/pc-app/myapp" --version)" = "KestroLib 3.0.0.0" ] || fail "myapp --version"
echo "release stage passed"
