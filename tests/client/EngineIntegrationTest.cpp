// Both engines against the test host on loopback. Every test runs its own
// host on ephemeral ports, with a data port and multicast group of its own.
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <memory>

#include "EngineTestSupport.h"
#include "TestHost.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "protocol/FrameDecoder.h"
#include "protocol/HostCheck.h"
#include "support/HostCaughtUp.h"
#include "support/Timing.h"

using namespace enginetest;
using kestro::ProtocolVersion;
using kestro::host::HostOptions;
using kestro::host::TestHost;

namespace {

HostOptions LoopbackHost(ProtocolVersion v = {3, 1}, bool multicast = true) {
    HostOptions o;
    o.address = "127.0.0.1";
    o.commandPort = 0;
    o.multicast = multicast;
    o.multicastGroup = FreshGroup();
    o.dataPort = FreeUdpPort();
    o.version = v;
    o.frameRate = 200;
    return o;
}

struct Connection {
    HostOptions options;
    std::unique_ptr<TestHost> host;
    std::unique_ptr<ClientCore> core;

    explicit Connection(HostOptions o, bool unicast = false) : options(std::move(o)) {
        host = std::make_unique<TestHost>(options);
        std::string error;
        EXPECT_TRUE(host->Start(&error)) << error;
        if (unicast)
            core = std::make_unique<UnicastClientCore>();
        else
            core = std::make_unique<ClientCore>();
    }
    ResultCode Connect() {
        return core->Initialize("127.0.0.1", "127.0.0.1", host->CommandPort(), options.dataPort,
                                options.multicastGroup.c_str());
    }
};

// Collects deep copies of the frames the callback sees.
class FrameSink {
public:
    ~FrameSink() {
        for (auto& f : frames_) KestroHelper::FreeFrame(f.get());
    }
    static void Callback(sFrameOfMocapData* frame, void* context) {
        auto* self = static_cast<FrameSink*>(context);
        auto copy = std::make_unique<sFrameOfMocapData>();
        KestroHelper::CopyFrame(frame, copy.get());
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->frames_.push_back(std::move(copy));
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.size();
    }
    bool WaitForCount(size_t n) {
        return WaitUntil([&] { return Count() >= n; });
    }
    bool Saw(int frameNumber) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& f : frames_)
            if (f->frameNumber == frameNumber) return true;
        return false;
    }
    // Keeps the frame; valid while the sink lives.
    const sFrameOfMocapData* At(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_.at(i).get();
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<sFrameOfMocapData>> frames_;
};

// What frame `n` of the scene decodes to under `v`: the host's own frame,
// through the same wire layout.
std::unique_ptr<sFrameOfMocapData> ReferenceFrame(const HostOptions& o, int n, ProtocolVersion v) {
    auto scene = std::make_unique<sFrameOfMocapData>();
    std::memset(scene.get(), 0, sizeof(*scene));
    TestHost::BuildSceneFrame(o.scene, n, scene.get());
    std::unique_ptr<sPacket> packet(new sPacket());
    kestro::ByteWriter w(packet->payload, kestro::kMaxWirePayload);
    kestro::FrameEncodeOptions eo;
    eo.rigidBodyMarkers = o.scene.rigidBodyMarkers;
    EXPECT_TRUE(kestro::EncodeFrameOfData(*scene, v, w, eo));
    kestro::host::FreeSceneFrame(scene.get());
    auto decoded = std::make_unique<sFrameOfMocapData>();
    std::memset(decoded.get(), 0, sizeof(*decoded));
    EXPECT_NE(kestro::UnpackFrameOfData(packet->payload, static_cast<int>(w.Position()), decoded.get(), v), 1);
    return decoded;
}

// A KST_FRAME datagram carrying `frame` in the layout of `v`.
std::unique_ptr<sPacket> FramePacket(const sFrameOfMocapData& frame, ProtocolVersion v) {
    std::unique_ptr<sPacket> packet(new sPacket());
    kestro::ByteWriter w(packet->payload, kestro::kMaxWirePayload);
    EXPECT_TRUE(kestro::EncodeFrameOfData(frame, v, w));
    packet->messageId = KST_FRAME;
    packet->nDataBytes = static_cast<uint16_t>(w.Position());
    return packet;
}

template <class T>
void ExpectSameElements(const T* a, const T* b, int count, const char* what) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(T)), 0) << what << " " << i;
}

