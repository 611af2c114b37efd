// The dispatcher through its own interface: datagrams handed to it as a
// receiving thread would, over the parts it feeds (tests/support/EngineParts.h).
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

using namespace enginetest;
using kestro::Socket;
using kestro::Transport;
using kestro_test::EngineParts;

namespace {

const char* kHost = "127.0.0.1";
const char* kStranger = "127.0.0.2";
constexpr uint16_t kCommandPort = 1510;  // where the host's answer came from
constexpr uint16_t kStreamPort = 1511;   // another port of the host

class Dispatch : public ::testing::Test {
protected:
    explicit Dispatch(Transport transport = Transport::Multicast) : parts(transport) {
        in_addr host;
        host.s_addr = Ip(kHost);
        parts.host.Reset(host, kCommandPort);
        parts.stream.SetCallback(&CallbackLog::Record, &callbacks);
    }
    // The host info as the handshake receives it: while a connect waits for it.
    void Accept(int length = kestro::kHostInfoExtendedBytes, kestro::ProtocolVersion v = {3, 1}) {
        BuildHostInfoPacket(*packet, length, v);
        parts.replies.ExpectHostInfo(true);
        parts.Dispatch(*packet, Address(kHost, kCommandPort));
        parts.replies.ExpectHostInfo(false);
        parts.host.JoinNameLookup();
    }
    sServerDescription Description() {
        sServerDescription d;
        std::memset(&d, 0, sizeof(d));
        EXPECT_TRUE(parts.host.Copy(&d));
        return d;
    }

    LogCapture logs;
    EngineParts parts;
    CallbackLog callbacks;
    std::unique_ptr<sPacket> packet{new sPacket()};
};

class UnicastDispatch : public Dispatch {
protected:
    UnicastDispatch() : Dispatch(Transport::Unicast) {}
};

}  // namespace

