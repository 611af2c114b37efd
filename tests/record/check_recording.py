#!/usr/bin/env python3
"""Reads a recording back and checks it against what it must hold.

    check_recording.py FORMAT FILE EXPECTED.json [--at-least N] [--node NODE --three DIR]

FORMAT is c3d, trc or bvh. EXPECTED lists the points, channels, plates and
skeletons, and the values of every frame the client received (host frame
numbers); a host frame number in their range that is not listed was lost and
must be missing. With --at-least N the file may end early (a recording cut
short), but must hold at least N frames. The C3D and TRC readers here follow
the formats' documentation; BVH is read by three.js's BVHLoader under Node.
Exit status 0 when everything matches; the first difference otherwise.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np


class Mismatch(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Mismatch(what)


def f32(v):
    return np.float32(v)


# ---------------------------------------------------------------- C3D


def read_c3d(path):
    """Header, parameters (as {"GROUP:NAME": value}) and the frames."""
    data = open(path, "rb").read()
    expect(len(data) >= 512 and data[1] == 0x50, "C3D: no 0x50 in the header's second byte")
    words = np.frombuffer(data[:24], "<u2")
    header = {
        "param_block": data[0],
        "points": int(words[1]),
        "analog_per_frame_total": int(words[2]),
        "first": int(words[3]),
        "last": int(words[4]),
        "scale": float(np.frombuffer(data[12:16], "<f4")[0]),
        "data_start": int(words[8]),
        "analog_per_frame": int(words[9]),
        "rate": float(np.frombuffer(data[20:24], "<f4")[0]),
    }
    start = (header["param_block"] - 1) * 512
    expect(data[start + 1] == 0x50, "C3D: parameter section without 0x50")
    expect(data[start + 3] == 84, "C3D: processor type is not Intel (84): %d" % data[start + 3])
    blocks = data[start + 2]
    groups, raw = {}, []
    pos = start + 4
    end = start + blocks * 512
    while pos < end:
        length = np.int8(data[pos])
        gid = int(np.int8(data[pos + 1]))
        if length == 0:
            break
        n = abs(int(length))
        name = data[pos + 2 : pos + 2 + n].decode("ascii")
        p = pos + 2 + n
        offset = int(np.frombuffer(data[p : p + 2], "<i2")[0])
        following = p + offset
        p += 2
        if gid < 0:
            groups[-gid] = name
        else:
            kind = int(np.int8(data[p]))
            ndims = data[p + 1]
            dims = list(data[p + 2 : p + 2 + ndims])
            p += 2 + ndims
            count = int(np.prod(dims)) if ndims else 1
            size = abs(kind) * count
            chunk = data[p : p + size]
            if kind == -1:
                if ndims <= 1:
                    value = chunk.decode("latin-1").rstrip(" ")
                else:
                    width = dims[0]
                    value = [chunk[i * width : (i + 1) * width].decode("latin-1").rstrip(" ")
                             for i in range(count // width)]
            elif kind == 1:
                value = np.frombuffer(chunk, "<i1")
            elif kind == 2:
                value = np.frombuffer(chunk, "<i2")
            elif kind == 4:
                value = np.frombuffer(chunk, "<f4")
            else:
                raise Mismatch("C3D: parameter %s of unknown type %d" % (name, kind))
            if kind != -1 and ndims > 1:
                value = value.reshape(list(reversed(dims)))  # first dimension varies fastest
            raw.append((gid, name, kind, dims, value))
        if offset == 0:
            break
        pos = following
    params = {}
    for gid, name, kind, dims, value in raw:
        expect(gid in groups, "C3D: parameter %s in a group that does not exist" % name)
        params["%s:%s" % (groups[gid], name)] = (kind, dims, value)
    return header, params, data


def scalar(params, key):
    kind, dims, value = params[key]
    v = value[0] if hasattr(value, "__len__") else value
    if kind == 2:
        return int(np.uint16(np.int16(v)))
    return float(v)


def joined(params, base):
    """A list over NAME, NAME2, NAME3, ..."""
    out, part = [], 1
    while True:
        key = base if part == 1 else base + str(part)
        if key not in params:
            return out
        value = params[key][2]
        out.extend(list(value) if not isinstance(value, str) else [value])
        part += 1


def frame_range(exp):
    numbers = [f["n"] for f in exp["frames"]]
    return numbers[0], numbers[-1]


def residual_byte(r, scale):
    if r < 0:
        return 0
    return int(min(255, max(1, round(r / abs(scale)))))


def check_c3d(path, exp, at_least):
    header, params, data = read_c3d(path)
    first, last = frame_range(exp)
    span = last - first + 1
    points, channels, spf = len(exp["points"]), len(exp["channels"]), exp["analogPerFrame"]

    frames = scalar(params, "POINT:FRAMES")
    frames = int(frames)
    trial_end = params["TRIAL:ACTUAL_END_FIELD"][2].astype(np.uint16)
    expect(int(trial_end[0]) + 65536 * int(trial_end[1]) == frames, "C3D: TRIAL:ACTUAL_END_FIELD != POINT:FRAMES")
    expect(list(params["TRIAL:ACTUAL_START_FIELD"][2]) == [1, 0], "C3D: TRIAL:ACTUAL_START_FIELD")
    if at_least:
        expect(at_least <= frames <= span, "C3D: %d frames in a file cut short, %d to %d expected" % (frames, at_least, span))
    else:
        expect(frames == span, "C3D: %d frames, the host's range holds %d" % (frames, span))

    expect(header["points"] == points, "C3D header: %d points, not %d" % (header["points"], points))
    expect(header["analog_per_frame"] == spf, "C3D header: analog samples per frame")
    expect(header["analog_per_frame_total"] == spf * channels, "C3D header: analog values per frame")
    expect(header["first"] == 1 and header["last"] == min(frames, 65535), "C3D header: frame range")
    expect(header["scale"] < 0, "C3D header: scale not negative (not floating-point)")
    expect(header["rate"] == f32(exp["rate"]), "C3D header: rate %g" % header["rate"])
    expect(header["data_start"] == scalar(params, "POINT:DATA_START"), "C3D: header and POINT:DATA_START differ")

    expect(scalar(params, "POINT:USED") == points, "POINT:USED")
    expect(scalar(params, "POINT:SCALE") == header["scale"], "POINT:SCALE")
    expect(scalar(params, "POINT:RATE") == f32(exp["rate"]), "POINT:RATE")
    expect(params["POINT:UNITS"][2] == "m", "POINT:UNITS")
    labels = joined(params, "POINT:LABELS")
    expect(labels == exp["points"], "POINT:LABELS: %s..." % labels[:3])
    expect(len(joined(params, "POINT:DESCRIPTIONS")) == points, "POINT:DESCRIPTIONS")
    if points > 255:
        expect("POINT:LABELS2" in params and len(params["POINT:LABELS"][2]) == 255, "POINT:LABELS2")
    expect(scalar(params, "ANALOG:USED") == channels, "ANALOG:USED")
    expect(joined(params, "ANALOG:LABELS") == exp["channels"], "ANALOG:LABELS")
    expect(len(joined(params, "ANALOG:DESCRIPTIONS")) == channels, "ANALOG:DESCRIPTIONS")
    expect(len(joined(params, "ANALOG:UNITS")) == channels, "ANALOG:UNITS")
    scale = np.array(joined(params, "ANALOG:SCALE"), np.float32)
    offset = np.array(joined(params, "ANALOG:OFFSET"), np.int16)
    gen_scale = scalar(params, "ANALOG:GEN_SCALE")
    expect(len(scale) == channels and len(offset) == channels, "ANALOG:SCALE and OFFSET per channel")
    expect(scalar(params, "ANALOG:RATE") == f32(exp["rate"] * spf), "ANALOG:RATE")
    plates = exp["plates"]
    if plates:
        expect(scalar(params, "FORCE_PLATFORM:USED") == len(plates), "FORCE_PLATFORM:USED")
        expect(list(params["FORCE_PLATFORM:TYPE"][2]) == [p["type"] for p in plates], "FORCE_PLATFORM:TYPE")
        corners = params["FORCE_PLATFORM:CORNERS"][2]  # [plate][corner][axis]
        for i, p in enumerate(plates):
            expect(np.array_equal(corners[i].reshape(-1), np.array(p["corners"], np.float32)), "FORCE_PLATFORM:CORNERS")
            chans = [int(c) for c in params["FORCE_PLATFORM:CHANNEL"][2][i] if c != 0]
            expect(chans == p["channels"], "FORCE_PLATFORM:CHANNEL of plate %d: %s" % (i + 1, chans))
    else:
        expect("FORCE_PLATFORM:USED" not in params, "FORCE_PLATFORM without plates")

    per_frame = 4 * points + spf * channels
    at = (header["data_start"] - 1) * 512
    values = np.frombuffer(data[at : at + 4 * per_frame * frames], "<f4")
    expect(len(values) == per_frame * frames, "C3D: the file holds less than its %d frames" % frames)
    values = values.reshape(frames, per_frame)
    by_number = {f["n"]: f for f in exp["frames"]}
    lost = 0
    for i in range(frames):
        row = values[i]
        xyzr = row[: 4 * points].reshape(points, 4)
        analog = row[4 * points :].reshape(spf, channels) if channels else np.zeros((spf, 0), np.float32)
        analog = (analog - offset) * scale * gen_scale
        f = by_number.get(first + i)
        if f is None:
            lost += 1
            expect(np.all(xyzr[:, 3] == -1), "C3D frame %d (lost): a point is not marked missing" % (i + 1))
            expect(np.all(np.isnan(analog)), "C3D frame %d (lost): analog data not missing" % (i + 1))
            continue
        want = np.array(f["points"], np.float64)
        words = xyzr[:, 3].astype(np.int64)
        bad = np.flatnonzero(words < 0)
        expect(bad.size == 0, "C3D frame %d: points marked missing: %s" % (i + 1, [exp["points"][k] for k in bad]))
        bad = np.flatnonzero(np.any(xyzr[:, :3] != want[:, :3].astype(np.float32), axis=1))
        expect(bad.size == 0, "C3D frame %d: positions of %s" % (i + 1, [exp["points"][k] for k in bad]))
        residuals = np.array([residual_byte(r, header["scale"]) for r in want[:, 3]])
        bad = np.flatnonzero((words & 0xFF) != residuals)
        expect(bad.size == 0, "C3D frame %d: residuals of %s" % (i + 1, [exp["points"][k] for k in bad]))
        expect(np.all(words >> 8 == 0), "C3D frame %d: camera masks" % (i + 1))
        for c, samples in enumerate(f["analog"]):
            got = analog[:, c]
            want = np.full(spf, np.nan, np.float32)
            want[: len(samples)] = samples
            expect(np.array_equal(got, want, equal_nan=True), "C3D frame %d channel %s" % (i + 1, exp["channels"][c]))
    return "C3D: %d frames (%d lost), %d points, %d channels" % (frames, lost, points, channels)


# ---------------------------------------------------------------- TRC


def check_trc(path, exp, at_least):
    lines = open(path, newline="").read().split("\n")
    first, last = frame_range(exp)
    span = last - first + 1
    head = lines[0].split("\t")
    expect(head[:3] == ["PathFileType", "4", "(X/Y/Z)"], "TRC line 1: %s" % head)
    keys, values = lines[1].split("\t"), lines[2].split("\t")
    expect(len(keys) == len(values), "TRC lines 2 and 3 differ in length")
    info = dict(zip(keys, values))
    for k in ("DataRate", "CameraRate", "NumFrames", "NumMarkers", "Units", "OrigDataStartFrame"):
        expect(k in info, "TRC: no %s" % k)
    rate = float(info["DataRate"])
    expect(rate == exp["rate"] and float(info["CameraRate"]) == exp["rate"], "TRC: rate %s" % info["DataRate"])
    frames, markers = int(info["NumFrames"]), int(info["NumMarkers"])
    expect(info["Units"] == "m" and int(info["OrigDataStartFrame"]) == 1, "TRC: Units, OrigDataStartFrame")
    if at_least:
        expect(at_least <= frames <= span, "TRC: %d frames in a file cut short, %d to %d expected" % (frames, at_least, span))
    else:
        expect(frames == span, "TRC: %d frames, the host's range holds %d" % (frames, span))
    expect(markers == len(exp["points"]), "TRC: NumMarkers")
    names = lines[3].split("\t")
    expect(names[:2] == ["Frame#", "Time"], "TRC line 4: %s" % names[:2])
    expect(names[2::3] == exp["points"], "TRC: marker names")
    axes = lines[4].split("\t")
    expect(axes[:2] == ["", ""] and axes[2:5] == ["X1", "Y1", "Z1"] and len(axes) == 2 + 3 * markers, "TRC line 5")
    expect(lines[5] == "", "TRC: no empty line before the data")
    rows = lines[6 : 6 + frames]
    expect(len(rows) == frames and all(rows), "TRC: fewer data lines than NumFrames")
    by_number = {f["n"]: f for f in exp["frames"]}
    lost = 0
    for i, line in enumerate(rows):
        fields = line.split("\t")
        expect(len(fields) == 2 + 3 * markers, "TRC frame %d: %d fields" % (i + 1, len(fields)))
        expect(int(fields[0]) == i + 1, "TRC frame %d: Frame# %s" % (i + 1, fields[0]))
        expect(abs(float(fields[1]) - i / rate) < 1e-9, "TRC frame %d: Time %s" % (i + 1, fields[1]))
        f = by_number.get(first + i)
        if f is None:
            lost += 1
            expect(all(x == "" for x in fields[2:]), "TRC frame %d (lost): values present" % (i + 1))
            continue
        got = fields[2:]
        expect(all(got), "TRC frame %d: a marker is empty" % (i + 1))
        want = np.array([p[:3] for p in f["points"]], np.float32).reshape(-1)
        bad = np.flatnonzero(np.array(got, np.float32) != want)
        expect(bad.size == 0, "TRC frame %d: markers %s" % (i + 1, sorted({exp["points"][k // 3] for k in bad})))
    return "TRC: %d frames (%d lost), %d markers" % (frames, lost, markers)


# ---------------------------------------------------------------- BVH

LOAD_BVH = r"""
const fs = require('fs'), vm = require('vm');
const [dir, file] = process.argv.slice(2);
global.THREE = require(dir + '/build/three.js');
vm.runInThisContext(fs.readFileSync(dir + '/examples/js/loaders/BVHLoader.js', 'utf8'));
const result = new THREE.BVHLoader().parse(fs.readFileSync(file, 'utf8'));
const bones = result.skeleton.bones.map(b => ({
  name: b.name, parent: b.parent && b.parent.isBone ? b.parent.name : null, offset: b.position.toArray()}));
