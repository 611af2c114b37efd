#!/usr/bin/env python3
"""Checks what a Fast DDS subscriber received from kestro-bridge against what
kestro-client --json showed of the same frames. Used by bridge_netns.sh.

  matched     every topic of the namespace (and /tf, /diagnostics) has samples
  caught-up   the subscriber has the newest frame the client saw
  frames      topics, types, encoding and values, frame by frame
  capture     capture stamps: before arrival, in order, spread as the host's times
  diagnostics the health report
Exit 0 when the check holds, 1 (with the reasons) when not.
"""
import argparse
import json
import math
import struct
import sys

TYPES = {
    "pose": "geometry_msgs::msg::dds_::PoseStamped_",
    "tf": "tf2_msgs::msg::dds_::TFMessage_",
    "markers": "sensor_msgs::msg::dds_::PointCloud2_",
    "diagnostics": "diagnostic_msgs::msg::dds_::DiagnosticArray_",
}
PLAIN_CDR_LE = "0001"


def lines(path, since=0):
    out = []
    with open(path) as f:
        for i, line in enumerate(f):
            if i < since:
                continue
            line = line.strip()
            if line.startswith("{"):
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass  # a line cut by a process still writing
    return out


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def stamp_of_seconds(s):
    ns = round(s * 1e9)
    return [ns // 1000000000, ns % 1000000000]


def stamp_ns(st):
    return st[0] * 1000000000 + st[1]


def qmul(a, b):
    return [a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]]


def relative(parent, child):
    """child's pose (p, q) in the frame of parent's."""
    (pp, pq), (cp, cq) = parent, child
    n = math.sqrt(sum(v * v for v in pq))
    pq = [v / n for v in pq]
    inv = [-pq[0], -pq[1], -pq[2], pq[3]]
    d = [cp[i] - pp[i] for i in range(3)]
    r = qmul(qmul(inv, d + [0.0]), [-inv[0], -inv[1], -inv[2], inv[3]])
    return r[:3], qmul(inv, cq)


def close(a, b, tol):
    return all(abs(x - y) <= tol for x, y in zip(a, b)) and len(a) == len(b)


def live_writers(samples):
    live = {}
    for s in samples:
        if "writer" in s:
            live[s["writer"]] = s["type"]
        elif "gone" in s:
            live.pop(s["gone"], None)
    return live


def ours(topic, ns):
    return topic.startswith("rt/%s/" % ns) or topic in ("rt/tf", "rt/diagnostics")


def cmd_matched(a):
    """Every topic of the bodies named, the markers, /tf and /diagnostics have
    sent samples (after line `since`)."""
    heard = {s["topic"] for s in lines(a.sub, a.since) if "topic" in s}
    want = ["rt/%s/rigid_bodies/%s/pose" % (a.ns, n) for n in a.names.split(",") if n]
    want += ["rt/%s/markers" % a.ns, "rt/tf", "rt/diagnostics"]
    return all(t in heard for t in want)


def cmd_caught_up(a):
    frames = lines(a.client)
    if not frames:
        return False
    last = stamp_of_seconds(frames[-1]["timestamp"])
    return any(s.get("stamp") == last for s in lines(a.sub) if s.get("topic", "").endswith("/markers"))


class Failures:
    def __init__(self):
        self.items = []

    def add(self, text):
        if len(self.items) < 20:
            self.items.append(text)
        elif len(self.items) == 20:
            self.items.append("...")

    def report(self):
        for t in self.items:
            print("check_topics: " + t, file=sys.stderr)
        return not self.items


def pairs(text):
    out = []
    for item in filter(None, text.split(",")):
        k, _, v = item.partition("=")
        out.append((k, v))
    return out


