// The engines' per-datagram handling, reply hand-over, request checks and
// host clock, driven without sockets.
#include <gtest/gtest.h>

#include "TestTiming.h"

#include <cfloat>
#include <future>
#include <memory>

#include "EngineTestSupport.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"

using namespace enginetest;

namespace {

const char* kHost = "127.0.0.1";
const char* kStranger = "127.0.0.2";

sPacket* NewPacket() {
    return new sPacket();
}

void BuildHostInfoPacket(sPacket& p, int length, uint8_t major = 3, uint8_t minor = 1) {
    kestro::HostInfoPayload info;
    std::memset(info.hostApp, 0, sizeof(info.hostApp));
    std::strcpy(info.hostApp, "UnitHost");
    const uint8_t appVersion[4] = {4, 3, 2, 1};
    std::memcpy(info.hostAppVersion, appVersion, 4);
    const uint8_t version[4] = {major, minor, 0, 0};
    std::memcpy(info.protocolVersion, version, 4);
    info.extended = true;
    info.highResClockFrequency = 10000000;
    info.dataPort = 4242;
    info.multicast = 1;
    const uint8_t group[4] = {239, 1, 2, 3};
    std::memcpy(info.multicastAddress, group, 4);
    kestro::BuildHostInfo(p, info);
    // Other lengths: the same bytes, announced shorter or padded longer.
    if (length != kestro::kHostInfoExtendedBytes) {
        if (length > kestro::kHostInfoExtendedBytes)
            std::memset(p.payload + kestro::kHostInfoExtendedBytes, 0, length - kestro::kHostInfoExtendedBytes);
        p.nDataBytes = static_cast<uint16_t>(length);
    }
}

void BuildFramePacket(sPacket& p, int frameNumber, int rigidBodies, kestro::ProtocolVersion v) {
    auto frame = std::make_unique<sFrameOfMocapData>();
    std::memset(frame.get(), 0, sizeof(*frame));
    frame->frameNumber = frameNumber;
    frame->rigidBodyCount = rigidBodies;
    for (int i = 0; i < rigidBodies; ++i) frame->rigidBodies[i].id = i + 1;
    kestro::ByteWriter w(p.payload, kestro::kMaxWirePayload);
    ASSERT_TRUE(kestro::EncodeFrameOfData(*frame, v, w));
    p.messageId = KST_FRAME;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

// A well-formed 3.1 frame holding more than the record can: a marker set
// name of 300 bytes, a force plate of 34 channels (the first of 33 values)
// and a device of 40 channels of 31 values.
void BuildOverCapacityFramePacket(sPacket& p, int frameNumber) {
    kestro::ByteWriter w(p.payload, kestro::kMaxWirePayload);
    w.WriteI32(frameNumber);
    w.WriteI32(1);
    w.WriteString(std::string(300, 'n').c_str());
    w.WriteI32(0);
    w.WriteI32(0);  // unlabeled
    w.WriteI32(0);  // rigid bodies
    w.WriteI32(0);  // skeletons
    w.WriteI32(0);  // labeled
    const struct { int id, channels, firstValues, values; } blocks[] = {{4, 34, 33, 2}, {6, 40, 31, 31}};
    for (const auto& block : blocks) {
        w.WriteI32(1);  // one force plate, then one device
        w.WriteI32(block.id);
        w.WriteI32(block.channels);
        for (int c = 0; c < block.channels; ++c) {
            const int values = c == 0 ? block.firstValues : block.values;
            w.WriteI32(values);
            for (int i = 0; i < values; ++i) w.WriteFloat(static_cast<float>(c * 100 + i));
        }
    }
    w.WriteU32(0);  // timecode
    w.WriteU32(0);
    w.WriteDouble(0);
    w.WriteZeros(24);  // host clock timestamps
    w.WriteU16(0);
    w.WriteZeros(4);
    ASSERT_TRUE(w.Ok());
    p.messageId = KST_FRAME;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

struct CallbackLog {
    std::atomic<int> calls{0};
    std::atomic<int> lastFrameNumber{-1};
    void* lastContext = nullptr;
    static void Record(sFrameOfMocapData* frame, void* context) {
        auto* self = static_cast<CallbackLog*>(context);
        self->lastContext = context;
        self->lastFrameNumber.store(frame->frameNumber);
        self->calls.fetch_add(1);
    }
};

class CommandChannel : public ::testing::Test {
protected:
    void SetUp() override { core->ResetConnectionRecords(Ip(kHost)); }
    // A host info as the handshake receives it: while a connect waits for it.
    void Accept(int length = kestro::kHostInfoExtendedBytes, uint8_t major = 3) {
        BuildHostInfoPacket(*packet, length, major);
        core->awaitingHostInfo.store(true);
        core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
        core->awaitingHostInfo.store(false);
    }
    Logs logs;
    std::unique_ptr<CoreProbe> core = std::make_unique<CoreProbe>();
    std::unique_ptr<sPacket> packet{NewPacket()};
};

}  // namespace

TEST_F(CommandChannel, HostInfoLengthDecidesWhichFieldsAreStored) {
    struct Case {
        int length;
        bool infoValid;
        uint64_t frequency;
    } cases[] = {{279, true, 10000000}, {264, false, 0}, {270, false, 0}, {300, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        core->ResetConnectionRecords(Ip(kHost));
        Accept(c.length);
        sServerDescription d;
        ASSERT_EQ(core->GetServerDescription(&d), Result_Ok);
        EXPECT_TRUE(d.hostPresent);
        EXPECT_STREQ(d.hostApp, "UnitHost");
        EXPECT_EQ(d.hostAppVersion[0], 4);
        EXPECT_EQ(d.protocolVersion[0], 3);
        EXPECT_EQ(d.protocolVersion[1], 1);
        EXPECT_EQ(d.connectionInfoValid, c.infoValid);
        EXPECT_EQ(d.highResClockFrequency, c.frequency);
        if (c.infoValid) {
            EXPECT_EQ(d.connectionDataPort, 4242);
            EXPECT_TRUE(d.connectionMulticast);
            EXPECT_EQ(d.connectionMulticastAddress[0], 239);
            EXPECT_EQ(d.connectionMulticastAddress[3], 3);
        }
        EXPECT_TRUE(core->replyReceived.load());
    }
    EXPECT_TRUE(
        logs.HasSubstring("[Client] Host information received. (HostApp: UnitHost  HostVer: 4.3.2.1  "
                          "HostIP: 127.0.0.1 ("));
}

TEST_F(CommandChannel, HostInfoFromStrangerOrTooShortIsDropped) {
    BuildHostInfoPacket(*packet, 279);
    core->HandleCommandDatagram(*packet, Address(kStranger, 1510), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Received ping from another Client.  Ignoring."));

    // 263 bytes announced and sent: complete as a datagram, too short as host info.
    BuildHostInfoPacket(*packet, 263);
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    EXPECT_TRUE(logs.HasSubstring("Dropping host information from 127.0.0.1: 263 payload bytes"));

    sServerDescription d;
    ASSERT_EQ(core->GetServerDescription(&d), Result_Ok);
    EXPECT_FALSE(d.hostPresent);
    EXPECT_FALSE(core->replyReceived.load());
}

TEST_F(CommandChannel, HostVersionIsNeverSeenHalfChanged) {
    // A host that keeps restarting between 2.6 and 3.1: a receiving thread
    // must see one of the two, never 3.6 or 2.1 halfway through an update.
    std::unique_ptr<sPacket> older{NewPacket()}, newer{NewPacket()};
    BuildHostInfoPacket(*older, kestro::kHostInfoExtendedBytes, 2, 6);
    BuildHostInfoPacket(*newer, kestro::kHostInfoExtendedBytes, 3, 1);
    KestroHelper::SetErrorMsgHandlerFunc(nullptr);  // thousands of debug lines otherwise
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const kestro::ProtocolVersion v = core->HostVersion();
            const bool valid = (v.major == 2 && v.minor == 6) || (v.major == 3 && v.minor == 1) || v.major == 0;
            if (!valid) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    // Updates only start once the reader runs, so the two overlap.
    WaitFor([&] { return reads.load() > 0; });
    for (int i = 0; i < 2000 && torn.load() == 0; ++i) {
        const sPacket& p = i % 2 ? *newer : *older;
        core->HandleCommandDatagram(p, Address(kHost, 1510), Received(p));
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST_F(CommandChannel, ReplyLandingBeforeTheWaitIsTheCallersReply) {
    Accept();
    core->ClearCommandConfirmation();  // what every request does before sending
    kestro::BuildText(*packet, KST_COMMAND_REPLY, "fresh");
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    ASSERT_TRUE(core->WaitForCommandConfirmation(0));
    EXPECT_EQ(core->replyPacket.messageId, KST_COMMAND_REPLY);
    EXPECT_STREQ(core->replyPacket.payload, "fresh");
}

TEST_F(CommandChannel, LateHostInfoDoesNotAnswerAWaitingCommand) {
    Accept();
    // A second answer to a retried connect lands while the host check waits.
    core->ClearCommandConfirmation();
    BuildHostInfoPacket(*packet, kestro::kHostInfoExtendedBytes);
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    EXPECT_FALSE(core->replyReceived.load());
    sServerDescription d;
    ASSERT_EQ(core->GetServerDescription(&d), Result_Ok);
    EXPECT_TRUE(d.hostPresent);  // the record is still refreshed
    // The check's own reply is still the one the caller reads.
    kestro::BuildText(*packet, KST_COMMAND_REPLY, "answer");
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    ASSERT_TRUE(core->WaitForCommandConfirmation(0));
    EXPECT_EQ(core->replyPacket.messageId, KST_COMMAND_REPLY);
}

TEST_F(CommandChannel, RepliesOnlyFromTheHostConfirm) {
    Accept();
    for (uint16_t id : {KST_COMMAND_REPLY, KST_UNRECOGNIZED_REQUEST, KST_FRAME, KST_DESCRIPTIONS, KST_ECHO_REPLY}) {
        SCOPED_TRACE(id);
        core->ClearCommandConfirmation();
        kestro::BuildText(*packet, id, "x");
        core->HandleCommandDatagram(*packet, Address(kStranger, 1510), Received(*packet));
        EXPECT_FALSE(core->replyReceived.load());
    }
    EXPECT_TRUE(logs.HasSubstring("from 127.0.0.2: not the connected host."));
    // The data port of the host is still the host.
    core->ClearCommandConfirmation();
    kestro::BuildText(*packet, KST_UNRECOGNIZED_REQUEST, "");
    core->HandleCommandDatagram(*packet, Address(kHost, 9999), Received(*packet));
    EXPECT_TRUE(core->replyReceived.load());
}

TEST_F(CommandChannel, TruncatedDatagramIsDropped) {
    Accept();
    core->ClearCommandConfirmation();
    kestro::BuildText(*packet, KST_COMMAND_REPLY, "announced longer than sent");
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet) - 1);
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), 3);
    EXPECT_FALSE(core->replyReceived.load());
    EXPECT_TRUE(logs.HasSubstring("[Client] Dropping short command channel datagram from 127.0.0.1"));
}

TEST_F(CommandChannel, DescriptionsAndFramesWaitForTheHostVersion) {
    core->ClearCommandConfirmation();
    kestro::BuildEmpty(*packet, KST_DESCRIPTIONS);
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    BuildFramePacket(*packet, 5, 1, {3, 1});
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    EXPECT_FALSE(core->replyReceived.load());
    EXPECT_TRUE(
        logs.Has(Verbosity_Warning, "[Client] Error unpacking data descriptions.  Server version not established.\n"));
    EXPECT_TRUE(
        logs.Has(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n"));

    Accept();
    BuildFramePacket(*packet, 5, 1, {3, 1});
    core->ClearCommandConfirmation();
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    EXPECT_TRUE(core->replyReceived.load());
    EXPECT_EQ(core->requestedFrame.frameNumber, 5);
    EXPECT_EQ(core->requestedFrame.rigidBodyCount, 1);
}

TEST_F(CommandChannel, UnclaimedDescriptionListIsReplacedNotLost) {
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
        core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    }
    // The first list was released when the second arrived (the leak checker
    // of the sanitizer build sees it otherwise); the core keeps the newest
    // until a caller takes it or the core is destroyed.
    ASSERT_NE(core->dataDescriptions, nullptr);
    ASSERT_EQ(core->dataDescriptions->descriptionCount, 1);
    EXPECT_EQ(core->dataDescriptions->descriptions[0].data.rigidBodyDescription->id, 2);
}

TEST_F(CommandChannel, OtherMessagesAreOnlyLogged) {
    kestro::BuildText(*packet, 42, "??");
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Debug,
                         "[Client] Received unrecognized command channel message from 127.0.0.1: Message=42, "
                         "nDataBytes=3"));
    kestro::BuildText(*packet, KST_MESSAGESTRING, "hello");
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Received message: hello\n"));
    // Another client's identity: the line shows its application version,
    // which differs here from the protocol version that follows it.
    const uint8_t appVersion[4] = {9, 8, 7, 6}, protocolVersion[4] = {3, 1, 0, 0};
    kestro::BuildIdentity(*packet, KST_CONNECT, "OtherApp", appVersion, protocolVersion);
    core->HandleCommandDatagram(*packet, Address(kHost, 1510), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "KST_PING: OtherApp, Version 9.8.7.6"));
    EXPECT_FALSE(core->replyReceived.load());
}