// Field by field: heap arrays of bones leave their padding undefined.
void ExpectSameElements(const sRigidBodyData* a, const sRigidBodyData* b, int count, const char* what) {
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(std::string(what) + " " + std::to_string(i));
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].x, b[i].x);
        EXPECT_EQ(a[i].y, b[i].y);
        EXPECT_EQ(a[i].z, b[i].z);
        EXPECT_EQ(a[i].qx, b[i].qx);
        EXPECT_EQ(a[i].qy, b[i].qy);
        EXPECT_EQ(a[i].qz, b[i].qz);
        EXPECT_EQ(a[i].qw, b[i].qw);
        EXPECT_EQ(a[i].meanError, b[i].meanError);
        EXPECT_EQ(a[i].params, b[i].params);
    }
}

void ExpectSameFrame(const sFrameOfMocapData& got, const sFrameOfMocapData& want) {
    EXPECT_EQ(got.frameNumber, want.frameNumber);
    ASSERT_EQ(got.markerSetCount, want.markerSetCount);
    for (int i = 0; i < want.markerSetCount; ++i) {
        EXPECT_STREQ(got.markerSets[i].name, want.markerSets[i].name);
        ASSERT_EQ(got.markerSets[i].markerCount, want.markerSets[i].markerCount);
        ExpectSameElements(got.markerSets[i].markers, want.markerSets[i].markers, want.markerSets[i].markerCount,
                           "marker");
    }
    ASSERT_EQ(got.unlabeledMarkerCount, want.unlabeledMarkerCount);
    ExpectSameElements(got.unlabeledMarkers, want.unlabeledMarkers, want.unlabeledMarkerCount, "unlabeled");
    ASSERT_EQ(got.rigidBodyCount, want.rigidBodyCount);
    ExpectSameElements(got.rigidBodies, want.rigidBodies, want.rigidBodyCount, "rigid body");
    ASSERT_EQ(got.skeletonCount, want.skeletonCount);
    for (int i = 0; i < want.skeletonCount; ++i) {
        EXPECT_EQ(got.skeletons[i].id, want.skeletons[i].id);
        ASSERT_EQ(got.skeletons[i].rigidBodyCount, want.skeletons[i].rigidBodyCount);
        ExpectSameElements(got.skeletons[i].rigidBodies, want.skeletons[i].rigidBodies,
                           want.skeletons[i].rigidBodyCount, "bone");
    }
    ASSERT_EQ(got.labeledMarkerCount, want.labeledMarkerCount);
    ExpectSameElements(got.labeledMarkers, want.labeledMarkers, want.labeledMarkerCount, "labeled");
    ASSERT_EQ(got.forcePlateCount, want.forcePlateCount);
    ExpectSameElements(got.forcePlates, want.forcePlates, want.forcePlateCount, "force plate");
    ASSERT_EQ(got.deviceCount, want.deviceCount);
    ExpectSameElements(got.devices, want.devices, want.deviceCount, "device");
    EXPECT_EQ(got.timecode, want.timecode);
    EXPECT_EQ(got.timecodeSubframe, want.timecodeSubframe);
    EXPECT_EQ(got.timestamp, want.timestamp);
    EXPECT_EQ(got.params, want.params);
}

}  // namespace

TEST(MulticastEngine, FramesOfEveryProtocolVersionArriveFieldForField) {
    LogCapture logs;
    const ProtocolVersion versions[] = {{2, 0}, {2, 1}, {2, 3}, {2, 5}, {2, 6}, {2, 7}, {2, 9}, {3, 0}, {3, 1}, {4, 0}};
    for (ProtocolVersion v : versions) {
        SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
        Connection c(LoopbackHost(v));
        FrameSink sink;
        c.core->SetUserFrameReceivedCallback(&FrameSink::Callback, &sink);
        ASSERT_EQ(c.Connect(), Result_Ok);
        ASSERT_TRUE(sink.WaitForCount(3));
        c.core->Exit();
        for (size_t i = 0; i < 3; ++i) {
            const sFrameOfMocapData* got = sink.At(i);
            auto want = ReferenceFrame(c.options, got->frameNumber, v);
            ExpectSameFrame(*got, *want);
            kestro::ReleaseDecodedFrame(want.get());
        }
        // Values the scene fixes whatever the layout.
        EXPECT_EQ(sink.At(0)->rigidBodyCount, c.options.scene.rigidBodies);
        EXPECT_EQ(sink.At(0)->markerSetCount, c.options.scene.markerSets);
    }
}

