#!/usr/bin/env bash
# The live demo: builds KestroLib and its programs, starts kestro-host on
# loopback with a moving scene, and watches it with kestro-client for about
# ten seconds. Everything stays on this machine: the host binds 127.0.0.1 and
# sends its multicast frames out of the loopback interface only.
#
#   bash scripts/demo.sh                    # build, then ~10 s of live frames
#   DEMO_SECONDS=30 bash scripts/demo.sh    # watch longer
#   KESTRO_DEMO_BUILD=/tmp/kb bash scripts/demo.sh   # another build directory
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
build=${KESTRO_DEMO_BUILD:-$root/build/demo}
seconds=${DEMO_SECONDS:-10}

# Headings in bold on a terminal; plain text into a pipe or a file.
if [ -t 1 ]; then
    say() { printf '\n\033[1m%s\033[0m\n' "$*"; }
else
    say() { printf '\n%s\n' "$*"; }
fi

# Only what building the library and programs needs; installs nothing that is there.
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake ninja-build g++ iproute2; do
    have_pkg "$p" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
    say "Installing ${need[*]}"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "please install as root: apt-get install ${need[*]}" >&2; exit 1; }
        sudo=sudo
    fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

say "Building (Release) in $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build/configure.log" 2>&1 ||
    { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 ||
    { tail -n 50 "$build/build.log"; exit 1; }
host_exe=$build/tools/host/kestro-host
client_exe=$build/tools/client/kestro-client

# A data port nobody listens on; the command port the host picks itself.
data_port=""
for _ in $(seq 50); do
    p=$(( 20000 + RANDOM % 30000 ))
    if [ -z "$(ss -Huan "sport = :$p" 2>/dev/null)" ]; then data_port=$p; break; fi
done
[ -n "$data_port" ] || { echo "no free UDP port found" >&2; exit 1; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/kestro-demo.XXXXXX")
host_pid=""
stop_host() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
        kill -INT "$host_pid" 2>/dev/null || true
        wait "$host_pid" 2>/dev/null || true
    fi
    host_pid=""
}
# The host goes away however this script ends: success, error or Ctrl-C.
trap 'stop_host; rm -rf "$logs"' EXIT
interrupted=""
trap 'interrupted=1' INT TERM

say "Starting kestro-host on 127.0.0.1 (multicast 239.255.42.99:$data_port out of loopback, 120 frames/s)"
"$host_exe" --address 127.0.0.1 --interface 127.0.0.1 --command-port 0 --data-port "$data_port" \
    >"$logs/host.out" 2>"$logs/host.err" &
host_pid=$!
command_port=""
for _ in $(seq 200); do
    command_port=$(sed -n 's/^command-port \([0-9]*\)$/\1/p' "$logs/host.out" 2>/dev/null)
    [ -n "$command_port" ] && break
    kill -0 "$host_pid" 2>/dev/null || { cat "$logs/host.err" >&2; echo "kestro-host did not start" >&2; exit 1; }
    sleep 0.05
done
[ -n "$command_port" ] || { cat "$logs/host.err" >&2; echo "kestro-host did not report its port" >&2; exit 1; }

# The browser view, where this build has it (CivetWeb was found): on
# loopback, a free port, its address printed by the client above the table.
web=()
web_note=""
if [ -f "$build/tools/client/web/index.html" ]; then
    web=(--web 127.0.0.1:0)
    web_note="; open the Web view address it prints in a browser"
fi

say "Running kestro-client for $seconds s (Ctrl-C stops earlier$web_note)"
status=0
"$client_exe" --server 127.0.0.1 --local 127.0.0.1 --command-port "$command_port" --data-port "$data_port" \
    --seconds "$seconds" --log-level none "${web[@]}" || status=$?
stop_host
[ -z "$interrupted" ] || { echo "stopped."; exit 130; }

if [ $status -eq 0 ]; then
    # The programs as the caller can type them: relative to where the demo was
    # started when they lie below it, otherwise the full path.
    rel() {
        local r
        r=$(realpath -m --relative-to="$caller" "$1")
        case $r in ../*) realpath -m "$1" ;; *) echo "$r" ;; esac
    }
    host=$(rel "$host_exe") client=$(rel "$client_exe") discover=$(rel "$build/tools/discover/kestro-discover")
    say "Done. Next:"
    next() { printf '  %-19s %s\n' "$1" "$2"; }
    next "a host of your own:" "$host   (loopback, command port 1510, data port 1511)"
    next "watch it:" "$client   (its defaults match the host's)"
    next "record a take:" "$client --seconds 5 --record take.csv"
    next "a real host:" "$client --server HOST_ADDRESS [--local THIS_MACHINES_ADDRESS] [--unicast]"
    next "find hosts:" "$discover   (broadcasts on every interface)"
    next "more:" "$(rel "$root/README.md") (Install), $(rel "$root/docs/TOOLS.md"), $(rel "$root/docs/USAGE.md")"
    [ ${#web[@]} -eq 0 ] || next "watch it in 3D:" "$client --web 8080   (then open http://127.0.0.1:8080/ in a browser)"
else
    echo "kestro-client ended with status $status; kestro-host said:" >&2
    tail -n 5 "$logs/host.err" >&2
fi
exit $status
