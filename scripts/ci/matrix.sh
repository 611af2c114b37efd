#!/usr/bin/env bash
# Stage "matrix" (not in CI, which covers a part of it): builds everything,
# tests included, in each build type with gcc and with clang, for 64-bit and
# 32-bit x86, with warnings as errors. Builds only; runs nothing.
#
#   bash scripts/ci/matrix.sh WORK_DIR      (JOBS sets the build's parallelism)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/ci/common.sh"
work=$(realpath -m "$1")
mkdir -p "$work"
failed=()
for compiler in gcc clang; do
    if [ $compiler = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
    for type in Debug Release RelWithDebInfo MinSizeRel; do
        for bits in 64 32; do
            name=$compiler-$type-$bits dir=$work/$compiler-$type-$bits
            flags="" extra=(-DKESTRO_BUILD_TESTS=ON -DKESTRO_BUILD_BENCH=ON)
            [ $bits = 64 ] || { flags=-m32; extra=(-DKESTRO_BUILD_TESTS=ON -DKESTRO_BUILD_BENCH=OFF); }
            start=$SECONDS
            rc=0
            cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type -DKESTRO_WERROR=ON \
                -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
                -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" "${extra[@]}" \
                >"$dir.log" 2>&1 && cmake --build "$dir" -j "${JOBS:-$(nproc)}" >>"$dir.log" 2>&1 || rc=$?
            if [ $rc -eq 0 ] && ! grep -q -- '-- KestroLib: not built:' "$dir.log"; then
                printf '%-26s ok      %4d s\n' "$name" $((SECONDS - start))
            else
                printf '%-26s FAILED  %4d s  (%s)\n' "$name" $((SECONDS - start)) "$dir.log"
                grep -m 5 -E 'error:|not built' "$dir.log" || true
                failed+=("$name")
            fi
        done
    done
done
[ ${#failed[@]} -eq 0 ] || fail "builds failed: ${failed[*]}"
echo "all 16 builds passed"
