"""Client against kestro-host on both transports: the host's description, the
model, frames through on_frame, commands, latency, and the callback's rules."""

import logging
import os
import threading

import pytest

import kestrolib
from conftest import COMMAND_TIMEOUT, run_python, wait_until


@pytest.mark.parametrize("unicast", [False, True], ids=["multicast", "unicast"])
def test_connects_describes_and_streams(start_host, unicast):
    host = start_host("--reply", "FrameRate=500", "--app-name", "PyHost", unicast=unicast)
    frames = []
    with kestrolib.Client(**host.client_args()) as c:
        assert c.connected
        server = c.server
        assert (server.app, server.protocol_version[:2], server.address) == ("PyHost", (3, 1), "127.0.0.1")
        assert server.clock_frequency == 10_000_000
        assert server.multicast is (not unicast)
        if not unicast:
            assert (server.multicast_group, server.data_port) == ("239.255.71.17", host.data_port)

        d = c.descriptions()
        assert [m.name for m in d.marker_sets] == ["MarkerSet1", "MarkerSet2"]
        assert all(m.marker_names == ["Marker1", "Marker2", "Marker3", "Marker4"] for m in d.marker_sets)
        assert [(rb.name, rb.id, rb.parent_id) for rb in d.rigid_bodies] == [
            (f"RigidBody{i}", i, -1) for i in range(1, 6)
        ]
        assert all(len(rb.marker_positions) == len(rb.marker_labels) == 3 for rb in d.rigid_bodies)
        (skeleton,) = d.skeletons
        assert (skeleton.name, skeleton.id, len(skeleton.rigid_bodies)) == ("Skeleton1", 1, 21)
        assert [b.id for b in skeleton.rigid_bodies] == list(range(1, 22))
        assert d.rigid_body_names() == {i: f"RigidBody{i}" for i in range(1, 6)}
        bones = d.bone_names()
        assert len(bones) == 21 and bones[(1 << 16) | 1] == skeleton.rigid_bodies[0].name
        (plate,) = d.force_plates
        assert (plate.id, plate.serial_number, plate.channel_names) == (1, "FP-00001", ["Fx", "Fy", "Fz"])
        assert len(plate.matrix) == 12 and all(len(row) == 12 for row in plate.matrix)
        (device,) = d.devices
        assert (device.id, device.name, device.serial_number) == (1, "Device1", "DV-00001")
        assert d.unknown == 0

        c.on_frame(frames.append)
        assert wait_until(lambda: len(frames) >= 20), "no frames arrived"
        assert c.command("FrameRate", timeout=COMMAND_TIMEOUT) == "500"
        with pytest.raises(kestrolib.UnrecognizedError) as e:
            c.command("NoSuchCommand", timeout=COMMAND_TIMEOUT)
        assert e.value.code == kestrolib.Result.UNRECOGNIZED

        # The clock estimate arrives with the first echo replies.
        age = wait_until(lambda: c.latency(frames[-1]))
        assert age is not None and -0.5 < age < 5

    assert not c.connected
    f = frames[-1]
    numbers = [fr.frame_number for fr in frames[:20]]
    assert numbers == sorted(numbers) and len(set(numbers)) == 20
    assert [rb.id for rb in f.rigid_bodies] == [1, 2, 3, 4, 5]
    assert all(rb.tracked for rb in f.rigid_bodies)
    assert len(f.skeletons) == 1 and len(f.skeletons[0].rigid_bodies) == 21
    # In frames, bone ids are packed: skeleton << 16 | bone.
    assert [b.id for b in f.skeletons[0].rigid_bodies] == [(1 << 16) | b for b in range(1, 22)]
    assert [len(m.markers) for m in f.marker_sets] == [4, 4]
    assert len(f.unlabeled_markers) == 3 and len(f.labeled_markers) == 10
    assert len(f.force_plates) == 1 and [len(ch) for ch in f.force_plates[0].channels] == [4, 4, 4]
    assert len(f.devices) == 1
    assert str(f.timecode).startswith("01:00:") and f.timecode.hours == 1
    assert all(t > 0 for t in f.host_clock_timestamps)


def test_frames_find_rigid_bodies_and_skeletons_by_name(host):
    with kestrolib.Client(**host.client_args()) as c:
        early = c.latest(timeout=COMMAND_TIMEOUT)
        with pytest.raises(LookupError, match=r"call client\.descriptions\(\)"):
            early.rigid_body("RigidBody2")
        assert early.rigid_body(2).id == 2  # by id, names or not
        c.descriptions()
        late = c.latest(timeout=COMMAND_TIMEOUT)
    # Frames of the connection find by the names fetched, those made before too.
    for frame in (early, late):
        assert frame.rigid_body("RigidBody2") is frame.rigid_body(2) is not None
        assert frame.skeleton("Skeleton1") is frame.skeleton(1) is not None
        assert frame.rigid_body("Wand") is None and frame.skeleton("RigidBody2") is None


