# Helpers of the CI stages that act as a user would (release, consumer, deb).
# Sourced by those scripts; ROOT is the source tree.

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { printf -- '-- %s\n' "$*"; }

# Root or sudo, for what a user would run with sudo.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "this stage installs into the system: run it as root or install sudo"
    SUDO=sudo
fi

# fresh_tree DIR: the tracked files of the source tree (as they are in the
# work tree) copied to DIR, as a fresh clone would have them.
fresh_tree() {
    rm -rf "$1"
    mkdir -p "$1"
    (cd "$ROOT" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "$1"
}

# The fresh tree of the stages that build as a user does from a copy of the
# source (release, deb): both copy it afresh to this one folder, so that
# their compile commands, which name absolute paths, are the same where the
# sources are, and the deb stage's build finds the release stage's objects in
# the compiler cache (with_compiler_cache).
USER_TREE=$ROOT/build/ci/tree

# with_compiler_cache COMMAND...: runs COMMAND with ccache as the compiler
# launcher of the builds CMake configures in it (where ccache is installed).
# A hit needs the same compiler, command line and preprocessed source, and
# replays the compiler's messages, so no_warnings still sees every warning;
# no path is rewritten (no base_dir), so an object from the cache is the one
# the compiler makes. The cache stays in build/ci/ccache.
with_compiler_cache() {
    if command -v ccache >/dev/null; then
        CCACHE_DIR=$ROOT/build/ci/ccache CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache "$@"
    else
        "$@"
    fi
}

# readme_block SUBSECTION N: the Nth fenced block (any language) of the
# README's "## Install" section, under the "### SUBSECTION" heading ("" for
# the blocks before the first subsection), one line each.
readme_block() {
    awk -v want="$1" -v n="$2" '
        /^## / { inside = ($0 == "## Install"); sub_ = ""; next }
        !inside { next }
        /^### / { sub_ = substr($0, 5); count = 0; next }
        /^```/ { if (fence) { fence = 0 } else { fence = 1; if (sub_ == want) count++ } next }
        fence && sub_ == want && count == n { print }
    ' "$ROOT/README.md"
}

# run_lines FILE: runs the lines of FILE as written, one after the other in
# one shell (as a user types them: an export holds for the lines after it),
# in the current folder; stops at the first that fails. Output goes to
# FILE.log, each line echoed before it runs.
run_lines() {
    local file=$1
    sed 's/^/$ /' "$file"
    bash -euo pipefail -v "$file" >"$file.log" 2>&1 || { tail -n 40 "$file.log" >&2; fail "a README command failed"; }
}

# no_warnings LOG WHAT: fails when the compiler warned while building WHAT.
no_warnings() {
    if grep -E 'warning:' "$1" >"$1.warnings"; then
        head -n 20 "$1.warnings" >&2
        fail "$2 built with $(wc -l <"$1.warnings") compiler warnings"
    fi
}

# free_udp_port: a UDP port on loopback that nothing is bound to.
free_udp_port() {
    local p
    for _ in $(seq 100); do
        p=$(( 20000 + RANDOM % 30000 ))
        [ -z "$(ss -Huan "sport = :$p" 2>/dev/null)" ] && { echo "$p"; return 0; }
    done
    return 1
}

# printed_port FILE SED_SCRIPT PID: the port that SED_SCRIPT finds in FILE,
# once the program PID has printed it (up to 10 s); empty when it never does.
printed_port() {
    local file=$1 script=$2 pid=$3 port=""
    for _ in $(seq 200); do
        port=$(sed -n "$script" "$file" 2>/dev/null)
        [ -n "$port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "$port"
}

# loopback_stream HOST_EXE CLIENT_EXE FRAMES [CLIENT_WORD...]: starts the
# host on 127.0.0.1, lets the client receive FRAMES frames from it, stops the
# host. Fails when the client does not get them. The client is kestro-client,
# or with CLIENT_WORDs any program taking its --server, --local, --command-port,
# --data-port and --frames options (CLIENT_EXE then only names it).
loopback_stream() {
    local host_exe=$1 client_exe=$2 frames=$3 work
    shift 3
    local client=("$@")
    [ ${#client[@]} -gt 0 ] || client=("$client_exe" --plain --every frame)
    work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-stream.XXXXXX")
    local data_port command_port="" host_pid status=0
    data_port=$(free_udp_port) || fail "no free UDP port"
    "$host_exe" --address 127.0.0.1 --interface 127.0.0.1 --command-port 0 --data-port "$data_port" --quiet \
        >"$work/host.out" 2>"$work/host.err" &
    host_pid=$!
    command_port=$(printed_port "$work/host.out" 's/^command-port \([0-9]*\)$/\1/p' "$host_pid")
    if [ -n "$command_port" ]; then
        timeout 30 "${client[@]}" --server 127.0.0.1 --local 127.0.0.1 --command-port "$command_port" \
            --data-port "$data_port" --frames "$frames" >"$work/client.out" 2>"$work/client.err" ||
            status=$?
    fi
    kill -INT "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    if [ -z "$command_port" ]; then
        cat "$work/host.err" >&2; rm -rf "$work"; fail "$host_exe did not start"
    fi
    if [ $status -ne 0 ]; then
        cat "$work/client.err" >&2; rm -rf "$work"; fail "$client_exe got no $frames frames (exit $status)"
    fi
    echo "$(basename "$client_exe"): $frames frames from $(basename "$host_exe") on 127.0.0.1:$command_port"
    rm -rf "$work"
}

# web_page_served HOST_EXE CLIENT_EXE: kestro-client --web on 127.0.0.1 (a free
# port) watching the host by unicast; fails unless the page, its script and
# three.js come back from it.
web_page_served() {
    local host_exe=$1 client_exe=$2 work command_port="" web_port="" host_pid client_pid status=0
    work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-web.XXXXXX")
    "$host_exe" --address 127.0.0.1 --command-port 0 --unicast --quiet >"$work/host.out" 2>"$work/host.err" &
    host_pid=$!
    command_port=$(printed_port "$work/host.out" 's/^command-port \([0-9]*\)$/\1/p' "$host_pid")
    "$client_exe" --server 127.0.0.1 --local 127.0.0.1 --unicast --command-port "${command_port:-1}" --plain \
        --seconds 30 --web 127.0.0.1:0 >"$work/client.out" 2>"$work/client.err" &
    client_pid=$!
    web_port=$(printed_port "$work/client.out" 's#^Web view: http://127\.0\.0\.1:\([0-9]*\)/.*#\1#p' "$client_pid")
    if [ -n "$web_port" ]; then
        /usr/bin/python3 - "$web_port" <<'PY' || status=$?
import sys, urllib.request
port = sys.argv[1]
for path, word in [("/", b"three.min.js"), ("/view.js", b"kestro-view.1"), ("/three/three.min.js", b"REVISION")]:
    with urllib.request.urlopen("http://127.0.0.1:%s%s" % (port, path), timeout=10) as r:
        assert r.status == 200 and word in r.read(), path
PY
    else
        status=1
    fi
    kill -INT "$client_pid" "$host_pid" 2>/dev/null || true
    wait "$client_pid" "$host_pid" 2>/dev/null || true
    if [ $status -ne 0 ]; then
        cat "$work/client.out" "$work/client.err" >&2; rm -rf "$work"; fail "$client_exe --web served no page"
    fi
    rm -rf "$work"
    echo "$(basename "$client_exe") --web: page, script and three.js served on 127.0.0.1:$web_port"
}
