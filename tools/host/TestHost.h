// A simulated motion-capture host for development and for the integration
// tests: it answers the command channel, streams a synthetic scene and lets a
// test inject faults and raw datagrams. The program kestro-host wraps it.
//
// Threads: one command thread (command socket, client table, command replies)
// and one stream thread (data socket, frame schedule). Every public method may
// be called from any thread; options that change while running live behind
// the host's own small locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "Recording.h"
#include "protocol/WireFormat.h"

namespace kestro::host {

// A recorded session served instead of the synthetic scene.
struct ReplayOptions {
    std::shared_ptr<const Recording> recording;  // null: the synthetic scene
    double speed = 1;                            // capture time runs this many times faster than real time
    bool loop = false;                           // start over after the last frame, frame numbers rising on
};

// What the synthetic scene holds. Every value of a frame follows from these
// counts, the seed and the frame number, so a test can predict it exactly.
struct SceneOptions {
    int markerSets = 2, markersPerSet = 4, unlabeledMarkers = 3, rigidBodies = 5, skeletons = 1, bonesPerSkeleton = 21,
        labeledMarkers = 10, forcePlates = 1, devices = 1, analogChannels = 3, samplesPerChannel = 4;
    // Markers of each rigid body and bone: in the descriptions from 3.0, and
    // in the frames of hosts before 3.0 (synthetic values the decoder skips).
    int rigidBodyMarkers = 3;
    uint32_t seed = 1;
    // Names of the first rigid bodies in the descriptions; the others are
    // "RigidBody<n>".
    std::vector<std::string> rigidBodyNames;
    // The rigid body (numbered from 1; 0: none) that is occluded in every
    // other second of the scene's time, from second 1 on: untracked, its pose
    // all zero, as a capture system sends a body it lost.
    int occludedBody = 0;
    // Nominal capture rate of the scene's own time: frame n is taken at
    // n / frameRate seconds (timestamp, timecode, motion). Independent of the
    // rate at which the host streams.
    double frameRate = 120;
};

// Faults applied to the streamed frames. The command-channel shares act on
// both directions of the command channel: requests the host ignores, replies
// it loses.
struct FaultOptions {
    double dropShare = 0;         // share of frames not sent, 0..1
    int delayMs = 0;              // every frame leaves this much later than scheduled
    bool duplicate = false;       // every frame is sent twice
    bool reorder = false;         // frames leave in swapped pairs (2, 1, 4, 3, ...)
    double requestDropShare = 0;  // share of incoming command datagrams ignored
    double replyDropShare = 0;    // share of command replies not sent
    int replyDelayMs = 0;         // every command reply leaves this much later
};

struct HostOptions {
    HostOptions();  // fills key with the built-in host check key

