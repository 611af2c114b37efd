"""Frames as Python values, converted once from the library's frame record.

The record handed to the frame callback is valid only during the callback, so
everything is copied out of it at once: the lists into small dataclasses, and
the raw bytes of the rigid bodies, labeled and unlabeled markers and bones, so
that numpy arrays can be made from them later without touching the record and
without a Python loop.
"""

import ctypes
import struct
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

from . import _library
from . import _records as r

Vector3 = Tuple[float, float, float]
Quaternion = Tuple[float, float, float, float]  # qx, qy, qz, qw: vector part first, scalar last


_POINTER_CODE = "Q" if ctypes.sizeof(ctypes.c_void_p) == 8 else "I"
_SIGNED = {1: "b", 2: "h", 4: "i", 8: "q"}
_UNSIGNED = {1: "B", 2: "H", 4: "I", 8: "Q"}


def _format_char(ctype):
    """struct format (standard sizes) of one scalar or array field of a ctypes record."""
    if issubclass(ctype, ctypes.Array):
        element = ctype._type_
        if element is ctypes.c_char:
            return f"{ctype._length_}s"
        inner = _format_char(element)
        if len(inner) != 1:
            raise TypeError(f"nested array {ctype.__name__} has no flat struct format")
        return f"{ctype._length_}{inner}"
    if issubclass(ctype, (ctypes._Pointer, ctypes.c_void_p, ctypes.c_char_p)):
        return _POINTER_CODE
    code = getattr(ctype, "_type_", None)
    size = ctypes.sizeof(ctype)
    if code in ("f", "d", "?", "c"):
        return code
    if code in ("b", "h", "i", "l", "q"):
        return _SIGNED[size]
    if code in ("B", "H", "I", "L", "Q"):
        return _UNSIGNED[size]
    raise TypeError(f"{ctype.__name__} has no plain struct format")


def fields_struct(record, names=None):
    """A struct.Struct over a run of a record's fields, and the offset it starts at.

    Padding comes from the ctypes offsets (the layout the layout test pins
    against the C compiler), in standard mode, so the struct is right wherever
    in the record it starts. Without `names` it covers the whole record.
    """
    types = dict(record._fields_)
    whole = names is None
    names = [n for n, _ in record._fields_] if whole else list(names)
    start = getattr(record, names[0]).offset
    parts = ["="]
    at = start
    for name in names:
        offset = getattr(record, name).offset
        if offset < at:
            raise ValueError(f"{record.__name__}.{name} is out of order")
        if offset > at:
            parts.append(f"{offset - at}x")
        parts.append(_format_char(types[name]))
        at = offset + ctypes.sizeof(types[name])
    if whole and ctypes.sizeof(record) > at:
        parts.append(f"{ctypes.sizeof(record) - at}x")
    s = struct.Struct("".join(parts))
    if s.size != at - start + (ctypes.sizeof(record) - at if whole else 0):
        raise AssertionError(f"struct layout of {record.__name__} differs from ctypes")
    return s, start


def record_struct(record):
    """A struct.Struct whose unpacking gives the record's fields in order."""
    return fields_struct(record)[0]


_RIGID_BODY = record_struct(r.sRigidBodyData)
_LABELED_MARKER = record_struct(r.sLabeledMarkerData)
_SKELETON = record_struct(r.sSkeletonData)
_MARKER_SET = record_struct(r.sMarkerSetData)
_POSITION = struct.Struct("=3f")
_RB_SIZE = _RIGID_BODY.size
_LM_SIZE = _LABELED_MARKER.size


def _offset(record, name):
    return getattr(record, name).offset


_F = r.sFrameOfMocapData
_FRAME_SIZE = ctypes.sizeof(_F)
_OFF_UNLABELED_COUNT = _offset(_F, "unlabeledMarkerCount")
_OFF_UNLABELED = _offset(_F, "unlabeledMarkers")
# timecode, subframe, timestamp, the three host clocks, params
_TAIL, _OFF_TAIL = fields_struct(_F, ("timecode", "timecodeSubframe", "timestamp", "hostClockTimestamps", "params"))
_INT = struct.Struct("=i")


def _float_run(record, first, last):
    """Offset of a run of float fields that must lie next to each other, for the arrays."""
    names = [n for n, _ in record._fields_]
    run = names[names.index(first) : names.index(last) + 1]
    start = _offset(record, first)
    if [_offset(record, n) for n in run] != [start + 4 * i for i in range(len(run))]:
        raise AssertionError(f"{record.__name__}.{first}..{last} are not consecutive floats")
    return start, len(run)


