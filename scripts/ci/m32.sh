# How the 32-bit x86 tests run on this machine. Sourced by
# scripts/install-deps.sh (which installs the emulator only where it is
# needed) and by the m32 stage of scripts/test-all.sh.
#
# KESTRO_M32_RUN chooses the way:
#   auto (default)  natively where this kernel runs i386 programs, and under
#                   user-mode emulation (qemu-i386, Debian's qemu-user) where
#                   it does not (IA-32 emulation off: "Exec format error")
#   native          natively, failing where the kernel cannot
#   emulated        under qemu-i386 even where they would run natively

# The emulator as CMAKE_CROSSCOMPILING_EMULATOR takes it. -L / has it take
# the i386 loader, C library and libstdc++ of the multilib packages from /.
M32_EMULATOR="qemu-i386;-L;/"

# m32_probe: builds a trivial 32-bit C++ program (so that the i386 C
# library and libstdc++ must both be found) and tries it natively, unless
# KESTRO_M32_RUN=emulated. Sets M32_PROBE (the program, in a folder the
# caller removes with m32_cleanup), M32_BUILT and M32_NATIVE (yes or no),
# M32_NATIVE_ERROR (what a native run said) and M32_BUILD_ERROR.
m32_probe() {
    M32_BUILT=no M32_NATIVE=no M32_NATIVE_ERROR="" M32_BUILD_ERROR=""
    M32_DIR=$(mktemp -d "${TMPDIR:-/tmp}/kestro-m32.XXXXXX")
    M32_PROBE=$M32_DIR/probe
    printf '#include <iostream>\nint main() { std::cout << "i386 ok" << std::endl; }\n' >"$M32_DIR/probe.cpp"
    if ! "${CXX:-g++}" -m32 "$M32_DIR/probe.cpp" -o "$M32_PROBE" 2>"$M32_DIR/build.err"; then
        M32_BUILD_ERROR=$(grep -m 1 -E 'error|cannot find' "$M32_DIR/build.err" || head -n 1 "$M32_DIR/build.err")
        return 0
    fi
    M32_BUILT=yes
    [ "${KESTRO_M32_RUN:-auto}" != emulated ] || return 0
    local out rc=0
    out=$("$M32_PROBE" 2>&1) || rc=$?
    if [ $rc -eq 0 ] && [ "$out" = "i386 ok" ]; then
        M32_NATIVE=yes
    else
        # The shell's own message ("cannot execute binary file: Exec format
        # error"), or the exit status where the program started and died.
        M32_NATIVE_ERROR=$(printf '%s\n' "$out" | sed -n 's/.*: //p' | tail -n 1)
        [ -n "$M32_NATIVE_ERROR" ] || M32_NATIVE_ERROR="a trivial -m32 program exits with status $rc"
    fi
}

m32_cleanup() { [ -z "${M32_DIR:-}" ] || rm -rf "$M32_DIR"; M32_DIR=""; }

# m32_check_mode: fails, saying so, for a KESTRO_M32_RUN it does not know.
m32_check_mode() {
    case ${KESTRO_M32_RUN:-auto} in
    auto | native | emulated) ;;
    *) echo "KESTRO_M32_RUN=$KESTRO_M32_RUN: give auto, native or emulated" >&2; return 1 ;;
    esac
}

# m32_wants_emulator: true where the 32-bit tests will run under qemu-i386
# (forced, or this kernel cannot run the probe); false where they run
# natively or no 32-bit program builds yet (the stage then says why).
m32_wants_emulator() {
    case ${KESTRO_M32_RUN:-auto} in
    emulated) return 0 ;;
    native) return 1 ;;
    esac
    m32_probe
    local wants=1
    [ "$M32_BUILT" = no ] || [ "$M32_NATIVE" = yes ] || wants=0
    m32_cleanup
    return $wants
}

# m32_choose: sets M32_HOW to "native" or "emulated" and M32_WHY to a few
# words on why; where neither way works, M32_HOW is empty and M32_WHY says
# what is wrong and what to do.
m32_choose() {
    M32_HOW="" M32_WHY=""
    m32_check_mode || { M32_WHY="unknown KESTRO_M32_RUN=$KESTRO_M32_RUN"; return 0; }
    local mode=${KESTRO_M32_RUN:-auto}
    m32_probe
    if [ "$M32_BUILT" = no ]; then
        M32_WHY="no 32-bit program builds here ($M32_BUILD_ERROR); bash scripts/install-deps.sh installs g++-multilib"
    elif [ "$M32_NATIVE" = yes ]; then
        M32_HOW=native M32_WHY="this kernel runs i386 programs"
    elif [ "$mode" = native ]; then
        M32_WHY="KESTRO_M32_RUN=native, but this kernel cannot run i386 programs ($M32_NATIVE_ERROR)"
    else
        local why="KESTRO_M32_RUN=emulated"
        [ "$mode" = emulated ] || why="this kernel cannot run i386 programs: $M32_NATIVE_ERROR"
        local out rc=0
        if ! command -v qemu-i386 >/dev/null; then
            M32_WHY="$why, and qemu-i386 is not installed (bash scripts/install-deps.sh installs qemu-user)"
        else
            out=$(qemu-i386 -L / "$M32_PROBE" 2>&1) || rc=$?
            if [ $rc -eq 0 ] && [ "$out" = "i386 ok" ]; then
                M32_HOW=emulated M32_WHY=$why
            else
                M32_WHY="$why, and qemu-i386 cannot run a trivial -m32 program either ($(printf '%s' "$out" | tail -n 1))"
            fi
        fi
    fi
    m32_cleanup
}