TEST_F(CommandChannel, DataChannelFiltersSenderAndDropsBadFrames) {
    Accept();
    CallbackLog callbacks;
    core->SetUserFrameReceivedCallback(&CallbackLog::Record, &callbacks);

    BuildFramePacket(*packet, 11, 2, {3, 1});
    core->HandleDataDatagram(*packet, Address(kStranger, 1511), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Ignoring packet from 127.0.0.2"));
    EXPECT_EQ(callbacks.calls.load(), 0);

    // Frame number only: the decoder runs out of bytes.
    sPacket truncated = *packet;
    truncated.nDataBytes = 4;
    core->HandleDataDatagram(truncated, Address(kHost, 1511), Received(truncated));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Error unpacking frame of data\n"));
    EXPECT_EQ(callbacks.calls.load(), 0);

    core->HandleDataDatagram(*packet, Address(kHost, 1511), Received(*packet) - 1);
    EXPECT_EQ(callbacks.calls.load(), 0);

    core->HandleDataDatagram(*packet, Address(kHost, 1511), Received(*packet));
    EXPECT_EQ(callbacks.calls.load(), 1);
    EXPECT_EQ(callbacks.lastFrameNumber.load(), 11);
    EXPECT_EQ(callbacks.lastContext, &callbacks);

    // Without a callback frames are still decoded.
    core->SetUserFrameReceivedCallback(nullptr, nullptr);
    BuildFramePacket(*packet, 12, 2, {3, 1});
    core->HandleDataDatagram(*packet, Address(kHost, 1511), Received(*packet));
    EXPECT_EQ(callbacks.calls.load(), 1);
    EXPECT_EQ(core->dataFrame.frameNumber, 12);

    kestro::BuildText(*packet, 42, "");
    core->HandleDataDatagram(*packet, Address(kHost, 1511), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Debug,
                         "[Client] Received unrecognized data channel message from 127.0.0.1: Message=42, "
                         "nDataBytes=1"));
    kestro::BuildText(*packet, KST_MESSAGESTRING, "note");
    core->HandleDataDatagram(*packet, Address(kHost, 1511), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] MESSAGESTRING: note\n"));
}

