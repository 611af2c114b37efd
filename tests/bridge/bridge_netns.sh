#!/usr/bin/env bash
# kestro-bridge against a ROS 2 style subscriber on Fast DDS, across network
# namespaces made here: DDS discovery multicasts, so neither side ever runs in
# the machine's own namespace. One namespace holds the host, the bridge and
# kestro-client --json (what the library makes of the same frames); two more
# hold a subscriber each; a fourth joins the three by a Linux bridge. No
# namespace has a route out. Exit 77 (skipped) without root or ip.
#
#   bridge_netns.sh KESTRO_BRIDGE ROS_SUBSCRIBER KESTRO_HOST KESTRO_CLIENT CHECK_TOPICS_PY
set -uo pipefail
. "$(dirname "$0")/../support/netns.sh"
bridge=$1 subscriber=$2 host=$3 client=$4 check=$5
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces"; exit 77; }
command -v ip >/dev/null || { echo "skipped: no ip command"; exit 77; }

tag=$$
nsh=kbh$tag ns1=kb1$tag ns2=kb2$tag nsb=kbb$tag   # host side, two subscribers, the switch
net=10.252.$(( tag % 250 ))                         # only ever inside these namespaces
work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-bridge.XXXXXX")
pids=()

cleanup() {
    local p _
    # Every process goes before its namespace does (DDS threads wait on their
    # sockets, which a deleted namespace would leave unwakeable).
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for _ in $(seq 100); do
        alive=""
        for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
        [ -z "$alive" ] && break
        sleep 0.05
    done
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    netns_del "$nsh" "$ns1" "$ns2" "$nsb"
    [ -n "${KESTRO_KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$work"/*.err "$work"/*.out; do [ -s "$f" ] && { echo "== $f"; tail -n 8 "$f" | cut -c1-300; }; done >&2
    exit 1
}
for ns in "$nsh" "$ns1" "$ns2" "$nsb"; do
    if ! netns_add "$ns"; then
        # Root is not enough where a container refuses the namespace's mount.
        [ "$ns" != "$nsh" ] || { echo "skipped: cannot make a network namespace here: $NETNS_ERROR"; exit 77; }
        fail "cannot create namespace $ns"
    fi
done
ip -n "$nsb" link add sw type bridge && ip -n "$nsb" link set sw up || fail "cannot create the switch"
i=1
for ns in "$nsh" "$ns1" "$ns2"; do
    # Both ends are created inside the namespaces, never in the machine's own.
    ip link add e$i$tag netns "$ns" type veth peer name p$i$tag netns "$nsb" || fail "cannot create a veth pair"
    ip -n "$nsb" link set p$i$tag master sw up
    ip -n "$ns" addr add "$net.$i/24" dev e$i$tag
    ip -n "$ns" link set e$i$tag up
    # Multicast leaves by the namespace's one link.
    ip -n "$ns" route add 224.0.0.0/4 dev e$i$tag
    i=$((i + 1))
done
links_up() {
    ip -n "$nsh" link show e1$tag | grep -q 'state UP' && ip -n "$ns1" link show e2$tag | grep -q 'state UP' &&
        ip -n "$ns2" link show e3$tag | grep -q 'state UP'
}
await links_up || fail "the veth pairs never came up"
addr=$net.1
# In the foreground only: started with & it would leave $! naming a subshell.
in_host() { ip netns exec "$nsh" "$@"; }
conn=(--server "$addr" --local "$addr")

# --- Bad input: one line and the exit status kestro-client uses. -----------
expect_error() {  # expect_error STATUS TEXT ARGS...: the bridge exits STATUS, its first line holds TEXT
    local want=$1 text=$2 rc
    shift 2
    in_host env "${ENVSET[@]}" "$bridge" "$@" >"$work/bad.out" 2>"$work/bad.err"
    rc=$?
    [ $rc -eq "$want" ] || fail "kestro-bridge $* exited $rc, not $want"
    head -n1 "$work/bad.err" | grep -qF -- "$text" || fail "kestro-bridge $*: first line lacks '$text': $(head -n1 "$work/bad.err")"
    [ ! -s "$work/bad.out" ] || fail "kestro-bridge $* printed on stdout"
    [ "$(wc -l <"$work/bad.err")" -le 2 ] || fail "kestro-bridge $* said more than its error: $(cat "$work/bad.err")"
}
ENVSET=(-u ROS_DOMAIN_ID)
expect_error 2 "bad value for --depth: '0'" --depth 0
expect_error 2 "bad value for --qos: 'fast' (reliable or best-effort)" --qos fast
expect_error 2 "bad value for --domain: '233'" --domain 233
expect_error 2 "bad value for --stamp" --stamp later
expect_error 2 "bad value for --namespace" --namespace 9lab
expect_error 2 "bad value for --server" --server 10.0.0
expect_error 2 "unknown option '--frobnicate'" --frobnicate
expect_error 2 "option --tf-depth needs a value" --tf-depth
ENVSET=(ROS_DOMAIN_ID=banana)
expect_error 2 "bad ROS_DOMAIN_ID 'banana'"
ENVSET=(-u ROS_DOMAIN_ID)
# Nothing listens at the address yet.
expect_error 1 "no host answered at $addr:1510" "${conn[@]}" --log-level none

# --- The host, the bridges, the subscribers. -------------------------------
start_host() {  # start_host NAME ARGS...: kestro-host in the host namespace
    local name=$1
    shift
    ip netns exec "$nsh" "$host" --address "$addr" --interface "$addr" --rate 100 --quiet "$@" >"$work/$name.out" 2>"$work/$name.err" &
    host_pid=$!
    pids+=("$host_pid")
    await grep -q '^command-port' "$work/$name.out" || fail "kestro-host $name never reported its command port"
}
start_host host1 --rigid-bodies 4 --body-names "Left Hand,left-hand,Left_Hand,3D" --occlude 1 --skeletons 1 \
    --bones 7 --labeled 6 --unlabeled 3

for s in 1 2; do
    ns_var=ns$s
    extra=()
    [ $s -eq 2 ] && extra=(--best-effort)
    ip netns exec "${!ns_var}" "$subscriber" --namespace kestro --namespace cap "${extra[@]}" >"$work/sub$s.out" 2>"$work/sub$s.err" &
    pids+=($!)
done
await grep -q '"ready"' "$work/sub1.out" || fail "subscriber 1 did not start"
await grep -q '"ready"' "$work/sub2.out" || fail "subscriber 2 did not start"

# The bridge under test stamps with the host's time, which names each
# frame exactly; a second one beside it shows the capture stamps.
ip netns exec "$nsh" env -u ROS_DOMAIN_ID "$bridge" "${conn[@]}" --stamp host --stall-seconds 1 >"$work/bridge.out" 2>"$work/bridge.err" &
bridge_pid=$!
pids+=("$bridge_pid")
ip netns exec "$nsh" env -u ROS_DOMAIN_ID "$bridge" "${conn[@]}" --namespace cap --no-tf --qos best-effort >"$work/cap.out" 2>"$work/cap.err" &
cap_pid=$!
pids+=("$cap_pid")
await grep -q 'names at start' "$work/bridge.out" || fail "the bridge did not start"
await grep -q 'names at start' "$work/cap.out" || fail "the second bridge did not start"
# Publishing starts once the subscribers have matched every topic.
matched() { python3 "$check" matched --sub "$work/sub$1.out" --ns kestro --names Left_Hand,left_hand,Left_Hand_2,_3D; }
await matched 1 || fail "subscriber 1 never saw the bridge's topics"
await matched 2 || fail "subscriber 2 never saw the bridge's topics"

# 160 frames: 1.6 s at 100 Hz hold a whole second's boundary, so the
# occluded body is seen both ways.
in_host "$client" "${conn[@]}" --json --frames 160 >"$work/client1.json" 2>"$work/client1.err" ||
    fail "kestro-client got no 160 frames"
caught_up() { python3 "$check" caught-up --client "$work/client1.json" --sub "$work/sub$1.out"; }
await caught_up 1 || fail "subscriber 1 did not receive the frames kestro-client got"
await caught_up 2 || fail "subscriber 2 did not receive the frames kestro-client got"

bodies="1=Left_Hand,2=left_hand,3=Left_Hand_2,4=_3D"
bones="Hip=,Ab=Hip,Chest=Ab,Neck=Chest,Head=Neck,LShoulder=Chest,LUArm=LShoulder"
python3 "$check" frames --client "$work/client1.json" --sub "$work/sub1.out" --ns kestro --bodies "$bodies" \
    --skeleton Skeleton1 --bones "$bones" --occluded 1 --stamp host --reliable || fail "subscriber 1"
python3 "$check" frames --client "$work/client1.json" --sub "$work/sub2.out" --ns kestro --bodies "$bodies" \
    --skeleton Skeleton1 --bones "$bones" --occluded 1 --stamp host || fail "subscriber 2"
# (Only subscriber 2 reads best-effort writers such as the second bridge's.)
python3 "$check" capture --client "$work/client1.json" --sub "$work/sub2.out" --ns cap --body 2 --name left_hand ||
    fail "capture stamps"
python3 "$check" diagnostics --sub "$work/sub1.out" --ns kestro --rate 100 --app KestroHost --protocol 3.1 ||
    fail "diagnostics"
# The name table, as printed.
for want in '"Left Hand" *-> Left_Hand$' '"left-hand" *-> left_hand$' '"Left_Hand" *-> Left_Hand_2$' \
    '"3D" *-> _3D$' 'Skeleton1/Skeleton1_Ab  parent Skeleton1/Skeleton1_Hip'; do
    grep -qE -- "$want" "$work/bridge.out" || fail "the name table lacks $want"
done
# --list names the same topics, and creates no DDS participant.
in_host "$bridge" "${conn[@]}" --list >"$work/list.out" 2>"$work/list.err" || fail "--list failed"
for want in "/kestro/rigid_bodies/Left_Hand_2/pose .*geometry_msgs/msg/PoseStamped .*rt/kestro/rigid_bodies/Left_Hand_2/pose geometry_msgs::msg::dds_::PoseStamped_" \
    "^/tf .*tf2_msgs::msg::dds_::TFMessage_" "^/kestro/markers .*sensor_msgs::msg::dds_::PointCloud2_" \
    "^/diagnostics .*diagnostic_msgs::msg::dds_::DiagnosticArray_"; do
    grep -qE -- "$want" "$work/list.out" || fail "--list lacks $want"
done
[ "$(wc -l <"$work/list.out")" -eq 7 ] || fail "--list printed $(wc -l <"$work/list.out") topics, not 7"

# --- The host goes away; another comes back with other bodies. -------------
kill -INT "$host_pid"
wait "$host_pid"
await grep -q 'no frame from the host' "$work/bridge.err" || fail "the bridge did not say the host went silent"
lines_before=$(wc -l <"$work/sub1.out")  # every frame of the first host is published by now
start_host host2 --rigid-bodies 2 --body-names "Tool A,Tool-B" --skeletons 0
await grep -q 'names after reconnecting' "$work/bridge.out" || fail "the bridge did not reconnect"
await grep -q 'frames arrive again' "$work/bridge.err" || fail "the bridge did not resume"
renamed() { python3 "$check" matched --sub "$work/sub1.out" --ns kestro --names Tool_A,Tool_B --since "$lines_before"; }
await renamed || fail "subscriber 1 did not see the renamed bodies' topics"
in_host "$client" "${conn[@]}" --json --frames 100 >"$work/client2.json" 2>"$work/client2.err" ||
    fail "kestro-client got no frames from the second host"
await caught_up 1 || fail "subscriber 1 did not receive the second host's frames"
python3 "$check" frames --client "$work/client2.json" --sub "$work/sub1.out" --ns kestro --bodies "1=Tool_A,2=Tool_B" \
    --stamp host --reliable --since "$lines_before" || fail "after the host came back"
[ "$(grep -c 'no frame from the host' "$work/bridge.err")" -eq 1 ] || fail "the bridge said more than once that the host went silent"

# --- SIGTERM and Ctrl-C stop the bridges cleanly. ---------------------------
kill -TERM "$bridge_pid"
kill -INT "$cap_pid"
for p in "$bridge_pid" "$cap_pid"; do
    stopped() { ! kill -0 "$p" 2>/dev/null; }
    await stopped || fail "a bridge did not stop"
    wait "$p"
    rc=$?
    [ $rc -eq 0 ] || fail "a bridge exited $rc after its signal"
done
grep -q 'frames published in .* 0 dropped by the bridge, 0 write failures (stopped)' "$work/bridge.err" ||
    fail "no clean summary: $(tail -n1 "$work/bridge.err")"
echo "bridge in network namespaces: ok"