TEST_F(Dispatch, WhoMaySendWhat) {
    enum Effect { None, Confirms, Delivers, SetsTheClock };
    struct Case {
        Transport transport;
        Socket socket;
        uint16_t message;
        const char* from;
        uint16_t port;
        Effect effect;
    } cases[] = {
        // Multicast, command socket: replies from the host, frames only as replies.
        {Transport::Multicast, Socket::Command, KST_COMMAND_REPLY, kHost, kCommandPort, Confirms},
        {Transport::Multicast, Socket::Command, KST_COMMAND_REPLY, kStranger, kCommandPort, None},
        {Transport::Multicast, Socket::Command, KST_UNRECOGNIZED_REQUEST, kHost, kCommandPort, Confirms},
        {Transport::Multicast, Socket::Command, KST_UNRECOGNIZED_REQUEST, kStranger, kCommandPort, None},
        {Transport::Multicast, Socket::Command, KST_DESCRIPTIONS, kHost, kCommandPort, Confirms},
        {Transport::Multicast, Socket::Command, KST_DESCRIPTIONS, kStranger, kCommandPort, None},
        {Transport::Multicast, Socket::Command, KST_FRAME, kHost, kCommandPort, Confirms},
        {Transport::Multicast, Socket::Command, KST_FRAME, kStranger, kCommandPort, None},
        {Transport::Multicast, Socket::Command, KST_ECHO_REPLY, kHost, kCommandPort, SetsTheClock},
        {Transport::Multicast, Socket::Command, KST_ECHO_REPLY, kStranger, kCommandPort, None},
        // The host's other ports answer nothing: a frame a unicast host still
        // streams to a departed client whose port this socket got again must
        // not end a request (the host check, say).
        {Transport::Multicast, Socket::Command, KST_FRAME, kHost, kStreamPort, None},
        {Transport::Multicast, Socket::Command, KST_COMMAND_REPLY, kHost, kStreamPort, None},
        {Transport::Multicast, Socket::Command, KST_UNRECOGNIZED_REQUEST, kHost, kStreamPort, None},
        {Transport::Multicast, Socket::Command, KST_DESCRIPTIONS, kHost, kStreamPort, None},
        {Transport::Multicast, Socket::Command, KST_ECHO_REPLY, kHost, kStreamPort, None},
        // Multicast, data socket: the host's frames, nothing else.
        {Transport::Multicast, Socket::Data, KST_FRAME, kHost, kStreamPort, Delivers},
        {Transport::Multicast, Socket::Data, KST_FRAME, kHost, kCommandPort, Delivers},
        {Transport::Multicast, Socket::Data, KST_FRAME, kStranger, kStreamPort, None},
        {Transport::Multicast, Socket::Data, KST_COMMAND_REPLY, kHost, kStreamPort, None},
        {Transport::Multicast, Socket::Data, KST_ECHO_REPLY, kHost, kStreamPort, None},
        // Unicast: the port tells a requested frame from a streamed one.
        {Transport::Unicast, Socket::Command, KST_FRAME, kHost, kCommandPort, Confirms},
        {Transport::Unicast, Socket::Command, KST_FRAME, kHost, kStreamPort, Delivers},
        {Transport::Unicast, Socket::Command, KST_FRAME, kStranger, kStreamPort, None},
        {Transport::Unicast, Socket::Command, KST_FRAME, kStranger, kCommandPort, None},
        {Transport::Unicast, Socket::Command, KST_COMMAND_REPLY, kHost, kCommandPort, Confirms},
        {Transport::Unicast, Socket::Command, KST_COMMAND_REPLY, kStranger, kCommandPort, None},
        {Transport::Unicast, Socket::Command, KST_COMMAND_REPLY, kHost, kStreamPort, None},
        {Transport::Unicast, Socket::Command, KST_UNRECOGNIZED_REQUEST, kHost, kStreamPort, None},
        {Transport::Unicast, Socket::Command, KST_ECHO_REPLY, kHost, kCommandPort, SetsTheClock},
        {Transport::Unicast, Socket::Command, KST_ECHO_REPLY, kStranger, kCommandPort, None},
        {Transport::Unicast, Socket::Command, KST_ECHO_REPLY, kHost, kStreamPort, None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.transport == Transport::Unicast ? "unicast" : "multicast") +
                     (c.socket == Socket::Data ? " data" : " command") + " message " + std::to_string(c.message) +
                     " from " + c.from + ":" + std::to_string(c.port));
        EngineParts engine(c.transport);
        CallbackLog seen;
        engine.stream.SetCallback(&CallbackLog::Record, &seen);
        engine.Connect(kHost, kCommandPort, {3, 1});
        switch (c.message) {
            case KST_FRAME:
                BuildFramePacket(*packet, 5, 1, {3, 1});
                break;
            case KST_ECHO_REPLY:
                kestro::BuildEchoReply(*packet, kestro::WallClockNs() - 1000000, 4242);
                break;
            default:
                kestro::BuildEmpty(*packet, c.message);
                break;
        }
        engine.replies.ExpectFrame(true);  // a frame request waits: a frame may answer it
        engine.replies.Arm();
        engine.Dispatch(*packet, Address(c.from, c.port), c.socket);
        EXPECT_EQ(engine.replies.Received(), c.effect == Confirms);
        EXPECT_EQ(seen.calls.load(), c.effect == Delivers ? 1 : 0);
        EXPECT_EQ(engine.clock.Current().host, c.effect == SetsTheClock ? 4242u : 0u);
        engine.replies.TakeDescriptions();  // null here: an empty payload is no list
    }
}

