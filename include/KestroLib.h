/*
 * KestroLib 3.0.0 - client library for real-time motion capture.
 *
 * One header for C and C++ callers. Everything up to the C++ section is plain
 * C99: records, enumerations, capacities and the Kestro_* functions. The
 * classes and the KestroHelper namespace follow behind __cplusplus.
 *
 * Records are plain data with the platform's default C alignment; their field
 * order and widths are the library's binary interface and never change within
 * a major version.
 */
#ifndef KESTROLIB_H
#define KESTROLIB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(KESTROLIB_BUILDING)
#define KESTRO_API __attribute__((visibility("default")))
#else
#define KESTRO_API
#endif

#ifdef __cplusplus
#define KESTRO_C_API extern "C" KESTRO_API
#else
#define KESTRO_C_API KESTRO_API
#endif

/* ------------------------------------------------------------------------ */
/* Capacities. They size the inline arrays and so are part of the layout.   */
/* ------------------------------------------------------------------------ */

enum {
    kMaxMarkerSets = 200,          /* marker sets in one frame */
    kMaxRigidBodies = 1000,        /* rigid bodies in one frame */
    kMaxSkeletons = 100,           /* skeletons in one frame */
    kMaxLabeledMarkers = 1000,     /* labeled markers in one frame */
    kMaxForcePlates = 8,           /* force plates in one frame */
    kMaxDevices = 32,              /* device records in one frame */
    kMaxAnalogChannels = 32,       /* channels of one plate or device */
    kMaxAnalogFrames = 30,         /* samples per channel in one frame */
    kMaxNameLength = 256,          /* width of every name field but the device name */
    kMaxSerialLength = 128,        /* serial numbers and the device name */
    kMaxDescriptions = 200,        /* descriptions in one list */
    kMaxSkeletonRigidBodies = 200, /* bones in one skeleton description */
    kMaxRigidBodyMarkers = 20      /* markers per rigid body in pre-3.0 frame data */
};

/* ------------------------------------------------------------------------ */
/* Results and log levels                                                   */
/* ------------------------------------------------------------------------ */

typedef enum ResultCode {
    Result_Ok = 0,
    Result_Failed = 1,
    Result_NetworkError = 3,
    Result_Unrecognized = 4,
    Result_BadArgument = 5,
    Result_BadState = 6,
    Result_Timeout = 7 /* nothing arrived in the time allowed (Kestro_Client_WaitForFrame) */
} ResultCode;

typedef enum Verbosity {
    Verbosity_None = 0,
    Verbosity_Debug = 1,
    Verbosity_Info = 2,
    Verbosity_Warning = 3,
    Verbosity_Error = 4
} Verbosity;

typedef enum ConnectionType { ConnectionType_Multicast = 0, ConnectionType_Unicast = 1 } ConnectionType;

typedef enum DescriptionType {
    DescriptionType_MarkerSet = 0,
    DescriptionType_RigidBody = 1,
    DescriptionType_Skeleton = 2,
    DescriptionType_ForcePlate = 3,
    DescriptionType_Device = 4
} DescriptionType;

/* ------------------------------------------------------------------------ */
/* Frame of data                                                            */
/* ------------------------------------------------------------------------ */

/* One position: x, y, z in the host's units. */
typedef float MarkerData[3];

typedef struct sMarkerSetData {
    char name[kMaxNameLength];
    int32_t markerCount;
    MarkerData* markers; /* heap array of markerCount positions */
} sMarkerSetData;

typedef struct sRigidBodyData {
    int32_t id;
    float x, y, z;
    float qx, qy, qz, qw; /* vector part first, scalar last */
    float meanError;
    uint16_t params;
} sRigidBodyData;

typedef struct sSkeletonData {
    int32_t id;
    int32_t rigidBodyCount;
    sRigidBodyData* rigidBodies; /* heap array of rigidBodyCount bone poses */
} sSkeletonData;

typedef struct sLabeledMarkerData {
    int32_t id;
    float x, y, z;
    float size;
    uint16_t params; /* protocol 2.6 and later */
    float residual;  /* protocol 3.0 and later */
} sLabeledMarkerData;

typedef struct sAnalogChannelData {
    int32_t frameCount;
    float values[kMaxAnalogFrames];
} sAnalogChannelData;

typedef struct sForcePlateData {
    int32_t id;
    int32_t channelCount;
    sAnalogChannelData channels[kMaxAnalogChannels];
    uint16_t params; /* not written by the frame decoder */
} sForcePlateData;

typedef struct sDeviceData {
    int32_t id;
    int32_t channelCount;
    sAnalogChannelData channels[kMaxAnalogChannels];
    uint16_t params; /* not written by the frame decoder */
} sDeviceData;

/*
 * One frame. A frame handed to the frame callback belongs to the client and is
 * valid only during the callback; keep it with Kestro_CopyFrame. Entries past
 * each count are stale and must not be read. A heap list (markers,
 * rigidBodies, unlabeledMarkers) is read only up to its count; an empty
 * marker set or skeleton has no array (a null pointer).
 */
