#!/usr/bin/env bash
# kestro-discover against kestro-host across a veth pair between two network
# namespaces made here: discovery broadcasts to every interface, so it never
# runs in the machine's own namespace. Exit 77 (skipped) without root or ip.
#
#   discover_netns.sh KESTRO_DISCOVER KESTRO_HOST
set -uo pipefail
. "$(dirname "$0")/../support/netns.sh"
discover=$1 host=$2
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
command -v ip >/dev/null || { echo "skipped: no ip command"; exit 77; }
# A build whose programs run under an emulator names it (tests/CMakeLists.txt).
read -ra emulator <<<"${KESTRO_TEST_EMULATOR:-}"

tag=$$
nsh=kdh$tag nsc=kdc$tag           # host side, client side
net=10.251.$(( tag % 250 ))        # only ever inside these two namespaces
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-discover.XXXXXX")
host_pid=""

cleanup() {
    if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null; wait "$host_pid" 2>/dev/null; fi
    netns_del "$nsh" "$nsc"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*; do echo "== $f"; cat "$f"; done >&2; exit 1; }

for ns in "$nsh" "$nsc"; do
    if ! netns_add "$ns"; then
        # Root is not enough where a container refuses the namespace's mount.
        [ "$ns" != "$nsh" ] || { echo "skipped: cannot make a network namespace here: $NETNS_ERROR"; exit 77; }
        fail "cannot create namespace $ns"
    fi
done
# Both ends are created inside the namespaces, never in the machine's own.
ip link add veh$tag netns "$nsh" type veth peer name vec$tag netns "$nsc" || fail "cannot create the veth pair"
ip -n "$nsh" addr add "$net.1/24" dev veh$tag
ip -n "$nsc" addr add "$net.2/24" dev vec$tag
ip -n "$nsh" link set veh$tag up
ip -n "$nsc" link set vec$tag up
# Discovery takes only running interfaces; the kernel marks a fresh veth
# running a moment after both ends are up (later on a busy machine).
links_up() {
    ip -n "$nsc" link show vec$tag | grep -q 'state UP' && ip -n "$nsh" link show veh$tag | grep -q 'state UP'
}
await links_up || fail "the veth pair never came up"

# 0.0.0.0 so the host hears broadcasts; it streams nothing (--rate 0).
ip netns exec "$nsh" "${emulator[@]}" "$host" --address 0.0.0.0 --interface "$net.1" --rate 0 --quiet \
    >"$work/host.out" 2>"$work/host.err" &
host_pid=$!
host_ready() {
    kill -0 "$host_pid" 2>/dev/null || fail "kestro-host ended early"
    grep -q '^command-port' "$work/host.out" 2>/dev/null
}
await host_ready || fail "kestro-host never reported its command port"
grep -q '^command-port 1510' "$work/host.out" || fail "kestro-host did not report its command port"

# The table after a fixed listening time. A busy machine can let the answer
# miss one listening time; the run is repeated (for up to 30 s) until a host
# is listed (exit 1: none answered yet).
for _ in $(seq 15); do
    ip netns exec "$nsc" "${emulator[@]}" "$discover" --seconds 2 >"$work/table.out" 2>"$work/table.err"
    rc=$?
    [ $rc -ne 1 ] && break
done
[ $rc -eq 0 ] || fail "kestro-discover exited $rc"
head -n1 "$work/table.out" | grep -q '^interface' || fail "no table header"
row=$(grep "$net.1 " "$work/table.out") || fail "the host $net.1 is not listed"
for want in "vec$tag" "$net.2" "1510" "KestroHost" "3.1.0.0" "239.255.42.99:1511"; do
    echo "$row" | grep -q -- "$want" || fail "row lacks '$want': $row"
done
[ "$(grep -c "$net.1 " "$work/table.out")" -eq 1 ] || fail "the host is listed more than once"

# --watch prints the host as it answers, until interrupted.
ip netns exec "$nsc" "${emulator[@]}" "$discover" --watch >"$work/watch.out" 2>"$work/watch.err" &
watch_pid=$!
await grep -q "$net.1 .*KestroHost" "$work/watch.out" || { kill "$watch_pid"; fail "--watch did not print the host"; }
kill -INT "$watch_pid"
wait "$watch_pid"
rc=$?
[ $rc -eq 0 ] || fail "kestro-discover --watch exited $rc after Ctrl-C"

# Without the host nothing answers: exit 1 and the reason.
kill "$host_pid"; wait "$host_pid" 2>/dev/null; host_pid=""
ip netns exec "$nsc" "${emulator[@]}" "$discover" --seconds 1 >"$work/none.out" 2>"$work/none.err"
rc=$?
[ $rc -eq 1 ] || fail "kestro-discover without a host exited $rc"
grep -q "no host answered" "$work/none.err" || fail "no reason given when nothing answered"
echo "discover in network namespaces: ok"
