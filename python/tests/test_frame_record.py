"""Conversion of a frame record into a Frame, on a record built here: every
list, the heap arrays, and counts the record's capacity cannot hold."""

import ctypes

import pytest

from kestrolib import _records as r
from kestrolib.frame import frame_from_record


def make_frame():
    f = r.sFrameOfMocapData()
    f.frameNumber = 4242
    f.timecode = (1 << 24) | (2 << 16) | (3 << 8) | 4
    f.timecodeSubframe = 1
    f.timestamp = 12.5
    f.hostClockTimestamps[:] = [7, 8, 9]
    f.params = 0x3
    f.rigidBodyCount = 2
    for i, rb in enumerate(f.rigidBodies[:2]):
        rb.id, rb.x, rb.y, rb.z = 10 + i, 1.5, -2.25, 3.0 + i
        rb.qx, rb.qy, rb.qz, rb.qw = 0.0, 0.0, 0.6, 0.8
        rb.meanError, rb.params = 0.125, i  # bit 0: tracked
    bones = (r.sRigidBodyData * 3)()
    for i, b in enumerate(bones):
        b.id, b.x, b.params = (1 << 16) | (i + 1), float(i), 1
    f.skeletonCount = 2
    f.skeletons[0].id, f.skeletons[0].rigidBodyCount = 1, 3
    f.skeletons[0].rigidBodies = ctypes.cast(bones, ctypes.POINTER(r.sRigidBodyData))
    # A count without its array reads as no bones, never as memory at address 0.
    f.skeletons[1].id, f.skeletons[1].rigidBodyCount = 2, 5
    markers = (r.MarkerData * 2)((1, 2, 3), (4, 5, 6))
    f.markerSetCount = 1
    f.markerSets[0].name = b"Set\xc3\xa9"
    f.markerSets[0].markerCount = 2
    f.markerSets[0].markers = ctypes.cast(markers, ctypes.POINTER(r.MarkerData))
    unlabeled = (r.MarkerData * 1)((7, 8, 9))
    f.unlabeledMarkerCount = 1
    f.unlabeledMarkers = ctypes.cast(unlabeled, ctypes.POINTER(r.MarkerData))
    f.labeledMarkerCount = 1
    m = f.labeledMarkers[0]
    m.id, m.x, m.y, m.z, m.size, m.params, m.residual = 99, 0.5, 0.25, 0.125, 0.02, 6, 0.001
    f.forcePlateCount = 1
    f.forcePlates[0].id, f.forcePlates[0].channelCount, f.forcePlates[0].params = 5, 2, 9
    f.forcePlates[0].channels[0].frameCount = 3
    f.forcePlates[0].channels[0].values[:3] = [1.0, 2.0, 3.0]
    f.forcePlates[0].channels[1].frameCount = 99  # more than a channel holds: capped
    f.deviceCount = -4  # a negative count is an empty list
    keep = (bones, markers, unlabeled)
    return f, keep


def test_every_list_is_copied_out_of_the_record():
    record, keep = make_frame()
    frame = frame_from_record(record)
    assert (frame.frame_number, frame.timestamp, frame.params) == (4242, 12.5, 3)
    assert frame.host_clock_timestamps == (7, 8, 9)
    t = frame.timecode
    assert (t.hours, t.minutes, t.seconds, t.frames, t.subframe) == (1, 2, 3, 4, 1)
    assert str(t) == "01:02:03:04.1"

    assert [(b.id, b.position, b.tracked, b.params) for b in frame.rigid_bodies] == [
        (10, (1.5, -2.25, 3.0), False, 0),
        (11, (1.5, -2.25, 4.0), True, 1),
    ]
    assert frame.rigid_bodies[0].quaternion == pytest.approx((0.0, 0.0, 0.6, 0.8))
    assert frame.rigid_bodies[0].error == 0.125
    assert [s.id for s in frame.skeletons] == [1, 2]
    assert [b.id for b in frame.skeletons[0].rigid_bodies] == [65537, 65538, 65539]
    assert frame.skeletons[1].rigid_bodies == []
    assert frame.marker_sets[0].name == "Set\u00e9"
    assert frame.marker_sets[0].markers == [(1.0, 2.0, 3.0), (4.0, 5.0, 6.0)]
    assert frame.unlabeled_markers == [(7.0, 8.0, 9.0)]
    (lm,) = frame.labeled_markers
    assert (lm.id, lm.position, lm.params) == (99, (0.5, 0.25, 0.125), 6)
    assert lm.size == pytest.approx(0.02) and lm.residual == pytest.approx(0.001)
    (plate,) = frame.force_plates
    assert (plate.id, plate.params) == (5, 9)
    assert plate.channels[0] == [1.0, 2.0, 3.0]
    assert len(plate.channels[1]) == r.kMaxAnalogFrames
    assert frame.devices == []

    # The frame owns its values: the record may be reused at once.
    record.rigidBodies[0].x = 1000.0
    keep[0][0].id = -1
    assert frame.rigid_bodies[0].position[0] == 1.5
    assert frame.skeletons[0].rigid_bodies[0].id == 65537


def test_counts_beyond_capacity_are_held_to_it():
    record = r.sFrameOfMocapData()
    record.rigidBodyCount = r.kMaxRigidBodies + 5
    record.skeletonCount = r.kMaxSkeletons + 1
    record.labeledMarkerCount = 1 << 30
    record.forcePlateCount = r.kMaxForcePlates + 1
    record.forcePlates[0].channelCount = 1000
    frame = frame_from_record(record)
    assert len(frame.rigid_bodies) == r.kMaxRigidBodies
    assert len(frame.skeletons) == r.kMaxSkeletons
    assert len(frame.labeled_markers) == r.kMaxLabeledMarkers
    assert len(frame.force_plates) == r.kMaxForcePlates
    assert len(frame.force_plates[0].channels) == r.kMaxAnalogChannels


def test_arrays_of_a_thousand_rigid_bodies():
    np = pytest.importorskip("numpy")
    record = r.sFrameOfMocapData()
    record.rigidBodyCount = r.kMaxRigidBodies
    for i in range(r.kMaxRigidBodies):
        rb = record.rigidBodies[i]
        rb.id, rb.x, rb.qw, rb.meanError = i, i * 0.5, 1.0, i * 0.25
    frame = frame_from_record(record)
    a = frame.rigid_body_array()
    assert a.shape == (1000, 8) and a.flags["C_CONTIGUOUS"]
    assert np.array_equal(a[:, 0], np.arange(1000, dtype=np.float32) * 0.5)
    assert np.array_equal(a[:, 6], np.ones(1000, np.float32))
    assert np.array_equal(a[:, 7], np.arange(1000, dtype=np.float32) * 0.25)
    assert np.array_equal(frame.rigid_body_ids(), np.arange(1000, dtype=np.int32))
    empty = frame_from_record(r.sFrameOfMocapData())
    assert empty.rigid_body_array().shape == (0, 8)