TEST_F(Dispatch, HostInfoLengthDecidesWhichFieldsAreStored) {
    struct Case {
        int length;
        bool infoValid;
        uint64_t frequency;
    } cases[] = {{279, true, 10000000}, {264, false, 0}, {270, false, 0}, {300, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        in_addr host;
        host.s_addr = Ip(kHost);
        parts.host.Reset(host, kCommandPort);
        parts.replies.Arm();
        Accept(c.length);
        const sServerDescription d = Description();
        EXPECT_TRUE(d.hostPresent);
        EXPECT_STREQ(d.hostApp, "UnitHost");
        EXPECT_EQ(d.protocolVersion[1], 1);
        EXPECT_EQ(d.connectionInfoValid, c.infoValid);
        EXPECT_EQ(d.highResClockFrequency, c.frequency);
        EXPECT_TRUE(parts.replies.Received());
    }
    EXPECT_TRUE(
        logs.HasSubstring("[Client] Host information received. (HostApp: UnitHost  HostVer: 4.3.2.1  "
                          "HostIP: 127.0.0.1 ("));
}

TEST_F(Dispatch, HostInfoFromAStrangerOrTooShortIsDropped) {
    parts.replies.Arm();
    parts.replies.ExpectHostInfo(true);
    BuildHostInfoPacket(*packet, 279);
    parts.Dispatch(*packet, Address(kStranger, kCommandPort));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Received ping from another Client.  Ignoring."));

    // 263 bytes announced and sent: complete as a datagram, too short as host info.
    BuildHostInfoPacket(*packet, 263);
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_TRUE(logs.HasSubstring("Dropping host information from 127.0.0.1: 263 payload bytes"));

    EXPECT_FALSE(Description().hostPresent);
    EXPECT_FALSE(parts.replies.Received());
}

TEST_F(Dispatch, LateHostInfoDoesNotAnswerAWaitingCommand) {
    Accept();
    // A second answer to a retried connect lands while the host check waits.
    parts.replies.Arm();
    BuildHostInfoPacket(*packet, kestro::kHostInfoExtendedBytes);
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    parts.host.JoinNameLookup();
    EXPECT_FALSE(parts.replies.Received());
    EXPECT_TRUE(Description().hostPresent);  // the record is still refreshed
    // The check's own reply is still the one the caller reads.
    kestro::BuildText(*packet, KST_COMMAND_REPLY, "answer");
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    ASSERT_TRUE(parts.replies.Wait(0));
    EXPECT_EQ(parts.replies.Reply().messageId, KST_COMMAND_REPLY);
}

TEST_F(Dispatch, ADatagramShorterThanItsHeaderAnnouncesIsDropped) {
    Accept();
    parts.replies.Arm();
    kestro::BuildText(*packet, KST_COMMAND_REPLY, "announced longer than sent");
    parts.Dispatch(*packet, Address(kHost, kCommandPort), Received(*packet) - 1);
    parts.Dispatch(*packet, Address(kHost, kCommandPort), 3);
    EXPECT_FALSE(parts.replies.Received());
    EXPECT_TRUE(logs.HasSubstring("[Client] Dropping short command channel datagram from 127.0.0.1"));

    BuildFramePacket(*packet, 11, 2, {3, 1});
    parts.Dispatch(*packet, Address(kHost, kStreamPort), Received(*packet) - 1, Socket::Data);
    EXPECT_EQ(callbacks.calls.load(), 0);
    EXPECT_TRUE(logs.HasSubstring("[Client] Dropping short data channel datagram from 127.0.0.1"));
}

TEST_F(Dispatch, DescriptionsAndFramesWaitForTheHostVersion) {
    parts.replies.ExpectFrame(true);
    parts.replies.Arm();
    kestro::BuildEmpty(*packet, KST_DESCRIPTIONS);
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    BuildFramePacket(*packet, 5, 1, {3, 1});
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    parts.Dispatch(*packet, Address(kHost, kStreamPort), Socket::Data);
    EXPECT_FALSE(parts.replies.Received());
    EXPECT_EQ(callbacks.calls.load(), 0);
    EXPECT_TRUE(
        logs.Has(Verbosity_Warning, "[Client] Error unpacking data descriptions.  Server version not established.\n"));
    EXPECT_EQ(
        logs.CountWith("[Client] Error unpacking frame of data.  Server version not established.\n", Verbosity_Warning),
        2u);

    Accept();
    BuildFramePacket(*packet, 5, 1, {3, 1});
    parts.replies.Arm();
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_TRUE(parts.replies.Received());
    EXPECT_EQ(parts.replies.RequestedFrame().frameNumber, 5);
    EXPECT_EQ(parts.replies.RequestedFrame().rigidBodyCount, 1);
}

TEST_F(Dispatch, ARequestedFrameTheDecoderRefusesConfirmsNothing) {
    // Handed to the requester, a half-decoded record would pass for the
    // frame it asked for: the request times out instead.
    for (Transport transport : {Transport::Multicast, Transport::Unicast}) {
        SCOPED_TRACE(transport == Transport::Unicast ? "unicast" : "multicast");
        EngineParts engine(transport);
        engine.Connect(kHost, kCommandPort, {3, 1});
        logs.Clear();
        BuildFramePacket(*packet, 5, 2, {3, 1});
        packet->nDataBytes = 4;  // the frame number only: the decoder runs out of bytes
        engine.replies.ExpectFrame(true);
        engine.replies.Arm();
        engine.Dispatch(*packet, Address(kHost, kCommandPort));
        EXPECT_FALSE(engine.replies.Received());
        EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Error unpacking frame of data\n"));
    }
}

// A frame from the host's command address answers a frame request, and only
// one that still waits: with none waiting, another kind of request waiting,
// or the frame request answered already, it is dropped and counted, and the
// frame the last request handed out stays as it was.
TEST_F(Dispatch, AFrameNoFrameRequestWaitsForIsDropped) {
    Accept();
    BuildFramePacket(*packet, 5, 2, {3, 1});
    parts.replies.ExpectFrame(true);
    parts.replies.Arm();
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    ASSERT_TRUE(parts.replies.Received());
    ASSERT_EQ(parts.replies.RequestedFrame().frameNumber, 5);
    struct Case {
        const char* name;
        bool frameRequest, armed;
    } const cases[] = {
        {"the frame request was answered", true, false},
        {"no request waits", false, false},
        {"a text request waits", false, true},
    };
    uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logs.Clear();
        parts.replies.ExpectFrame(c.frameRequest);
        if (c.armed) parts.replies.Arm();
        BuildFramePacket(*packet, 6, 3, {3, 1});
        parts.Dispatch(*packet, Address(kHost, kCommandPort));
        EXPECT_EQ(parts.replies.RequestedFrame().frameNumber, 5);
        EXPECT_EQ(parts.replies.RequestedFrame().rigidBodyCount, 2);
        EXPECT_EQ(parts.dispatcher.UnrequestedFrames(), ++dropped);
        EXPECT_EQ(parts.replies.Received(), !c.armed);  // a text request still waits for its own reply
        EXPECT_EQ(logs.CountWith("[Client] Dropping a frame from the host's command port", Verbosity_Debug), 1u);
    }
}