typedef struct sFrameOfMocapData {
    int32_t frameNumber;
    int32_t markerSetCount;
    sMarkerSetData markerSets[kMaxMarkerSets];
    int32_t unlabeledMarkerCount;
    MarkerData* unlabeledMarkers;
    int32_t rigidBodyCount;
    sRigidBodyData rigidBodies[kMaxRigidBodies];
    int32_t skeletonCount;
    sSkeletonData skeletons[kMaxSkeletons];
    int32_t labeledMarkerCount;
    sLabeledMarkerData labeledMarkers[kMaxLabeledMarkers];
    int32_t forcePlateCount;
    sForcePlateData forcePlates[kMaxForcePlates];
    int32_t deviceCount;
    sDeviceData devices[kMaxDevices];
    uint32_t timecode; /* packed hh:mm:ss:ff, see Kestro_DecodeTimecode */
    uint32_t timecodeSubframe;
    double timestamp;
    uint64_t hostClockTimestamps[3]; /* ticks of the host's high-resolution clock */
    uint16_t params;
} sFrameOfMocapData;

/* ------------------------------------------------------------------------ */
/* Data descriptions                                                        */
/* ------------------------------------------------------------------------ */

typedef struct sMarkerSetDescription {
    char name[kMaxNameLength];
    int32_t markerCount;
    char** markerNames; /* markerCount pointers, each to a 256-byte buffer */
} sMarkerSetDescription;

typedef struct sRigidBodyDescription {
    char name[kMaxNameLength];
    int32_t id;
    int32_t parentId;
    float offsetX, offsetY, offsetZ;
    int32_t markerCount;         /* protocol 3.0 and later, else 0 */
    MarkerData* markerPositions; /* heap array of markerCount, or null */
    int32_t* markerLabels;       /* heap array of markerCount, or null */
} sRigidBodyDescription;

typedef struct sSkeletonDescription {
    char name[kMaxNameLength];
    int32_t id;
    int32_t rigidBodyCount;
    sRigidBodyDescription rigidBodies[kMaxSkeletonRigidBodies];
} sSkeletonDescription;

typedef struct sForcePlateDescription {
    int32_t id;
    char serialNumber[kMaxSerialLength];
    float plateGeometry[5];
    float plateMatrix[12][12];
    float platePoints[4][3];
    int32_t plateType;
    int32_t channelDataType;
    int32_t channelCount;
    char channelNames[kMaxAnalogChannels][kMaxNameLength];
} sForcePlateDescription;

typedef struct sDeviceDescription {
    int32_t id;
    char name[kMaxSerialLength];
    char serialNumber[kMaxSerialLength];
    int32_t deviceType;
    int32_t channelDataType;
    int32_t channelCount;
    char channelNames[kMaxAnalogChannels][kMaxNameLength];
} sDeviceDescription;

typedef union sDataDescriptionPtr {
    sMarkerSetDescription* markerSetDescription;
    sRigidBodyDescription* rigidBodyDescription;
    sSkeletonDescription* skeletonDescription;
    sForcePlateDescription* forcePlateDescription;
    sDeviceDescription* deviceDescription;
} sDataDescriptionPtr;

typedef struct sDataDescription {
    int32_t type;             /* a DescriptionType */
    sDataDescriptionPtr data; /* null for a type the library does not know */
} sDataDescription;

/* A list owned by the application once received; release it with Kestro_FreeDescriptions. */
typedef struct sDataDescriptions {
    int32_t descriptionCount;
    sDataDescription descriptions[kMaxDescriptions];
} sDataDescriptions;

/* ------------------------------------------------------------------------ */
/* Host, connection and discovery records                                   */
/* ------------------------------------------------------------------------ */

typedef struct sServerDescription {
    bool hostPresent;
    char hostComputerName[kMaxNameLength];
    uint8_t hostComputerAddress[4];
    char hostApp[kMaxNameLength];
    uint8_t hostAppVersion[4];
    uint8_t protocolVersion[4];
    uint64_t highResClockFrequency; /* 0 when the host did not say */
    bool connectionInfoValid;
    uint16_t connectionDataPort;
    bool connectionMulticast;
    uint8_t connectionMulticastAddress[4];
} sServerDescription;

typedef struct sKestroClientConnectParams {
    ConnectionType connectionType;
    uint16_t serverCommandPort; /* 0 selects 1510 */
    uint16_t serverDataPort;    /* 0 selects 1511 */
    const char* serverAddress;
    /* Null or empty: multicast uses the address from which the route to the
     * host leaves; unicast the first address this machine's name resolves
     * to (gethostname, then a lookup of it), and fails with "[Client] Unable
     * to find local system." where the name does not resolve: give the
     * address of the interface on the host's network then. */
    const char* localAddress;
    const char* multicastAddress; /* null or empty: 239.255.42.99 */
} sKestroClientConnectParams;