def cmd_frames(a):
    bad = Failures()
    samples = lines(a.sub, a.since)
    frames = lines(a.client)
    bodies = {int(k): v for k, v in pairs(a.bodies)}
    pose_topic = {i: "rt/%s/rigid_bodies/%s/pose" % (a.ns, n) for i, n in bodies.items()}

    # Topic and type names: exactly the expected writers are alive.
    expected = {t: TYPES["pose"] for t in pose_topic.values()}
    expected["rt/%s/markers" % a.ns] = TYPES["markers"]
    expected["rt/diagnostics"] = TYPES["diagnostics"]
    if a.bones is not None or not a.no_tf:
        expected["rt/tf"] = TYPES["tf"]
    live = {t: ty for t, ty in live_writers(lines(a.sub)).items() if ours(t, a.ns)}
    for t, ty in expected.items():
        if live.get(t) != ty:
            bad.add("writer of %s has type %s, expected %s" % (t, live.get(t), ty))
    # Other pose writers of the namespace (those of bodies described before)
    # send nothing any more.
    for t in live:
        if t.startswith("rt/%s/rigid_bodies/" % a.ns) and t not in expected:
            if a.since == 0:
                bad.add("an unexpected writer %s" % t)
            elif any(s.get("topic") == t for s in samples):
                bad.add("%s still publishes" % t)

    by_topic = {}
    for s in samples:
        if "topic" not in s:
            continue
        if s["enc"] != PLAIN_CDR_LE:
            bad.add("%s came in representation %s, not plain little-endian CDR" % (s["topic"], s["enc"]))
        if "tf" in s:
            # A TFMessage has no header of its own: its transforms carry the stamps.
            stamps = {tuple(e["stamp"]) for e in s["tf"]}
            if len(stamps) != 1:
                bad.add("a /tf message with transforms of %d stamps" % len(stamps))
                continue
            s["stamp"] = list(stamps.pop())
        by_topic.setdefault(s["topic"], {}).setdefault(tuple(s["stamp"]), []).append(s)

    bones = pairs(a.bones) if a.bones else []
    frame = lambda b: "%s/%s_%s" % (a.skeleton, a.skeleton, b)
    window = [f for f in frames]
    found = 0
    occluded_seen = set()
    for f in window:
        st = tuple(stamp_of_seconds(f["timestamp"]))
        ok = True
        # One tf message and one point cloud per frame, each with the frame's stamp.
        tf = by_topic.get("rt/tf", {}).get(st, [])
        cloud = by_topic.get("rt/%s/markers" % a.ns, {}).get(st, [])
        if len(cloud) != 1 or len(tf) != 1:
            if a.reliable:
                bad.add("frame %d: %d tf and %d marker messages, not 1 and 1" % (f["frame"], len(tf), len(cloud)))
            continue
        found += 1
        entries = {e["child"]: e for e in tf[0]["tf"]}
        for rb in f["rigidBodies"]:
            topic = pose_topic.get(rb["id"])
            if topic is None:
                bad.add("frame %d: body %d has no expected name" % (f["frame"], rb["id"]))
                continue
            got = by_topic.get(topic, {}).get(st, [])
            name = bodies[rb["id"]]
            if rb["id"] == a.occluded:
                occluded_seen.add(rb["tracked"])
            if not rb["tracked"]:
                if got:
                    bad.add("frame %d: occluded body %d published a pose" % (f["frame"], rb["id"]))
                if name in entries:
                    bad.add("frame %d: occluded body %d is in /tf" % (f["frame"], rb["id"]))
                continue
            p = [f32(v) for v in rb["position"]]
            q = [f32(v) for v in rb["quaternion"]]
            if len(got) != 1:
                bad.add("frame %d: %d poses of body %d" % (f["frame"], len(got), rb["id"]))
            elif got[0]["p"] != p or got[0]["q"] != q or got[0]["frame_id"] != "world":
                bad.add("frame %d: pose of %d is %s %s in %s, the frame has %s %s" %
                        (f["frame"], rb["id"], got[0]["p"], got[0]["q"], got[0]["frame_id"], p, q))
            e = entries.get(name)
            if not e or e["parent"] != "world" or e["t"] != p or e["q"] != q:
                bad.add("frame %d: /tf entry of %s is %s" % (f["frame"], name, e))
        # Bones: each under its parent, its pose relative to the parent's.
        if bones:
            world = {}
            for sk in f["skeletonBones"]:
                for b in sk["bones"]:
                    world[b["id"] & 0xFFFF] = ([f32(v) for v in b["position"]], [f32(v) for v in b["quaternion"]])
            for i, (bone, parent) in enumerate(bones):
                e = entries.get(frame(bone))
                want_parent = frame(parent) if parent else "world"
                if not e or e["parent"] != want_parent:
                    bad.add("frame %d: bone %s has /tf entry %s, parent should be %s" %
                            (f["frame"], bone, e, want_parent))
                    continue
                child = world[i + 1]
                if parent:
                    pi = [b for b, _ in bones].index(parent)
                    wp, wq = relative(world[pi + 1], child)
                else:
                    wp, wq = child
                if not close(e["t"], wp, 1e-5) or not close(e["q"], wq, 1e-5):
                    bad.add("frame %d: bone %s is %s %s, expected %s %s" % (f["frame"], bone, e["t"], e["q"], wp, wq))
        # Markers: every labeled and unlabeled marker, as five fields.
        c = cloud[0]
        want_fields = [["x", 0, 7, 1], ["y", 4, 7, 1], ["z", 8, 7, 1], ["id", 12, 5, 1], ["labeled", 16, 2, 1]]
        n = f["labeledMarkers"] + f["unlabeledMarkers"]
        labeled = sum(1 for p in c["points"] if p[4] == 1)
        if (c["fields"] != want_fields or c["width"] != n or c["height"] != 1 or c["point_step"] != 20 or
                c["row_step"] != 20 * n or c["data_bytes"] != 20 * n or labeled != f["labeledMarkers"] or
                c["frame_id"] != "world"):
            bad.add("frame %d: point cloud %s does not hold %d labeled and %d unlabeled markers" %
                    (f["frame"], {k: c[k] for k in c if k != "points"}, f["labeledMarkers"], f["unlabeledMarkers"]))
    if a.reliable and found != len(window):
        bad.add("%d of %d frames arrived" % (found, len(window)))
    if found < 0.95 * len(window):
        bad.add("only %d of %d frames arrived" % (found, len(window)))
    if a.occluded and occluded_seen != {True, False}:
        bad.add("body %d was not seen both tracked and occluded (%s)" % (a.occluded, occluded_seen))
    if not window:
        bad.add("kestro-client showed no frame")
    return bad.report()


