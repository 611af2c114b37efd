#!/usr/bin/env bash
# Builds KestroLib from scratch in every configuration CI checks and runs all
# tests: a formatting check, native (RelWithDebInfo, with the install test and the network-namespace
# tests when run as root), the Python package's tests, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer, valgrind memcheck, a 32-bit x86 build (its unit tests run
# natively, or under qemu-i386 where the kernel cannot run i386 programs;
# KESTRO_M32_RUN=native or emulated forces one way), short fuzz runs,
# and what a user does: the README's Install commands (release), KestroLib
# inside another CMake project (consumer), the Debian packages built, checked
# with lintian, installed, used and removed again (deb; root or sudo).
#
#   bash scripts/test-all.sh            # everything
#   STAGES="native asan" bash scripts/test-all.sh   # a subset
#   STAGES=matrix bash scripts/test-all.sh   # not in CI: every build type with gcc and clang, 64 and 32 bit
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
STAGES=${STAGES:-"format release consumer deb native python asan tsan valgrind m32 fuzz"}
JOBS=${JOBS:-$(nproc)}
# Most tests wait on the network rather than the processor, so twice as many
# run as there are cores (at most 8); valgrind, which is all processor, gets one per core.
TEST_JOBS=${TEST_JOBS:-$(( JOBS * 2 < 8 ? JOBS * 2 : 8 ))}
# Builds that run a README command as written (cmake --build DIR) use this.
export JOBS CMAKE_BUILD_PARALLEL_LEVEL=$JOBS

bash scripts/install-deps.sh

stage() { printf '\n==== %s (%s)\n' "$1" "$(date +%H:%M:%S)"; }
build() {  # build PRESET [extra cmake args...]
    local preset=$1; shift
    mkdir -p build
    cmake --preset "$preset" "$@" >"build/$preset.configure.log" 2>&1 || { cat "build/$preset.configure.log"; return 1; }
    # A user's build may leave out what a package is missing for; CI's may not.
    if grep -- '-- KestroLib: not built:' "build/$preset.configure.log"; then
        echo "CI needs every test: bash scripts/install-deps.sh installs what is missing" >&2
        return 1
    fi
    cmake --build --preset "$preset" -j "$JOBS"
}
run_ctest() {  # run_ctest PRESET [ctest args...]; a selection that runs no test fails
    local preset=$1; shift
    ctest --test-dir "build/$preset" --output-on-failure --no-tests=error -j "$TEST_JOBS" "$@"
}

for s in $STAGES; do
    case $s in
    format)
        stage "source formatting (clang-format, .clang-format)"
        git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
        echo "all sources formatted"
        ;;
    native)
        stage "native build and tests"
        build default
        run_ctest default  # includes the 30 s load run (label load) and the page in Chromium (label browser)
        ;;
    python)
        stage "Python package kestrolib (pytest, against the native build)"
        build default
        # Debian's interpreter, which has python3-pytest; exit code 5 means
        # no test was collected, and counts as a failure.
        rc=0
        KESTRO_BUILD="$ROOT/build/default" "${PYTHON:-/usr/bin/python3}" -m pytest "$ROOT/python/tests" -q -rs \
            -p no:cacheprovider || rc=$?
        [ $rc -ne 5 ] || echo "pytest collected no tests" >&2
        [ $rc -eq 0 ] || exit 1
        ;;
    asan)
        stage "AddressSanitizer + UndefinedBehaviorSanitizer"
        build asan
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            run_ctest asan -LE '^netns$|load|browser'  # label netns-sanitizers stays in (root; skipped otherwise)
        ;;
    tsan)
        stage "ThreadSanitizer"
        build tsan
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan.supp" run_ctest tsan -LE '^netns$|install|load|browser'
        ;;
    valgrind)
        stage "valgrind memcheck"
        [ -d build/default ] || build default
        # -C memcheck: the test programs run whole, one process each (tests/CMakeLists.txt).
        TEST_JOBS=$JOBS run_ctest default -T memcheck -C memcheck -L valgrind
        ;;
    m32)
        # Natively where this kernel runs i386 programs, else under
        # qemu-i386 (KESTRO_M32_RUN=auto|native|emulated; scripts/ci/m32.sh).
        . scripts/ci/m32.sh
        m32_choose
        case $M32_HOW in
        native)
            stage "32-bit x86 build and unit tests, run natively ($M32_WHY)"
            build m32 -DCMAKE_CROSSCOMPILING_EMULATOR=
            ;;
        emulated)
            stage "32-bit x86 build and unit tests, run under qemu-i386 ($M32_WHY)"
            build m32 "-DCMAKE_CROSSCOMPILING_EMULATOR=$M32_EMULATOR"
            ;;
        *)
            stage "32-bit x86 build and unit tests"
            echo "FAIL: 32-bit programs cannot run here: $M32_WHY" >&2
            exit 1
            ;;
        esac
        run_ctest m32 -L unit
        ;;
    release)
        stage "the README's Install commands, Release, on a fresh tree"
        bash scripts/ci/release.sh build/ci/release
        ;;
    consumer)
        stage "KestroLib inside another CMake project (add_subdirectory)"
        bash scripts/ci/consumer.sh build/ci/consumer
        ;;
    deb)
        stage "Debian packages: build, lintian, install, use, remove"
        bash scripts/ci/deb.sh build/ci/deb
        ;;
    matrix)
        stage "every build type with gcc and clang, 64 and 32 bit, warnings as errors"
        bash scripts/ci/matrix.sh build/ci/matrix
        ;;
    fuzz)
        stage "fuzz targets, short runs"
        if [ -f scripts/fuzz.sh ]; then bash scripts/fuzz.sh --short; else echo "no fuzz targets"; fi
        ;;
    *) echo "unknown stage $s" >&2; exit 2 ;;
    esac
done
stage "all stages passed: $STAGES"