TEST_F(CommandChannel, OverCapacityInStreamedFramesIsLoggedOncePerConnection) {
    CallbackLog callbacks;
    core->SetUserFrameReceivedCallback(&CallbackLog::Record, &callbacks);
    auto warnings = [&](const char* part) {
        int n = 0;
        for (auto& line : logs.All())
            if (line.first == Verbosity_Warning && line.second.find(part) != std::string::npos) ++n;
        return n;
    };
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        core->ResetConnectionRecords(Ip(kHost));
        Accept();
        logs.Clear();
        const int before = callbacks.calls.load();
        for (int i = 0; i < 5; ++i) {
            BuildOverCapacityFramePacket(*packet, 100 + i);
            core->HandleDataDatagram(*packet, Address(kHost, 1511), Received(*packet));
        }
        // Every frame is kept as it would be alone...
        EXPECT_EQ(callbacks.calls.load(), before + 5);
        EXPECT_EQ(core->dataFrame.forcePlates[0].channelCount, 32);
        EXPECT_EQ(core->dataFrame.devices[0].channelCount, 32);
        EXPECT_EQ(core->dataFrame.devices[0].channels[31].frameCount, 30);
        EXPECT_EQ(std::strlen(core->dataFrame.markerSets[0].name), 255u);
        // ...but each kind of excess is reported once on this connection.
        EXPECT_EQ(warnings("bytes long; keeping its first 255"), 1);
        EXPECT_EQ(warnings("channels; keeping the first 32"), 1);
        EXPECT_EQ(warnings("sends channels of more than 30 values"), 1);
        EXPECT_TRUE(logs.HasSubstring("Reported once per connection; later ones are only counted."));
        // The rest are counted: per frame one name, and a plate and a device each.
        EXPECT_EQ(core->streamOverCapacity.longNames, 5u);
        EXPECT_EQ(core->streamOverCapacity.extraChannels, 10u);
        EXPECT_EQ(core->streamOverCapacity.longChannels, 10u);
    }
}