TEST_F(Dispatch, UnclaimedDescriptionListIsReplacedNotLost) {
    Accept();
    for (int id : {1, 2}) {
        sRigidBodyDescription body;
        std::memset(&body, 0, sizeof(body));
        std::strcpy(body.name, "body");
        body.id = id;
        auto list = std::make_unique<sDataDescriptions>();
        list->descriptionCount = 1;
        list->descriptions[0].type = DescriptionType_RigidBody;
        list->descriptions[0].data.rigidBodyDescription = &body;
        kestro::ByteWriter w(packet->payload, kestro::kMaxWirePayload);
        ASSERT_TRUE(kestro::EncodeDataDescriptions(*list, {3, 1}, w));
        packet->messageId = KST_DESCRIPTIONS;
        packet->nDataBytes = static_cast<uint16_t>(w.Position());
        parts.Dispatch(*packet, Address(kHost, kCommandPort));
    }
    // The first list was released when the second arrived (the leak checker
    // of the sanitizer build sees it otherwise).
    sDataDescriptions* list = parts.replies.TakeDescriptions();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->descriptionCount, 1);
    EXPECT_EQ(list->descriptions[0].data.rigidBodyDescription->id, 2);
    KestroHelper::FreeDescriptions(list);
}

TEST_F(Dispatch, OtherMessagesAreOnlyLogged) {
    Accept();
    parts.replies.Arm();
    kestro::BuildText(*packet, 42, "??");
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_TRUE(logs.Has(Verbosity_Debug,
                         "[Client] Received unrecognized command channel message from 127.0.0.1: Message=42, "
                         "nDataBytes=3"));
    parts.Dispatch(*packet, Address(kHost, kStreamPort), Socket::Data);
    EXPECT_TRUE(logs.Has(Verbosity_Debug,
                         "[Client] Received unrecognized data channel message from 127.0.0.1: Message=42, "
                         "nDataBytes=3"));
    kestro::BuildText(*packet, KST_MESSAGESTRING, "hello");
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Received message: hello\n"));
    kestro::BuildText(*packet, KST_MESSAGESTRING, "note");
    parts.Dispatch(*packet, Address(kHost, kStreamPort), Socket::Data);
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] MESSAGESTRING: note\n"));
    // Another client's identity: the line shows its application version,
    // which differs here from the protocol version that follows it.
    const uint8_t appVersion[4] = {9, 8, 7, 6}, protocolVersion[4] = {3, 1, 0, 0};
    kestro::BuildIdentity(*packet, KST_CONNECT, "OtherApp", appVersion, protocolVersion);
    parts.Dispatch(*packet, Address(kStranger, kCommandPort));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "KST_PING: OtherApp, Version 9.8.7.6"));
    EXPECT_FALSE(parts.replies.Received());
}

