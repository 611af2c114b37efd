// KestroClient: transport switching against the test host, the packet tap,
// the time-outs of a client that never connected, and the message callback
// trampoline.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KestroLib.h"
#include "TestHost.h"
#include "protocol/Packet.h"
#include "support/HostCaughtUp.h"
#include "support/LogCapture.h"
#include "support/Timing.h"

using kestro_test::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;
using kestro_test::kHangMs;
using kestro_test::WaitUntil;

long MillisSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A UDP port that was free a moment ago, for the host's multicast data port
// (which must be named before the host starts).
uint16_t FreeUdpPort() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

struct FrameCounter {
    std::atomic<int> frames{0};
    static void OnFrame(sFrameOfMocapData*, void* context) {
        auto* self = static_cast<FrameCounter*>(context);
        self->frames.fetch_add(1);
    }
};

std::unique_ptr<kestro::host::TestHost> StartHost(bool multicast, std::string* group, uint16_t* dataPort) {
    kestro::host::HostOptions options;
    options.address = "127.0.0.1";
    options.multicast = multicast;
    options.frameRate = 200;
    if (multicast) {
        // A group and port of this process only, so parallel tests never share a stream.
        *group = "239.255.91." + std::to_string(1 + getpid() % 250);
        *dataPort = FreeUdpPort();
        options.multicastGroup = *group;
        options.dataPort = *dataPort;
    }
    auto host = std::make_unique<kestro::host::TestHost>(options);
    std::string error;
    if (!host->Start(&error)) {
        ADD_FAILURE() << "test host did not start: " << error;
        return nullptr;
    }
    return host;
}

sKestroClientConnectParams Params(ConnectionType type, const kestro::host::TestHost& host, const std::string& group,
                                  uint16_t dataPort) {
    sKestroClientConnectParams p{};
    p.connectionType = type;
    p.serverCommandPort = host.CommandPort();
    p.serverDataPort = dataPort;
    p.serverAddress = "127.0.0.1";
    p.localAddress = "127.0.0.1";
    p.multicastAddress = group.empty() ? nullptr : group.c_str();
    return p;
}

const char* kToUnicast =
    "KestroClient::Connect: Switching client to unicast based on sKestroClientConnectParams::connectionType.";
const char* kToMulticast =
    "KestroClient::Connect: Switching client to multicast based on sKestroClientConnectParams::connectionType.";

TEST(KestroClient, ConnectSwitchesTransportBothWaysAndKeepsTheFrameCallback) {
    std::string group;
    uint16_t dataPort = 0;
    auto unicastHost = StartHost(false, &group, &dataPort);
    auto multicastHost = StartHost(true, &group, &dataPort);
    ASSERT_TRUE(unicastHost && multicastHost);
    LogCapture log;
    FrameCounter counter;
    {
        KestroClient client;  // starts as multicast
        ASSERT_EQ(client.SetFrameReceivedCallback(&FrameCounter::OnFrame, &counter), Result_Ok);

        ASSERT_EQ(client.Connect(Params(ConnectionType_Unicast, *unicastHost, "", 0)), Result_Ok);
        EXPECT_TRUE(log.Has(Verbosity_Info, kToUnicast));
        EXPECT_TRUE(unicastHost->WaitForUnicastClients(1, kHangMs));
        EXPECT_TRUE(unicastHost->WaitForKeepAlives(2, kHangMs));  // the count below can move at all
        // Frames reach the callback, with its context, through the new engine.
        EXPECT_TRUE(WaitUntil([&] { return counter.frames.load() >= 3; }));

        log.Clear();
        ASSERT_EQ(client.Connect(Params(ConnectionType_Multicast, *multicastHost, group, dataPort)), Result_Ok);
        EXPECT_TRUE(log.Has(Verbosity_Info, kToMulticast));
        int before = counter.frames.load();
        EXPECT_TRUE(WaitUntil([&] { return counter.frames.load() >= before + 3; }));
        // The unicast engine is gone: no keep-alive for three of its periods
        // (counted from when the host has handled all that came before).
        ASSERT_TRUE(kestro_test::HostCaughtUp(unicastHost->CommandPort()));
        uint64_t keepAlives = unicastHost->KeepAlivesReceived();
        EXPECT_FALSE(unicastHost->WaitForKeepAlives(keepAlives + 1, 750));

        // Same transport while connected: no switch, and the engine refuses.
        log.Clear();
        EXPECT_EQ(client.Connect(Params(ConnectionType_Multicast, *multicastHost, group, dataPort)), Result_BadState);
        EXPECT_TRUE(log.At(Verbosity_Info).empty());
        EXPECT_TRUE(log.Has(Verbosity_Warning, "[Client] Already initialized."));
        EXPECT_EQ(client.Disconnect(), Result_Ok);
        EXPECT_EQ(client.Disconnect(), Result_BadState);
    }
}