def test_calls_need_a_connection_and_connect_once(host):
    c = kestrolib.Client(**host.client_args())
    for call in (lambda: c.server, c.descriptions, lambda: c.command("FrameRate")):
        with pytest.raises(kestrolib.BadStateError):
            call()
    with c:
        with pytest.raises(kestrolib.BadStateError):
            c.connect()
    c.close()  # a second close does nothing


def test_frame_callback_rules(host, caplog):
    """A raising callback is logged and does not stop the stream; close() from
    inside the callback is refused instead of waiting for itself; a callback
    can be swapped and removed while connected."""
    seen = []
    refused = []

    def failing(frame):
        seen.append(frame.frame_number)
        raise RuntimeError("callback fault")

    with kestrolib.Client(**host.client_args()) as c:
        with caplog.at_level(logging.ERROR, logger="kestrolib"):
            c.on_frame(failing)
            assert wait_until(lambda: len(seen) >= 5)
        faults = [r for r in caplog.records if "frame callback raised" in r.getMessage()]
        assert faults and faults[0].exc_info[0] is RuntimeError

        def closing(frame):
            try:
                c.close()
            except kestrolib.BadStateError as e:
                refused.append(e)

        c.on_frame(closing)
        assert wait_until(lambda: refused)
        assert c.connected

        c.on_frame(None)
        count = len(seen)
        later = []
        c.on_frame(later.append)
        assert wait_until(lambda: len(later) >= 3)
        assert len(seen) == count  # the failing callback is gone
        assert c.on_frame(None) is None


def test_client_dropped_inside_its_own_callback_is_released_elsewhere(host, monkeypatch):
    """The last reference to a client may go on the library's thread, which
    cannot join itself; the handle is then released from another thread."""
    done = threading.Event()
    holder = {}
    releases = []
    release = kestrolib.client._release

    def recording_release(handle, trampoline):
        releases.append(kestrolib._log.on_library_thread())
        release(handle, trampoline)

    monkeypatch.setattr(kestrolib.client, "_release", recording_release)

    def drop(frame):
        holder.pop("client", None)  # the callback's own reference is the last one now
        done.set()

    baseline = threading.active_count()
    c = kestrolib.Client(**host.client_args())
    c.on_frame(drop)
    c.connect()
    holder["client"] = c
    del c
    assert done.wait(10)
    assert wait_until(lambda: releases) == [False], "released on the library's own thread"
    # The release thread joins the library's threads and ends.
    assert wait_until(lambda: threading.active_count() <= baseline)


def test_requests_from_several_threads_get_their_own_replies(start_host):
    # One request at a time per client: without that, a reply could go to the other thread.
    host = start_host("--reply", "First=one", "--reply", "Second=two")
    errors = []
    with kestrolib.Client(**host.client_args()) as c:

        def ask(command, reply):
            for _ in range(50):
                got = c.command(command, timeout=COMMAND_TIMEOUT)
                if got != reply:
                    errors.append((command, got))

        threads = [threading.Thread(target=ask, args=a) for a in (("First", "one"), ("Second", "two"))]
        threads += [threading.Thread(target=lambda: [c.descriptions() for _ in range(10)])]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []


def test_exit_with_clients_still_open_is_clean(host):
    # Library threads must be gone before the interpreter finalises; a client
    # left connected, or only reachable through a reference cycle, must not
    # crash or hang the exit.
    code = f"""
import kestrolib, time
a = kestrolib.Client(**{host.client_args()!r}); a.connect(); a.on_frame(lambda f: time.sleep(0.02))
b = kestrolib.Client(**{host.client_args()!r}); b.connect(); b.on_frame(lambda f: None)
b.cycle = b
del b
time.sleep(0.2)
print("leaving")
"""
    run = run_python(code, timeout=30)
    assert (run.returncode, run.stdout, run.stderr) == (0, "leaving\n", "")


def test_a_dropped_client_disconnects(host):
    baseline = threading.active_count()
    before = len(os.listdir("/proc/self/task"))
    c = kestrolib.Client(**host.client_args())
    c.connect()
    assert len(os.listdir("/proc/self/task")) > before
    del c
    assert wait_until(lambda: len(os.listdir("/proc/self/task")) <= before)
    assert threading.active_count() == baseline