TEST_F(Dispatch, DataChannelFiltersTheSenderAndDropsBadFrames) {
    Accept();
    BuildFramePacket(*packet, 11, 2, {3, 1});
    parts.Dispatch(*packet, Address(kStranger, kStreamPort), Socket::Data);
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Ignoring packet from 127.0.0.2"));
    EXPECT_EQ(callbacks.calls.load(), 0);

    // Frame number only: the decoder runs out of bytes.
    std::unique_ptr<sPacket> truncated(new sPacket(*packet));
    truncated->nDataBytes = 4;
    parts.Dispatch(*truncated, Address(kHost, kStreamPort), Socket::Data);
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Error unpacking frame of data\n"));
    EXPECT_EQ(callbacks.calls.load(), 0);

    // The next good frame is delivered normally, with the registered context.
    parts.Dispatch(*packet, Address(kHost, kStreamPort), Socket::Data);
    EXPECT_EQ(callbacks.calls.load(), 1);
    EXPECT_EQ(callbacks.lastFrameNumber.load(), 11);
    EXPECT_EQ(callbacks.lastContext, &callbacks);

    // Without a callback frames are still decoded.
    parts.stream.SetCallback(nullptr, nullptr);
    BuildFramePacket(*packet, 12, 2, {3, 1});
    parts.Dispatch(*packet, Address(kHost, kStreamPort), Socket::Data);
    EXPECT_EQ(callbacks.calls.load(), 1);
    EXPECT_EQ(parts.stream.Frame().frameNumber, 12);
}

TEST_F(Dispatch, OverCapacityInStreamedFramesIsLoggedOncePerConnection) {
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        parts.stream.Reset();  // what a connection's start does
        Accept();
        logs.Clear();
        const int before = callbacks.calls.load();
        for (int i = 0; i < 5; ++i) {
            BuildOverCapacityFramePacket(*packet, 100 + i);
            parts.Dispatch(*packet, Address(kHost, kStreamPort), Socket::Data);
        }
        // Every frame is kept as it would be alone...
        EXPECT_EQ(callbacks.calls.load(), before + 5);
        const sFrameOfMocapData& frame = parts.stream.Frame();
        EXPECT_EQ(frame.forcePlates[0].channelCount, 32);
        EXPECT_EQ(frame.devices[0].channelCount, 32);
        EXPECT_EQ(frame.devices[0].channels[31].frameCount, 30);
        EXPECT_EQ(std::strlen(frame.markerSets[0].name), 255u);
        // ...but each kind of excess is reported once on this connection.
        EXPECT_EQ(logs.CountWith("bytes long; keeping its first 255", Verbosity_Warning), 1u);
        EXPECT_EQ(logs.CountWith("channels; keeping the first 32", Verbosity_Warning), 1u);
        EXPECT_EQ(logs.CountWith("sends channels of more than 30 values", Verbosity_Warning), 1u);
        EXPECT_TRUE(logs.HasSubstring("Reported once per connection; later ones are only counted."));
        // The rest are counted: per frame one name, and a plate and a device each.
        EXPECT_EQ(parts.stream.OverCapacity().longNames, 5u);
        EXPECT_EQ(parts.stream.OverCapacity().extraChannels, 10u);
        EXPECT_EQ(parts.stream.OverCapacity().longChannels, 10u);
    }
}

TEST_F(Dispatch, EchoRepliesMoveTheClockOnlyWithAPositiveRoundTrip) {
    Accept();
    kestro::BuildEchoReply(*packet, kestro::WallClockNs() + 3600ULL * 1000000000ULL, 777);
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_EQ(parts.clock.Current().host, 0u);
    EXPECT_TRUE(logs.HasSubstring("[Client] Ignoring echo reply with a round trip of"));
    // Fifteen bytes: one short of the layout.
    kestro::BuildEchoReply(*packet, kestro::WallClockNs() - 1000, 778);
    packet->nDataBytes = 15;
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_EQ(parts.clock.Current().host, 0u);
    EXPECT_TRUE(logs.HasSubstring("[Client] Dropping echo reply of 15 payload bytes; 16 needed."));
    packet->nDataBytes = 16;
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_EQ(parts.clock.Current().host, 778u);
}