// What a packet tap was shown, one record per call.
struct TapRecord {
    std::vector<unsigned char> bytes;
    int channel;
    uint32_t address;  // network byte order
    uint16_t port;
    uint64_t localTimeNs;
};

struct TapLog {
    std::mutex mutex;
    std::vector<TapRecord> records;

    static void Tap(const unsigned char* datagram, int length, int channel, unsigned int address, unsigned short port,
                    unsigned long long localTimeNs, void* context) {
        auto* self = static_cast<TapLog*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->records.push_back({std::vector<unsigned char>(datagram, datagram + length), channel, address, port,
                                 static_cast<uint64_t>(localTimeNs)});
    }
    size_t Size() {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
    // The first record that `match` accepts, waiting up to `ms` for it.
    bool WaitFor(const std::function<bool(const TapRecord&)>& match, int ms, TapRecord* found) {
        return WaitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                for (const TapRecord& r : records)
                    if (match(r)) return *found = r, true;
                return false;
            },
            ms);
    }
};

uint16_t MessageId(const TapRecord& r) {
    return r.bytes.size() >= 2 ? static_cast<uint16_t>(r.bytes[0] | r.bytes[1] << 8) : 0xFFFF;
}

uint64_t RealTimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(KestroClient, PacketTapSeesEveryDatagramOnBothTransportsAndFollowsTheSwitch) {
    std::string group;
    uint16_t dataPort = 0;
    auto unicastHost = StartHost(false, &group, &dataPort);
    auto multicastHost = StartHost(true, &group, &dataPort);
    ASSERT_TRUE(unicastHost && multicastHost);
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    TapLog tap;
    FrameCounter counter;
    KestroClient client;  // multicast engine; the first Connect replaces it
    ASSERT_EQ(client.SetPacketTap(&TapLog::Tap, &tap), Result_Ok);
    ASSERT_EQ(client.SetFrameReceivedCallback(&FrameCounter::OnFrame, &counter), Result_Ok);

    // Unicast: one socket, so everything arrives on the command channel.
    const uint64_t before = RealTimeNs();
    ASSERT_EQ(client.Connect(Params(ConnectionType_Unicast, *unicastHost, "", 0)), Result_Ok);
    TapRecord r;
    ASSERT_TRUE(tap.WaitFor([](const TapRecord& t) { return MessageId(t) == KST_HOST_INFO; }, kHangMs, &r));
    EXPECT_EQ(r.channel, PacketChannel_Command);
    EXPECT_EQ(r.address, loopback);
    EXPECT_EQ(r.port, unicastHost->CommandPort());
    EXPECT_EQ(r.bytes.size(), 4u + kestro::kHostInfoExtendedBytes);  // header and payload, as received
    EXPECT_GE(r.localTimeNs, before);
    EXPECT_LE(r.localTimeNs, RealTimeNs());
    const uint16_t unicastStream = unicastHost->DataSourcePort();
    ASSERT_TRUE(tap.WaitFor([&](const TapRecord& t) { return MessageId(t) == KST_FRAME && t.port == unicastStream; },
                            kHangMs, &r));
    EXPECT_EQ(r.channel, PacketChannel_Command);

    // Multicast: frames on the data channel, replies on the command channel.
    ASSERT_EQ(client.Connect(Params(ConnectionType_Multicast, *multicastHost, group, dataPort)), Result_Ok);
    const uint16_t multicastStream = multicastHost->DataSourcePort();
    ASSERT_TRUE(tap.WaitFor([&](const TapRecord& t) { return MessageId(t) == KST_FRAME && t.port == multicastStream; },
                            kHangMs, &r));
    EXPECT_EQ(r.channel, PacketChannel_Data);
    EXPECT_EQ(r.address, loopback);
    ASSERT_TRUE(tap.WaitFor(
        [&](const TapRecord& t) { return MessageId(t) == KST_HOST_INFO && t.port == multicastHost->CommandPort(); },
        kHangMs, &r));
    EXPECT_EQ(r.channel, PacketChannel_Command);

    // Before any filtering: a short datagram from another sender, which the
    // engine drops, reaches the tap byte for byte.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    in_addr interface {};
    interface.s_addr = loopback;
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dataPort);
    inet_pton(AF_INET, group.c_str(), &to.sin_addr);
    const unsigned char shortFrame[6] = {KST_FRAME, 0, 0xE8, 0x03, 1, 2};  // announces 1000 bytes
    ASSERT_EQ(sendto(s, shortFrame, sizeof(shortFrame), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 6);
    close(s);
    uint32_t stranger = 0;
    inet_pton(AF_INET, "127.0.0.2", &stranger);
    ASSERT_TRUE(tap.WaitFor([&](const TapRecord& t) { return t.address == stranger; }, kHangMs, &r));
    EXPECT_EQ(r.channel, PacketChannel_Data);
    EXPECT_EQ(r.bytes, std::vector<unsigned char>(shortFrame, shortFrame + sizeof(shortFrame)));

    // Null removes it: frames keep coming, the tap sees none of them. A call
    // already under way may still finish after the removal returns (the
    // header says so), so the count is taken once a few frames have passed.
    ASSERT_EQ(client.SetPacketTap(nullptr, nullptr), Result_Ok);
    int frames = counter.frames.load();
    EXPECT_TRUE(WaitUntil([&] { return counter.frames.load() >= frames + 5; }));
    const size_t seen = tap.Size();
    frames = counter.frames.load();
    EXPECT_TRUE(WaitUntil([&] { return counter.frames.load() >= frames + 20; }));
    EXPECT_EQ(tap.Size(), seen);
    EXPECT_EQ(client.Disconnect(), Result_Ok);
}

