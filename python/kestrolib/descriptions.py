"""The host's description and its model definitions, as Python values.

Both are converted from the library's records once and own nothing of them:
a description list is released as soon as it has been read.
"""

import ctypes
import struct
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

from . import _records as r

Vector3 = Tuple[float, float, float]


def _text(raw):
    """A fixed-width name field: the bytes up to its NUL, never past its width."""
    return bytes(raw).split(b"\0", 1)[0].decode("utf-8", "replace")


def _dotted(octets):
    return ".".join(str(b) for b in octets)


@dataclass(frozen=True)
class Server:
    """What is known of a host: its identity, protocol and where it streams."""

    app: str
    app_version: Tuple[int, int, int, int]
    protocol_version: Tuple[int, int, int, int]
    address: str
    name: str  # by reverse lookup of the address; empty until that answered
    clock_frequency: Optional[int]  # ticks per second of the host clock; None when not said
    # Where the host says it streams; None for hosts that do not say.
    data_port: Optional[int]
    multicast: Optional[bool]
    multicast_group: Optional[str]
    present: bool = True  # the host answered the handshake

    @classmethod
    def from_record(cls, d):
        info = bool(d.connectionInfoValid)
        return cls(
            app=_text(d.hostApp),
            app_version=tuple(d.hostAppVersion),
            protocol_version=tuple(d.protocolVersion),
            address=_dotted(d.hostComputerAddress),
            name=_text(d.hostComputerName),
            clock_frequency=int(d.highResClockFrequency) or None,
            data_port=int(d.connectionDataPort) if info else None,
            multicast=bool(d.connectionMulticast) if info else None,
            multicast_group=_dotted(d.connectionMulticastAddress) if info and d.connectionMulticast else None,
            present=bool(d.hostPresent),
        )


@dataclass(frozen=True)
class MarkerSetDescription:
    name: str
    marker_names: List[str]


@dataclass(frozen=True)
class RigidBodyDescription:
    name: str
    id: int
    parent_id: int
    offset: Vector3  # from the parent
    marker_positions: List[Vector3] = field(default_factory=list)  # protocol 3.0 and later
    marker_labels: List[int] = field(default_factory=list)


@dataclass(frozen=True)
class SkeletonDescription:
    name: str
    id: int
    rigid_bodies: List[RigidBodyDescription]  # the bones


@dataclass(frozen=True)
class ForcePlateDescription:
    """A force plate; every value as the host sent it."""

    id: int
    serial_number: str
    geometry: Tuple[float, ...]  # 5 values
    matrix: Tuple[Tuple[float, ...], ...]  # 12 rows of 12
    points: Tuple[Tuple[float, float, float], ...]  # 4 points
    plate_type: int
    channel_data_type: int
    channel_names: List[str]


@dataclass(frozen=True)
class DeviceDescription:
    id: int
    name: str
    serial_number: str
    device_type: int
    channel_data_type: int
    channel_names: List[str]


@dataclass(frozen=True)
class Descriptions:
    """The host's model definitions, per kind, each in the order the host sent them."""

    marker_sets: List[MarkerSetDescription]
    rigid_bodies: List[RigidBodyDescription]
    skeletons: List[SkeletonDescription]
    force_plates: List[ForcePlateDescription]
    devices: List[DeviceDescription]
    unknown: int = 0  # descriptions of a kind this library does not know

    def rigid_body_names(self):
        """Names of the rigid bodies (not the bones) by id."""
        return {rb.id: rb.name for rb in self.rigid_bodies}

    def bone_names(self):
        """Names of the skeletons' bones by the id frames give them, for hosts that pack
        it as skeleton id << 16 | bone id (kestro-host does)."""
        return {(s.id << 16) | (b.id & 0xFFFF): b.name for s in self.skeletons for b in s.rigid_bodies}


def _clamp(n, capacity=None):
    n = max(0, int(n))
    return n if capacity is None else min(n, capacity)


def _heap(pointer, count, item):
    """count items of the struct format `item` from a heap array, or none when it is missing."""
    address = ctypes.cast(pointer, ctypes.c_void_p).value
    if not address or count <= 0:
        return []
    return list(struct.iter_unpack(item, ctypes.string_at(address, count * struct.calcsize(item))))


def _rigid_body(d):
    count = _clamp(d.markerCount)
    return RigidBodyDescription(
        name=_text(d.name),
        id=d.id,
        parent_id=d.parentId,
        offset=(d.offsetX, d.offsetY, d.offsetZ),
        marker_positions=_heap(d.markerPositions, count, "=3f"),
        marker_labels=[label for (label,) in _heap(d.markerLabels, count, "=i")],
    )


def _marker_set(d):
    names = []
    for i in range(_clamp(d.markerCount)):
        pointer = d.markerNames[i] if d.markerNames else None
        names.append(_text(ctypes.string_at(pointer, r.kMaxNameLength)) if pointer else "")
    return MarkerSetDescription(_text(d.name), names)


def _channel_names(d):
    return [_text(d.channelNames[i]) for i in range(_clamp(d.channelCount, r.kMaxAnalogChannels))]


def descriptions_from_record(lst):
    """Converts a whole sDataDescriptions; the caller still releases it."""
    kinds = {k: [] for k in range(5)}
    unknown = 0
    for i in range(_clamp(lst.descriptionCount, r.kMaxDescriptions)):
        entry = lst.descriptions[i]
        data = entry.data
        if entry.type == r.DescriptionType_MarkerSet and data.markerSetDescription:
            kinds[0].append(_marker_set(data.markerSetDescription.contents))
        elif entry.type == r.DescriptionType_RigidBody and data.rigidBodyDescription:
            kinds[1].append(_rigid_body(data.rigidBodyDescription.contents))
        elif entry.type == r.DescriptionType_Skeleton and data.skeletonDescription:
            d = data.skeletonDescription.contents
            bones = [_rigid_body(d.rigidBodies[b]) for b in range(_clamp(d.rigidBodyCount, r.kMaxSkeletonRigidBodies))]
            kinds[2].append(SkeletonDescription(_text(d.name), d.id, bones))
        elif entry.type == r.DescriptionType_ForcePlate and data.forcePlateDescription:
            d = data.forcePlateDescription.contents
            kinds[3].append(
                ForcePlateDescription(
                    id=d.id,
                    serial_number=_text(d.serialNumber),
                    geometry=tuple(d.plateGeometry),
                    matrix=tuple(tuple(row) for row in d.plateMatrix),
                    points=tuple(tuple(p) for p in d.platePoints),
                    plate_type=d.plateType,
                    channel_data_type=d.channelDataType,
                    channel_names=_channel_names(d),
                )
            )
        elif entry.type == r.DescriptionType_Device and data.deviceDescription:
            d = data.deviceDescription.contents
            kinds[4].append(
                DeviceDescription(
                    id=d.id,
                    name=_text(d.name),
                    serial_number=_text(d.serialNumber),
                    device_type=d.deviceType,
                    channel_data_type=d.channelDataType,
                    channel_names=_channel_names(d),
                )
            )
        else:
            unknown += 1
    return Descriptions(kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], unknown)