TEST_F(UnicastDispatch, LinesOfTheSingleSocket) {
    // Before the host's version is known a description reply warns with the
    // frame's line, as the unicast engine always has.
    kestro::BuildEmpty(*packet, KST_DESCRIPTIONS);
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_TRUE(
        logs.Has(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n"));
    Accept();
    kestro::BuildText(*packet, 42, "");
    parts.Dispatch(*packet, Address(kHost, kCommandPort));
    EXPECT_TRUE(logs.Has(Verbosity_Info,
                         "[Client] Received unrecognized message from 127.0.0.1: Message=42, "
                         "nDataBytes=1"));
    kestro::BuildText(*packet, KST_COMMAND_REPLY, "announced longer");
    parts.Dispatch(*packet, Address(kHost, kCommandPort), 5);
    EXPECT_TRUE(logs.HasSubstring("[Client] Dropping short datagram from 127.0.0.1: 5 bytes received."));
}

// The frame-number sequence on its own, frame by frame: the host's faults as
// the numbers show them, the window's and the ring's edges, the wrap of the
// 32-bit numbers, stale frames and a second stream on the port.
TEST_F(Dispatch, StreamedFrameNumbersMoveTheSequence) {
    constexpr int kMax = std::numeric_limits<int32_t>::max();
    constexpr int kMin = std::numeric_limits<int32_t>::min();
    // Two streams interleaved, the second 5000 numbers on: 1, 5001, 2, 5002, ...
    std::vector<int> twoStreams;
    for (int i = 1; i <= 50; ++i) twoStreams.insert(twoStreams.end(), {i, 5000 + i});
    // Two streams whose frames come two at a time, so that the second (ahead,
    // then behind) takes over at once; the first's going on takes that back.
    std::vector<int> aheadInPairs = {1, 2, 5001, 5002, 3, 5003};
    std::vector<int> behindInPairs = {5001, 5002, 1, 2, 5003, 3};
    for (int i = 4; i <= 50; i += 2) {  // up to 51 and 5051
        aheadInPairs.insert(aheadInPairs.end(), {i, i + 1, 5000 + i, 5001 + i});
        behindInPairs.insert(behindInPairs.end(), {5000 + i, 5001 + i, i, i + 1});
    }
    struct Case {
        const char* name;
        std::vector<int> numbers;
        uint64_t lost, duplicates, late, restarts, stray, otherStream;
        std::vector<int> published;  // what a puller taking every frame gets; empty: not checked
    };
    const Case cases[] = {
        {"in order", {1, 2, 3, 4}, 0, 0, 0, 0, 0, 0, {1, 2, 3, 4}},
        {"a gap", {1, 2, 5, 6}, 2, 0, 0, 0, 0, 0, {}},
        {"a gap filled late", {1, 4, 2, 3}, 0, 0, 2, 0, 0, 0, {1, 4}},
        {"a duplicate, and a late one seen twice", {1, 2, 2, 4, 3, 3}, 0, 2, 1, 0, 0, 0, {1, 2, 4}},
        // The window's edges: 128 numbers either way belong to the sequence;
        // 128 back has a bit of the ring of its own, not the newest's.
        {"128 behind is late", {1, 129, 130, 2}, 126, 0, 1, 0, 0, 0, {1, 129, 130}},
        {"128 behind, seen, is a duplicate", {2, 129, 130, 2}, 126, 1, 0, 0, 0, 0, {}},
        {"129 behind is stray", {1, 129, 130, 1, 131}, 127, 0, 0, 0, 1, 0, {1, 129, 130, 131}},
        {"129 on is confirmed by the next frame", {1, 130, 131}, 128, 0, 0, 0, 0, 0, {1, 131}},
        {"a gap wider than the window, then a late one", {1, 300, 250}, 297, 0, 1, 0, 0, 0, {1}},
        {"a late one older than the first", {10, 11, 9}, 0, 0, 1, 0, 0, 0, {}},
        // A host that restarts: two frames in the new range confirm it.
        {"a restart far back", {5000, 5001, 3, 4}, 0, 0, 0, 1, 0, 0, {5000, 5001, 4}},
        {"a restart whose first two frames are swapped", {5000, 5001, 4, 3, 5}, 0, 0, 1, 1, 0, 0, {5000, 5001, 5}},
        // One stale frame is no restart: counted, never handed to a puller,
        // and the distance back to the live stream is not lost.
        {"one stale frame 200 behind", {300, 301, 101, 302, 303}, 0, 0, 0, 0, 1, 0, {300, 301, 302, 303}},
        {"one stray frame far on", {1, 2, 90000, 3}, 0, 0, 0, 0, 1, 0, {1, 2, 3}},
        {"a restart just after a stale frame", {300, 301, 8, 302, 1, 2}, 0, 0, 0, 1, 1, 0, {300, 301, 302, 2}},
        // The 32-bit numbers wrap: the next number, not a restart.
        {"across the wrap", {kMax - 1, kMax, kMin, kMin + 1}, 0, 0, 0, 0, 0, 0, {kMax - 1, kMax, kMin, kMin + 1}},
        {"a gap across the wrap", {kMax, kMin + 1}, 1, 0, 0, 0, 0, 0, {}},
        {"late across the wrap", {kMax - 1, kMin, kMax}, 0, 0, 1, 0, 0, 0, {kMax - 1, kMin}},
        {"negative numbers", {-3, -2, -1, 0, 1}, 0, 0, 0, 0, 0, 0, {}},
        // Two hosts on one group and port: the second stream is stray, the
        // first goes on; neither restarts nor counts the other's numbers lost.
        {"two streams", twoStreams, 0, 0, 0, 0, 50, 49, {}},
        {"two streams, the second ahead, in pairs", aheadInPairs, 0, 0, 0, 0, 49, 49, {}},
        {"two streams, the second behind, in pairs", behindInPairs, 0, 0, 0, 0, 49, 49, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        parts.stream.Reset();
        parts.dispatcher.ResetCounts();
        Accept();
        sKestroStreamStats stats;
        parts.stream.ReadCounts(&stats);
        parts.dispatcher.ReadCounts(&stats);
        EXPECT_EQ(stats.secondsSinceLastFrame, -1);
        // A puller that took every frame published would have been handed these.
        auto pulled = std::make_unique<sFrameOfMocapData>();
        std::memset(pulled.get(), 0, sizeof(*pulled));
        parts.stream.Mailbox().Open();
        EXPECT_EQ(parts.stream.Mailbox().Take(pulled.get(), 0), Result_Timeout);
        std::vector<int> published;
        for (int n : c.numbers) {
            BuildFramePacket(*packet, n, 1, {3, 1});
            parts.Dispatch(*packet, Address(kHost, kStreamPort), Socket::Data);
            if (parts.stream.Mailbox().Take(pulled.get(), 0) == Result_Ok) published.push_back(pulled->frameNumber);
        }
        KestroHelper::FreeFrame(pulled.get());
        parts.stream.Mailbox().Close();
        parts.stream.ReadCounts(&stats);
        parts.dispatcher.ReadCounts(&stats);
        EXPECT_EQ(stats.framesReceived, c.numbers.size());
        EXPECT_EQ(stats.framesLost, c.lost);
        EXPECT_EQ(stats.framesDuplicate, c.duplicates);
        EXPECT_EQ(stats.framesOutOfOrder, c.late);
        EXPECT_EQ(stats.hostRestarts, c.restarts);
        EXPECT_EQ(stats.framesStray, c.stray);
        EXPECT_EQ(stats.framesOtherStream, c.otherStream);
        if (!c.published.empty()) {
            EXPECT_EQ(published, c.published);
        }
        // Stamped by the frames themselves.
        EXPECT_GE(stats.secondsSinceLastFrame, 0);
        EXPECT_LT(stats.secondsSinceLastFrame, 10);
        EXPECT_GE(stats.secondsSinceLastHeard, 0);
        EXPECT_LE(stats.secondsSinceLastHeard, stats.secondsSinceLastFrame + 0.1);
    }
}