// ---------------------------------------------------------------------------
// Calls a client's callbacks make on the client itself

// Where the call is made from, and which call.
enum class Callback { Frame, Log, Tap };
enum class Call { Disconnect, Destroy, Connect, ConnectOtherTransport };

// One client with all three callbacks installed. Once armed for one of them,
// that callback makes the call the next time it runs on a library thread.
struct Inside {
    KestroClientHandle_t* client = nullptr;
    sKestroClientConnectParams same{}, other{};  // this transport's host, the other transport's
    const std::thread::id testThread = std::this_thread::get_id();
    std::atomic<int> frames{0};
    std::atomic<int> armed{-1};  // the Callback that makes the call; -1: none
    std::atomic<Call> call{Call::Disconnect};
    std::atomic<int> result{-1};
    std::mutex errorsMutex;
    std::vector<std::string> errors;  // the error lines, from every thread

    void From(Callback where) {
        if (std::this_thread::get_id() == testThread) return;
        int expected = static_cast<int>(where);
        if (!armed.compare_exchange_strong(expected, -1)) return;
        switch (call.load()) {
            case Call::Disconnect:
                result.store(Kestro_Client_Disconnect(client));
                break;
            case Call::Destroy:
                result.store(Kestro_Client_Destroy(client));
                break;
            case Call::Connect:
                result.store(Kestro_Client_Connect(client, &same));
                break;
            case Call::ConnectOtherTransport:
                result.store(Kestro_Client_Connect(client, &other));
                break;
        }
    }
    bool HasError(const std::string& part) {
        std::lock_guard<std::mutex> lock(errorsMutex);
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string& e) { return e.find(part) != std::string::npos; });
    }
};

Inside* gInside = nullptr;  // for the frame and log callbacks, which get no context of their own here

void InsideOnFrame(sFrameOfMocapData*, void*) {
    gInside->frames.fetch_add(1);
    gInside->From(Callback::Frame);
}
void InsideOnLog(Verbosity level, const char* text) {
    if (level == Verbosity_Error) {
        std::lock_guard<std::mutex> lock(gInside->errorsMutex);
        gInside->errors.push_back(text);
    }
    gInside->From(Callback::Log);
}
void InsideOnTap(const unsigned char*, int, int, unsigned int, unsigned short, unsigned long long, void* context) {
    static_cast<Inside*>(context)->From(Callback::Tap);
}