TEST(Requests, ArgumentsThatCannotBeSentAreRefused) {
    Logs logs;
    auto core = std::make_unique<CoreProbe>();
    void* reply = reinterpret_cast<void*>(1);
    int length = 7;
    EXPECT_EQ(core->Request("x", 0, 20, &reply, &length, false), Result_NetworkError);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(length, 0);

    std::string tooLong(kestro::kMaxCommandTextLength + 1, 'a');
    reply = reinterpret_cast<void*>(1);
    EXPECT_EQ(core->Request(tooLong.c_str(), 1, 20, &reply, &length, true), Result_BadArgument);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(logs.HasSubstring("[Client] Command of 65535 characters is too long"));

    logs.Clear();
    EXPECT_EQ(core->Request("quiet", 1, 1, &reply, &length, true), Result_NetworkError);
    EXPECT_EQ(logs.CountIgnoringThreadNames(), 0u);
    EXPECT_EQ(core->Request("loud", 1, 1, &reply, &length, false), Result_NetworkError);
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Requesting: loud"));
}

namespace {

// A log callback that answers one chosen line by making a request of its own
// on the same core, from another thread, and waiting for it; an application
// that fetches something when the library reports a failure does this.
class NestedRequester {
public:
    NestedRequester(ClientCore* core, std::string trigger) : core_(core), trigger_(std::move(trigger)) {
        Current().store(this);
        KestroHelper::SetErrorMsgHandlerFunc(&NestedRequester::Receive);
    }
    ~NestedRequester() {
        KestroHelper::SetErrorMsgHandlerFunc(nullptr);
        Current().store(nullptr);
        // Joined only here: had the outer request held its lock through the
        // callback, the inner one could only run once that call returned.
        for (auto& f : inner_) f.wait();
    }
    bool Fired() const { return fired_.load(); }
    bool InnerReturnedInTime() const { return innerInTime_.load(); }

private:
    static std::atomic<NestedRequester*>& Current() {
        static std::atomic<NestedRequester*> current{nullptr};
        return current;
    }
    static void Receive(Verbosity, const char* message) {
        NestedRequester* self = Current().load();
        if (!self || std::string(message).find(self->trigger_) == std::string::npos || self->fired_.exchange(true))
            return;
        ClientCore* core = self->core_;
        auto inner = std::async(std::launch::async, [core] { core->Request("inner", 1, 1, nullptr, nullptr, true); });
        // A request of one 1 ms attempt ends at once, unless it deadlocks.
        self->innerInTime_.store(inner.wait_for(std::chrono::milliseconds(kestro_test::kHangMs)) ==
                                 std::future_status::ready);
        self->inner_.push_back(std::move(inner));
    }
    ClientCore* core_;
    std::string trigger_;
    std::atomic<bool> fired_{false};
    std::atomic<bool> innerInTime_{false};
    std::vector<std::future<void>> inner_;
};

// Runs `outer` on a thread of its own; once it waits for a reply, the host's
// `reply` is handed to the command channel as the command thread would.
void RequestAnsweredBy(CoreProbe* core, const sPacket* reply, const std::function<void()>& outer) {
    std::thread requester(outer);
    if (reply) {
        EXPECT_TRUE(WaitFor([&] { return core->awaitingReply.load(); }));
        core->HandleCommandDatagram(*reply, Address(kHost, 1510), Received(*reply));
    }
    requester.join();
}

}  // namespace