    std::string address = "127.0.0.1";  // bind address of both sockets; multicast interface
    // Outgoing interface of the multicast frames; empty: `address`. Must be
    // given when `address` is 0.0.0.0 (needed to hear discovery broadcasts)
    // and the host streams by multicast.
    std::string multicastInterface;
    uint16_t commandPort = 0;  // 0: ephemeral, see CommandPort()
    bool multicast = true;     // false: stream by unicast to every client that connected
    std::string multicastGroup = "239.255.42.99";
    uint16_t dataPort = 1511;  // multicast destination port (tests pass a free port)
    kestro::ProtocolVersion version{3, 1};
    bool extendedHostInfo = true;        // 279-byte host info (false: 264)
    uint64_t clockFrequency = 10000000;  // host clock ticks per second, from the steady clock
    double frameRate = 120;              // 0: do not stream
    uint32_t key[4];                     // host check key; defaults to kestro::DefaultHostCheckKey
    bool legacyDiscovery = false;        // answer KST_DISCOVERY with KST_UNRECOGNIZED_REQUEST
    std::string appName = "KestroHost";
    uint8_t appVersion[4] = {1, 0, 0, 0};
    int clientTimeoutMs = 2000;  // a unicast client silent for longer is dropped
    SceneOptions scene;
    FaultOptions faults;
    // With a recording: its host info (name, versions, clock rate), its
    // description list and its frames at their captured timing, with an echo
    // clock that follows the captured host clock. The connection fields of the
    // host info, the key, the transport and the faults stay this host's own.
    ReplayOptions replay;
};

// Releases the arrays of a frame made by TestHost::BuildSceneFrame.
void FreeSceneFrame(sFrameOfMocapData* frame);

class TestHost {
public:
    explicit TestHost(HostOptions options);
    ~TestHost();  // stops and joins everything
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Opens both sockets and starts the threads. False (with a reason in
    // `error`) when a socket cannot be opened or the scene does not fit one
    // datagram; nothing is left running then.
    bool Start(std::string* error = nullptr);
    void Stop();
    bool Running() const;

    uint16_t CommandPort() const;
    uint16_t DataSourcePort() const;  // port the streamed frames come from (!= command port)

    // The frame the host streams as frame number n (host clock fields aside);
    // tests compare against it. The caller releases it with FreeSceneFrame.
    // `out` is overwritten without releasing what it held.
    static void BuildSceneFrame(const SceneOptions& scene, int frameNumber, sFrameOfMocapData* out);
    // The scene's model; the caller releases it with KestroHelper::FreeDescriptions.
    // In the order marker sets, rigid bodies, skeletons, force plates, devices,
    // cut at kMaxDescriptions entries. Null only when memory runs out.
    static sDataDescriptions* BuildSceneDescriptions(const SceneOptions& scene);
    // The largest scene of this shape whose frame still fits one datagram for
    // version v (counts of rigid bodies and labeled markers grown).
    static SceneOptions MaximalScene(kestro::ProtocolVersion v);

    // The host clock now, in ticks of the configured frequency (in a replay:
    // the captured host clock at the capture time being replayed).
    uint64_t HostClockNow() const;
    // A replay without loop has sent its last frame.
    bool ReplayFinished() const;

    // Stats (thread-safe).
    // Frame datagrams sent (a duplicated frame counts twice; in unicast one
    // per frame, whatever the number of clients).
    uint64_t FramesSent() const;
    int UnicastClientCount() const;
    uint64_t KeepAlivesReceived() const;
    uint64_t EchoRequestsReceived() const;
    uint64_t ConnectsReceived() const;
    uint64_t DiscoveriesReceived() const;
    uint64_t HostChecksReceived() const;
    uint64_t CommandsReceived() const;  // every KST_COMMAND, host checks included
    uint64_t DescriptionRequestsReceived() const;
    uint64_t FrameRequestsReceived() const;
    std::string LastCommand() const;  // text of the latest KST_COMMAND

    // Waits (true when the condition held before the deadline of `ms`).
    bool WaitForFramesSent(uint64_t n, int ms) const;
    bool WaitForUnicastClients(int n, int ms) const;
    bool WaitForKeepAlives(uint64_t n, int ms) const;
    bool WaitForEchoRequests(uint64_t n, int ms) const;
    bool WaitForConnects(uint64_t n, int ms) const;

    // Hooks.
    // Off: returns once no frame is under way, so FramesSent is final (frames
    // held back by the delay fault still go out when due).
    void SetStreaming(bool on);
    void SetAnswering(bool on);  // stop answering commands (they are still counted)
    void SetCommandReply(const std::string& command, const std::string& reply);  // else UNRECOGNIZED
    void ClearCommandReply(const std::string& command);
    // Raw datagrams for malformed-input tests. From the data socket to the
    // group (multicast) or to every registered client (unicast; false when
    // there is none); or from the command socket to every registered client.
    // Not to be called concurrently with Start or Stop.
    bool SendRawToClients(const void* datagram, size_t length);  // raw datagram to group / clients
    bool SendRawFromCommandPort(const void* datagram, size_t length);
    // Answer every request with this message id by these bytes, verbatim
    // (for instance a short KST_HOST_INFO, or a host check reply of 8 bytes).
    void SetRawReply(uint16_t requestId, const void* datagram, size_t length);
    void ClearRawReply(uint16_t requestId);
    void SetFaults(const FaultOptions& f);
    void RestartClock();  // a new host clock origin, as after a host restart
    void SetVersion(kestro::ProtocolVersion v);
    void SetKey(const uint32_t key[4]);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::host