const tracks = result.clip.tracks.map(t => ({name: t.name, times: Array.from(t.times), values: Array.from(t.values)}));
process.stdout.write(JSON.stringify({bones, tracks}));
"""


def qmul(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz)


def same_rotation(a, b, tol=2e-5):
    dot = abs(sum(x * y for x, y in zip(a, b)))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    return abs(dot / (na * nb) - 1) < tol


def check_bvh(path, exp, at_least, node, three):
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False) as js:
        js.write(LOAD_BVH)
    try:
        run = subprocess.run([node, js.name, three, path], capture_output=True, text=True, timeout=60)
    finally:
        os.unlink(js.name)
    expect(run.returncode == 0, "BVHLoader failed: %s" % run.stderr[-2000:])
    expect("THREE.BVHLoader" not in run.stderr, "BVHLoader complained: %s" % run.stderr[-2000:])
    loaded = json.loads(run.stdout)
    bones = [b for b in loaded["bones"] if b["name"] != "ENDSITE"]
    # The skeleton this file holds, by its root bone's name.
    matches = [i for i, s in enumerate(exp["skeletons"]) if s["bones"][0]["name"] == bones[0]["name"]]
    expect(len(matches) == 1, "BVH: root %s is no expected skeleton's" % bones[0]["name"])
    s = matches[0]
    want = exp["skeletons"][s]["bones"]
    expect(sorted(b["name"] for b in bones) == sorted(b["name"] for b in want), "BVH: bone names")
    index = {b["name"]: i for i, b in enumerate(want)}
    for b in bones:
        w = want[index[b["name"]]]
        parent = want[w["parent"]]["name"] if w["parent"] >= 0 else None
        expect(b["parent"] == parent, "BVH: parent of %s is %s, not %s" % (b["name"], b["parent"], parent))
        offset = [0, 0, 0] if parent is None else w["offset"]
        expect(np.allclose(b["offset"], offset, rtol=0, atol=1e-7), "BVH: offset of %s" % b["name"])

    first, last = frame_range(exp)
    span = last - first + 1
    tracks = {t["name"]: t for t in loaded["tracks"]}
    root = want[0]["name"]
    times = tracks[".bones[%s].quaternion" % root]["times"]
    frames = len(times)
    if at_least:
        expect(at_least <= frames <= span, "BVH: %d frames in a file cut short, %d to %d expected" % (frames, at_least, span))
    else:
        expect(frames == span, "BVH: %d frames, the host's range holds %d" % (frames, span))
    if frames > 1:
        expect(abs((times[1] - times[0]) - 1 / exp["rate"]) < 1e-9, "BVH: frame time %g" % (times[1] - times[0]))

    def rotation(name, i):
        v = tracks[".bones[%s].quaternion" % name]["values"]
        return tuple(v[4 * i : 4 * i + 4])

    by_number = {f["n"]: f for f in exp["frames"]}
    checked = [i for i in (0, frames - 1) if first + i in by_number]
    expect(0 in checked, "BVH: the first frame is not one the client received")
    for i in checked:
        pose = by_number[first + i]["bones"][s]
        root_at = tracks[".bones[%s].position" % root]["values"][3 * i : 3 * i + 3]
        expect(np.allclose(root_at, pose[0][:3], rtol=1e-7, atol=1e-7), "BVH frame %d: root at %s" % (i + 1, root_at))
        for k, b in enumerate(want):
            world = tuple(pose[k][3:7])
            if b["parent"] < 0:
                local = world
            else:
                px, py, pz, pw = pose[b["parent"]][3:7]
                local = qmul((-px, -py, -pz, pw), world)
            got = rotation(b["name"], i)
            expect(same_rotation(got, local), "BVH frame %d bone %s: %s, not %s" % (i + 1, b["name"], got, local))
    # A lost frame keeps the pose before it.
    held = 0
    for i in range(1, frames):
        if first + i not in by_number:
            held += 1
            for b in want:
                expect(rotation(b["name"], i) == rotation(b["name"], i - 1), "BVH frame %d (lost) moved" % (i + 1))
    return "BVH: %s, %d bones, %d frames (%d held)" % (exp["skeletons"][s]["name"], len(want), frames, held)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("format", choices=["c3d", "trc", "bvh"])
    ap.add_argument("file")
    ap.add_argument("expected")
    ap.add_argument("--at-least", type=int, default=0)
    ap.add_argument("--node", default="node")
    ap.add_argument("--three", default="/usr/share/javascript/three")
    a = ap.parse_args()
    exp = json.load(open(a.expected))
    try:
        if a.format == "c3d":
            print(check_c3d(a.file, exp, a.at_least))
        elif a.format == "trc":
            print(check_trc(a.file, exp, a.at_least))
        else:
            print(check_bvh(a.file, exp, a.at_least, a.node, a.three))
    except Mismatch as m:
        print("%s: %s" % (a.file, m), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