_RB_FLOATS = _float_run(r.sRigidBodyData, "x", "meanError")  # x, y, z, qx, qy, qz, qw, meanError
_LM_FLOATS = _float_run(r.sLabeledMarkerData, "x", "size")  # x, y, z, size
_ANALOG_SIZE = ctypes.sizeof(r.sAnalogChannelData)
_OFF_ANALOG_VALUES = _offset(r.sAnalogChannelData, "values")
_PLATE_SIZE = ctypes.sizeof(r.sForcePlateData)
_DEVICE_SIZE = ctypes.sizeof(r.sDeviceData)
_OFF_PLATE_CHANNELS = _offset(r.sForcePlateData, "channels")
_OFF_DEVICE_CHANNELS = _offset(r.sDeviceData, "channels")
_OFF_PLATE_PARAMS = _offset(r.sForcePlateData, "params")
_OFF_DEVICE_PARAMS = _offset(r.sDeviceData, "params")


def _count(view, offset, capacity):
    """A list count from the record, held to [0, capacity]."""
    n = _INT.unpack_from(view, offset)[0]
    return 0 if n < 0 else min(n, capacity)


def _heap(pointer, count, size):
    """The bytes of a heap array the record points at; empty when there is none."""
    if not pointer or count <= 0:
        return b""
    return ctypes.string_at(pointer, count * size)


def _name(raw):
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def _numpy():
    try:
        import numpy
    except ImportError:
        raise ImportError(
            "this needs numpy, which is not installed (Debian: apt-get install python3-numpy)"
        ) from None
    return numpy


def _float_columns(raw, record_size, count, first_offset, columns):
    """(count, columns) float32 array of `columns` consecutive floats per record, one copy."""
    np = _numpy()
    if count == 0:
        return np.empty((0, columns), dtype=np.float32)
    view = np.ndarray(
        (count, columns), dtype=np.float32, buffer=raw, offset=first_offset, strides=(record_size, 4)
    )
    return view.copy()


def _int_column(raw, record_size, count, offset=0):
    np = _numpy()
    if count == 0:
        return np.empty((0,), dtype=np.int32)
    return np.ndarray((count,), dtype=np.int32, buffer=raw, offset=offset, strides=(record_size,)).copy()


@dataclass(frozen=True)
class Timecode:
    """SMPTE timecode of a frame. The library decodes the packed form when a
    part is first asked for, so frames that never look at it pay nothing."""

    packed: int  # hh:mm:ss:ff, a byte each
    packed_subframe: int
    _parts: Optional[tuple] = field(default=None, init=False, repr=False, compare=False)

    def _decoded(self):
        parts = self._parts
        if parts is None:
            parts = _library.decode_timecode(self.packed, self.packed_subframe)
            object.__setattr__(self, "_parts", parts)
        return parts

    hours = property(lambda self: self._decoded()[0])
    minutes = property(lambda self: self._decoded()[1])
    seconds = property(lambda self: self._decoded()[2])
    frames = property(lambda self: self._decoded()[3])
    subframe = property(lambda self: self._decoded()[4])

    def __str__(self):
        """hh:mm:ss:ff.sub, as the library writes it."""
        lib = _library.load()
        buffer = ctypes.create_string_buffer(32)
        lib.Kestro_TimecodeStringify(self.packed, self.packed_subframe, buffer, len(buffer))
        return buffer.value.decode("ascii", "replace")

    def __repr__(self):
        return f"Timecode('{self}')"


@dataclass(slots=True)
class RigidBody:
    id: int
    position: Vector3
    quaternion: Quaternion
    error: float  # the host's mean marker error
    tracked: bool  # bit 0 of params
    params: int = 0


def _rigid_bodies(raw):
    return [
        RigidBody(i, (x, y, z), (qx, qy, qz, qw), error, params & 1 == 1, params)
        for i, x, y, z, qx, qy, qz, qw, error, params in _RIGID_BODY.iter_unpack(raw)
    ]


@dataclass(slots=True)
class Skeleton:
    id: int
    rigid_bodies: List[RigidBody]  # the bones' poses
    _raw: bytes = field(default=b"", repr=False, compare=False)

    def rigid_body_array(self):
        """(bones, 8) float32 array: x, y, z, qx, qy, qz, qw, error per bone."""
        return _float_columns(self._raw, _RB_SIZE, len(self.rigid_bodies), *_RB_FLOATS)


@dataclass(slots=True)
class LabeledMarker:
    id: int
    position: Vector3
    size: float
    residual: float
    params: int