TEST(MulticastEngine, HostInfoOfBothLengthsIsStored) {
    for (bool extended : {true, false}) {
        SCOPED_TRACE(extended);
        HostOptions o = LoopbackHost();
        o.extendedHostInfo = extended;
        o.frameRate = 0;
        Connection c(o);
        ASSERT_EQ(c.Connect(), Result_Ok);
        sServerDescription d;
        ASSERT_EQ(c.core->GetServerDescription(&d), Result_Ok);
        EXPECT_TRUE(d.hostPresent);
        EXPECT_STREQ(d.hostApp, o.appName.c_str());
        EXPECT_EQ(d.protocolVersion[0], 3);
        EXPECT_EQ(d.protocolVersion[1], 1);
        EXPECT_EQ(d.hostComputerAddress[0], 127);
        EXPECT_EQ(d.connectionInfoValid, extended);
        EXPECT_EQ(d.highResClockFrequency, extended ? o.clockFrequency : 0u);
        if (extended) {
            EXPECT_EQ(d.connectionDataPort, o.dataPort);
            EXPECT_TRUE(d.connectionMulticast);
        } else {
            // No clock rate: no estimate, never a non-finite number.
            EXPECT_EQ(c.core->SecondsSinceHostTimestamp(c.host->HostClockNow()), -DBL_MAX);
        }
        EXPECT_EQ(c.core->Exit(), Result_Ok);
    }
}

TEST(MulticastEngine, FailedStartsLeaveNothingRunning) {
    LogCapture logs;
    const int threads = BaselineThreadCount(), descriptors = DescriptorCount();
    struct Case {
        const char* name;
        bool wrongKey;
        bool silent;
    } cases[] = {{"wrong key", true, false}, {"silent host", false, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        HostOptions o = LoopbackHost();
        o.frameRate = 0;
        if (k.wrongKey) o.key[0] ^= 1u;
        auto host = std::make_unique<TestHost>(o);
        ASSERT_TRUE(host->Start());
        if (k.silent) host->SetAnswering(false);
        const int hostThreads = ThreadCount(), hostDescriptors = DescriptorCount();
        auto core = std::make_unique<ClientCore>();
        logs.Clear();
        EXPECT_EQ(core->Initialize("127.0.0.1", "127.0.0.1", host->CommandPort(), o.dataPort, o.multicastGroup.c_str()),
                  Result_NetworkError);
        EXPECT_TRUE(logs.Has(Verbosity_Error, "[Client] Timed out while connecting to server."));
        EXPECT_LE(SettledThreadCount(hostThreads), hostThreads) << ThreadNames();
        EXPECT_EQ(DescriptorCount(), hostDescriptors);
        sServerDescription d;
        ASSERT_EQ(core->GetServerDescription(&d), Result_Ok);
        // A host that failed only the check did answer the handshake.
        EXPECT_EQ(d.hostPresent, k.wrongKey);
        EXPECT_EQ(core->Exit(), Result_BadState);
        if (k.silent) {
            // The last attempt may still wait at the host when the connect gives up.
            EXPECT_TRUE(host->WaitForConnects(3, kestro_test::kHangMs));
            EXPECT_EQ(host->ConnectsReceived(), 3u);
        }
    }
    EXPECT_LE(SettledThreadCount(threads), threads);
    EXPECT_EQ(DescriptorCount(), descriptors);
}

TEST(MulticastEngine, CommandsDescriptionsAndRequestedFrames) {
    LogCapture logs;
    HostOptions o = LoopbackHost();
    o.frameRate = 0;
    Connection c(o);
    ASSERT_EQ(c.Connect(), Result_Ok);
    c.host->SetCommandReply("ping", "pong");

    void* reply = nullptr;
    int length = 0;
    // Replies carry no request number: a reply to a retry that arrives after
    // its request ended would answer the next one. Attempts long enough for
    // any working host, on a machine as busy as it gets, keep each reply with
    // its own request; a reply that comes returns at once.
    const int attemptMs = 2000;
    ASSERT_EQ(c.core->Request("ping", 10, attemptMs, &reply, &length, false), Result_Ok);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(reply), std::strlen(static_cast<char*>(reply))), "pong");
    EXPECT_EQ(c.host->LastCommand(), "ping");

    EXPECT_EQ(c.core->Request("unknown", 10, attemptMs, &reply, &length, false), Result_Unrecognized);
    EXPECT_EQ(reply, nullptr);

    sDataDescriptions* list = nullptr;
    ASSERT_EQ(c.core->GetDataDescriptionList(&list), Result_Ok);
    ASSERT_NE(list, nullptr);
    sDataDescriptions* expected = TestHost::BuildSceneDescriptions(o.scene);
    EXPECT_EQ(list->descriptionCount, expected->descriptionCount);
    KestroHelper::FreeDescriptions(expected);
    KestroHelper::FreeDescriptions(list);

    sFrameOfMocapData* frame = c.core->RequestFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->rigidBodyCount, o.scene.rigidBodies);
    EXPECT_EQ(c.host->FrameRequestsReceived(), 1u);

    // A host that stops answering: each kind of request ends in its own way.
    c.host->SetAnswering(false);
    EXPECT_EQ(c.core->Request("ping", 3, 20, &reply, &length, false), Result_NetworkError);
    EXPECT_EQ(reply, nullptr);
    list = reinterpret_cast<sDataDescriptions*>(&o);
    EXPECT_EQ(c.core->GetDataDescriptionList(&list), Result_Failed);
    EXPECT_EQ(list, reinterpret_cast<sDataDescriptions*>(&o));  // not written
    EXPECT_TRUE(logs.Has(Verbosity_Error, "[Client] Request model definition received no response from server."));
    EXPECT_EQ(c.core->RequestFrame(), nullptr);
    EXPECT_TRUE(logs.Has(Verbosity_Error, "[Client] Timed out while waiting for response."));
}