// Disconnect, destruction and Connect (also one that would switch the
// transport) inside the frame callback, the log callback or the packet tap
// would stop the very thread they run on. Each is refused with
// Result_BadState and an error line, and the client stays whole: it streams
// on, and one of the application's threads disconnects, connects and
// destroys it as usual.
TEST(KestroClient, DisconnectDestroyAndConnectInsideItsCallbacksAreRefused) {
    std::string group;
    uint16_t dataPort = 0;
    auto unicastHost = StartHost(false, &group, &dataPort);
    auto multicastHost = StartHost(true, &group, &dataPort);
    ASSERT_TRUE(unicastHost && multicastHost);
    const sKestroClientConnectParams multicast = Params(ConnectionType_Multicast, *multicastHost, group, dataPort);
    const sKestroClientConnectParams unicast = Params(ConnectionType_Unicast, *unicastHost, "", 0);
    for (bool isUnicast : {false, true}) {
        SCOPED_TRACE(isUnicast ? "unicast" : "multicast");
        kestro::host::TestHost& host = isUnicast ? *unicastHost : *multicastHost;
        Inside inside;
        inside.same = isUnicast ? unicast : multicast;
        inside.other = isUnicast ? multicast : unicast;
        gInside = &inside;
        Kestro_SetLogCallback(&InsideOnLog);
        ASSERT_EQ(Kestro_Client_Create(&inside.client), Result_Ok);
        ASSERT_EQ(Kestro_Client_SetFrameReceivedCallback(inside.client, &InsideOnFrame), Result_Ok);
        ASSERT_EQ(Kestro_Client_SetPacketTap(inside.client, &InsideOnTap, &inside), Result_Ok);
        ASSERT_EQ(Kestro_Client_Connect(inside.client, &inside.same), Result_Ok);
        for (Callback where : {Callback::Frame, Callback::Log, Callback::Tap}) {
            for (Call call : {Call::Disconnect, Call::Destroy, Call::Connect, Call::ConnectOtherTransport}) {
                SCOPED_TRACE("callback " + std::to_string(static_cast<int>(where)) + ", call " +
                             std::to_string(static_cast<int>(call)));
                inside.result.store(-1);
                inside.call.store(call);
                inside.armed.store(static_cast<int>(where));
                // A line the command thread logs: "[Client] Received message: ...".
                if (where == Callback::Log) {
                    sPacket text;
                    kestro::BuildText(text, KST_MESSAGESTRING, "log something");
                    ASSERT_TRUE(host.SendRawFromCommandPort(&text, kestro::WireSize(text)));
                }
                ASSERT_TRUE(WaitUntil([&] { return inside.result.load() != -1; }));
                EXPECT_EQ(inside.result.load(), Result_BadState);
                EXPECT_TRUE(inside.HasError("refused inside one of this client's callbacks"));
                const int frames = inside.frames.load();
                EXPECT_TRUE(WaitUntil([&] { return inside.frames.load() >= frames + 3; }));
            }
        }
        EXPECT_EQ(Kestro_Client_Disconnect(inside.client), Result_Ok);
        EXPECT_EQ(Kestro_Client_Connect(inside.client, &inside.same), Result_Ok);
        EXPECT_EQ(Kestro_Client_Destroy(inside.client), Result_Ok);
        Kestro_SetLogCallback(nullptr);
        gInside = nullptr;
    }
}

bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
}

