#!/usr/bin/env bash
# CI stage "consumer": a small project that takes KestroLib in with
# add_subdirectory on this source tree, as the README shows. It must build
# and run, get the library target alone (no test, program or benchmark
# target, no test registered) and keep its own BUILD_TESTING unset. It is
# built with clang at MinSizeRel, a compiler and build type no other stage
# uses, and must build without a warning. Its cmake --install installs
# KestroLib too, and nothing of it once the project sets KESTRO_INSTALL OFF.
#
#   bash scripts/ci/consumer.sh WORK_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/ci/common.sh"
work=$(realpath -m "$1")
app=$work/app
rm -rf "$app" "$work/with" "$work/without"
mkdir -p "$app"

readme_block "Inside another CMake project" 1 >"$work/snippet.cmake"
grep -q '^add_subdirectory(third_party/KestroLib)' "$work/snippet.cmake" ||
    fail "the README's add_subdirectory snippet changed; update this stage"
cp "$ROOT/examples/c/main.c" "$app/myapp.c"
{
    echo "cmake_minimum_required(VERSION 3.25)"
    echo "project(Consumer LANGUAGES C CXX)"
    echo "enable_testing()  # tests of its own, without include(CTest): BUILD_TESTING stays unset"
    echo "add_executable(myapp myapp.c)"
    echo "add_test(NAME consumer.selftest COMMAND myapp --selftest)"
    echo "if(CONSUMER_WITHOUT_KESTRO_INSTALL)"
    echo "  set(KESTRO_INSTALL OFF)  # as the README says, before KestroLib is added"
    echo "endif()"
    sed "s|third_party/KestroLib|$ROOT ${app}/build/kestrolib|" "$work/snippet.cmake"
} >"$app/CMakeLists.txt"

step "configure and build with clang, MinSizeRel"
cmake -S "$app" -B "$app/build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
cmake --build "$app/build" -j "${JOBS:-$(nproc)}" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
no_warnings "$work/build.log" "KestroLib inside the consumer (clang, MinSizeRel)"

step "only the library came along"
if grep -E '^BUILD_TESTING:' "$app/build/CMakeCache.txt"; then
    fail "KestroLib set the consumer's BUILD_TESTING"
fi
cmake --build "$app/build" --target help >"$work/targets"
# Every target KestroLib may bring: the library, its object libraries and
# the warning flags. Anything else of its own is a test, a program or a
# benchmark that should not be there.
sed -n 's/^\([^:]*\): .*/\1/p' "$work/targets" | grep -vE '^(all|clean|help|edit_cache|rebuild_cache|install(/local|/strip)?|list_install_components|test|myapp|build.ninja)$' |
    grep -vE '^(KestroLib|libKestroLib\.so.*|kestro_(log|util|protocol|net|client|discovery|api))$' | grep -vE '\.(o|i|s)$|/' >"$work/extra" || true
[ ! -s "$work/extra" ] || { cat "$work/extra" >&2; fail "targets beyond the library came with KestroLib"; }
tests=$(ctest --test-dir "$app/build" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 1 ] || fail "the consumer has $tests tests registered, expected its own 1"
[ -z "$(find "$app/build/kestrolib" -name 'kestro-*' -type f -perm -u+x)" ] || fail "programs were built"

step "the consumer's cmake --install takes KestroLib along, and KESTRO_INSTALL OFF leaves it out"
cmake --install "$app/build" --prefix "$work/with" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
for f in include/KestroLib.h lib/libKestroLib.so.3 lib/cmake/KestroLib/KestroLibConfig.cmake lib/pkgconfig/kestrolib.pc; do
    [ -e "$work/with/$f" ] || fail "the consumer's install lacks $f"
done
cmake -DCONSUMER_WITHOUT_KESTRO_INSTALL=ON "$app/build" >"$work/reconfigure.log" 2>&1 || { cat "$work/reconfigure.log"; fail "reconfigure"; }
cmake --install "$app/build" --prefix "$work/without" >"$work/install-without.log" 2>&1 ||
    { cat "$work/install-without.log"; fail "cmake --install without KestroLib"; }
[ -z "$(find "$work/without" -type f 2>/dev/null)" ] || fail "KESTRO_INSTALL OFF still installed: $(find "$work/without" -type f)"

step "it runs"
ctest --test-dir "$app/build" --output-on-failure --no-tests=error
[ "$("$app/build/myapp" --version)" = "KestroLib 3.0.0.0" ] || fail "myapp --version"
echo "consumer stage passed"
