"""Frame values against an independent reader of the same stream:
kestro-client --json, a C++ program over the same library, on the same
deterministic scene. Every field of every rigid body and bone must match."""

import json
import struct
import subprocess
import threading

import pytest

import kestrolib
from conftest import CLIENT_EXE, wait_until


def as_float32(value):
    """What a float printed with 9 significant digits reads back as in 32 bits."""
    return struct.unpack("=f", struct.pack("=f", value))[0]


def assert_bodies_match(ours, theirs, where):
    assert len(ours) == len(theirs), where
    for rb, js in zip(ours, theirs):
        at = f"{where}, id {js['id']}"
        assert rb.id == js["id"], at
        assert rb.position == tuple(as_float32(v) for v in js["position"]), at
        assert rb.quaternion == tuple(as_float32(v) for v in js["quaternion"]), at
        assert rb.error == as_float32(js["meanError"]), at
        assert rb.tracked is js["tracked"], at


@pytest.mark.parametrize("unicast", [False, True], ids=["multicast", "unicast"])
def test_rigid_bodies_and_skeletons_match_kestro_client(start_host, unicast):
    host = start_host("--rigid-bodies", "20", "--skeletons", "2", unicast=unicast)
    frames = {}
    lock = threading.Lock()

    def keep(frame):
        with lock:
            frames[frame.frame_number] = frame

    with kestrolib.Client(**host.client_args()) as c:
        c.on_frame(keep)
        assert wait_until(lambda: frames), "no frames arrived"
        run = subprocess.run(
            [str(CLIENT_EXE), *host.cli_args(), "--json", "--frames", "60", "--seconds", "20"],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert run.returncode == 0, run.stderr
        theirs = [json.loads(line) for line in run.stdout.splitlines()]
        last = theirs[-1]["frame"]
        assert wait_until(lambda: max(frames) >= last)

    common = [js for js in theirs if js["frame"] in frames]
    # Loopback may drop a datagram now and then; most frames are seen by both.
    assert len(common) >= 40, f"only {len(common)} of {len(theirs)} frames seen by both"
    for js in common:
        f = frames[js["frame"]]
        where = f"frame {f.frame_number}"
        assert f"{f.timestamp:.9g}" == f"{js['timestamp']:.9g}", where
        assert str(f.timecode) == js["timecode"], where
        assert len(f.marker_sets) == js["markerSets"] and len(f.labeled_markers) == js["labeledMarkers"], where
        assert len(f.unlabeled_markers) == js["unlabeledMarkers"], where
        assert len(f.force_plates) == js["forcePlates"] and len(f.devices) == js["devices"], where
        assert_bodies_match(f.rigid_bodies, js["rigidBodies"], where)
        assert len(f.skeletons) == js["skeletons"] == len(js["skeletonBones"]) == 2, where
        for skeleton, bones in zip(f.skeletons, js["skeletonBones"]):
            assert skeleton.id == bones["id"], where
            assert_bodies_match(skeleton.rigid_bodies, bones["bones"], f"{where}, skeleton {skeleton.id}")


def test_numpy_arrays_hold_the_same_values(host):
    np = pytest.importorskip("numpy")
    got = []
    with kestrolib.Client(**host.client_args()) as c:
        c.on_frame(got.append)
        assert wait_until(lambda: got)
    f = got[0]
    rb = f.rigid_body_array()
    assert rb.dtype == np.float32 and rb.shape == (5, 8)
    expected = [[*b.position, *b.quaternion, b.error] for b in f.rigid_bodies]
    assert np.array_equal(rb, np.array(expected, dtype=np.float32))
    assert f.rigid_body_ids().tolist() == [b.id for b in f.rigid_bodies]
    bones = f.skeletons[0].rigid_body_array()
    assert bones.shape == (21, 8)
    assert np.array_equal(bones[:, :3], np.array([b.position for b in f.skeletons[0].rigid_bodies], np.float32))
    lm = f.labeled_marker_array()
    assert np.array_equal(lm, np.array([[*m.position, m.size] for m in f.labeled_markers], np.float32))
    assert np.array_equal(f.unlabeled_marker_array(), np.array(f.unlabeled_markers, np.float32))
    # A copy: changing it changes nothing in the frame.
    rb[0, 0] = 1e6
    assert f.rigid_body_array()[0, 0] != 1e6