// The frame a frame request handed out stays the caller's until its next
// request: a frame answer that arrives after the request returned (the host
// answered twice, or late) is dropped with a debug line, and the record and
// its arrays stay as they were (ASan and valgrind see any that were freed).
TEST(BothEngines, AFrameAnswerNoRequestWaitsForLeavesTheRequestedFrameAlone) {
    for (bool unicast : {false, true}) {
        SCOPED_TRACE(unicast ? "unicast" : "multicast");
        LogCapture logs;
        HostOptions o = LoopbackHost({3, 1}, !unicast);
        o.frameRate = 0;
        Connection c(o, unicast);
        ASSERT_EQ(c.Connect(), Result_Ok);
        sFrameOfMocapData* requested = c.core->RequestFrame();
        ASSERT_NE(requested, nullptr);
        ASSERT_GT(requested->markerSetCount, 0);
        auto kept = std::make_unique<sFrameOfMocapData>();
        std::memset(kept.get(), 0, sizeof(*kept));
        KestroHelper::CopyFrame(requested, kept.get());
        const MarkerData* markers = requested->markerSets[0].markers;

        auto late = ReferenceFrame(o, requested->frameNumber + 100, o.version);
        const std::unique_ptr<sPacket> packet = FramePacket(*late, o.version);
        kestro::ReleaseDecodedFrame(late.get());
        ASSERT_TRUE(c.host->SendRawFromCommandPort(packet.get(), kestro::WireSize(*packet)));
        // The command thread handles datagrams in order: once the text after
        // the frame is logged, the frame has been dealt with.
        kestro::BuildText(*packet, KST_MESSAGESTRING, "after the frame");
        ASSERT_TRUE(c.host->SendRawFromCommandPort(packet.get(), kestro::WireSize(*packet)));
        ASSERT_TRUE(WaitUntil([&] { return logs.HasSubstring("after the frame"); }));

        // Read through the pointer the caller holds: freed memory under ASan.
        EXPECT_EQ(
            std::memcmp(markers, kept->markerSets[0].markers, sizeof(MarkerData) * kept->markerSets[0].markerCount), 0);
        EXPECT_EQ(requested->markerSets[0].markers, markers);
        ExpectSameFrame(*requested, *kept);
        EXPECT_EQ(logs.CountWith("[Client] Dropping a frame from the host's command port", Verbosity_Debug), 1u);
        KestroHelper::FreeFrame(kept.get());
    }
}