@dataclass(slots=True)
class MarkerSet:
    name: str
    markers: List[Vector3]


@dataclass(slots=True)
class AnalogDevice:
    """A force plate or another analog device: per channel, its samples of this frame."""

    id: int
    channels: List[List[float]]
    params: int = 0


ForcePlate = AnalogDevice
Device = AnalogDevice


class ModelNames:
    """Name-to-id maps of one connection's model, for looking frame data up by
    name. The client fills them from each descriptions() it fetches; frames
    share the one instance of their connection, so they see the latest names."""

    __slots__ = ("rigid_bodies", "skeletons")

    def __init__(self):
        self.rigid_bodies = None  # name -> id, None until descriptions were fetched
        self.skeletons = None

    def update(self, descriptions):
        # New dictionaries, each swapped in whole: a lookup on another thread
        # sees the old map or the new one.
        self.rigid_bodies = _first_ids(descriptions.rigid_bodies)
        self.skeletons = _first_ids(descriptions.skeletons)


def _first_ids(items):
    ids = {}
    for item in items:
        ids.setdefault(item.name, item.id)
    return ids


def _find(items, key, names, kind):
    """The item of `items` with id `key` (an int), or named `key` (a str) by `names`."""
    if isinstance(key, str):
        table = getattr(names, kind, None)
        if table is None:
            raise LookupError(
                f"{kind.replace('_', ' ')} are found by name from the host's descriptions, which this client "
                f"has not fetched yet: call client.descriptions() once after connecting"
            )
        key = table.get(key)
        if key is None:
            return None
    for item in items:
        if item.id == key:
            return item
    return None


@dataclass
class Frame:
    """One frame of motion-capture data, copied out of the library's record.

    received_monotonic and received_time say when it arrived here, by
    time.monotonic() and by time.time() (None for frames not received by a
    client); timestamp and host_clock_timestamps are the host's.
    """

    frame_number: int
    timestamp: float
    timecode: Timecode
    rigid_bodies: List[RigidBody]
    skeletons: List[Skeleton]
    labeled_markers: List[LabeledMarker]
    marker_sets: List[MarkerSet]
    unlabeled_markers: List[Vector3]
    force_plates: List[AnalogDevice]
    devices: List[AnalogDevice]
    host_clock_timestamps: Tuple[int, int, int]  # ticks of the host's clock; 0 when not sent
    params: int
    # When this machine received it: no part of the frame's content, so not compared.
    received_monotonic: Optional[float] = field(default=None, compare=False)
    received_time: Optional[float] = field(default=None, compare=False)
    _rigid_body_raw: bytes = field(default=b"", repr=False, compare=False)
    _labeled_raw: bytes = field(default=b"", repr=False, compare=False)
    _unlabeled_raw: bytes = field(default=b"", repr=False, compare=False)
    _names: Optional[ModelNames] = field(default=None, repr=False, compare=False)

    def rigid_body_array(self):
        """(n, 8) float32 array: x, y, z, qx, qy, qz, qw, error per rigid body. Needs numpy."""
        return _float_columns(self._rigid_body_raw, _RB_SIZE, len(self.rigid_bodies), *_RB_FLOATS)

    def rigid_body_ids(self):
        """(n,) int32 array of the rigid body ids, in the order of rigid_body_array(). Needs numpy."""
        return _int_column(self._rigid_body_raw, _RB_SIZE, len(self.rigid_bodies), _offset(r.sRigidBodyData, "id"))

    def labeled_marker_array(self):
        """(n, 4) float32 array: x, y, z, size per labeled marker. Needs numpy."""
        return _float_columns(self._labeled_raw, _LM_SIZE, len(self.labeled_markers), *_LM_FLOATS)

    def unlabeled_marker_array(self):
        """(n, 3) float32 array of the unlabeled marker positions. Needs numpy."""
        return _float_columns(self._unlabeled_raw, _POSITION.size, len(self.unlabeled_markers), 0, 3)

    def rigid_body(self, key):
        """The rigid body with this id (an int) or name (a str), or None.

        Names come from the host's descriptions, which the client must have
        fetched (client.descriptions()); LookupError says so when it has not.
        """
        return _find(self.rigid_bodies, key, self._names, "rigid_bodies")

    def skeleton(self, key):
        """The skeleton with this id or name, or None; names as for rigid_body()."""
        return _find(self.skeletons, key, self._names, "skeletons")