typedef struct sKestroDiscoveredServer {
    char localAddress[16];
    char serverAddress[16];
    uint16_t serverCommandPort;
    sServerDescription serverDescription;
} sKestroDiscoveredServer;

/* ------------------------------------------------------------------------ */
/* Stream health                                                            */
/* ------------------------------------------------------------------------ */

/* Why the last refused frame was refused (sKestroStreamStats.lastRefusal). */
typedef enum KestroFrameRefusal {
    FrameRefusal_None = 0,               /* no frame refused on this connection */
    FrameRefusal_HostVersionUnknown = 1, /* a frame came before the host said which protocol it speaks */
    FrameRefusal_Malformed = 2           /* the decoder refused the payload (truncated, a count out of range, out of
                                            memory); a Debug log line says which */
} KestroFrameRefusal;

/* Where sKestroStreamStats.kernelDrops came from. */
typedef enum KestroKernelDropSource {
    KernelDropSource_None = 0,         /* neither source could be read (no socket watched yet) */
    KernelDropSource_SocketOption = 1, /* the counter the kernel attaches to received datagrams (SO_RXQ_OVFL) */
    KernelDropSource_ProcNetUdp = 2    /* the socket's "drops" column in /proc/net/udp, read by the query */
} KestroKernelDropSource;

/*
 * The health of one client's stream: counters since the current (or last)
 * connection started, read with Kestro_Client_GetStreamStats from any thread
 * at any time. Every counter starts at 0 when a connection starts and stays
 * readable after Disconnect. Counters are read one by one without a lock, so
 * two of them may differ by the datagram under way.
 *
 * Set `size` to sizeof(sKestroStreamStats) before the call. Only the fields
 * that `size` holds are written, so a caller built against this header keeps
 * working with a later library whose record has grown; a larger size (a caller
 * built against a later header) gets the fields this library knows and the
 * rest of the record is left as it was.
 *
 * "Frames" here are the frames the host streams (the data channel; in unicast
 * the frames that come from a port other than the host's command port), not
 * those that GetLastFrameOfData requests.
 */
typedef struct sKestroStreamStats {
    uint32_t size;            /* in: the record's size in bytes; at least 8 and a multiple of 8 */
    int32_t lastRefusal;      /* a KestroFrameRefusal: the reason of the last refused frame */
    uint64_t framesReceived;  /* streamed frame datagrams accepted from the host, refused ones included */
    uint64_t framesDelivered; /* frames handed to the frame callback (none while no callback is installed) */
    /* The sequence of frame numbers. Frame numbers are compared by their
     * difference modulo 2^32 read as signed (serial-number arithmetic, as in
     * RFC 1982), so 2147483647 followed by -2147483648 is the next frame, not
     * a jump. A frame at most 128 numbers newer than the newest so far moves
     * the sequence on; the numbers it skips count as lost until they arrive.
     * A frame at most 128 numbers older than the newest is a duplicate (its
     * number was seen) or out of order (it was not; it is then no longer
     * lost). A frame further away, older or newer, is out of the sequence:
     * it starts a new one only when the next frame lies within 128 numbers of
     * it too (two in a row, with no frame of the sequence between them), then
     * further back as a host restart, further on as a gap whose numbers count
     * as lost. Otherwise it is stray (framesStray) and nothing else changes.
     * A range of numbers seen alongside the sequence (framesOtherStream)
     * takes over only after 128 frames in a row, as a host restart; and when
     * the range a restart or a gap left goes on, it was a second stream and
     * that restart or gap is taken back. The first frame after a host
     * information message that came after the connection's first starts a
     * new sequence at once (a host restart). Every decoded frame is still
     * handed to the callback, duplicates, late and stray ones included;
     * Kestro_Client_WaitForFrame never returns a late or stray one. */
    uint64_t framesLost;       /* frame numbers skipped and not (yet) seen */
    uint64_t framesDuplicate;  /* frames whose number was already seen */
    uint64_t framesOutOfOrder; /* frames that arrived after a newer one (and were not duplicates) */
    uint64_t hostRestarts;     /* times the sequence started again (see above) */
    uint64_t framesRefused;    /* frames the decoder refused; see lastRefusal */
    uint64_t datagramsShort;   /* datagrams that did not hold the payload their header announced */
    /* Datagrams dropped because they came from another sender than the host
     * (for a reply: the host's command address and port); see lastForeign*. */
    uint64_t datagramsForeign;
    /* Datagrams the kernel dropped on the socket that carries the frames (the
     * multicast data socket; in unicast the one socket) because its receive
     * buffer was full: a callback too slow for the stream, or a buffer too
     * small (net.core.rmem_max). See kernelDropSource. After Disconnect it
     * is the count the kernel had when the socket closed. */
    uint64_t kernelDrops;
    uint64_t overCapacityNames;    /* marker set names cut to kMaxNameLength - 1 */
    uint64_t overCapacityChannels; /* plates and devices of more than kMaxAnalogChannels channels */
    uint64_t overCapacitySamples;  /* plates and devices with channels of more than kMaxAnalogFrames values */
    uint64_t requestsSent;         /* requests sent (first attempts), the connection's handshake included */
    uint64_t requestsResent;       /* further attempts of requests whose earlier attempt got no answer */
    uint64_t requestsTimedOut;     /* requests that got no answer on any attempt */
    uint64_t framesPulled;         /* frames Kestro_Client_WaitForFrame returned */
    /* Frames that no Kestro_Client_WaitForFrame took before a newer one
     * replaced them; counted only from the first WaitForFrame on. Skipped by
     * the puller's choice, so not lost. */
    uint64_t framesSuperseded;
    /* Seconds since the last streamed frame arrived, and since any datagram
     * from the host's address arrived; -1 while none has. Measured against
     * the system's monotonic clock (other datagrams are stamped on its coarse
     * form), so good to a few milliseconds. */
    double secondsSinceLastFrame;
    double secondsSinceLastHeard;
    /* Time spent in the frame callback: the longest call and the mean over
     * framesDelivered calls, in seconds (0 while none). */
    double callbackMaxSeconds;
    double callbackMeanSeconds;
    int32_t kernelDropSource;    /* a KestroKernelDropSource */
    uint32_t lastForeignPort;    /* the last foreign sender's port (0 while none) */
    char lastForeignAddress[16]; /* the last foreign sender's dotted IPv4 address; empty while none */
    /* Frames out of the sequence that started no new one (see above): a
     * stale datagram, or a second stream. */
    uint64_t framesStray;
    /* The stray frames that went on with a range of numbers running alongside
     * the sequence: a second stream on the same multicast group and port,
     * from the same address, which the sender filter cannot tell apart (two
     * hosts on one machine, say). Give each host its own group or port. */
    uint64_t framesOtherStream;
} sKestroStreamStats;

