// The test host against raw sockets on loopback and the library's decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include "HostTestSupport.h"
#include "TestHost.h"
#include "protocol/ByteReader.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/FrameDecoder.h"
#include "protocol/HostCheck.h"
#include "support/Timing.h"

namespace kestro::host {
namespace {

using kestro_test::kHangMs;
using testing::Datagram;
using testing::UdpEndpoint;

// The multicast tests share this one group, so what separates them is the port: each receiver is
// bound first and its port then goes to the host as the data port.
// ConnectAnswersHostInfoOfEitherLength spells the same four octets out as bytes, so a change here
// needs one there too.
constexpr char kGroup[] = "239.255.71.1";

// Owns a frame that the decoder fills. The destructor body runs before the members are destroyed,
// so whatever the decoder attached is released while the struct still exists, and also when an
// ASSERT leaves the test early.
struct FrameRecord {
    FrameRecord() : frame(new sFrameOfMocapData()) {}
    ~FrameRecord() { ReleaseDecodedFrame(frame.get()); }
    std::unique_ptr<sFrameOfMocapData> frame;
};
// The expected counterpart to FrameRecord: filled by the scene builder instead of the decoder, and
// therefore released by the scene's own function. The unique_ptr member rules out copies, so the
// release runs once per frame.
struct SceneFrame {
    SceneFrame(const SceneOptions& s, int n) : frame(new sFrameOfMocapData()) {
        TestHost::BuildSceneFrame(s, n, frame.get());
    }
    ~SceneFrame() { FreeSceneFrame(frame.get()); }
    std::unique_ptr<sFrameOfMocapData> frame;
};

// Options for a host that streams to `kGroup`. The port normally comes from a receiver that is
// already bound; the tests that expect Start to fail pass 1, since nothing gets sent there.
HostOptions MulticastOptions(uint16_t dataPort, ProtocolVersion v = {3, 1}) {
    HostOptions o;
    o.multicastGroup = kGroup;
    o.dataPort = dataPort;
    o.version = v;
    o.frameRate = 500;
    return o;
}

// Uses EXPECT because the ASSERT macros need a function returning void. A host that failed to
// start is therefore still returned, never null, and the calling test runs on into its own
// failures after the message printed here.
std::unique_ptr<TestHost> Started(const HostOptions& o) {
    auto host = std::make_unique<TestHost>(o);
    std::string error;
    EXPECT_TRUE(host->Start(&error)) << error;
    return host;
}

// Joins the parts with an underscore because GoogleTest accepts only letters, digits and
// underscores in a parameter name; version 2.11 gives "2_11".
std::string VersionName(ProtocolVersion v) {
    return std::to_string(v.major) + "_" + std::to_string(v.minor);
}

// ----- frames through the decoder, for every layout rule -----

class HostFrameVersions : public ::testing::TestWithParam<ProtocolVersion> {};

// Frames received from the group decode to exactly the predicted frame, count
// every byte sent, come from the data port, and carry a rising host clock.
TEST_P(HostFrameVersions, StreamedFramesDecodeToTheScene) {
    const ProtocolVersion v = GetParam();
    // The receiver comes before the host for two reasons: its port is needed for the options, and
    // once it has joined the group it can catch the stream from the first frame on.
    UdpEndpoint receiver(0, true);
    ASSERT_TRUE(receiver.Join(kGroup));
    HostOptions o = MulticastOptions(receiver.Port(), v);
    auto host = Started(o);

    // Starting at zero makes the first pass demand a transmit stamp above zero; later passes
    // demand one above that of the frame before.
    uint64_t lastTransmit = 0;
    for (int i = 0; i < 3; ++i) {
        Datagram d;
        ASSERT_TRUE(receiver.ReceiveMessage(KST_FRAME, &d, kHangMs, host->DataSourcePort()));
        EXPECT_EQ(d.FromPort(), host->DataSourcePort());
        EXPECT_NE(d.FromPort(), host->CommandPort());
        EXPECT_EQ(d.from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        auto packet = d.Packet();
        // The datagram must be as long as its own header says, with nothing missing and nothing
        // trailing, before the payload is handed to the decoder.
        ASSERT_EQ(d.bytes.size(), static_cast<size_t>(WireSize(*packet)));
        FrameRecord got;
        int n = UnpackFrameOfData(packet->payload, packet->nDataBytes, got.frame.get(), v);
        ASSERT_EQ(n, packet->nDataBytes) << "the decoder reads every byte the host sent";
        // A scene frame follows from the options and the frame number alone, so the expected frame
        // can be rebuilt from whichever number arrived. The test need not catch a particular
        // frame.
        SceneFrame want(o.scene, got.frame->frameNumber);
        testing::ExpectFrameMatches(*got.frame, *want.frame, v);
        // The three stamps of a frame must rise strictly in array order, and the last may not lie
        // ahead of the host clock read after the frame arrived. Versions without these fields skip
        // the check, and `lastTransmit` then stays zero.
        if (frame_layout::HasHostClockTimestamps(v)) {
            const uint64_t* t = got.frame->hostClockTimestamps;
            EXPECT_LT(t[0], t[1]);
            EXPECT_LT(t[1], t[2]);
            EXPECT_LE(t[2], host->HostClockNow());
            EXPECT_GT(t[2], lastTransmit);
            lastTransmit = t[2];
        }
    }
}

// The last argument names each instance after its version, so a failure reads for example "2_11"
// and not a bare index.
INSTANTIATE_TEST_SUITE_P(Versions, HostFrameVersions,
                         ::testing::Values(ProtocolVersion{1, 5}, ProtocolVersion{2, 0}, ProtocolVersion{2, 1},
                                           ProtocolVersion{2, 3}, ProtocolVersion{2, 6}, ProtocolVersion{2, 7},
                                           ProtocolVersion{2, 9}, ProtocolVersion{2, 11}, ProtocolVersion{3, 0},
                                           ProtocolVersion{3, 1}, ProtocolVersion{4, 2}),
                         [](const ::testing::TestParamInfo<ProtocolVersion>& p) { return VersionName(p.param); });

// The largest scene fills one datagram nearly to its 16-bit limit and still
// decodes whole.
TEST(HostFrames, MaximalSceneFillsOneDatagram) {
    for (ProtocolVersion v : {ProtocolVersion{2, 11}, ProtocolVersion{3, 1}}) {
        SCOPED_TRACE(VersionName(v));
        UdpEndpoint receiver(0, true);
        ASSERT_TRUE(receiver.Join(kGroup));
        HostOptions o = MulticastOptions(receiver.Port(), v);
        // The scene is asked for per version, because the same content takes a different number of
        // bytes in different layouts.
        o.scene = TestHost::MaximalScene(v);
        auto host = Started(o);
        Datagram d;
        ASSERT_TRUE(receiver.ReceiveMessage(KST_FRAME, &d, kHangMs, host->DataSourcePort()));
        auto packet = d.Packet();
        // A UDP datagram over IPv4 holds at most 65507 bytes: 65535 less 20 for the IP header and
        // 8 for the UDP header. With the 4-byte packet header taken off, 65503 remain, so this
        // bound leaves only about 500 bytes of slack.
        EXPECT_GT(packet->nDataBytes, 65000);
        FrameRecord got;
        ASSERT_EQ(UnpackFrameOfData(packet->payload, packet->nDataBytes, got.frame.get(), v), packet->nDataBytes);
        SceneFrame want(o.scene, got.frame->frameNumber);
        testing::ExpectFrameMatches(*got.frame, *want.frame, v);
    }
}

// Same seed, same frame; another seed, another scene; and from one frame to
// the next every body moves only a little (smooth paths, not noise).
TEST(HostFrames, SceneIsDeterministicAndSmooth) {
    // The constructors build their frames at once, so `a`, `again` and `next` use the default seed
    // and only `other` sees the 2 assigned afterwards. The comparison with `other` needs a default
    // seed different from 2.
    SceneOptions s;
    SceneFrame a(s, 100), again(s, 100), next(s, 101);
    s.seed = 2;
    SceneFrame other(s, 100);
    // Compares the whole array, including slots beyond `rigidBodyCount`, so the builder has to
    // leave the unused entries identical from one call to the next as well.
    EXPECT_EQ(0, std::memcmp(a.frame->rigidBodies, again.frame->rigidBodies, sizeof a.frame->rigidBodies));
    EXPECT_EQ(0, std::memcmp(a.frame->skeletons[0].rigidBodies, again.frame->skeletons[0].rigidBodies,
                             21 * sizeof(sRigidBodyData)));
    EXPECT_NE(a.frame->rigidBodies[0].x, other.frame->rigidBodies[0].x);
    for (int i = 0; i < a.frame->rigidBodyCount; ++i) {
        const sRigidBodyData &p = a.frame->rigidBodies[i], &q = next.frame->rigidBodies[i];
        // Straight-line distance between the body's positions in frames 100 and 101. The lower
        // bound catches a body that stands still, the upper one a body that jumps.
        double step = std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) + (p.z - q.z) * (p.z - q.z));
        EXPECT_GT(step, 0.0) << i;
        EXPECT_LT(step, 0.02) << i;  // under 2.4 m/s at 120 frames per second
        // This is the squared length of the quaternion. No square root is needed, because a length
        // of 1 has a square of 1.
        double norm = p.qx * p.qx + p.qy * p.qy + p.qz * p.qz + p.qw * p.qw;
        EXPECT_NEAR(norm, 1.0, 1e-5);
    }
    // The skeleton's number sits above the low 16 bits and the body's number, counted from 1,
    // within them: index 4 of the first skeleton gives 65536 + 5 = 65541.
    EXPECT_EQ(a.frame->skeletons[0].rigidBodies[4].id, (1 << 16) | 5);
    EXPECT_EQ(a.frame->forcePlates[0].channels[2].frameCount, 4);
    EXPECT_DOUBLE_EQ(a.frame->timestamp, 100 / 120.0);
    // 100 frames at 120 per second: 25 timecode frames, subframe 0.
    EXPECT_EQ(a.frame->timecode, (1u << 24) | 25u);
    // Four frames at 120 per second share one timecode frame, and 101 = 4 * 25 + 1, so the frame
    // after number 100 has subframe 1.
    EXPECT_EQ(next.frame->timecodeSubframe, 1u);
}

// The announced version changes while running: the next host info and the
// next frames use it.
TEST(HostFrames, VersionChangesWhileRunning) {
    UdpEndpoint receiver(0, true);
    ASSERT_TRUE(receiver.Join(kGroup));
    HostOptions o = MulticastOptions(receiver.Port(), {3, 1});
    auto host = Started(o);
    // Changes the running host only. `o.version` keeps saying 3.1, which is why the checks below
    // spell out {2, 6} instead of reading the options.
    host->SetVersion({2, 6});
    UdpEndpoint client;
    std::unique_ptr<sPacket> p(new sPacket());
    BuildClientIdentity(*p, KST_CONNECT);
    ASSERT_TRUE(client.Send(host->CommandPort(), *p));
    Datagram d;
    ASSERT_TRUE(client.ReceiveMessage(KST_HOST_INFO, &d, kHangMs));
    // Payload bytes 260 and 261 carry the major and minor protocol version. They are read directly
    // here, without going through ParseHostInfo.
    EXPECT_EQ(d.Packet()->payload[260], 2);
    EXPECT_EQ(d.Packet()->payload[261], 6);
    // Frames made before the change may still be queued; take the first in the
    // new layout after a short drain.
    ASSERT_TRUE(host->WaitForFramesSent(host->FramesSent() + 2, kHangMs));
    // The drain has to follow the wait. Done earlier, it would miss frames in the old layout that
    // arrive during the wait, and the decode below would then read 3.1 bytes as 2.6.
    receiver.Drain();
    ASSERT_TRUE(receiver.ReceiveMessage(KST_FRAME, &d, kHangMs, host->DataSourcePort()));
    auto packet = d.Packet();
    FrameRecord got;
    ASSERT_EQ(UnpackFrameOfData(packet->payload, packet->nDataBytes, got.frame.get(), {2, 6}), packet->nDataBytes);
    SceneFrame want(o.scene, got.frame->frameNumber);
    testing::ExpectFrameMatches(*got.frame, *want.frame, {2, 6});
}

// Once SetStreaming(false) returns, the count of frames sent is final: the
// receiver ends up with exactly that many. Switched on, the stream resumes.
TEST(HostFrames, StreamingOffLeavesAnExactCount) {
    // Joining before the host starts is what makes the totals comparable: the receiver counts from
    // the first frame, just as FramesSent does.
    UdpEndpoint receiver(0, true);
    ASSERT_TRUE(receiver.Join(kGroup));
    HostOptions o = MulticastOptions(receiver.Port());
    o.frameRate = 1000;
    auto host = Started(o);
    // Read while the host streams, so that the receive buffer never fills.
    uint64_t received = 0;
    Datagram d;
    // `received` is declared outside because the second loop carries on from it. An ASSERT that
    // fails here ends the test with the count still short of 50.
    for (; received < 50; ++received)
        ASSERT_TRUE(receiver.ReceiveMessage(KST_FRAME, &d, kHangMs, host->DataSourcePort()));
    host->SetStreaming(false);
    // The count is read after SetStreaming(false) has returned; read before, it could still grow.
    // If it says 57, the loop below fetches the 7 frames that the first loop left in the socket.
    const uint64_t sent = host->FramesSent();
    for (; received < sent; ++received)
        ASSERT_TRUE(receiver.ReceiveMessage(KST_FRAME, &d, kHangMs, host->DataSourcePort()))
            << received << " of " << sent;
    // At 1000 frames per second, 200 ms of silence spans about 200 frame periods, long enough for
    // a stream that had not really stopped to show itself.
    EXPECT_FALSE(receiver.ReceiveMessage(KST_FRAME, &d, 200, host->DataSourcePort())) << "a frame past the final count";
    EXPECT_EQ(host->FramesSent(), sent);
    host->SetStreaming(true);
    EXPECT_TRUE(host->WaitForFramesSent(sent + 5, kHangMs));
}

// Start has to turn down a scene that cannot be sent, and not fail later on each frame. Three
// 4-byte coordinates for 6000 markers make 72000 bytes, above the 65507 a UDP datagram can hold.
// After the refusal the command port reads 0.
TEST(HostFrames, SceneTooLargeForADatagramRefusesToStart) {
    HostOptions o = MulticastOptions(1);
    o.scene.unlabeledMarkers = 6000;  // 72 KB of positions
    TestHost host(o);
    std::string error;
    EXPECT_FALSE(host.Start(&error));
    EXPECT_NE(error.find("does not fit"), std::string::npos) << error;
    EXPECT_EQ(host.CommandPort(), 0);
}

TEST(HostFrames, BadAddressesRefuseToStart) {
    struct Case {
        const char* address;
        const char* interfaceAddress;
        const char* group;
        const char* expected;
    } cases[] = {
        {"127.0.0.256", "", kGroup, "bind address"},
        {"0.0.0.0", "", kGroup, "explicit multicast interface"},
        {"127.0.0.1", "", "10.1.2.3", "not an IPv4 multicast address"},
    };
    for (const Case& c : cases) {
        HostOptions o = MulticastOptions(1);
        o.address = c.address;
        o.multicastInterface = c.interfaceAddress;
        o.multicastGroup = c.group;
        TestHost host(o);
        std::string error;
        EXPECT_FALSE(host.Start(&error)) << c.address;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

// ----- command channel -----

class HostCommands : public ::testing::Test {
protected:
    // The new host is started before the assignment destroys the previous one. Tests that start
    // several in a loop therefore call Stop() at the end of each round, so that two do not run
    // side by side.
    void StartHost(const HostOptions& o) {
        options = o;
        host = Started(o);
    }
    // Sends `p` to the command port and returns the first answer.
    bool Ask(const sPacket& p, Datagram* answer, int ms = kHangMs) {
        // Discards late answers to earlier requests, which would otherwise be taken for the answer
        // to this one. False can mean a failed send as well as silence, so a test expecting false
        // does not tell the two apart.
        client.Drain();
        if (!client.Send(host->CommandPort(), p)) return false;
        return client.ReceiveFrom(host->CommandPort(), answer, ms);
    }
    // A packet has room for the largest payload, tens of kilobytes, so it is kept on the heap. The
    // parentheses value-initialise it.
    std::unique_ptr<sPacket> Packet() { return std::unique_ptr<sPacket>(new sPacket()); }

    HostOptions options;
    std::unique_ptr<TestHost> host;
    UdpEndpoint client;
};

// Runs the same exchange for the long and the short form of the host info. The data port 4321 is
// only reported back, as a frame rate of 0 keeps the stream quiet. The clock frequency of
// 3000000000 exceeds 2147483647, so a signed 32-bit step on the way would spoil it.
TEST_F(HostCommands, ConnectAnswersHostInfoOfEitherLength) {
    for (bool extended : {true, false}) {
        SCOPED_TRACE(extended ? "279 bytes" : "264 bytes");
        HostOptions o = MulticastOptions(4321, {2, 9});
        o.frameRate = 0;
        o.extendedHostInfo = extended;
        o.clockFrequency = 3000000000ull;
        o.appName = "Studio Host";
        StartHost(o);
        auto p = Packet();
        BuildClientIdentity(*p, KST_CONNECT);
        Datagram d;
        ASSERT_TRUE(Ask(*p, &d));
        EXPECT_EQ(d.FromPort(), host->CommandPort());
        auto reply = d.Packet();
        ASSERT_EQ(reply->messageId, KST_HOST_INFO);
        ASSERT_EQ(reply->nDataBytes, extended ? kHostInfoExtendedBytes : kHostInfoBytes);
        ASSERT_EQ(d.bytes.size(), static_cast<size_t>(WireSize(*reply)));
        HostInfoPayload info;
        ASSERT_TRUE(ParseHostInfo(*reply, &info));
        EXPECT_STREQ(info.hostApp, "Studio Host");
        EXPECT_EQ(info.protocolVersion[0], 2);
        EXPECT_EQ(info.protocolVersion[1], 9);
        EXPECT_EQ(info.extended, extended);
        // The long form adds 279 - 264 = 15 bytes: 8 for the clock frequency, 2 for the data port,
        // 1 for the multicast flag and 4 for the group address. The short form has none of these,
        // so they are checked only here.
        if (extended) {
            EXPECT_EQ(info.highResClockFrequency, 3000000000ull);
            EXPECT_EQ(info.dataPort, 4321);
            EXPECT_EQ(info.multicast, 1);
            const uint8_t group[4] = {239, 255, 71, 1};
            EXPECT_EQ(0, std::memcmp(info.multicastAddress, group, 4));
        }
        EXPECT_EQ(host->ConnectsReceived(), 1u);
        host->Stop();
    }
}

// Shows that the host answers a challenge with the key from its options. With the built-in key
// alone, a host that ignored the option would pass too; the second key rules that out.
TEST_F(HostCommands, HostCheckAnswersUnderItsOwnKey) {
    const uint32_t otherKey[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
    uint32_t defaultKey[4];
    DefaultHostCheckKey(defaultKey);
    const uint8_t challenge[kChallengeBytes] = {1, 2, 3, 250, 254, 128, 77, 9};
    // The length 8 is given explicitly because the challenge has no terminating zero. BuildCommand
    // receives the text through c_str(), so the challenge must not contain a zero byte, which
    // would end the command early.
    std::string text = std::string("service20,-1,") + std::string(reinterpret_cast<const char*>(challenge), 8);

    struct Case {
        const char* name;
        const uint32_t* hostKey;
    } cases[] = {{"built-in key", defaultKey}, {"other key", otherKey}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostOptions o;
        o.frameRate = 0;
        std::memcpy(o.key, c.hostKey, sizeof o.key);
        StartHost(o);
        auto p = Packet();
        ASSERT_TRUE(BuildCommand(*p, text.c_str()));
        // 13 characters of "service20,-1,", 8 challenge bytes and the terminating zero make 22.
        ASSERT_EQ(p->nDataBytes, 22);
        Datagram d;
        ASSERT_TRUE(Ask(*p, &d));
        auto reply = d.Packet();
        ASSERT_EQ(reply->messageId, KST_COMMAND_REPLY);
        ASSERT_EQ(reply->nDataBytes, kHostCheckReplyBytes);
        uint8_t expected[kChallengeBytes], underDefault[kChallengeBytes];
        HostCheckAnswer(challenge, c.hostKey, expected);
        HostCheckAnswer(challenge, defaultKey, underDefault);
        EXPECT_EQ(0, std::memcmp(reply->payload + 1, expected, kChallengeBytes));
        // A client holding the built-in key accepts only the host holding it.
        EXPECT_EQ(std::memcmp(reply->payload + 1, underDefault, kChallengeBytes) == 0, c.hostKey == defaultKey);
        EXPECT_EQ(host->HostChecksReceived(), 1u);
        host->Stop();
    }
}

// Commands are matched exactly, so "hello" does not find the entry for "Hello". Each row also
// checks LastCommand, which records the text whether or not it was answered with a reply.
TEST_F(HostCommands, TextCommandsFromTheTable) {
    HostOptions o;
    o.frameRate = 0;
    StartHost(o);
    host->SetCommandReply("Hello", "World");
    struct Case {
        const char* text;
        uint16_t messageId;
        const char* reply;
    } cases[] = {
        {"Hello", KST_COMMAND_REPLY, "World"},
        {"hello", KST_UNRECOGNIZED_REQUEST, nullptr},
        {"service20,-1,abc", KST_UNRECOGNIZED_REQUEST, nullptr},  // a challenge too short to answer
        {"", KST_UNRECOGNIZED_REQUEST, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = Packet();
        ASSERT_TRUE(BuildCommand(*p, c.text));
        Datagram d;
        ASSERT_TRUE(Ask(*p, &d));
        auto reply = d.Packet();
        EXPECT_EQ(reply->messageId, c.messageId);
        if (c.reply) {
            // The announced length includes the terminating zero: "World" needs 5 + 1 = 6 bytes.
            // Checking it first also guarantees room for the string comparison that follows.
            ASSERT_EQ(reply->nDataBytes, std::strlen(c.reply) + 1);
            EXPECT_STREQ(reply->payload, c.reply);
        }
        EXPECT_EQ(host->LastCommand(), c.text);
    }
    // Removing the entry must take effect on the running host: the command that was answered a
    // moment ago is now unrecognized.
    host->ClearCommandReply("Hello");
    auto p = Packet();
    BuildCommand(*p, "Hello");
    Datagram d;
    ASSERT_TRUE(Ask(*p, &d));
    EXPECT_EQ(d.MessageId(), KST_UNRECOGNIZED_REQUEST);
}

// Unknown requests get KST_UNRECOGNIZED_REQUEST, but answers from another
// peer get nothing, so two hosts cannot keep each other busy; a datagram
// shorter than its header announces is ignored.
TEST_F(HostCommands, UnknownRequestsAnsweredRepliesNot) {
    HostOptions o;
    o.frameRate = 0;
    StartHost(o);
    auto p = Packet();
    BuildEmpty(*p, 42);
    Datagram d;
    ASSERT_TRUE(Ask(*p, &d));
    EXPECT_EQ(d.MessageId(), KST_UNRECOGNIZED_REQUEST);

    // These are sent without waiting for anything, since silence is the expected result. The echo
    // request sent last serves as the end mark: an answer to one of them would turn up ahead of
    // the echo reply.
    for (uint16_t id : {KST_HOST_INFO, KST_COMMAND_REPLY, KST_FRAME, KST_ECHO_REPLY, KST_UNRECOGNIZED_REQUEST}) {
        BuildEmpty(*p, id);
        ASSERT_TRUE(client.Send(host->CommandPort(), *p));
    }
    // The header is two little-endian 16-bit values, the message and the length. The length bytes
    // 8 and 1 mean 8 + 1 * 256 = 264, while a single payload byte follows.
    const char truncated[] = {KST_CONNECT, 0, 8, 1, 'x'};  // announces 264 bytes, carries 1
    ASSERT_TRUE(client.SendBytes(host->CommandPort(), truncated, sizeof truncated));
    BuildEchoRequest(*p, 77);
    ASSERT_TRUE(client.Send(host->CommandPort(), *p));
    // The echo is the only answer to everything sent since.
    ASSERT_TRUE(client.ReceiveFrom(host->CommandPort(), &d, kHangMs));
    EXPECT_EQ(d.MessageId(), KST_ECHO_REPLY);
    EXPECT_FALSE(client.ReceiveFrom(host->CommandPort(), &d, 100));
    // The cut-off connect request must not be counted either, so the length check has to come
    // before the counting.
    EXPECT_EQ(host->ConnectsReceived(), 0u);
}

// The echo carries the client's value back and the host clock in ticks of
// its frequency, which advances with the steady clock.
TEST_F(HostCommands, EchoCarriesTheHostClock) {
    for (uint64_t frequency : {10000000ull, 3000000000ull}) {
        SCOPED_TRACE(frequency);
        HostOptions o;
        o.frameRate = 0;
        o.clockFrequency = frequency;
        StartHost(o);
        auto p = Packet();
        EchoReply first{}, second{};
        BuildEchoRequest(*p, 0x1122334455667788ull);
        Datagram d;
        // The local interval begins before the first request and ends after the second answer, so
        // it encloses both readings of the host clock. That makes `local` a valid upper limit
        // however slow the machine is.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(Ask(*p, &d));
        ASSERT_TRUE(ParseEchoReply(*d.Packet(), &first));
        EXPECT_EQ(d.Packet()->nDataBytes, kEchoReplyBytes);
        EXPECT_EQ(first.clientTimestamp, 0x1122334455667788ull);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        BuildEchoRequest(*p, 5);
        ASSERT_TRUE(Ask(*p, &d));
        double local = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_TRUE(ParseEchoReply(*d.Packet(), &second));
        // Ticks divided by the frequency give seconds: at 10000000 ticks per second, a difference
        // of 1000000 is 0.1 s. The sleep lies between the two readings, so the lower bound of
        // 0.095 leaves 5 ms of tolerance, and the upper one 1 ms.
        double hostSeconds = static_cast<double>(second.hostTimestamp - first.hostTimestamp) / frequency;
        EXPECT_GT(hostSeconds, 0.095);
        EXPECT_LE(hostSeconds, local + 0.001);
        EXPECT_EQ(host->EchoRequestsReceived(), 2u);

        // A restarted clock starts again from near zero.
        host->RestartClock();
        BuildEchoRequest(*p, 6);
        ASSERT_TRUE(Ask(*p, &d));
        EchoReply third{};
        ASSERT_TRUE(ParseEchoReply(*d.Packet(), &third));
        // The second reading was taken at least the 100 ms sleep after the host started, so a
        // clock that has just restarted must read less. A value above zero shows that it is
        // running again.
        EXPECT_LT(third.hostTimestamp, second.hostTimestamp);
        EXPECT_GT(third.hostTimestamp, 0u);
        host->Stop();
    }
}

// The three versions differ in what a description carries: 1.5 has no rigid body names, 2.9 adds
// them, and 3.1 adds the rigid body markers. The expected tree is always built in full, so the
// checks below allow for what each version leaves out.
TEST_F(HostCommands, DescriptionsDecodeToTheScene) {
    for (ProtocolVersion v : {ProtocolVersion{1, 5}, ProtocolVersion{2, 9}, ProtocolVersion{3, 1}}) {
        SCOPED_TRACE(VersionName(v));
        HostOptions o;
        o.frameRate = 0;
        o.version = v;
        StartHost(o);
        auto p = Packet();
        BuildEmpty(*p, KST_DESCRIPTIONS_REQUEST);
        Datagram d;
        ASSERT_TRUE(Ask(*p, &d));
        auto reply = d.Packet();
        ASSERT_EQ(reply->messageId, KST_DESCRIPTIONS);
        sDataDescriptions* got = UnpackDataDescriptions(reply->payload, reply->nDataBytes, v);
        sDataDescriptions* want = TestHost::BuildSceneDescriptions(o.scene);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->descriptionCount, want->descriptionCount);
        // The default scene gives ten descriptions. The sum is written out as a fixed expectation,
        // so a change to the defaults in SceneOptions needs a change here.
        EXPECT_EQ(want->descriptionCount, 2 + 5 + 1 + 1 + 1);
        for (int i = 0; i < want->descriptionCount; ++i) {
            const sDataDescription &g = got->descriptions[i], &w = want->descriptions[i];
            // Has to hold before the switch, because the type decides which pointer in `data` is
            // valid, and the same one is followed in both trees.
            ASSERT_EQ(g.type, w.type) << i;
            switch (w.type) {
                case DescriptionType_MarkerSet:
                    EXPECT_STREQ(g.data.markerSetDescription->name, w.data.markerSetDescription->name);
                    ASSERT_EQ(g.data.markerSetDescription->markerCount, 4);
                    EXPECT_STREQ(g.data.markerSetDescription->markerNames[3], "Marker4");
                    break;
                case DescriptionType_RigidBody: {
                    const sRigidBodyDescription &gr = *g.data.rigidBodyDescription, &wr = *w.data.rigidBodyDescription;
                    EXPECT_STREQ(gr.name, v.major >= 2 ? wr.name : "");
                    EXPECT_EQ(gr.id, wr.id);
                    EXPECT_EQ(gr.parentId, wr.parentId);
                    // Below major version 3 the decoder must report zero markers, although the
                    // scene has some. The guard below then keeps the marker arrays from being
                    // read.
                    ASSERT_EQ(gr.markerCount, v.major >= 3 ? wr.markerCount : 0);
                    if (gr.markerCount > 0) {
                        EXPECT_EQ(0, std::memcmp(gr.markerPositions, wr.markerPositions,
                                                 sizeof(MarkerData) * static_cast<size_t>(gr.markerCount)));
                        EXPECT_EQ(gr.markerLabels[2], wr.markerLabels[2]);
                    }
                    break;
                }
                case DescriptionType_Skeleton: {
                    const sSkeletonDescription &gs = *g.data.skeletonDescription, &ws = *w.data.skeletonDescription;
                    EXPECT_STREQ(gs.name, "Skeleton1");
                    ASSERT_EQ(gs.rigidBodyCount, 21);
                    EXPECT_EQ(gs.rigidBodies[20].parentId, ws.rigidBodies[20].parentId);
                    EXPECT_EQ(gs.rigidBodies[7].offsetX, ws.rigidBodies[7].offsetX);
                    // For 1.5 the names inside the skeleton are left unchecked, as that version
                    // does not send them.
                    if (v.major >= 2) {
                        EXPECT_STREQ(gs.rigidBodies[4].name, "Skeleton1_Head");
                    }
                    break;
                }
                case DescriptionType_ForcePlate: {
                    const sForcePlateDescription &gf = *g.data.forcePlateDescription,
                                                 &wf = *w.data.forcePlateDescription;
                    EXPECT_STREQ(gf.serialNumber, wf.serialNumber);
                    // The floats are copied through the wire format without arithmetic, so a
                    // bytewise comparison is fair and no tolerance is needed.
                    EXPECT_EQ(0, std::memcmp(gf.plateMatrix, wf.plateMatrix, sizeof gf.plateMatrix));
                    EXPECT_EQ(0, std::memcmp(gf.platePoints, wf.platePoints, sizeof gf.platePoints));
                    ASSERT_EQ(gf.channelCount, 3);
                    EXPECT_STREQ(gf.channelNames[2], "Fz");
                    break;
                }
                case DescriptionType_Device: {
                    const sDeviceDescription &gd = *g.data.deviceDescription, &wd = *w.data.deviceDescription;
                    EXPECT_STREQ(gd.name, wd.name);
                    EXPECT_STREQ(gd.serialNumber, wd.serialNumber);
                    ASSERT_EQ(gd.channelCount, 3);
                    EXPECT_STREQ(gd.channelNames[0], "AnalogIn1");
                    break;
                }
            }
        }
        // Both trees, the decoded and the built one, are released by the same helper, and only
        // after the last comparison that follows their pointers.
        KestroHelper::FreeDescriptions(got);
        KestroHelper::FreeDescriptions(want);
        host->Stop();
    }
}

// A requested frame comes from the command port, not the data port.
TEST_F(HostCommands, FrameRequestAnsweredFromTheCommandPort) {
    HostOptions o = MulticastOptions(client.Port());  // the client joins no group: no stream reaches it
    o.frameRate = 200;
    StartHost(o);
    // Lets the stream get going first, so that the request is answered from a sequence already
    // under way; the check for a frame number of at least 3 rests on this wait.
    ASSERT_TRUE(host->WaitForFramesSent(3, kHangMs));
    auto p = Packet();
    BuildEmpty(*p, KST_FRAME_REQUEST);
    Datagram d;
    ASSERT_TRUE(Ask(*p, &d));
    EXPECT_EQ(d.FromPort(), host->CommandPort());
    auto reply = d.Packet();
    ASSERT_EQ(reply->messageId, KST_FRAME);
    FrameRecord got;
    ASSERT_EQ(UnpackFrameOfData(reply->payload, reply->nDataBytes, got.frame.get(), o.version), reply->nDataBytes);
    EXPECT_GE(got.frame->frameNumber, 3);
    SceneFrame want(o.scene, got.frame->frameNumber);
    testing::ExpectFrameMatches(*got.frame, *want.frame, o.version);
    EXPECT_EQ(host->FrameRequestsReceived(), 1u);
}

// A legacy host refuses the discovery message but still answers a connect, so a client can reach
// it that way. The discovery is counted in both modes, even where it is refused.
TEST_F(HostCommands, DiscoveryModernAndLegacy) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "modern");
        HostOptions o;
        o.frameRate = 0;
        o.legacyDiscovery = legacy;
        StartHost(o);
        auto p = Packet();
        BuildClientIdentity(*p, KST_DISCOVERY);
        Datagram d;
        ASSERT_TRUE(Ask(*p, &d));
        EXPECT_EQ(d.MessageId(), legacy ? KST_UNRECOGNIZED_REQUEST : KST_HOST_INFO);
        BuildClientIdentity(*p, KST_CONNECT);
        ASSERT_TRUE(Ask(*p, &d));
        EXPECT_EQ(d.MessageId(), KST_HOST_INFO);
        EXPECT_EQ(host->DiscoveriesReceived(), 1u);
        host->Stop();
    }
}

// Takes one host through several conditions in turn. Each must be undone before the next begins,
// or its effect would leak into the checks that follow.
TEST_F(HostCommands, SilenceRawRepliesAndRestart) {
    HostOptions o;
    o.frameRate = 0;
    StartHost(o);
    uint16_t port = host->CommandPort();
    auto p = Packet();
    BuildClientIdentity(*p, KST_CONNECT);
    Datagram d;

    host->SetAnswering(false);
    EXPECT_FALSE(Ask(*p, &d, 200));
    EXPECT_EQ(host->ConnectsReceived(), 1u) << "requests are still counted";
    host->SetAnswering(true);

    // A host info shorter than any valid one, sent verbatim.
    const char shortInfo[] = {KST_HOST_INFO, 0, 3, 0, 'a', 'b', 0};
    host->SetRawReply(KST_CONNECT, shortInfo, sizeof shortInfo);
    ASSERT_TRUE(Ask(*p, &d));
    EXPECT_EQ(d.bytes, std::vector<char>(shortInfo, shortInfo + sizeof shortInfo));
    host->ClearRawReply(KST_CONNECT);

    FaultOptions f;
    f.requestDropShare = 1;
    host->SetFaults(f);
    EXPECT_FALSE(Ask(*p, &d, 200));
    // Starts again from the defaults; otherwise the drop share of 1 would stay set and the delayed
    // answer would never come.
    f = FaultOptions();
    f.replyDelayMs = 150;
    host->SetFaults(f);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Ask(*p, &d));
    // Allows 10 ms less than the configured 150 ms, so that timer rounding does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
    EXPECT_EQ(d.MessageId(), KST_HOST_INFO);