TEST(KestroClient, UnknownConnectionTypeMeansMulticastAndInitializeKeepsTheTransport) {
    std::string group;
    uint16_t dataPort = 0;
    auto unicastHost = StartHost(false, &group, &dataPort);
    auto multicastHost = StartHost(true, &group, &dataPort);
    ASSERT_TRUE(unicastHost && multicastHost);
    LogCapture log;
    {
        KestroClient client(1);
        // A C caller's 7; written as raw bytes, since C++ cannot form that enum value.
        sKestroClientConnectParams p = Params(ConnectionType_Multicast, *multicastHost, group, dataPort);
        const int32_t seven = 7;
        std::memcpy(&p.connectionType, &seven, sizeof(seven));
        EXPECT_EQ(client.Connect(p), Result_Ok);
        EXPECT_TRUE(log.Has(Verbosity_Info, kToMulticast));
    }
    log.Clear();
    {
        // The older form on a unicast-built client connects in unicast, no
        // switch; its ports are cut to 16 bits, so 65536 + P reaches port P.
        KestroClient client(1);
        EXPECT_EQ(client.Initialize("127.0.0.1", "127.0.0.1", 65536 + unicastHost->CommandPort(), 0), Result_Ok);
        EXPECT_TRUE(unicastHost->WaitForUnicastClients(1, kHangMs));
        EXPECT_FALSE(AnyStartsWith(log.At(Verbosity_Info), "KestroClient::Connect:"));
        EXPECT_TRUE(unicastHost->WaitForKeepAlives(2, kHangMs));
    }
    // Destroying the connected unicast client stops its keep-alive thread.
    ASSERT_TRUE(kestro_test::HostCaughtUp(unicastHost->CommandPort()));
    uint64_t keepAlives = unicastHost->KeepAlivesReceived();
    EXPECT_FALSE(unicastHost->WaitForKeepAlives(keepAlives + 1, 750));
    log.Clear();
    {
        // And on a default-built client in multicast.
        KestroClient client;
        EXPECT_EQ(client.Initialize("127.0.0.1", "127.0.0.1", multicastHost->CommandPort(), dataPort), Result_Ok);
        EXPECT_FALSE(AnyStartsWith(log.At(Verbosity_Info), "KestroClient::Connect:"));
    }
}

TEST(KestroClient, DescriptionsThatCannotBeDecodedAreAFailureAndCountingLeavesNoList) {
    std::string group;
    uint16_t dataPort = 0;
    auto host = StartHost(true, &group, &dataPort);
    ASSERT_TRUE(host);
    LogCapture log;
    KestroClient client;
    ASSERT_EQ(client.Connect(Params(ConnectionType_Multicast, *host, group, dataPort)), Result_Ok);

    // KST_DESCRIPTIONS (5) with 4 payload bytes: a description count of -1.
    const unsigned char inconsistent[] = {5, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    host->SetRawReply(4 /* KST_DESCRIPTIONS_REQUEST */, inconsistent, sizeof(inconsistent));
    sDataDescriptions* list = reinterpret_cast<sDataDescriptions*>(0x1);
    EXPECT_EQ(client.GetDataDescriptionList(&list), Result_Failed);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(log.Has(Verbosity_Error, "[Client] Description count -1 is negative."));
    EXPECT_TRUE(
        log.Has(Verbosity_Error, "[Client] The host's data descriptions could not be decoded; no list is returned."));
    sDataDescriptions* viaC = reinterpret_cast<sDataDescriptions*>(0x1);
    EXPECT_EQ(Kestro_Client_GetDataDescriptionList(HandleFrom(&client), &viaC), Result_Failed);
    EXPECT_EQ(viaC, nullptr);
    sDataDescriptions* counted = reinterpret_cast<sDataDescriptions*>(0x1);
    EXPECT_EQ(client.GetDataDescriptions(&counted), 0);
    EXPECT_EQ(counted, nullptr);

    // Counting alone: the list has nowhere to go and is released. The scene's
    // skeleton description alone is some 60 KB, so ten lost lists would show.
    host->ClearRawReply(4);
    ASSERT_GT(client.GetDataDescriptions(nullptr), 0);  // warm-up: lazily made state
    const size_t heap = mallinfo2().uordblks;
    for (int i = 0; i < 10; ++i) EXPECT_GT(client.GetDataDescriptions(nullptr), 0);
    EXPECT_LT(mallinfo2().uordblks, heap + 64 * 1024);
}

// A client that never connected answers every request after its time-out:
// not before it (load only ever adds time), and at all (a hang would not).
class NeverConnected : public ::testing::Test {
protected:
    LogCapture log;
    KestroClient client;
};

TEST_F(NeverConnected, SendMessageAndWaitTimesOutAfterTenShortAttempts) {
    void* reply = reinterpret_cast<void*>(0x1);
    int length = -1;
    auto start = Clock::now();
    EXPECT_EQ(client.SendMessageAndWait("FrameRate", &reply, &length), Result_NetworkError);
    long ms = MillisSince(start);
    EXPECT_EQ(reply, nullptr);
    EXPECT_GE(ms, 150);
    EXPECT_LT(ms, kHangMs);
}

TEST_F(NeverConnected, DescriptionRequestFailsAndLeavesNoList) {
    sDataDescriptions* list = reinterpret_cast<sDataDescriptions*>(0x1);
    auto start = Clock::now();
    EXPECT_EQ(client.GetDataDescriptionList(&list), Result_Failed);
    long ms = MillisSince(start);
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, kHangMs);
    EXPECT_TRUE(log.Has(Verbosity_Error, "[Client] Request model definition received no response from server."));

    // The count form reads nothing through an unset pointer.
    sDataDescriptions* counted = reinterpret_cast<sDataDescriptions*>(0x1);
    EXPECT_EQ(client.GetDataDescriptions(&counted), 0);
    EXPECT_EQ(counted, nullptr);

    // The C function clears the out value before asking.
    KestroClientHandle_t* handle = nullptr;
    ASSERT_EQ(Kestro_Client_Create(&handle), Result_Ok);
    sDataDescriptions* viaC = reinterpret_cast<sDataDescriptions*>(0x1);
    EXPECT_EQ(Kestro_Client_GetDataDescriptionList(handle, &viaC), Result_Failed);
    EXPECT_EQ(viaC, nullptr);
    EXPECT_EQ(Kestro_Client_Destroy(handle), Result_Ok);
}

