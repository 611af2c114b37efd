// The client under loss, host restarts, silent hosts, spoofed senders and a
// host clock that jumps back, against the test host on loopback.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "HardeningSupport.h"
#include "TestHost.h"
#include "encode/Encoders.h"

using kestro::host::FaultOptions;
using kestro::host::HostOptions;
using kestro::host::TestHost;
using namespace hardening;

namespace {

std::unique_ptr<TestHost> StartHost(const HostOptions& o) {
    std::unique_ptr<TestHost> host(new TestHost(o));
    std::string error;
    EXPECT_TRUE(host->Start(&error)) << error;
    return host;
}

// A KST_FRAME datagram of the host's scene with a frame number of our choice.
std::vector<char> SceneFrameDatagram(const HostOptions& o, int32_t frameNumber) {
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    TestHost::BuildSceneFrame(o.scene, 1, frame.get());
    frame->frameNumber = frameNumber;
    std::unique_ptr<sPacket> p(new sPacket());
    kestro::ByteWriter out(p->payload, kestro::kMaxWirePayload);
    EXPECT_TRUE(kestro::EncodeFrameOfData(*frame, o.version, out));
    kestro::host::FreeSceneFrame(frame.get());
    p->messageId = KST_FRAME;
    p->nDataBytes = static_cast<uint16_t>(out.Position());
    const char* raw = reinterpret_cast<const char*>(p.get());
    return std::vector<char>(raw, raw + kestro::WireSize(*p));
}

// A socket on the second loopback address, borrowing the host's stream port
// number, with its multicast interface set to loopback.
int SpooferSocket(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = Address("127.0.0.2", port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
    return fd;
}

// Every IPv4 UDP port this process has bound on loopback but the excluded ones:
// in a unicast test these are the client's socket (and nothing else of ours).
std::vector<uint16_t> OwnUdpPorts(const std::set<uint16_t>& excluded) {
    std::vector<uint16_t> ports;
    for (int fd = 0; fd < 1024; ++fd) {
        int type = 0, domain = 0;
        socklen_t n = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_DGRAM) continue;
        n = sizeof(domain);
        if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) != 0 || domain != AF_INET) continue;
        uint16_t port = BoundPort(fd);
        if (port != 0 && !excluded.count(port)) ports.push_back(port);
    }
    return ports;
}

// Counts the library's log lines that report a datagram from 127.0.0.2 being
// ignored: proof that the spoofed frames reached the client and were refused.
std::atomic<int> spoofRefusals{0};
void CountSpoofRefusals(Verbosity, const char* message) {
    const std::string m(message);
    if (m.find("Ignoring") != std::string::npos && m.find("127.0.0.2") != std::string::npos) spoofRefusals.fetch_add(1);
}

}  // namespace

// The handshake and the host check each have retries; losing the first two
// connect requests and the first host-check reply must cost time, not the
// connection.
TEST(Faults, ConnectSurvivesLostConnectsAndLostHostCheckReply) {
    if (RunningUnderValgrind()) GTEST_SKIP() << "depends on replies within the 500 ms retry windows";
    HostOptions o = LoopbackHost(true);
    auto host = StartHost(o);
    int connectsSeen = 0;
    bool checkReplyDropped = false;
    DroppingRelay relay(host->CommandPort(), [&](const sPacket& p, size_t, bool toHost) {
        if (toHost && p.messageId == KST_CONNECT) return ++connectsSeen <= 2;
        if (!toHost && p.messageId == KST_COMMAND_REPLY && p.nDataBytes == 9 && !checkReplyDropped)
            return checkReplyDropped = true;
        return false;
    });
    FrameRecorder frames;
    KestroClient client;
    client.SetFrameReceivedCallback(FrameRecorder::Callback, &frames);
    ASSERT_EQ(client.Connect(ParamsFor(o, relay.Port())), Result_Ok);
    EXPECT_EQ(relay.Dropped(), 3);
    EXPECT_EQ(host->ConnectsReceived(), 1u);
    EXPECT_EQ(host->HostChecksReceived(), 2u);
    EXPECT_TRUE(WaitUntil([&] { return frames.frames.load() >= 5; }));
    EXPECT_EQ(client.Disconnect(), Result_Ok);
}

// 10% of the datagrams lost in each direction of the command channel.
class LossyConnect : public ::testing::TestWithParam<bool> {};