TEST_F(CommandChannel, LogCallbackMayMakeRequestsOfItsOwn) {
    Accept();  // the host version is known, so a frame confirms a request
    std::unique_ptr<sPacket> unrecognized{NewPacket()}, frame{NewPacket()};
    kestro::BuildEmpty(*unrecognized, KST_UNRECOGNIZED_REQUEST);
    BuildFramePacket(*frame, 7, 1, {3, 1});
    const std::string tooLong(kestro::kMaxCommandTextLength + 1, 'a');
    CoreProbe* probe = core.get();
    struct Case {
        const char* line;  // the line the callback answers
        const sPacket* reply;
        std::function<void()> outer;
    } cases[] = {
        {"[Client] Requesting: outer", nullptr, [&] { probe->Request("outer", 1, 1, nullptr, nullptr, false); }},
        {"is too long to send", nullptr, [&] { probe->Request(tooLong.c_str(), 1, 1, nullptr, nullptr, false); }},
        {"[Client] Server returned KST_UNRECOGNIZED_REQUEST.", unrecognized.get(),
         [&] { probe->Request("outer", 1, 60000, nullptr, nullptr, false); }},
        {"[Client] internal error processing request.", frame.get(),
         [&] { probe->Request("outer", 1, 60000, nullptr, nullptr, false); }},
        {"[Client] Request model definition received no response from server.", nullptr,
         [&] {
             sDataDescriptions* list = nullptr;
             probe->GetDataDescriptionList(&list);
         }},
        {"[Client] Timed out while waiting for response.", nullptr, [&] { probe->RequestFrame(); }},
        // The handshake's send fails: this core has no socket.
        {"Socket error", nullptr, [&] { probe->ValidateHostConnection(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NestedRequester nested(probe, c.line);
        RequestAnsweredBy(probe, c.reply, c.outer);
        ASSERT_TRUE(nested.Fired());
        EXPECT_TRUE(nested.InnerReturnedInTime());
        core->ClearCommandConfirmation();
        core->awaitingReply.store(false);
    }
}

TEST(Lifecycle, UnstartedCoresExitAtOnceAndRefuseANullHost) {
    Logs logs;
    auto multicast = std::make_unique<ClientCore>();
    auto unicast = std::make_unique<UnicastClientCore>();
    EXPECT_TRUE(multicast->Internal_IsMulticast());
    EXPECT_FALSE(unicast->Internal_IsMulticast());
    for (ClientCore* core : {multicast.get(), static_cast<ClientCore*>(unicast.get())}) {
        sServerDescription d;
        EXPECT_EQ(core->GetServerDescription(&d), Result_NetworkError);
        // Nothing to stop or join: far below the 1 s wait of a worker.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(core->Exit(), Result_BadState);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_EQ(core->Initialize("127.0.0.1", nullptr, 0, 0, nullptr), Result_NetworkError);
        EXPECT_EQ(core->Initialize("127.0.0.1", "not-an-address", 0, 0, nullptr), Result_NetworkError);
    }
    EXPECT_TRUE(logs.HasSubstring("[Client] No host address given."));
    EXPECT_TRUE(logs.Has(Verbosity_Error, "[Client] Unable to convert \"not-an-address\" to IP Address for Host"));
}

// ---------------------------------------------------------------------------
// Host clock
// ---------------------------------------------------------------------------

class HostClock : public ::testing::Test {
protected:
    void Reply(uint64_t sent, uint64_t host) {
        kestro::BuildEchoReply(*packet, sent, host);
        core->ProcessRoundTripResponse(*packet);
    }
    std::unique_ptr<CoreProbe> core = std::make_unique<CoreProbe>();
    std::unique_ptr<sPacket> packet{NewPacket()};
};

TEST_F(HostClock, NoEstimateWithoutReferenceOrHostRate) {
    EXPECT_EQ(core->SecondsSinceHostTimestamp(12345), -DBL_MAX);
    core->hostClockFrequency.store(0);  // host info without the clock field
    Reply(core->Timestamp() - 1000, 777);
    EXPECT_NE(core->echoHostTime, 0u);
    double s = core->SecondsSinceHostTimestamp(778);
    EXPECT_EQ(s, -DBL_MAX);
}

TEST_F(HostClock, ShortestTripIsKeptAndTheReferenceAges) {
    core->hostClockFrequency.store(10000000);
    const uint64_t now = core->Timestamp();
    // A reference from a trip of 400 us, set directly so the arithmetic is exact.
    core->echoSendTime = now - 10200000;
    core->echoReceiveTime = now - 10200000 + 400000;
    core->echoHostTime = 5000000;
    // 10 ms after the host's reference reading, asked ~10.2 ms after the probe
    // was sent: the midpoint rule gives (close to) zero.
    double s = core->SecondsSinceHostTimestamp(5000000 + 10000000 / 100);
    // The age grows by however long this thread took since `now` was read.
    const double taken = static_cast<double>(core->Timestamp() - now) / 1e9;
    EXPECT_NEAR(s, 0.0, 0.002 * kestro_test::TimingSlack() + taken);

    // A slower reply widens the reference by 3.125 us on each side.
    const uint64_t send = core->echoSendTime, receive = core->echoReceiveTime;
    Reply(core->Timestamp() - 50000000, 999);
    EXPECT_EQ(core->echoHostTime, 5000000u);
    EXPECT_EQ(core->echoSendTime, send - 3125);
    EXPECT_EQ(core->echoReceiveTime, receive + 3125);

    // A faster one replaces all three values. The reference is made a minute
    // wide first, so that a run however slowed measures a shorter trip.
    core->echoSendTime = core->Timestamp() - 60000000000ULL;
    core->echoReceiveTime = core->echoSendTime + 60000000000ULL;
    const uint64_t sent = core->Timestamp() - 1000;
    Reply(sent, 4242);
    EXPECT_EQ(core->echoHostTime, 4242u);
    EXPECT_EQ(core->echoSendTime, sent);
    EXPECT_LT(core->echoReceiveTime - core->echoSendTime, 60000000000ULL);
}

TEST_F(HostClock, FastHostClockWidensByBothParts) {
    core->hostClockFrequency.store(3000000000ULL);
    Reply(core->Timestamp() - 1000, 1);
    const uint64_t send = core->echoSendTime;
    Reply(core->Timestamp() - 100000000, 2);
    EXPECT_EQ(send - core->echoSendTime, 31250u);
}

TEST_F(HostClock, ReplyWithoutAPositiveRoundTripIsIgnored) {
    // A send time from the future (the local clock stepped back while the
    // probe was out, or a forged reply): with no reference, and with one.
    Logs logs;
    core->hostClockFrequency.store(10000000);
    const uint64_t aheads[] = {1000000, 3600ull * 1000000000};  // 1 ms, 1 hour
    for (bool withReference : {false, true}) {
        for (uint64_t ahead : aheads) {
            SCOPED_TRACE(std::to_string(withReference) + " " + std::to_string(ahead));
            const uint64_t now = core->Timestamp();
            core->echoSendTime = withReference ? now - 1000000 : 0;
            core->echoReceiveTime = withReference ? now - 600000 : 0;
            core->echoHostTime = withReference ? 5000000 : 0;
            logs.Clear();
            Reply(core->Timestamp() + ahead, 777);
            EXPECT_EQ(core->echoSendTime, withReference ? now - 1000000 : 0);
            EXPECT_EQ(core->echoReceiveTime, withReference ? now - 600000 : 0);
            EXPECT_EQ(core->echoHostTime, withReference ? 5000000u : 0u);
            EXPECT_TRUE(logs.HasSubstring("[Client] Ignoring echo reply"));
            if (!withReference) {
                EXPECT_EQ(core->SecondsSinceHostTimestamp(778), -DBL_MAX);
            }
        }
    }
}

TEST_F(HostClock, ShortEchoReplyIsIgnored) {
    kestro::BuildEchoReply(*packet, 1, 2);
    packet->nDataBytes = 15;
    core->ProcessRoundTripResponse(*packet);
    EXPECT_EQ(core->echoHostTime, 0u);
}

// ---------------------------------------------------------------------------
// Unicast dispatch
// ---------------------------------------------------------------------------

TEST(UnicastDispatch, SenderPortSeparatesRequestedFromStreamedFrames) {
    Logs logs;
    auto core = std::make_unique<UnicastProbe>();
    std::unique_ptr<sPacket> packet{NewPacket()};
    core->ResetConnectionRecords(Ip(kHost));
    CallbackLog callbacks;
    core->SetUserFrameReceivedCallback(&CallbackLog::Record, &callbacks);

    kestro::BuildEmpty(*packet, KST_DESCRIPTIONS);
    core->HandleUnicastDatagram(*packet, Address(kHost, 6000), Received(*packet));
    EXPECT_TRUE(
        logs.Has(Verbosity_Warning, "[Client] Error unpacking frame of data.  Server version not established.\n"));
    EXPECT_FALSE(core->replyReceived.load());

    BuildHostInfoPacket(*packet, 279);
    core->awaitingHostInfo.store(true);  // as the handshake marks its wait
    core->HandleUnicastDatagram(*packet, Address(kHost, 6000), Received(*packet));
    core->awaitingHostInfo.store(false);
    ASSERT_TRUE(core->replyReceived.load());

    BuildFramePacket(*packet, 21, 1, {3, 1});
    core->ClearCommandConfirmation();
    core->HandleUnicastDatagram(*packet, Address(kHost, 6000), Received(*packet));
    EXPECT_TRUE(core->WaitForCommandConfirmation(0));
    EXPECT_EQ(core->requestedFrame.frameNumber, 21);
    EXPECT_EQ(callbacks.calls.load(), 0);

    BuildFramePacket(*packet, 22, 1, {3, 1});
    core->ClearCommandConfirmation();
    core->HandleUnicastDatagram(*packet, Address(kHost, 6001), Received(*packet));
    EXPECT_FALSE(core->replyReceived.load());
    EXPECT_EQ(callbacks.calls.load(), 1);
    EXPECT_EQ(callbacks.lastFrameNumber.load(), 22);

    // Another sender's frames and replies go nowhere.
    core->HandleUnicastDatagram(*packet, Address(kStranger, 6001), Received(*packet));
    kestro::BuildText(*packet, KST_COMMAND_REPLY, "x");
    core->HandleUnicastDatagram(*packet, Address(kStranger, 6000), Received(*packet));
    EXPECT_EQ(callbacks.calls.load(), 1);
    EXPECT_FALSE(core->replyReceived.load());

    kestro::BuildText(*packet, 42, "");
    core->HandleUnicastDatagram(*packet, Address(kHost, 6000), Received(*packet));
    EXPECT_TRUE(logs.Has(Verbosity_Info,
                         "[Client] Received unrecognized message from 127.0.0.1: Message=42, "
                         "nDataBytes=1"));
}