    // A restarted host is found on the same command port.
    host->Stop();
    // Shows that the old host is really gone, so the answer after the restart must come from the
    // new run.
    EXPECT_FALSE(Ask(*p, &d, 100));
    std::string error;
    ASSERT_TRUE(host->Start(&error)) << error;
    EXPECT_EQ(host->CommandPort(), port);
    ASSERT_TRUE(Ask(*p, &d));
    EXPECT_EQ(d.MessageId(), KST_HOST_INFO);
}

// ----- unicast clients -----

// Keep-alives and connects register a client, frames go to each from the data
// port, and a client silent past the time-out is dropped and gets no more.
TEST(HostUnicast, KeepAliveTracking) {
    HostOptions o;
    o.multicast = false;
    o.frameRate = 200;
    o.clientTimeoutMs = 500;
    TestHost host(o);
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    // In unicast mode the host has nowhere to send until a client has registered, and the call
    // reports that by returning false.
    EXPECT_FALSE(host.SendRawToClients("x", 1)) << "no client yet";

    UdpEndpoint a, b;
    std::unique_ptr<sPacket> p(new sPacket());
    // The two endpoints register by different messages, `a` with a keep-alive and `b` with a
    // connect. Both count as clients, but only the first raises the keep-alive count, hence the 1
    // below.
    BuildClientIdentity(*p, KST_KEEP_ALIVE);
    ASSERT_TRUE(a.Send(host.CommandPort(), *p));
    BuildClientIdentity(*p, KST_CONNECT);
    ASSERT_TRUE(b.Send(host.CommandPort(), *p));
    ASSERT_TRUE(host.WaitForUnicastClients(2, kHangMs));
    EXPECT_EQ(host.KeepAlivesReceived(), 1u);

    Datagram d;
    ASSERT_TRUE(b.ReceiveMessage(KST_HOST_INFO, &d, kHangMs));
    for (UdpEndpoint* e : {&a, &b}) {
        ASSERT_TRUE(e->ReceiveMessage(KST_FRAME, &d, kHangMs, host.DataSourcePort()));
        EXPECT_EQ(d.FromPort(), host.DataSourcePort());
    }

    // Only `a` keeps talking; `b` falls silent and is dropped.
    BuildClientIdentity(*p, KST_KEEP_ALIVE);
    // Each attempt refreshes `a` and then waits 50 ms, well inside the 500 ms time-out, while `b`
    // sends nothing and runs into it. The sending has to be part of the wait, or `a` would expire
    // as well.
    ASSERT_TRUE(kestro_test::WaitUntil([&] {
        a.Send(host.CommandPort(), *p);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return host.UnicastClientCount() == 1;
    }));
    // Two more frames sent means at least one went out after the drop; what
    // reached `b` before that is drained.
    ASSERT_TRUE(host.WaitForFramesSent(host.FramesSent() + 2, kHangMs));
    b.Drain();
    // 150 ms at 200 frames per second is about 30 frame periods, so a host still sending to `b`
    // would be noticed.
    EXPECT_FALSE(b.ReceiveMessage(KST_FRAME, &d, 150, host.DataSourcePort())) << "a dropped client receives no frames";
    // `a` talks again (a busy machine may have let its time-out pass meanwhile).
    ASSERT_TRUE(a.Send(host.CommandPort(), *p));
    // Throws away frames queued earlier, so the one received next shows that `a` is being served
    // now.
    a.Drain();
    EXPECT_TRUE(a.ReceiveMessage(KST_FRAME, &d, kHangMs, host.DataSourcePort()));
    // From here on neither endpoint sends, so the last client has to expire too.
    EXPECT_TRUE(host.WaitForUnicastClients(0, kHangMs));
}