/* ------------------------------------------------------------------------ */
/* Euler angles                                                             */
/* ------------------------------------------------------------------------ */

/* A quaternion (x, y, z vector part, w scalar), or three Euler angles in
 * radians with their order code in w. */
typedef struct Quat {
    double x, y, z, w;
} Quat;

typedef double HMatrix[4][4];

typedef enum KestroEulerOrder {
    EulerOrder_XYZs = 0,
    EulerOrder_XYXs,
    EulerOrder_XZYs,
    EulerOrder_XZXs,
    EulerOrder_YZXs,
    EulerOrder_YZYs,
    EulerOrder_YXZs,
    EulerOrder_YXYs,
    EulerOrder_ZXYs,
    EulerOrder_ZXZs,
    EulerOrder_ZYXs,
    EulerOrder_ZYZs,
    EulerOrder_ZYXr,
    EulerOrder_XYXr,
    EulerOrder_YZXr,
    EulerOrder_XZXr,
    EulerOrder_XZYr,
    EulerOrder_YZYr,
    EulerOrder_ZXYr,
    EulerOrder_YXYr,
    EulerOrder_YXZr,
    EulerOrder_ZXZr,
    EulerOrder_XYZr,
    EulerOrder_ZYZr
} KestroEulerOrder;

KESTRO_C_API Quat Eul_(float ai, float aj, float ah, int order);
KESTRO_C_API Quat Eul_ToQuat(Quat ea);
KESTRO_C_API void Eul_ToHMatrix(Quat ea, HMatrix M);
KESTRO_C_API Quat Eul_FromHMatrix(HMatrix M, int order);
KESTRO_C_API Quat Eul_FromQuat(Quat q, int order);

/* ------------------------------------------------------------------------ */
/* Callbacks and handles                                                    */
/* ------------------------------------------------------------------------ */

/*
 * The rules of a client's callbacks (the frame callback, the log callback and
 * the packet tap):
 *  - They run on the client's own threads: the frame callback and the tap on
 *    the receiving threads, the log callback on whichever library thread logs.
 *  - Connect, Disconnect and destruction of the client that runs the callback
 *    would have to stop the very thread they are called on. Inside any of the
 *    three, Kestro_Client_Connect, Kestro_Client_Disconnect and
 *    Kestro_Client_Destroy (and KestroClient's Connect, Initialize and
 *    Disconnect) do nothing and return Result_BadState with an error line; the
 *    client goes on as before. Make these calls from a thread of your own. In
 *    C++, never delete a client inside its callbacks.
 *  - A request (SendMessageAndWait, GetDataDescriptionList,
 *    GetLastFrameOfData) waits for its reply on the thread that receives the
 *    host's replies. Made on that thread it cannot be answered: it ends with
 *    its time-out, and nothing is received meanwhile. In unicast one thread
 *    receives everything and runs the frame callback, so a request inside the
 *    frame callback of a unicast client always ends this way; in multicast the
 *    frame callback runs on the data thread, and its requests are answered.
 */