TEST_F(NeverConnected, LastFrameRequestTimesOut) {
    auto start = Clock::now();
    EXPECT_EQ(client.GetLastFrameOfData(), nullptr);
    long ms = MillisSince(start);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, kHangMs);
    EXPECT_TRUE(log.Has(Verbosity_Error, "[Client] Timed out while waiting for response."));
    EXPECT_EQ(client.Disconnect(), Result_BadState);
}

// The legacy message callback, seen from the application.
std::atomic<int> gLegacyLevel{-1};
std::string gLegacyText;  // written on the logging thread: the test logs from its own thread only
void LegacyCallback(int level, char* message) {
    gLegacyLevel = level;
    gLegacyText = message;
}

TEST(KestroClient, MessageCallbackGetsIntLevelsAndTheLastSetterWins) {
    KestroClient client;
    ASSERT_EQ(client.SetMessageCallback(&LegacyCallback), Result_Ok);
    client.SetVerbosityLevel(Verbosity_Error);
    EXPECT_EQ(gLegacyLevel.load(), static_cast<int>(Verbosity_Warning));
    EXPECT_EQ(gLegacyText,
              "KestroClient::SetVerbosityLevel is no longer supported; implement filtering logic in your log callback "
              "handler instead.");
    // The level was ignored: debug lines still arrive.
    KestroHelper::LogMessage(Verbosity_Debug, "trace %d", 1);
    EXPECT_EQ(gLegacyLevel.load(), static_cast<int>(Verbosity_Debug));
    EXPECT_EQ(gLegacyText, "trace 1");

    {
        // A later Kestro_SetLogCallback takes over...
        LogCapture log;
        gLegacyLevel = -1;
        KestroHelper::LogMessage(Verbosity_Info, "to the capture");
        EXPECT_EQ(gLegacyLevel.load(), -1);
        EXPECT_TRUE(log.Has(Verbosity_Info, "to the capture"));
        // ...until SetMessageCallback runs again.
        client.SetMessageCallback(&LegacyCallback);
        KestroHelper::LogMessage(Verbosity_Error, "back");
        EXPECT_EQ(gLegacyText, "back");
        EXPECT_FALSE(log.Has(Verbosity_Error, "back"));
    }
    client.SetMessageCallback(nullptr);
    gLegacyLevel = -1;
    KestroHelper::LogMessage(Verbosity_Error, "silence");
    EXPECT_EQ(gLegacyLevel.load(), -1);
}

TEST(KestroClient, HelperForwardersBehaveAsTheHelpers) {
    KestroClient client;
    char small[4];
    EXPECT_FALSE(client.TimecodeStringify(0x01020304u, 0, small, sizeof(small)));
    char big[32];
    EXPECT_TRUE(client.TimecodeStringify(0x01020304u, 5, big, sizeof(big)));
    EXPECT_STREQ(big, "01:02:03:04.5");
    int upper = 0, lower = 0;
    client.DecodeID(0x00050009u, &upper, &lower);
    EXPECT_EQ(upper, 5);
    EXPECT_EQ(lower, 9);
}

}  // namespace