TEST_P(LossyConnect, ConnectsInAtLeast95Of100Attempts) {
    if (RunningUnderValgrind()) GTEST_SKIP() << "a statistic of replies within the 500 ms retry windows";
    HostOptions o = LoopbackHost(GetParam(), 0);
    o.faults.requestDropShare = 0.1;
    o.faults.replyDropShare = 0.1;
    auto host = StartHost(o);
    // Ten clients at a time, ten attempts each: the same 100 attempts against
    // one host, in a tenth of the time the retries would take one by one.
    std::atomic<int> connected{0};
    std::atomic<int> disconnectFailures{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 10; ++w) {
        workers.emplace_back([&] {
            for (int attempt = 0; attempt < 10; ++attempt) {
                KestroClient client;
                if (client.Connect(ParamsFor(o, host->CommandPort())) != Result_Ok) continue;
                connected.fetch_add(1);
                if (client.Disconnect() != Result_Ok) disconnectFailures.fetch_add(1);
            }
        });
    }
    for (auto& t : workers) t.join();
    std::printf("connected in %d of 100 attempts (%s, 10%% loss both ways)\n", connected.load(),
                GetParam() ? "multicast" : "unicast");
    EXPECT_GE(connected.load(), 95);
    EXPECT_EQ(disconnectFailures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, LossyConnect, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Multicast" : "Unicast"; });

// A host that stops and starts again on the same ports: multicast frames come
// back by themselves; a unicast host learns of the client again from its
// keep-alives. Neither needs a reconnect.
class HostRestart : public ::testing::TestWithParam<bool> {};

TEST_P(HostRestart, StreamResumesWithoutReconnect) {
    HostOptions o = LoopbackHost(GetParam(), 200);
    auto host = StartHost(o);
    FrameRecorder frames;
    KestroClient client;
    client.SetFrameReceivedCallback(FrameRecorder::Callback, &frames);
    ASSERT_EQ(client.Connect(ParamsFor(o, host->CommandPort())), Result_Ok);
    ASSERT_TRUE(WaitUntil([&] { return frames.frames.load() >= 10; }));

    const uint64_t connects = host->ConnectsReceived();
    host->Stop();
    const uint64_t before = frames.frames.load();
    std::string error;
    ASSERT_TRUE(host->Start(&error)) << error;
    EXPECT_TRUE(WaitUntil([&] { return frames.frames.load() >= before + 20; }))
        << "frames after the restart: " << frames.frames.load() - before;
    if (!GetParam()) {
        EXPECT_EQ(host->UnicastClientCount(), 1);
    }
    EXPECT_EQ(host->ConnectsReceived(), connects) << "the client reconnected";
    EXPECT_EQ(client.Disconnect(), Result_Ok);
}

INSTANTIATE_TEST_SUITE_P(Transports, HostRestart, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Multicast" : "Unicast"; });

// What each request reports when its replies never come, and when they do.
TEST(Faults, RequestResultCodesWhenRepliesAreLost) {
    HostOptions o = LoopbackHost(true, 0);
    auto host = StartHost(o);
    host->SetCommandReply("FrameRate", "120");

    struct Case {
        const char* name;
        bool answering;
        double replyDrop;
        ResultCode command, unknownCommand, descriptions;
        bool frame;
    } cases[] = {
        {"host answers", true, 0, Result_Ok, Result_Unrecognized, Result_Ok, true},
        {"host silent", false, 0, Result_NetworkError, Result_NetworkError, Result_Failed, false},
        {"every reply lost", true, 1.0, Result_NetworkError, Result_NetworkError, Result_Failed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A client of its own per case: no late reply of one case can reach the next.
        host->SetAnswering(true);
        host->SetFaults(FaultOptions());
        KestroClient client;
        ASSERT_EQ(client.Connect(ParamsFor(o, host->CommandPort())), Result_Ok);
        host->SetAnswering(c.answering);
        FaultOptions f;
        f.replyDropShare = c.replyDrop;
        host->SetFaults(f);

        // Attempts long enough that no reply of one call arrives late, during
        // the next: the protocol cannot tell a stale reply from a fresh one.
        // Where no reply is to come, the attempts only cost time.
        const int attemptMs = c.command == Result_Ok ? 2000 : 400;
        void* reply = reinterpret_cast<void*>(1);
        int length = -1;
        EXPECT_EQ(client.SendMessageAndWait("FrameRate", 2, attemptMs, &reply, &length), c.command);
        if (c.command == Result_Ok) {
            ASSERT_NE(reply, nullptr);
            EXPECT_STREQ(static_cast<const char*>(reply), "120");
        } else {
            EXPECT_EQ(reply, nullptr);
        }
        EXPECT_EQ(client.SendMessageAndWait("NoSuchCommand", 2, attemptMs, &reply, &length), c.unknownCommand);
        EXPECT_EQ(reply, nullptr);

        sDataDescriptions* list = reinterpret_cast<sDataDescriptions*>(&length);  // must stay untouched on failure
        EXPECT_EQ(client.GetDataDescriptionList(&list), c.descriptions);
        if (c.descriptions == Result_Ok) {
            ASSERT_NE(list, nullptr);
            EXPECT_GT(list->descriptionCount, 0);
            KestroHelper::FreeDescriptions(list);
        } else {
            EXPECT_EQ(list, reinterpret_cast<sDataDescriptions*>(&length));
        }
        EXPECT_EQ(client.GetLastFrameOfData() != nullptr, c.frame);
        EXPECT_EQ(client.Disconnect(), Result_Ok);
    }
}

// Half the replies lost: the default 10 attempts carry a command through.
TEST(Faults, CommandRetriesCarryThroughHalfTheRepliesLost) {
    HostOptions o = LoopbackHost(true, 0);
    o.faults.replyDropShare = 0.5;
    auto host = StartHost(o);
    host->SetCommandReply("FrameRate", "120");
    KestroClient client;
    ResultCode connected = Result_Failed;
    for (int i = 0; i < 5 && connected != Result_Ok; ++i) connected = client.Connect(ParamsFor(o, host->CommandPort()));
    ASSERT_EQ(connected, Result_Ok);
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
        void* reply = nullptr;
        int length = 0;
        if (client.SendMessageAndWait("FrameRate", 10, 50, &reply, &length) == Result_Ok) ++ok;
    }
    EXPECT_GE(ok, 19);
    EXPECT_EQ(client.Disconnect(), Result_Ok);
}

// A host that never answers: the connect fails with the network error and
// leaves no worker behind.
TEST(Faults, SilentHostFailsConnectAndLeavesNothingRunning) {
    for (bool multicast : {true, false}) {
        SCOPED_TRACE(multicast ? "multicast" : "unicast");
        HostOptions o = LoopbackHost(multicast, 0);
        auto host = StartHost(o);
        host->SetAnswering(false);
        const int threads = ThreadCount(), fds = DescriptorCount();
        {
            KestroClient client;
            EXPECT_EQ(client.Connect(ParamsFor(o, host->CommandPort())), Result_NetworkError);
            // Joined threads can linger in /proc/self/task for a moment.
            EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads";
        }
        EXPECT_EQ(DescriptorCount(), fds);
        EXPECT_GE(host->ConnectsReceived(), 3u);
    }
}

// Frames sent from another address to the client's group or socket, even
// from the host's own port number, never reach the application; the host's
// own frames keep flowing meanwhile.
class Spoofing : public ::testing::TestWithParam<bool> {};

TEST_P(Spoofing, FramesFromAnotherAddressAreNeverDelivered) {
    const bool multicast = GetParam();
    HostOptions o = LoopbackHost(multicast, 200);
    auto host = StartHost(o);
    FrameRecorder frames;
    frames.forbiddenFrameNumber = 0x5BADF00D;
    KestroClient client;
    client.SetFrameReceivedCallback(FrameRecorder::Callback, &frames);
    ASSERT_EQ(client.Connect(ParamsFor(o, host->CommandPort())), Result_Ok);
    ASSERT_TRUE(WaitUntil([&] { return frames.frames.load() >= 5; }));

    std::unique_ptr<PlainReceiver> reference;
    if (multicast) {
        reference.reset(new PlainReceiver(o.multicastGroup, o.dataPort));
        ASSERT_TRUE(reference->Ok());
    }
    std::vector<sockaddr_in> targets;
    if (multicast) {
        sockaddr_in g = Address("127.0.0.1", o.dataPort);
        inet_pton(AF_INET, o.multicastGroup.c_str(), &g.sin_addr);
        targets.push_back(g);
    } else {
        std::vector<uint16_t> ports = OwnUdpPorts({host->CommandPort(), host->DataSourcePort()});
        ASSERT_FALSE(ports.empty());
        for (uint16_t port : ports) targets.push_back(Address("127.0.0.1", port));
    }
    // From the host's stream port, and from its command port (a requested frame).
    std::vector<char> spoofed = SceneFrameDatagram(o, frames.forbiddenFrameNumber);
    spoofRefusals = 0;
    KestroHelper::SetErrorMsgHandlerFunc(CountSpoofRefusals);
    for (uint16_t sourcePort : {host->DataSourcePort(), host->CommandPort()}) {
        int fd = SpooferSocket(sourcePort);
        ASSERT_GE(fd, 0) << "cannot bind 127.0.0.2:" << sourcePort;
        const uint64_t hostFramesBefore = frames.frames.load();
        for (int i = 0; i < 100; ++i) {
            for (const sockaddr_in& to : targets)
                sendto(fd, spoofed.data(), spoofed.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fd);
        // The host's own frames still arrive after the flood.
        EXPECT_TRUE(WaitUntil([&] { return frames.frames.load() >= hostFramesBefore + 10; }));
    }
    if (reference) {
        // The spoofed datagrams did reach the group: the filter, not the
        // network, kept them out.
        EXPECT_TRUE(WaitUntil([&] { return reference->FramesFrom("127.0.0.2") >= 100; }))
            << reference->FramesFrom("127.0.0.2");
    }
    EXPECT_FALSE(frames.sawForbidden.load());
    EXPECT_EQ(client.Disconnect(), Result_Ok);
    KestroHelper::SetErrorMsgHandlerFunc(nullptr);
    EXPECT_GE(spoofRefusals.load(), 100) << "the spoofed datagrams never reached the client";
}

INSTANTIATE_TEST_SUITE_P(Transports, Spoofing, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Multicast" : "Unicast"; });

// Echo replies from another address, claiming a host clock an hour ahead,
// must not move the latency estimate: only the host's own replies count.
TEST_P(Spoofing, EchoRepliesFromAnotherAddressDoNotMoveTheClock) {
    HostOptions o = LoopbackHost(GetParam(), 0);
    auto host = StartHost(o);
    KestroClient client;
    ASSERT_EQ(client.Connect(ParamsFor(o, host->CommandPort())), Result_Ok);
    const double tolerance = Instrumented() ? 0.25 : 0.05;
    auto estimate = [&] { return client.SecondsSinceHostTimestamp(host->HostClockNow()); };
    // Within the tolerance plus however long the reading itself took.
    auto near = [&] {
        const auto before = Clock::now();
        const double e = estimate();
        return std::fabs(e) < tolerance + std::chrono::duration<double>(Clock::now() - before).count();
    };
    ASSERT_TRUE(WaitUntil(near)) << estimate();

    spoofRefusals = 0;
    KestroHelper::SetErrorMsgHandlerFunc(CountSpoofRefusals);
    std::vector<uint16_t> ports = OwnUdpPorts({host->CommandPort(), host->DataSourcePort()});
    ASSERT_FALSE(ports.empty());
    int fd = SpooferSocket(host->CommandPort());
    ASSERT_GE(fd, 0);
    std::unique_ptr<sPacket> p(new sPacket());
    for (int i = 0; i < 50; ++i) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // The client's own clock, as it stamps its probes: a near-zero round trip.
        const uint64_t clientTime = static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + now.tv_nsec;
        kestro::BuildEchoReply(*p, clientTime, host->HostClockNow() + 3600ULL * o.clockFrequency);
        for (uint16_t port : ports) {
            sockaddr_in to = Address("127.0.0.1", port);
            sendto(fd, p.get(), kestro::WireSize(*p), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
    // Several real probes go by; the estimate must still be the host's.
    ASSERT_TRUE(host->WaitForEchoRequests(host->EchoRequestsReceived() + 3, kestro_test::kHangMs));
    EXPECT_TRUE(near()) << estimate();
    EXPECT_EQ(client.Disconnect(), Result_Ok);
    KestroHelper::SetErrorMsgHandlerFunc(nullptr);
    EXPECT_GE(spoofRefusals.load(), 50) << "the spoofed replies never reached the client";
}

// The host clock jumps back (a host restart with a new clock origin): the
// latency estimate must come back to the truth instead of staying off by the
// jump, and must never be NaN or infinite meanwhile.
TEST(Faults, ClockEstimateRecoversFromHostClockReset) {
    HostOptions o = LoopbackHost(true, 0);
    auto host = StartHost(o);
    KestroClient client;
    ASSERT_EQ(client.Connect(ParamsFor(o, host->CommandPort())), Result_Ok);
    // A fresh host timestamp is "now": the estimate's error is about half a
    // round trip, which valgrind stretches to tens of milliseconds.
    const double tolerance = Instrumented() ? 0.25 : 0.05;
    double last = 0;
    auto sane = [&] {
        const auto before = Clock::now();
        last = client.SecondsSinceHostTimestamp(host->HostClockNow());
        EXPECT_TRUE(std::isfinite(last));
        return std::fabs(last) < tolerance + std::chrono::duration<double>(Clock::now() - before).count();
    };
    ASSERT_TRUE(WaitUntil(sane)) << "no estimate before the reset: " << last;
    host->RestartClock();
    const auto reset = Clock::now();
    EXPECT_TRUE(WaitUntil(sane)) << "estimate after the reset: " << last << " s";
    std::printf("estimate sane again %.2f s after the host clock reset\n",
                std::chrono::duration<double>(Clock::now() - reset).count());
    EXPECT_EQ(client.Disconnect(), Result_Ok);
}