/* Receives every library message with its level; may run on any library thread. */
typedef void (*KestroLogCallback)(Verbosity level, const char* message);
/* Runs on the receiving thread; the frame is valid only during the call. */
typedef void (*KestroFrameCallback)(sFrameOfMocapData* frame, void* context);
/* Runs on the discovery thread; the record is valid only during the call. */
typedef void (*KestroDiscoveryCallback)(const sKestroDiscoveredServer* server, void* context);

/* The socket a datagram came in on, as a packet tap reports it. */
typedef enum KestroPacketChannel {
    PacketChannel_Command = 0, /* the command socket; in unicast it carries everything, frames too */
    PacketChannel_Data = 1     /* the multicast data socket */
} KestroPacketChannel;

/*
 * Sees every datagram a client receives, on the receiving thread, before the
 * library filters or decodes anything: datagrams from other senders, short or
 * malformed ones too. `datagram` holds the `length` bytes received (packet
 * header first) and is valid only during the call. `channel` is a
 * KestroPacketChannel. `sourceAddress` is the sender's IPv4 address in network
 * byte order, `sourcePort` its port in host byte order. `localTimeNs` is the
 * system's real-time clock (CLOCK_REALTIME, nanoseconds since 1970-01-01 UTC)
 * read right after the datagram was received. Return quickly: the receiving
 * thread waits for the tap before it handles the datagram. The rules of the
 * callbacks above hold for the tap too.
 */
typedef void (*KestroPacketTap)(const unsigned char* datagram, int length, int channel, unsigned int sourceAddress,
                                unsigned short sourcePort, unsigned long long localTimeNs, void* context);

typedef struct KestroClientHandle_t KestroClientHandle_t;
typedef struct KestroDiscovery_t KestroDiscovery_t;

/* ------------------------------------------------------------------------ */
/* C functions                                                              */
/* ------------------------------------------------------------------------ */

KESTRO_C_API ResultCode Kestro_GetVersion(unsigned char version[4]);
KESTRO_C_API ResultCode Kestro_SetLogCallback(KestroLogCallback callback);
/* Replaces the 128-bit key of the host check, process-wide. Null: Result_BadArgument. */
KESTRO_C_API ResultCode Kestro_SetHostCheckKey(const unsigned int key[4]);
KESTRO_C_API void Kestro_DecodeID(int id, int* upper, int* lower);
KESTRO_C_API ResultCode Kestro_DecodeTimecode(unsigned int timecode, unsigned int subframe, int* hour, int* minute,
                                              int* second, int* frame, int* subframeOut);
KESTRO_C_API ResultCode Kestro_TimecodeStringify(unsigned int timecode, unsigned int subframe, char* buffer,
                                                 int bufferSize);
/* The copy owns new arrays, one for each list whose count is positive; release it with Kestro_FreeFrame,
 * never a client's frame. Kestro_FreeFrame releases exactly those arrays (an empty list owns none, in a
 * copy as in a pulled frame) and sets their pointers to null, so releasing a record twice is harmless. */
KESTRO_C_API ResultCode Kestro_CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* target);
KESTRO_C_API ResultCode Kestro_FreeFrame(sFrameOfMocapData* frame);
KESTRO_C_API ResultCode Kestro_FreeDescriptions(sDataDescriptions* descriptions);

KESTRO_C_API ResultCode Kestro_Client_Create(KestroClientHandle_t** outClient);
/* Destroy, Connect and Disconnect do nothing and return Result_BadState inside the client's own
 * callbacks (see the rules of the callbacks). Disconnect and Destroy wake a Kestro_Client_WaitForFrame
 * that waits and return once it has left. */
KESTRO_C_API ResultCode Kestro_Client_Destroy(KestroClientHandle_t* client);
KESTRO_C_API ResultCode Kestro_Client_Connect(KestroClientHandle_t* client, const sKestroClientConnectParams* params);
KESTRO_C_API ResultCode Kestro_Client_Disconnect(KestroClientHandle_t* client);
KESTRO_C_API ResultCode Kestro_Client_SetFrameReceivedCallback(KestroClientHandle_t* client,
                                                               KestroFrameCallback callback);
/* Installs the packet tap and its context as one pair, also while connected;
 * a null tap removes it. A call already under way may still run with the
 * previous pair when this returns. The pair survives Connect and Disconnect. */
KESTRO_C_API ResultCode Kestro_Client_SetPacketTap(KestroClientHandle_t* client, KestroPacketTap tap, void* context);
/*
 * Fetches the host's model. Result_Ok: *outDescriptions is a list that belongs
 * to the caller; release it with Kestro_FreeDescriptions. Result_Failed: no
 * reply came, or the reply could not be decoded (an error line says which);
 * *outDescriptions is null.
 */
