"""ctypes mirrors of the public C records of KestroLib.h.

Field names are the C names, in the C order, so that the layout test can ask a
C compiler for the offset of every one of them by name. Nothing here needs the
shared library, and nothing outside this package should rely on these classes.
"""

import ctypes
from ctypes import (
    POINTER,
    Structure,
    Union,
    c_bool,
    c_char,
    c_char_p,
    c_double,
    c_float,
    c_int,
    c_int32,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

# Capacities: they size the inline arrays and so are part of the layout.
kMaxMarkerSets = 200
kMaxRigidBodies = 1000
kMaxSkeletons = 100
kMaxLabeledMarkers = 1000
kMaxForcePlates = 8
kMaxDevices = 32
kMaxAnalogChannels = 32
kMaxAnalogFrames = 30
kMaxNameLength = 256
kMaxSerialLength = 128
kMaxDescriptions = 200
kMaxSkeletonRigidBodies = 200

# Result codes; value 2 is never produced.
Result_Ok = 0
Result_Failed = 1
Result_NetworkError = 3
Result_Unrecognized = 4
Result_BadArgument = 5
Result_BadState = 6

Verbosity_None = 0
Verbosity_Debug = 1
Verbosity_Info = 2
Verbosity_Warning = 3
Verbosity_Error = 4

ConnectionType_Multicast = 0
ConnectionType_Unicast = 1

DescriptionType_MarkerSet = 0
DescriptionType_RigidBody = 1
DescriptionType_Skeleton = 2
DescriptionType_ForcePlate = 3
DescriptionType_Device = 4

# typedef float MarkerData[3];
MarkerData = c_float * 3


class sMarkerSetData(Structure):
    _fields_ = [
        ("name", c_char * kMaxNameLength),
        ("markerCount", c_int32),
        ("markers", POINTER(MarkerData)),
    ]


class sRigidBodyData(Structure):
    _fields_ = [
        ("id", c_int32),
        ("x", c_float),
        ("y", c_float),
        ("z", c_float),
        ("qx", c_float),
        ("qy", c_float),
        ("qz", c_float),
        ("qw", c_float),
        ("meanError", c_float),
        ("params", c_uint16),
    ]


class sSkeletonData(Structure):
    _fields_ = [
        ("id", c_int32),
        ("rigidBodyCount", c_int32),
        ("rigidBodies", POINTER(sRigidBodyData)),
    ]


class sLabeledMarkerData(Structure):
    _fields_ = [
        ("id", c_int32),
        ("x", c_float),
        ("y", c_float),
        ("z", c_float),
        ("size", c_float),
        ("params", c_uint16),
        ("residual", c_float),
    ]


class sAnalogChannelData(Structure):
    _fields_ = [
        ("frameCount", c_int32),
        ("values", c_float * kMaxAnalogFrames),
    ]


class sForcePlateData(Structure):
    _fields_ = [
        ("id", c_int32),
        ("channelCount", c_int32),
        ("channels", sAnalogChannelData * kMaxAnalogChannels),
        ("params", c_uint16),
    ]


class sDeviceData(Structure):
    _fields_ = sForcePlateData._fields_  # the same layout in the header


class sFrameOfMocapData(Structure):
    _fields_ = [
        ("frameNumber", c_int32),
        ("markerSetCount", c_int32),
        ("markerSets", sMarkerSetData * kMaxMarkerSets),
        ("unlabeledMarkerCount", c_int32),
        ("unlabeledMarkers", POINTER(MarkerData)),
        ("rigidBodyCount", c_int32),
        ("rigidBodies", sRigidBodyData * kMaxRigidBodies),
        ("skeletonCount", c_int32),
        ("skeletons", sSkeletonData * kMaxSkeletons),
        ("labeledMarkerCount", c_int32),
        ("labeledMarkers", sLabeledMarkerData * kMaxLabeledMarkers),
        ("forcePlateCount", c_int32),
        ("forcePlates", sForcePlateData * kMaxForcePlates),
        ("deviceCount", c_int32),
        ("devices", sDeviceData * kMaxDevices),
        ("timecode", c_uint32),
        ("timecodeSubframe", c_uint32),
        ("timestamp", c_double),
        ("hostClockTimestamps", c_uint64 * 3),
        ("params", c_uint16),
    ]


class sMarkerSetDescription(Structure):
    _fields_ = [
        ("name", c_char * kMaxNameLength),
        ("markerCount", c_int32),
        # markerCount pointers, each to a 256-byte buffer; read with a bound,
        # never as C strings of unknown length
        ("markerNames", POINTER(c_void_p)),
    ]


class sRigidBodyDescription(Structure):
    _fields_ = [
        ("name", c_char * kMaxNameLength),
        ("id", c_int32),
        ("parentId", c_int32),
        ("offsetX", c_float),
        ("offsetY", c_float),
        ("offsetZ", c_float),
        ("markerCount", c_int32),
        ("markerPositions", POINTER(MarkerData)),
        ("markerLabels", POINTER(c_int32)),
    ]


class sSkeletonDescription(Structure):
    _fields_ = [
        ("name", c_char * kMaxNameLength),
        ("id", c_int32),
        ("rigidBodyCount", c_int32),
        ("rigidBodies", sRigidBodyDescription * kMaxSkeletonRigidBodies),
    ]


class sForcePlateDescription(Structure):
    _fields_ = [
        ("id", c_int32),
        ("serialNumber", c_char * kMaxSerialLength),
        ("plateGeometry", c_float * 5),
        ("plateMatrix", (c_float * 12) * 12),
        ("platePoints", (c_float * 3) * 4),
        ("plateType", c_int32),
        ("channelDataType", c_int32),
        ("channelCount", c_int32),
        ("channelNames", (c_char * kMaxNameLength) * kMaxAnalogChannels),
    ]


class sDeviceDescription(Structure):
    _fields_ = [
        ("id", c_int32),
        ("name", c_char * kMaxSerialLength),
        ("serialNumber", c_char * kMaxSerialLength),
        ("deviceType", c_int32),
        ("channelDataType", c_int32),
        ("channelCount", c_int32),
        ("channelNames", (c_char * kMaxNameLength) * kMaxAnalogChannels),
    ]


class sDataDescriptionPtr(Union):
    _fields_ = [
        ("markerSetDescription", POINTER(sMarkerSetDescription)),
        ("rigidBodyDescription", POINTER(sRigidBodyDescription)),
        ("skeletonDescription", POINTER(sSkeletonDescription)),
        ("forcePlateDescription", POINTER(sForcePlateDescription)),
        ("deviceDescription", POINTER(sDeviceDescription)),
    ]


class sDataDescription(Structure):
    _fields_ = [
        ("type", c_int32),
        ("data", sDataDescriptionPtr),
    ]


class sDataDescriptions(Structure):
    _fields_ = [
        ("descriptionCount", c_int32),
        ("descriptions", sDataDescription * kMaxDescriptions),
    ]


class sServerDescription(Structure):
    _fields_ = [
        ("hostPresent", c_bool),
        ("hostComputerName", c_char * kMaxNameLength),
        ("hostComputerAddress", c_uint8 * 4),
        ("hostApp", c_char * kMaxNameLength),
        ("hostAppVersion", c_uint8 * 4),
        ("protocolVersion", c_uint8 * 4),
        ("highResClockFrequency", c_uint64),
        ("connectionInfoValid", c_bool),
        ("connectionDataPort", c_uint16),
        ("connectionMulticast", c_bool),
        ("connectionMulticastAddress", c_uint8 * 4),
    ]


class sKestroClientConnectParams(Structure):
    _fields_ = [
        ("connectionType", c_int),  # a 32-bit enumeration
        ("serverCommandPort", c_uint16),
        ("serverDataPort", c_uint16),
        ("serverAddress", c_char_p),
        ("localAddress", c_char_p),
        ("multicastAddress", c_char_p),
    ]


class sKestroDiscoveredServer(Structure):
    _fields_ = [
        ("localAddress", c_char * 16),
        ("serverAddress", c_char * 16),
        ("serverCommandPort", c_uint16),
        ("serverDescription", sServerDescription),
    ]


# KestroFrameRefusal and KestroKernelDropSource.
FrameRefusal_None, FrameRefusal_HostVersionUnknown, FrameRefusal_Malformed = 0, 1, 2
KernelDropSource_None, KernelDropSource_SocketOption, KernelDropSource_ProcNetUdp = 0, 1, 2


class sKestroStreamStats(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("lastRefusal", c_int32),
        ("framesReceived", c_uint64),
        ("framesDelivered", c_uint64),
        ("framesLost", c_uint64),
        ("framesDuplicate", c_uint64),
        ("framesOutOfOrder", c_uint64),
        ("hostRestarts", c_uint64),
        ("framesRefused", c_uint64),
        ("datagramsShort", c_uint64),
        ("datagramsForeign", c_uint64),
        ("kernelDrops", c_uint64),
        ("overCapacityNames", c_uint64),
        ("overCapacityChannels", c_uint64),
        ("overCapacitySamples", c_uint64),
        ("requestsSent", c_uint64),
        ("requestsResent", c_uint64),
        ("requestsTimedOut", c_uint64),
        ("framesPulled", c_uint64),
        ("framesSuperseded", c_uint64),
        ("secondsSinceLastFrame", c_double),
        ("secondsSinceLastHeard", c_double),
        ("callbackMaxSeconds", c_double),
        ("callbackMeanSeconds", c_double),
        ("kernelDropSource", c_int32),
        ("lastForeignPort", c_uint32),
        ("lastForeignAddress", c_char * 16),
        ("framesStray", c_uint64),
        ("framesOtherStream", c_uint64),
    ]


class Quat(Structure):
    _fields_ = [
        ("x", c_double),
        ("y", c_double),
        ("z", c_double),
        ("w", c_double),
    ]


# Every record mirrored above, for the layout test.
RECORDS = (
    sMarkerSetData,
    sRigidBodyData,
    sSkeletonData,
    sLabeledMarkerData,
    sAnalogChannelData,
    sForcePlateData,
    sDeviceData,
    sFrameOfMocapData,
    sMarkerSetDescription,
    sRigidBodyDescription,
    sSkeletonDescription,
    sForcePlateDescription,
    sDeviceDescription,
    sDataDescriptionPtr,
    sDataDescription,
    sDataDescriptions,
    sServerDescription,
    sKestroClientConnectParams,
    sKestroDiscoveredServer,
    sKestroStreamStats,
    Quat,
)

# Callback types, as declared in the header.
KestroLogCallback = ctypes.CFUNCTYPE(None, c_int, c_char_p)
# The frame arrives as a plain address: the package reads it through one
# bounded view instead of building a ctypes pointer object per frame.
KestroFrameCallback = ctypes.CFUNCTYPE(None, c_void_p, c_void_p)
