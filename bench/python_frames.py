#!/usr/bin/env python3
"""Costs of the Python package, as ratios and shares measured in one run.

    KESTRO_BUILD=build/default /usr/bin/python3 bench/python_frames.py [--seconds S]

1. frame.rigid_body_array() for 1,000 rigid bodies, against numpy copying the
   same bytes (np.frombuffer(raw).copy() of the record's 40,000 bytes).
2. Converting one frame record into a Frame: a typical frame (20 rigid bodies,
   one 21-bone skeleton) and a full one (1,000 rigid bodies).
3. A Python callback taking every frame of kestro-host at 1,000 frames per
   second (20 rigid bodies, one skeleton; the host on a core of its own) with
   this process on one core: the process's CPU share
   (library threads included) and the frames lost, by gaps in frame numbers.
4. A Python loop over c.frames() on the same stream and core: its CPU share,
   the frames it took, and what the library counted (lost, kernel drops, and
   superseded: frames that arrived while the loop was busy and were skipped).
"""

import argparse
import os
import sys
import threading
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("KESTRO_BUILD", ROOT / "build" / "default"))
os.environ.setdefault("KESTROLIB_LIBRARY", str(BUILD / "libKestroLib.so.3"))
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "python" / "tests"))

import kestrolib  # noqa: E402
from kestrolib import _records as r  # noqa: E402
from kestrolib.frame import frame_from_record  # noqa: E402


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def arrays_and_conversion():
    import numpy as np

    full = r.sFrameOfMocapData()
    full.rigidBodyCount = r.kMaxRigidBodies
    for i in range(r.kMaxRigidBodies):
        full.rigidBodies[i].id = i
        full.rigidBodies[i].x = i * 0.5
    frame = frame_from_record(full)
    raw = frame._rigid_body_raw
    array = best(frame.rigid_body_array, 2000)
    copy = best(lambda: np.frombuffer(raw, np.uint8).copy(), 2000)
    print(f"rigid_body_array(), 1000 bodies: {array * 1e6:.2f} us; numpy copy of the same "
          f"{len(raw)} bytes: {copy * 1e6:.2f} us; ratio {array / copy:.1f}")

    typical = r.sFrameOfMocapData()
    typical.rigidBodyCount = 20
    bones = (r.sRigidBodyData * 21)()
    typical.skeletonCount = 1
    typical.skeletons[0].rigidBodyCount = 21
    typical.skeletons[0].rigidBodies = bones
    t_typical = best(lambda: frame_from_record(typical), 2000)
    t_full = best(lambda: frame_from_record(full), 50)
    print(f"record to Frame: typical (20 bodies, 21 bones) {t_typical * 1e6:.1f} us; "
          f"1000 bodies {t_full * 1e6:.0f} us")


# The cores this run may use, taken before any measurement pins the process.
CORES = sorted(os.sched_getaffinity(0))


def typical_host():
    """kestro-host at 1,000 frames/s of a typical frame, on a core of its own
    (it stands for the capture machine); this process then runs on another one."""
    from conftest import Host

    host = Host("--rigid-bodies", "20", "--skeletons", "1", rate=1000)
    if len(CORES) > 1:
        os.sched_setaffinity(host.process.pid, {CORES[-1]})
    os.sched_setaffinity(0, {CORES[0]})
    return host


def callback_at_1khz(seconds):
    host = typical_host()
    numbers = []
    lock = threading.Lock()

    def take(frame):
        with lock:
            numbers.append(frame.frame_number)

    try:
        with kestrolib.Client(**host.client_args()) as c:
            c.on_frame(take)
            time.sleep(0.5)  # settle
            with lock:
                start_count = len(numbers)
            cpu0, wall0 = time.process_time(), time.monotonic()
            time.sleep(seconds)
            cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
            with lock:
                window = numbers[start_count:]
    finally:
        host.stop()
    lost = sum(b - a - 1 for a, b in zip(window, window[1:]) if b > a)
    print(f"callback at 1000 frames/s on one core: {len(window) / wall:.0f} frames/s taken, "
          f"CPU {100 * cpu / wall:.1f}% of one core, {lost} of {len(window) + lost} frames lost")


def frames_loop_at_1khz(seconds):
    host = typical_host()
    try:
        with kestrolib.Client(**host.client_args()) as c:
            taken = 0
            frames = c.frames(timeout=5.0)
            settle = time.monotonic() + 0.5
            for _ in frames:
                if time.monotonic() >= settle:
                    break
            before = c.stats()
            cpu0, wall0 = time.process_time(), time.monotonic()
            for frame in frames:
                taken += 1
                _ = frame.rigid_bodies[0].position  # a loop that reads what it gets
                if time.monotonic() - wall0 >= seconds:
                    break
            cpu, wall = time.process_time() - cpu0, time.monotonic() - wall0
            after = c.stats()
    finally:
        host.stop()
    received = after.frames_received - before.frames_received
    superseded = after.frames_superseded - before.frames_superseded
    lost = after.frames_lost - before.frames_lost
    drops = after.kernel_drops - before.kernel_drops
    print(f"frames() loop at 1000 frames/s on one core: {taken / wall:.0f} frames/s taken of "
          f"{received / wall:.0f} received, {superseded} superseded, CPU {100 * cpu / wall:.1f}% of one core; "
          f"library: {lost} lost, {drops} kernel drops")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=5.0)
    args = p.parse_args()
    arrays_and_conversion()
    callback_at_1khz(args.seconds)
    frames_loop_at_1khz(args.seconds)


if __name__ == "__main__":
    main()