KESTRO_C_API ResultCode Kestro_Client_GetDataDescriptionList(KestroClientHandle_t* client,
                                                             sDataDescriptions** outDescriptions);
/* Copies what is known of the host into the caller's record. Result_NetworkError while no host has
 * answered; after a failed connect, hostPresent tells a host that failed the host check from none. */
KESTRO_C_API ResultCode Kestro_Client_GetServerDescription(KestroClientHandle_t* client,
                                                           sServerDescription* outDescription);
/* Sends a text command and waits for the reply: up to `attempts` sends, each waiting `timeoutMs`.
 * On Result_Ok, *outReply points at the reply's *outReplyLength bytes; they belong to the client and
 * stay valid only until its next request. Result_Unrecognized: the host does not know the command;
 * Result_NetworkError: no reply on any attempt. On failure *outReply is null and the length 0. */
KESTRO_C_API ResultCode Kestro_Client_SendMessageAndWait(KestroClientHandle_t* client, const char* command,
                                                         int attempts, int timeoutMs, void** outReply,
                                                         int* outReplyLength);
/* Age in seconds of a host clock value (hostClockTimestamps) by the client's host clock estimate;
 * the lowest double (-DBL_MAX) while there is no estimate yet. */
KESTRO_C_API ResultCode Kestro_Client_SecondsSinceHostTimestamp(KestroClientHandle_t* client, uint64_t hostTimestamp,
                                                                double* outSeconds);

/* Copies the client's stream health counters (sKestroStreamStats) into *outStats, of which only the
 * first outStats->size bytes are written. Never waits for the receiving threads; within a millisecond
 * of the process's first client being made, it sleeps out that millisecond (the callback times are
 * converted at a rate measured over it). A null pointer, or a size below 8 or not a multiple of 8:
 * Result_BadArgument with an error line. */
KESTRO_C_API ResultCode Kestro_Client_GetStreamStats(KestroClientHandle_t* client, sKestroStreamStats* outStats);
/*
 * Pulls the newest streamed frame, for callers that do not live on the frame
 * callback (game loops, GUIs, scripting languages).
 *
 * Copies into *outFrame the newest frame that is newer than the frame any
 * WaitForFrame on this client returned last, waiting up to `timeoutMs` for one
 * (0: do not wait). "Newer" is per client: when several threads pull, each
 * frame goes to at most one of them, and every call gets a frame newer than
 * the one the previous call (on any thread) got; no two calls ever return the
 * same frame. Frames are taken in the order of their frame numbers, so
 * duplicates, late and stray frames are never returned; only after a
 * confirmed host restart (sKestroStreamStats) can a frame number be lower
 * than the one returned before. Frames nobody pulled in time
 * are counted as framesSuperseded, not as lost.
 *
 * The copy is the caller's: the lists (marker positions, skeleton bones,
 * unlabeled markers) are new heap arrays, released with Kestro_FreeFrame. Pass
 * a record that is zeroed (for example static, or from calloc) or that holds a
 * frame from an earlier WaitForFrame or Kestro_CopyFrame, released or not:
 * WaitForFrame first releases the arrays the record holds (as Kestro_FreeFrame
 * does), so reusing one record call after call never leaks, and releasing it
 * with Kestro_FreeFrame between calls is fine too. A record of any other
 * origin must be zeroed first. On Result_Timeout, Result_BadState and
 * Result_BadArgument the record is left untouched; Result_Failed (memory ran
 * out while copying) leaves it holding no frame.
 *
 * Results: Result_Ok; Result_Timeout when no newer frame arrived in time;
 * Result_BadState when the client is not connected, or when Disconnect or
 * destruction ended the wait (both wake a waiting call and let it return
 * before they go on); Result_BadArgument for a null frame or a negative
 * time-out, with an error line.
 *
 * Cost: until the first call, the client does nothing for it. From then on
 * the receiving thread copies each new frame's payload bytes (the datagram,
 * not the 283 KB record) once for the pullers; the caller's thread decodes it
 * into *outFrame. A slow puller never delays reception.
 */
KESTRO_C_API ResultCode Kestro_Client_WaitForFrame(KestroClientHandle_t* client, sFrameOfMocapData* outFrame,
                                                   int timeoutMs);

/*
 * Frame accessors. A frame whose rigid body or skeleton count lies outside 0 to
 * its capacity (kMaxRigidBodies, kMaxSkeletons), or a skeleton that counts
 * bones but has no array for them, is refused with Result_BadArgument.
 */
KESTRO_C_API ResultCode Kestro_Frame_GetRigidBodyCount(const sFrameOfMocapData* frame, int* outCount);
KESTRO_C_API ResultCode Kestro_Frame_GetRigidBody(const sFrameOfMocapData* frame, int index,
                                                  sRigidBodyData* outRigidBody);