TEST(MulticastEngine, OverlappingRequestsFromTwoThreadsEachGetTheirOwnReply) {
    HostOptions o = LoopbackHost();
    o.frameRate = 0;
    Connection c(o);
    ASSERT_EQ(c.Connect(), Result_Ok);
    // Replies of different lengths: the length is returned by value, while
    // the reply bytes stay in the core's buffer, which the next request reuses.
    c.host->SetCommandReply("a", "reply-a");
    c.host->SetCommandReply("b", "reply-bbbbbb");
    std::atomic<int> wrong{0};
    auto worker = [&](const char* command, int expectedLength) {
        for (int i = 0; i < 100; ++i) {
            void* reply = nullptr;
            int length = 0;
            // Generous attempts, as above: a retry's late reply would answer
            // the other thread's request and look like a mix-up.
            if (c.core->Request(command, 10, 2000, &reply, &length, true) != Result_Ok || length != expectedLength)
                wrong.fetch_add(1);
        }
    };
    std::thread a(worker, "a", 8), b(worker, "b", 13);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A sender of a 250 ms cadence: the n-th datagram leaves at least (n - 1)
// periods after the first, and so after `start`, taken before the first could
// be sent. Load only delays a datagram, so this bound holds on any machine;
// how far a period stretches under load is not a property of the library.
static void ExpectNoFasterThanEvery250Ms(std::chrono::steady_clock::time_point start, uint64_t received) {
    ASSERT_GE(received, 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(250) * (received - 1) - std::chrono::milliseconds(1))
        << received << " sent";
}

// How close the clock estimate comes to the truth: a host timestamp taken now
// is 0 s old, one 100 ms older on the host 0.1 s old, within `tolerance` plus
// the time the reading itself took (which load may stretch).
static bool EstimateWithin(const ClientCore& core, const TestHost& host, uint64_t frequency, double tolerance) {
    const auto before = std::chrono::steady_clock::now();
    const uint64_t now = host.HostClockNow();
    const double fresh = core.SecondsSinceHostTimestamp(now);
    const double older = core.SecondsSinceHostTimestamp(now - frequency / 10);
    const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    return std::fabs(fresh) <= tolerance + taken && std::fabs(older - 0.1) <= tolerance + taken;
}

TEST(MulticastEngine, EchoProbesOnlyForHostsOfVersionThreeAndLater) {
    {
        HostOptions o = LoopbackHost({3, 1});
        o.frameRate = 0;
        Connection c(o);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(c.Connect(), Result_Ok);
        // Probes keep coming, and never faster than one per period.
        ASSERT_TRUE(c.host->WaitForEchoRequests(5, kestro_test::kHangMs));
        ExpectNoFasterThanEvery250Ms(start, c.host->EchoRequestsReceived());
        c.core->Exit();
        // A probe sent just before Exit may still wait at the host: counted
        // before the reading (the reading includes this test's own request).
        ASSERT_TRUE(kestro_test::HostCaughtUp(c.host->CommandPort()));
        const uint64_t atExit = c.host->EchoRequestsReceived();
        EXPECT_FALSE(c.host->WaitForEchoRequests(atExit + 1, 300));
    }
    {
        HostOptions o = LoopbackHost({2, 9});
        o.frameRate = 0;
        Connection c(o);
        ASSERT_EQ(c.Connect(), Result_Ok);
        EXPECT_FALSE(c.host->WaitForEchoRequests(1, 400));
    }
}

TEST(MulticastEngine, SecondsSinceHostTimestampTracksTheHostClock) {
    HostOptions o = LoopbackHost();
    o.frameRate = 0;
    Connection c(o);
    ASSERT_EQ(c.Connect(), Result_Ok);
    ASSERT_TRUE(WaitUntil([&] { return c.core->SecondsSinceHostTimestamp(1) != -DBL_MAX; }));
    // The estimate is as good as the shortest round trip seen so far, which a
    // busy machine can make long for a while: each reading waits for the
    // estimate to be within 3 ms, as it is once one probe went through
    // quickly, and readings spread over later probes stay there.
    const double tolerance = 0.003 * kestro_test::TimingSlack();
    for (int i = 0; i < 5; ++i) {
        const uint64_t probes = c.host->EchoRequestsReceived();
        ASSERT_TRUE(WaitUntil([&] { return EstimateWithin(*c.core, *c.host, o.clockFrequency, tolerance); })) << i;
        ASSERT_TRUE(c.host->WaitForEchoRequests(probes + 1, kestro_test::kHangMs));
    }
}

TEST(MulticastEngine, ClockEstimateStartsAfreshWithEachConnection) {
    LogCapture logs;
    HostOptions first = LoopbackHost();
    first.frameRate = 0;
    Connection c(first);
    ASSERT_EQ(c.Connect(), Result_Ok);
    ASSERT_TRUE(WaitUntil([&] { return c.core->SecondsSinceHostTimestamp(1) != -DBL_MAX; }));
    ASSERT_EQ(c.core->Exit(), Result_Ok);

    // The second host runs a clock of another rate that restarted near zero,
    // and holds back its echo replies at first.
    HostOptions second = LoopbackHost();
    second.frameRate = 0;
    second.clockFrequency = 1000000000;
    TestHost other(second);
    std::string error;
    ASSERT_TRUE(other.Start(&error)) << error;
    other.RestartClock();
    std::unique_ptr<sPacket> held(new sPacket());
    kestro::BuildText(*held, KST_MESSAGESTRING, "echo held back");
    other.SetRawReply(KST_ECHO_REQUEST, held.get(), kestro::WireSize(*held));
    ASSERT_EQ(c.core->Initialize("127.0.0.1", "127.0.0.1", other.CommandPort(), second.dataPort,
                                 second.multicastGroup.c_str()),
              Result_Ok);
    ASSERT_TRUE(other.WaitForEchoRequests(2, kestro_test::kHangMs));
    // Probes are out, none answered: no estimate, whatever the first host taught.
    EXPECT_EQ(c.core->SecondsSinceHostTimestamp(other.HostClockNow()), -DBL_MAX);

    other.ClearRawReply(KST_ECHO_REQUEST);
    ASSERT_TRUE(WaitUntil([&] { return c.core->SecondsSinceHostTimestamp(1) != -DBL_MAX; }));
    // Right to well within a second, however slow the machine made that first
    // round trip; the first host's reference put it 9 s off.
    const double age = c.core->SecondsSinceHostTimestamp(other.HostClockNow() - second.clockFrequency / 10);
    EXPECT_NEAR(age, 0.1, 0.5);
}

TEST(MulticastEngine, FramesFromAnotherSenderAreDropped) {
    LogCapture logs;
    HostOptions o = LoopbackHost();
    o.frameRate = 0;
    Connection c(o);
    FrameSink sink;
    c.core->SetUserFrameReceivedCallback(&FrameSink::Callback, &sink);
    ASSERT_EQ(c.Connect(), Result_Ok);

    // A frame numbered 777777, as the host would send it.
    auto frame = ReferenceFrame(o, 777777, o.version);
    std::unique_ptr<sPacket> packet(new sPacket());
    kestro::ByteWriter w(packet->payload, kestro::kMaxWirePayload);
    ASSERT_TRUE(kestro::EncodeFrameOfData(*frame, o.version, w));
    kestro::ReleaseDecodedFrame(frame.get());
    packet->messageId = KST_FRAME;
    packet->nDataBytes = static_cast<uint16_t>(w.Position());

    // Same group and port, sent from the second loopback address.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in from = Address("127.0.0.2", 0);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    in_addr interface;
    interface.s_addr = Ip("127.0.0.1");
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)), 0);
    sockaddr_in group = Address(o.multicastGroup.c_str(), o.dataPort);
    ASSERT_EQ(sendto(s, packet.get(), kestro::WireSize(*packet), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)),
              kestro::WireSize(*packet));
    close(s);
    ASSERT_TRUE(WaitUntil([&] { return logs.Has(Verbosity_Debug, "[Client] Ignoring packet from 127.0.0.2"); }));
    EXPECT_FALSE(sink.Saw(777777));

    // The same bytes from the host are delivered.
    ASSERT_TRUE(c.host->SendRawToClients(packet.get(), kestro::WireSize(*packet)));
    EXPECT_TRUE(WaitUntil([&] { return sink.Saw(777777); }));
}