def cmd_capture(a):
    bad = Failures()
    topic = "rt/%s/rigid_bodies/%s/pose" % (a.ns, a.name)
    frames = {}
    for f in lines(a.client):
        for rb in f["rigidBodies"]:
            if rb["id"] == a.body:
                frames[tuple(f32(v) for v in rb["position"])] = f["timestamp"]
    matched = []
    for s in lines(a.sub):
        if s.get("topic") != topic:
            continue
        host = frames.get(tuple(s["p"]))
        if host is None:
            continue
        age = (s["recv"] - stamp_ns(s["stamp"])) / 1e9
        # Captured before it arrived, by no more than a generous transit time.
        if not -0.005 <= age <= 0.5:
            bad.add("a pose stamped %.6f s before its arrival" % age)
        matched.append((host, stamp_ns(s["stamp"]) / 1e9))
    if len(matched) < 0.9 * len(frames):
        bad.add("only %d of %d frames matched on %s" % (len(matched), len(frames), topic))
    # In the order of the host's times, and spread as they are: the clock
    # estimate maps the host's clock onto this one. (Single intervals follow
    # the host's send times, which jitter around the scene's nominal ones.)
    matched.sort()
    for (h0, s0), (h1, s1) in zip(matched, matched[1:]):
        if s1 <= s0:
            bad.add("stamp %.6f after %.6f for later host time %.6f" % (s1, s0, h1))
    if len(matched) > 10:
        span_host = matched[-1][0] - matched[0][0]
        span_stamp = matched[-1][1] - matched[0][1]
        if abs(span_stamp - span_host) > 0.02 * span_host + 0.01:
            bad.add("stamps span %.3f s for host times %.3f s apart" % (span_stamp, span_host))
    return bad.report()


def cmd_diagnostics(a):
    bad = Failures()
    name = "kestro-bridge: " + a.ns
    reports = [st for s in lines(a.sub) if s.get("topic") == "rt/diagnostics" for st in s["status"]
               if st["name"] == name]
    if len(reports) < 2:
        bad.add("%d reports named '%s'" % (len(reports), name))
        return bad.report()
    last = reports[-1]
    v = last["values"]
    keys = ["host", "host_application", "protocol", "connection", "rate_hz", "frames_received", "frames_published",
            "frames_lost", "frames_dropped_by_bridge", "kernel_drops", "latency_mean_ms", "latency_max_ms", "stamp",
            "reconnects", "host_restarts"]
    if sorted(v) != sorted(keys):
        bad.add("values %s, expected %s" % (sorted(v), sorted(keys)))
        return bad.report()
    if not v["host_application"].startswith(a.app) or v["protocol"] != a.protocol:
        bad.add("host %s, protocol %s" % (v["host_application"], v["protocol"]))
    if abs(float(v["rate_hz"]) - a.rate) > 0.2 * a.rate:
        bad.add("rate %s Hz, the host streams %d" % (v["rate_hz"], a.rate))
    if last["level"] != 0 or v["frames_lost"] != "0" or v["frames_dropped_by_bridge"] != "0":
        bad.add("report %s" % last)
    if int(v["frames_published"]) < int(a.rate):
        bad.add("only %s frames published" % v["frames_published"])
    return bad.report()


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    m = sub.add_parser("matched")
    m.add_argument("--sub", required=True)
    m.add_argument("--ns", required=True)
    m.add_argument("--names", required=True)
    m.add_argument("--since", type=int, default=0)
    c = sub.add_parser("caught-up")
    c.add_argument("--client", required=True)
    c.add_argument("--sub", required=True)
    f = sub.add_parser("frames")
    for arg in ("--client", "--sub", "--ns", "--bodies"):
        f.add_argument(arg, required=True)
    f.add_argument("--skeleton")
    f.add_argument("--bones")
    f.add_argument("--occluded", type=int, default=0)
    f.add_argument("--stamp", default="host")
    f.add_argument("--reliable", action="store_true")
    f.add_argument("--no-tf", action="store_true")
    f.add_argument("--since", type=int, default=0)
    k = sub.add_parser("capture")
    for arg in ("--client", "--sub", "--ns", "--name"):
        k.add_argument(arg, required=True)
    k.add_argument("--body", type=int, required=True)
    d = sub.add_parser("diagnostics")
    for arg in ("--sub", "--ns", "--app", "--protocol"):
        d.add_argument(arg, required=True)
    d.add_argument("--rate", type=int, required=True)
    a = p.parse_args()
    ok = {"matched": cmd_matched, "caught-up": cmd_caught_up, "frames": cmd_frames, "capture": cmd_capture,
          "diagnostics": cmd_diagnostics}[a.cmd](a)
    sys.exit(0 if ok else 1)


main()
