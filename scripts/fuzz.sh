#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each of them.
#
#   bash scripts/fuzz.sh --short          # 150 s of fuzzing shared among the targets (CI)
#   bash scripts/fuzz.sh                  # long run: 600 s per target
#   bash scripts/fuzz.sh --time 1800 frame_decoder netlink_walk
#
# Options: --short, --time SECONDS, --jobs N (targets run in parallel, at most
# 5 by default), --build-dir DIR (default build/fuzz). BUILD_JOBS sets the
# build's parallelism (default: every core). Each target starts from
# its committed corpus (tests/fuzz/corpus/<target>) plus the regression inputs;
# what it finds goes to DIR/fuzz-work/<target>, crashes and leaks to
# DIR/fuzz-artifacts/<target>/. Exits non-zero if any target found a fault.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TIME=600
SHORT=0
# --short gives the targets this many seconds together, so that CI's fuzz
# stage takes as long however many targets there are.
SHORT_BUDGET=150
JOBS=$(( $(nproc) < 5 ? $(nproc) : 5 ))
BUILD_DIR=$ROOT/build/fuzz
TARGETS=()
while [ $# -gt 0 ]; do
    case $1 in
    --short) SHORT=1 ;;
    --time) TIME=$2; shift ;;
    --jobs) JOBS=$2; shift ;;
    --build-dir) BUILD_DIR=$(realpath -m "$2"); shift ;;
    -h|--help) sed -n 2,14p "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1") ;;
    esac
    shift
done

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    bash scripts/install-deps.sh
fi

mkdir -p "$BUILD_DIR"
cmake --preset fuzz -B "$BUILD_DIR" >"$BUILD_DIR/configure.log" 2>&1 || { cat "$BUILD_DIR/configure.log"; exit 1; }
cmake --build "$BUILD_DIR" -j "${BUILD_JOBS:-$(nproc)}"

if [ ${#TARGETS[@]} -eq 0 ]; then
    for exe in "$BUILD_DIR"/tests/fuzz/fuzz_*; do
        [ -x "$exe" ] && TARGETS+=("$(basename "$exe" | sed 's/^fuzz_//')")
    done
fi
if [ ${#TARGETS[@]} -eq 0 ]; then
    echo "no fuzz targets were built" >&2
    exit 1
fi
if [ "$SHORT" = 1 ]; then
    TIME=$(( SHORT_BUDGET / ${#TARGETS[@]} ))
    [ "$TIME" -ge 10 ] || TIME=10
fi

run_one() {  # run_one TARGET: fuzz it for $TIME seconds, log to DIR/fuzz-logs
    local t=$1
    local exe=$BUILD_DIR/tests/fuzz/fuzz_$t
    local work=$BUILD_DIR/fuzz-work/$t art=$BUILD_DIR/fuzz-artifacts/$t/ log=$BUILD_DIR/fuzz-logs/$t.log
    mkdir -p "$work" "$art" "$(dirname "$log")"
    rm -f "$log.rc"
    local seeds=("$ROOT/tests/fuzz/corpus/$t")
    [ -d "$ROOT/tests/fuzz/regressions/$t" ] && seeds+=("$ROOT/tests/fuzz/regressions/$t")
    # New finds go to the first (work) folder only; the committed corpus is read.
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$exe" "$work" "${seeds[@]}" -max_total_time="$TIME" -max_len=16384 -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 -artifact_prefix="$art" >"$log" 2>&1 && echo 0 >"$log.rc" || echo $? >"$log.rc"
}

echo "fuzzing ${TARGETS[*]} for ${TIME}s each, $JOBS at a time"
declare -A PIDS
status=0
running=0
for t in "${TARGETS[@]}"; do
    [ -x "$BUILD_DIR/tests/fuzz/fuzz_$t" ] || { echo "no such fuzz target: $t" >&2; status=1; continue; }
    run_one "$t" &
    PIDS[$t]=$!
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        wait -n || true
        running=$((running - 1))
    fi
done

printf '\n%-22s %14s %10s %8s  %s\n' target executions exec/s cov result
for t in "${!PIDS[@]}"; do
    wait "${PIDS[$t]}" 2>/dev/null || true
    log=$BUILD_DIR/fuzz-logs/$t.log
    rc=$(cat "$log.rc" 2>/dev/null || echo missing)
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | awk '{print $2}')
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | tail -1 | awk '{print $2}')
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2}')
    result=ok
    [ "$rc" = 0 ] || result="FAULT (exit $rc)"
    if grep -qE '^==[0-9]+==ERROR|SUMMARY: (Address|Leak|UndefinedBehavior)Sanitizer|deadly signal|libFuzzer: (timeout|out-of-memory)' "$log"; then
        result="FAULT, see $log"
    fi
    [ -z "$execs" ] && result="NO STATS, see $log"
    [ "$result" = ok ] || status=1
    printf '%-22s %14s %10s %8s  %s\n' "$t" "${execs:-?}" "${speed:-?}" "${cov:-?}" "$result"
done
exit $status