KESTRO_C_API ResultCode Kestro_Frame_GetSkeletonCount(const sFrameOfMocapData* frame, int* outCount);
KESTRO_C_API ResultCode Kestro_Frame_Skeleton_GetId(const sFrameOfMocapData* frame, int skeletonIndex, int* outId);
KESTRO_C_API ResultCode Kestro_Frame_Skeleton_GetRigidBodyCount(const sFrameOfMocapData* frame, int skeletonIndex,
                                                                int* outCount);
KESTRO_C_API ResultCode Kestro_Frame_Skeleton_GetRigidBody(const sFrameOfMocapData* frame, int skeletonIndex,
                                                           int rigidBodyIndex, sRigidBodyData* outRigidBody);

KESTRO_C_API ResultCode Kestro_BroadcastServerDiscovery(sKestroDiscoveredServer* outServers, int* inOutServerCount,
                                                        unsigned int timeoutMillisec);
KESTRO_C_API ResultCode Kestro_CreateAsyncServerDiscovery(KestroDiscovery_t** outDiscovery,
                                                          KestroDiscoveryCallback callback, void* context);
/* Ends and frees the discovery; no callback runs once it returns. Called from
 * that discovery's own callback it frees nothing and returns Result_BadState. */
KESTRO_C_API ResultCode Kestro_FreeAsyncServerDiscovery(KestroDiscovery_t* discovery);

/* ------------------------------------------------------------------------ */
/* C++ interface                                                            */
/* ------------------------------------------------------------------------ */

#ifdef __cplusplus

#include <netinet/in.h>

#include <cstdarg>
#include <string>
#include <utility>
#include <vector>

class ClientCore;
class KestroClient;
class KestroServerDiscovery;

namespace KestroHelper {

// Logging: one process-wide callback; messages are dropped while none is set.
KESTRO_API ResultCode SetErrorMsgHandlerFunc(KestroLogCallback callback);
KESTRO_API void LogMessage(Verbosity level, const char* format, ...) __attribute__((format(printf, 2, 3)));
KESTRO_API void LogMessageV(Verbosity level, const char* format, va_list args);
KESTRO_API void SetCurrentThreadName(const char* name);

// Host check key, process-wide; the built-in default serves until this is called.
KESTRO_API ResultCode SetHostCheckKey(const uint32_t key[4]);

// Sockets. Descriptors are plain ints; -1 means none.
KESTRO_API int InitializeSockets();
KESTRO_API int UninitializeSockets();
KESTRO_API bool IsSocketValid(int socket);
KESTRO_API int CloseSocket(int socket);
KESTRO_API std::string GetSocketErrorText(int error);
KESTRO_API int ProcessSocketError();
KESTRO_API int CreateUDPSocket(unsigned int localAddress, unsigned short port);
KESTRO_API int CreateSocketForBroadcasting(unsigned int localAddress, unsigned short port);
KESTRO_API int CreateMultiCast(in_addr localAddress, int port, in_addr multicastAddress);
KESTRO_API int Broadcast(int socket, unsigned short port, char* buffer, int length);
KESTRO_API int SendToAddress(int socket, unsigned short port, in_addr address, char* buffer, int length);
KESTRO_API void ShutdownSocket(int* socket);

// Local addresses (network byte order).
KESTRO_API int IPAddress_StringToAddr(const char* text, in_addr* result);
KESTRO_API int GetLocalIPAddresses(unsigned int* addresses, int capacity);
KESTRO_API in_addr GetBestLocalAddress(const char* hostAddress);

// Frames and descriptions.
KESTRO_API void CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* target);
KESTRO_API void FreeFrame(sFrameOfMocapData* frame);
KESTRO_API ResultCode FreeDescriptions(sDataDescriptions* descriptions);

// Version, timecode, identifiers, Euler angles.
KESTRO_API ResultCode KestroVersion(unsigned char version[4]);
KESTRO_API bool DecodeTimecode(unsigned int timecode, unsigned int subframe, int* hour, int* minute, int* second,
                               int* frame, int* subframeOut);
KESTRO_API ResultCode TimecodeStringify(unsigned int timecode, unsigned int subframe, char* buffer, int bufferSize);
KESTRO_API void DecodeID(int id, int* upper, int* lower);
KESTRO_API void QuatToEuler(const float quaternion[4], KestroEulerOrder order, float& angle1, float& angle2,
                            float& angle3);

}  // namespace KestroHelper

KESTRO_API KestroClient* FromHandle(KestroClientHandle_t* handle);
KESTRO_API KestroClientHandle_t* HandleFrom(KestroClient* client);
KESTRO_API KestroServerDiscovery* FromHandle(KestroDiscovery_t* handle);
KESTRO_API KestroDiscovery_t* HandleFrom(KestroServerDiscovery* discovery);

