"""kestrolib: Python access to KestroLib, the real-time motion capture client library.

A pure-Python package over the library's C functions (through ctypes); it
needs libKestroLib.so.3 at run time and no compiler. numpy is optional and
only needed for the array views of frames.

    import kestrolib
    with kestrolib.Client("127.0.0.1") as c:
        print(c.server.app, [d.name for d in c.descriptions().rigid_bodies])
        for frame in c.frames():          # the newest frames, as fast as the loop takes them
            print(frame.frame_number, frame.rigid_body("Wand"))
"""

from ._library import loaded_path as library_path
from ._library import version as library_version
from .client import Client, set_host_check_key
from .descriptions import (
    DeviceDescription,
    Descriptions,
    ForcePlateDescription,
    MarkerSetDescription,
    RigidBodyDescription,
    Server,
    SkeletonDescription,
)
from .discovery import DiscoveredHost, discover
from .errors import (
    BadArgumentError,
    BadStateError,
    FailedError,
    HostCheckError,
    KestroError,
    LibraryError,
    NetworkError,
    NoHostError,
    Result,
    StreamTimeoutError,
    UnrecognizedError,
)
from .euler import ORDERS as EULER_ORDERS
from .euler import euler
from .framequeue import FrameQueue
from .stats import StreamStats
from .frame import AnalogDevice, Device, ForcePlate, Frame, LabeledMarker, MarkerSet, RigidBody, Skeleton, Timecode

__version__ = "3.0.0"

__all__ = [
    "Client",
    "discover",
    "euler",
    "EULER_ORDERS",
    "set_host_check_key",
    "library_version",
    "library_path",
    "Frame",
    "FrameQueue",
    "Timecode",
    "RigidBody",
    "Skeleton",
    "LabeledMarker",
    "MarkerSet",
    "AnalogDevice",
    "ForcePlate",
    "Device",
    "Server",
    "StreamStats",
    "Descriptions",
    "MarkerSetDescription",
    "RigidBodyDescription",
    "SkeletonDescription",
    "ForcePlateDescription",
    "DeviceDescription",
    "DiscoveredHost",
    "KestroError",
    "LibraryError",
    "FailedError",
    "NetworkError",
    "NoHostError",
    "HostCheckError",
    "UnrecognizedError",
    "BadArgumentError",
    "BadStateError",
    "StreamTimeoutError",
    "Result",
]