// ----- stream faults and raw datagrams -----

// Frame numbers seen by a receiver under each fault: duplicates arrive twice
// in a row, reordered frames in swapped pairs, dropped ones not at all.
TEST(HostFaults, StreamFaultsShapeTheSequence) {
    struct Case {
        const char* name;
        FaultOptions faults;
    } cases[4];
    cases[0].name = "duplicate";
    cases[0].faults.duplicate = true;
    cases[1].name = "reorder";
    cases[1].faults.reorder = true;
    cases[2].name = "drop all";
    cases[2].faults.dropShare = 1;
    cases[3].name = "delay";
    cases[3].faults.delayMs = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own receiver and port, joined before the host starts. Seeing the
        // stream from its first frame matters: joining in the middle of a pair would shift the
        // pairwise checks below by one.
        UdpEndpoint receiver(0, true);
        ASSERT_TRUE(receiver.Join(kGroup));
        HostOptions o = MulticastOptions(receiver.Port());
        o.faults = c.faults;
        o.frameRate = 200;
        TestHost host(o);
        ASSERT_TRUE(host.Start());
        std::vector<int32_t> numbers;
        Datagram d;
        // With every frame dropped, a quiet while shows none comes.
        const int waitMs = c.faults.dropShare >= 1 ? 300 : kHangMs;
        // Stops at eight frames or at the first wait that ends empty. The size check afterwards
        // tells a stream that fell short from a complete one.
        while (numbers.size() < 8 && receiver.ReceiveMessage(KST_FRAME, &d, waitMs, host.DataSourcePort())) {
            int32_t n;
            // The frame number is the first field after the packet header. Copying it out avoids
            // an unaligned read and spares the test a full decode.
            std::memcpy(&n, d.bytes.data() + kPacketHeaderBytes, sizeof n);
            numbers.push_back(n);
        }
        if (c.faults.dropShare >= 1) {
            EXPECT_TRUE(numbers.empty());
            // A dropped frame does not count as sent, so FramesSent stays at zero although the
            // host kept producing frames.
            EXPECT_EQ(host.FramesSent(), 0u);
            continue;
        }
        ASSERT_EQ(numbers.size(), 8u);
        // Steps in twos, because both faults work on pairs: duplicates arrive as 1, 1, 2, 2 and
        // reordered frames as 2, 1, 4, 3. In the second case the first of each pair is one higher
        // than the other.
        for (size_t i = 0; i + 1 < numbers.size(); i += 2) {
            if (c.faults.duplicate) {
                EXPECT_EQ(numbers[i], numbers[i + 1]);
            }
            if (c.faults.reorder) {
                EXPECT_EQ(numbers[i], numbers[i + 1] + 1);
            }
        }
        // Only the delay case gets this far, since the drop case has already moved on. A delay
        // shifts every frame alike, so the numbers must still rise by exactly one, and here each
        // neighbouring pair is checked.
        if (!c.faults.duplicate && !c.faults.reorder)
            for (size_t i = 0; i + 1 < numbers.size(); ++i) {
                EXPECT_EQ(numbers[i] + 1, numbers[i + 1]);
            }
    }
}