// One client: a multicast or unicast engine behind one pointer. Connect,
// Disconnect and destruction must not overlap other calls on the same client.
// Inside the client's callbacks Connect and Disconnect are refused
// (Result_BadState), and the client must not be deleted there (see the rules
// of the callbacks above). The one exception is WaitForFrame: Disconnect and
// destruction wake a call that waits, which then returns Result_BadState, and
// wait for it to leave before they go on, so no call returns a frame of the
// next connection.
class KESTRO_API KestroClient {
public:
    KestroClient();
    explicit KestroClient(int type);  // non-zero: unicast
    ~KestroClient();
    KestroClient(const KestroClient&) = delete;
    KestroClient& operator=(const KestroClient&) = delete;

    ResultCode Connect(const sKestroClientConnectParams& params);
    ResultCode Disconnect();
    ResultCode Initialize(const char* localAddress, const char* serverAddress, int commandPort = 0, int dataPort = 0);

    ResultCode SetFrameReceivedCallback(KestroFrameCallback callback, void* context = nullptr);
    // The packet tap; the same rules as Kestro_Client_SetPacketTap.
    ResultCode SetPacketTap(KestroPacketTap tap, void* context = nullptr);
    ResultCode SetMessageCallback(void (*callback)(int level, char* message));
    void SetVerbosityLevel(int level);

    ResultCode GetServerDescription(sServerDescription* description);
    // Result_Ok: *descriptions is the caller's list (release it with
    // FreeDescriptions). Result_Failed: no reply, or one that could not be
    // decoded; *descriptions is then null, or untouched when no reply came.
    ResultCode GetDataDescriptionList(sDataDescriptions** descriptions);
    // The same request, answering the list's descriptionCount (0 on failure).
    // With a null pointer only the count is wanted and the list is released.
    int GetDataDescriptions(sDataDescriptions** descriptions);
    // Sends a text command and waits for the reply: 10 attempts of 20 ms, or
    // the attempts and time-out given. *reply points into the client's own
    // buffer and stays valid only until the next request on this client, from
    // any thread; copy what you keep. Replies carry no request id: a host
    // slower than one attempt gets the command again, and its late reply can
    // then be taken as the reply to the next request. Give commands the host
    // is slow to answer a time-out longer than it takes.
    ResultCode SendMessageAndWait(const char* command, void** reply, int* replyLength);
    ResultCode SendMessageAndWait(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength);
    // Asks the host for its current frame over the command channel and waits
    // up to 500 ms; null when none came. The frame belongs to the client and
    // stays valid only until the next request on this client, from any thread;
    // an answer that comes when no frame request waits (repeated or late) is
    // dropped and never replaces it.
    sFrameOfMocapData* GetLastFrameOfData();
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;
    // The stream health counters and the latest-frame pull; the same rules as
    // Kestro_Client_GetStreamStats and Kestro_Client_WaitForFrame.
    ResultCode GetStreamStats(sKestroStreamStats* stats) const;
    ResultCode WaitForFrame(sFrameOfMocapData* frame, int timeoutMs);

    ResultCode KestroVersion(unsigned char version[4]);
    bool DecodeTimecode(unsigned int timecode, unsigned int subframe, int* hour, int* minute, int* second, int* frame,
                        int* subframeOut);
    bool TimecodeStringify(unsigned int timecode, unsigned int subframe, char* buffer, int bufferSize);
    void DecodeID(unsigned int id, int* upper, int* lower);
    void CopyFrame(sFrameOfMocapData* source, sFrameOfMocapData* target);
    void FreeFrame(sFrameOfMocapData* frame);
    ResultCode FreeDescriptions(sDataDescriptions* descriptions);

private:
    // It refuses to destroy a client from inside the client's own callbacks.
    friend ResultCode(::Kestro_Client_Destroy)(KestroClientHandle_t* client);

    ClientCore* core;  // never null; owned
};

// Finds hosts by broadcast on every running IPv4 interface. The callback runs
// on the discovery thread and must not call back into this object.
class KESTRO_API KestroServerDiscovery {
public:
    using InterfacePair = std::pair<sockaddr_in, sockaddr_in>;  // local address, broadcast address

    KestroServerDiscovery();
    ~KestroServerDiscovery();
    KestroServerDiscovery(const KestroServerDiscovery&) = delete;
    KestroServerDiscovery& operator=(const KestroServerDiscovery&) = delete;

    bool StartDiscovery(unsigned short port = 0);
    bool StartDiscovery(const std::vector<InterfacePair>& interfaces);
    bool EndDiscovery();
    void SetServerDiscoveredCallback(KestroDiscoveryCallback callback, void* context);
    std::vector<sKestroDiscoveredServer> GetAllDiscoveredServers() const;
    std::vector<InterfacePair> GetAllInterfaceBroadcasts() const;

    struct OutstandingBroadcast;
    struct Impl;

private:
    Impl* impl;  // owned; holds the entries, the thread and both locks
};

#endif /* __cplusplus */

#endif /* KESTROLIB_H */