def _analog(entries, size, channels_at, params_at):
    """Force plates or devices from the valid entries of their inline list."""
    out = []
    for at in range(0, len(entries), size):
        ident, channel_count = struct.unpack_from("=ii", entries, at)
        channel_count = 0 if channel_count < 0 else min(channel_count, r.kMaxAnalogChannels)
        channels = []
        for c in range(channel_count):
            ch = at + channels_at + c * _ANALOG_SIZE
            n = _INT.unpack_from(entries, ch)[0]
            n = 0 if n < 0 else min(n, r.kMaxAnalogFrames)
            channels.append(list(struct.unpack_from(f"={n}f", entries, ch + _OFF_ANALOG_VALUES)))
        params = struct.unpack_from("=H", entries, at + params_at)[0]
        out.append(AnalogDevice(ident, channels, params))
    return out


def _inline(view, count_name, items_name, capacity, size):
    """The valid entries of one of the record's inline lists, held to its capacity (no copy)."""
    at = _offset(_F, items_name)
    return view[at : at + _count(view, _offset(_F, count_name), capacity) * size]


def frame_from_address(address, received=(None, None), names=None):
    """Copies the frame record at `address` into a Frame. The record is only read.

    `received` is its arrival (monotonic, system clock); `names` the ModelNames
    of the connection it came on."""
    view = memoryview((ctypes.c_char * _FRAME_SIZE).from_address(address)).cast("B")
    frame_number = _INT.unpack_from(view, _offset(_F, "frameNumber"))[0]
    timecode, subframe, timestamp, clock0, clock1, clock2, params = _TAIL.unpack_from(view, _OFF_TAIL)

    rb_raw = bytes(_inline(view, "rigidBodyCount", "rigidBodies", r.kMaxRigidBodies, _RB_SIZE))
    lm_raw = bytes(_inline(view, "labeledMarkerCount", "labeledMarkers", r.kMaxLabeledMarkers, _LM_SIZE))
    labeled = [
        LabeledMarker(i, (x, y, z), size, residual, flags)
        for i, x, y, z, size, flags, residual in _LABELED_MARKER.iter_unpack(lm_raw)
    ]
    skeletons = []
    for ident, count, pointer in _SKELETON.iter_unpack(
        _inline(view, "skeletonCount", "skeletons", r.kMaxSkeletons, _SKELETON.size)
    ):
        bones = _heap(pointer, count, _RB_SIZE)
        skeletons.append(Skeleton(ident, _rigid_bodies(bones), bones))
    marker_sets = [
        MarkerSet(_name(name), list(_POSITION.iter_unpack(_heap(pointer, count, _POSITION.size))))
        for name, count, pointer in _MARKER_SET.iter_unpack(
            _inline(view, "markerSetCount", "markerSets", r.kMaxMarkerSets, _MARKER_SET.size)
        )
    ]
    unlabeled_count = _INT.unpack_from(view, _OFF_UNLABELED_COUNT)[0]
    unlabeled_pointer = struct.unpack_from("=" + _POINTER_CODE, view, _OFF_UNLABELED)[0]
    unlabeled_raw = _heap(unlabeled_pointer, unlabeled_count, _POSITION.size)
    plates = _analog(
        _inline(view, "forcePlateCount", "forcePlates", r.kMaxForcePlates, _PLATE_SIZE),
        _PLATE_SIZE,
        _OFF_PLATE_CHANNELS,
        _OFF_PLATE_PARAMS,
    )
    devices = _analog(
        _inline(view, "deviceCount", "devices", r.kMaxDevices, _DEVICE_SIZE),
        _DEVICE_SIZE,
        _OFF_DEVICE_CHANNELS,
        _OFF_DEVICE_PARAMS,
    )
    view.release()

    return Frame(
        frame_number=frame_number,
        timestamp=timestamp,
        timecode=Timecode(timecode, subframe),
        rigid_bodies=_rigid_bodies(rb_raw),
        skeletons=skeletons,
        labeled_markers=labeled,
        marker_sets=marker_sets,
        unlabeled_markers=list(_POSITION.iter_unpack(unlabeled_raw)),
        force_plates=plates,
        devices=devices,
        host_clock_timestamps=(clock0, clock1, clock2),
        params=params,
        _rigid_body_raw=rb_raw,
        _labeled_raw=lm_raw,
        _unlabeled_raw=unlabeled_raw,
        received_monotonic=received[0],
        received_time=received[1],
        _names=names,
    )


def frame_from_record(record):
    """Copies a ctypes sFrameOfMocapData into a Frame."""
    return frame_from_address(ctypes.addressof(record))