// A raw datagram sent from the command port goes to registered clients, so it fails until the
// keep-alive has made the endpoint known. The text has no terminating zero and must arrive as it
// was given, without one being added.
TEST(HostFaults, RawDatagramFromTheCommandPort) {
    HostOptions o;
    o.frameRate = 0;
    TestHost host(o);
    ASSERT_TRUE(host.Start());
    const char text[] = {KST_MESSAGESTRING, 0, 5, 0, 'h', 'e', 'l', 'l', 'o'};  // no NUL
    EXPECT_FALSE(host.SendRawFromCommandPort(text, sizeof text)) << "no client yet";
    UdpEndpoint client;
    std::unique_ptr<sPacket> p(new sPacket());
    BuildClientIdentity(*p, KST_KEEP_ALIVE);
    ASSERT_TRUE(client.Send(host.CommandPort(), *p));
    ASSERT_TRUE(host.WaitForUnicastClients(1, kHangMs));
    ASSERT_TRUE(host.SendRawFromCommandPort(text, sizeof text));
    Datagram d;
    ASSERT_TRUE(client.ReceiveFrom(host.CommandPort(), &d, kHangMs));
    EXPECT_EQ(d.bytes, std::vector<char>(text, text + sizeof text));
    EXPECT_EQ(d.FromPort(), host.CommandPort());
}

// With multicast the group itself is the destination, so no client has to register before the raw
// send succeeds. The frame rate of 0 matters: a generated frame has the same message id and could
// be received in place of the raw one.
TEST(HostFaults, RawDatagramReachesTheGroupVerbatim) {
    UdpEndpoint receiver(0, true);
    ASSERT_TRUE(receiver.Join(kGroup));
    HostOptions o = MulticastOptions(receiver.Port());
    o.frameRate = 0;
    TestHost host(o);
    ASSERT_TRUE(host.Start());
    // A frame header announcing more bytes than follow.
    const char raw[] = {KST_FRAME, 0, 0x10, 0x27, 1, 0, 0, 0};
    ASSERT_TRUE(host.SendRawToClients(raw, sizeof raw));
    Datagram d;
    ASSERT_TRUE(receiver.ReceiveMessage(KST_FRAME, &d, kHangMs, host.DataSourcePort()));
    EXPECT_EQ(d.bytes, std::vector<char>(raw, raw + sizeof raw));
    EXPECT_EQ(d.FromPort(), host.DataSourcePort());
}

}  // namespace
}  // namespace kestro::host