// Exit wakes the workers' waits (1 s on the data socket) instead of waiting
// them out: it returns far below that time-out. How fast it is, is measured
// by bench_client (BM_ConnectExit).
constexpr auto kWokenExit = std::chrono::milliseconds(500);

namespace {

// A host that answers the handshake and the host check from its command
// socket, but sends a frame to the client's command port from a socket of
// its own (its data port) just before the check's answer: what a unicast
// host still streaming to a departed client does once a new client's command
// socket has that client's port.
class StrayFrameHost {
public:
    StrayFrameHost() {
        const sockaddr_in any = Address("127.0.0.1", 0);
        for (kestro::OwnedDescriptor* s : {&command_, &data_}) {
            *s = kestro::OwnedDescriptor(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            EXPECT_EQ(bind(s->Get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~StrayFrameHost() {
        stop_.store(true);
        thread_.join();
    }
    uint16_t CommandPort() const { return kestro_test::BoundPort(command_.Get()); }
    int StrayFramesSent() const { return strays_.load(); }

private:
    void Run() {
        std::unique_ptr<sPacket> in(new sPacket()), out(new sPacket());
        const char* check = "service20,-1,";
        while (!stop_.load()) {
            pollfd p{command_.Get(), POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            sockaddr_in client;
            socklen_t length = sizeof(client);
            const ssize_t n =
                recvfrom(command_.Get(), in.get(), sizeof(sPacket), 0, reinterpret_cast<sockaddr*>(&client), &length);
            if (n < 4) continue;
            if (in->messageId == KST_CONNECT) {
                kestro::BuildHostInfo(*out, kestro_test::HostInfo({3, 1}));
                Send(command_, *out, client);
            } else if (in->messageId == KST_COMMAND && std::strncmp(in->payload, check, std::strlen(check)) == 0) {
                BuildFramePacket(*out, 99, 1, {3, 1});
                Send(data_, *out, client);
                strays_.fetch_add(1);
                uint8_t challenge[kestro::kChallengeBytes];
                std::memcpy(challenge, in->payload + std::strlen(check), sizeof(challenge));
                uint32_t key[4];
                kestro::CurrentHostCheckKey(key);
                out->messageId = KST_COMMAND_REPLY;
                out->nDataBytes = kestro::kHostCheckReplyBytes;
                out->payload[0] = 0;
                kestro::HostCheckAnswer(challenge, key, reinterpret_cast<uint8_t*>(out->payload + 1));
                Send(command_, *out, client);
            }
        }
    }
    static void Send(const kestro::OwnedDescriptor& from, const sPacket& p, const sockaddr_in& to) {
        sendto(from.Get(), &p, static_cast<size_t>(kestro::WireSize(p)), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
    }

    kestro::OwnedDescriptor command_, data_;
    std::atomic<bool> stop_{false};
    std::atomic<int> strays_{0};
    std::thread thread_;
};

}  // namespace

TEST(MulticastEngine, AFrameFromTheHostsDataPortDoesNotAnswerTheHostCheck) {
    LogCapture logs;
    StrayFrameHost host;
    ClientCore core;
    const std::string group = FreshGroup();
    ASSERT_EQ(core.Initialize("127.0.0.1", "127.0.0.1", host.CommandPort(), FreeUdpPort(), group.c_str()), Result_Ok);
    EXPECT_EQ(host.StrayFramesSent(), 1);
    EXPECT_TRUE(logs.HasSubstring("[Client] Ignoring reply (Message=7) from 127.0.0.1:"));
    EXPECT_EQ(core.Exit(), Result_Ok);
}

TEST(MulticastEngine, ExitIsFastAndIdempotent) {
    HostOptions o = LoopbackHost();
    Connection c(o);
    ASSERT_EQ(c.Connect(), Result_Ok);
    EXPECT_EQ(c.Connect(), Result_BadState);
    ASSERT_TRUE(c.host->WaitForEchoRequests(1, kestro_test::kHangMs));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.core->Exit(), Result_Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWokenExit);
    EXPECT_EQ(c.core->Exit(), Result_BadState);
}

TEST(MulticastEngine, RepeatedConnectionsLeaveNothingBehind) {
    HostOptions o = LoopbackHost();
    o.frameRate = 500;
    Connection c(o);
    std::atomic<int> frames{0};
    c.core->SetUserFrameReceivedCallback(
        [](sFrameOfMocapData*, void* count) { static_cast<std::atomic<int>*>(count)->fetch_add(1); }, &frames);
    auto cycle = [&] {
        ASSERT_EQ(c.Connect(), Result_Ok);
        sDataDescriptions* list = nullptr;
        ASSERT_EQ(c.core->GetDataDescriptionList(&list), Result_Ok);
        KestroHelper::FreeDescriptions(list);
        ASSERT_EQ(c.core->Exit(), Result_Ok);
    };
    // Counted before any client thread existed: a just-joined thread can
    // linger in /proc for a moment and must not inflate the baseline.
    const int threads = ThreadCount(), descriptors = DescriptorCount();
    for (int i = 0; i < 5; ++i) cycle();  // warm-up: lazily made library state
    const size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 200 && !HasFatalFailure(); ++i) cycle();
    EXPECT_LE(SettledThreadCount(threads), threads);
    EXPECT_EQ(DescriptorCount(), descriptors);
    // Each cycle decodes frames (about 1 KB of heap arrays on the core's
    // records) and a description list (several KB); leaking either would add
    // hundreds of KB. The slack is the host's table of recent clients, each
    // cycle being a new client port until its entry expires.
    EXPECT_LT(mallinfo2().uordblks, heap + 64 * 1024);
    EXPECT_GT(frames.load(), 0);
}

// ---------------------------------------------------------------------------
// Unicast
// ---------------------------------------------------------------------------

TEST(UnicastEngine, StreamsKeepsAliveAndTellsRequestedFromStreamedFrames) {
    LogCapture logs;
    HostOptions o = LoopbackHost({3, 1}, /*multicast=*/false);
    o.frameRate = 100;
    Connection c(o, /*unicast=*/true);
    FrameSink sink;
    c.core->SetUserFrameReceivedCallback(&FrameSink::Callback, &sink);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(c.Connect(), Result_Ok);
    ASSERT_TRUE(sink.WaitForCount(3));
    auto want = ReferenceFrame(o, sink.At(0)->frameNumber, o.version);
    ExpectSameFrame(*sink.At(0), *want);
    kestro::ReleaseDecodedFrame(want.get());

    // Keep-alives: they keep coming, never faster than one per 250 ms.
    ASSERT_TRUE(c.host->WaitForKeepAlives(5, kestro_test::kHangMs));
    ExpectNoFasterThanEvery250Ms(start, c.host->KeepAlivesReceived());

    // The same frame bytes: from the command port they answer a request,
    // from the data port they are a streamed frame.
    c.host->SetStreaming(false);
    auto magic = ReferenceFrame(o, 424242, o.version);
    const std::unique_ptr<sPacket> packet = FramePacket(*magic, o.version);
    kestro::ReleaseDecodedFrame(magic.get());
    ASSERT_TRUE(c.host->SendRawFromCommandPort(packet.get(), kestro::WireSize(*packet)));
    sFrameOfMocapData* requested = c.core->RequestFrame();
    ASSERT_NE(requested, nullptr);
    EXPECT_FALSE(sink.Saw(424242));
    ASSERT_TRUE(c.host->SendRawToClients(packet.get(), kestro::WireSize(*packet)));
    EXPECT_TRUE(WaitUntil([&] { return sink.Saw(424242); }));

    // Echo and clock work through the single socket.
    ASSERT_TRUE(WaitUntil([&] { return c.core->SecondsSinceHostTimestamp(1) != -DBL_MAX; }));
    EXPECT_TRUE(WaitUntil([&] { return EstimateWithin(*c.core, *c.host, o.clockFrequency, 0.003); }));

    auto exitStart = std::chrono::steady_clock::now();
    EXPECT_EQ(c.core->Exit(), Result_Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - exitStart, kWokenExit);
    // A keep-alive sent just before Exit may still wait at the host.
    ASSERT_TRUE(kestro_test::HostCaughtUp(c.host->CommandPort()));
    const uint64_t atExit = c.host->KeepAlivesReceived();
    EXPECT_FALSE(c.host->WaitForKeepAlives(atExit + 1, 400));
    EXPECT_EQ(c.core->Exit(), Result_BadState);
}

TEST(UnicastEngine, SilentHostFailsWithoutKeepAlives) {
    LogCapture logs;
    HostOptions o = LoopbackHost({3, 1}, false);
    o.frameRate = 0;
    const int threads = BaselineThreadCount();
    Connection c(o, true);
    c.host->SetAnswering(false);
    const int hostThreads = ThreadCount();
    EXPECT_EQ(c.Connect(), Result_NetworkError);
    EXPECT_TRUE(logs.Has(Verbosity_Error, "[Client] Timed out while connecting to server."));
    EXPECT_LE(SettledThreadCount(hostThreads), hostThreads);
    EXPECT_EQ(c.host->KeepAlivesReceived(), 0u);
    c.host->Stop();
    EXPECT_LE(SettledThreadCount(threads), threads);
}
