// The stream health counters and the latest-frame pull, through the public
// interface (KestroClient, and the C functions for one case), against the
// test host on loopback with its faults, on both transports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "TestHost.h"
#include "client/ClientCore.h"
#include "support/LoopbackHost.h"
#include "support/Net.h"
#include "support/Timing.h"

using kestro::host::FaultOptions;
using kestro::host::HostOptions;
using kestro::host::TestHost;
using kestro_test::kHangMs;
using kestro_test::LoopbackHost;
using kestro_test::ParamsFor;
using kestro_test::WaitUntil;

namespace {

sKestroStreamStats Stats(const KestroClient& client) {
    sKestroStreamStats s;
    std::memset(&s, 0, sizeof(s));
    s.size = sizeof(s);
    EXPECT_EQ(client.GetStreamStats(&s), Result_Ok);
    return s;
}

// The frame numbers the callback saw, in the order they came.
struct Arrivals {
    std::mutex mutex;
    std::vector<int> numbers;
    std::atomic<int> newest{0};
    static void Callback(sFrameOfMocapData* frame, void* context) {
        auto* self = static_cast<Arrivals*>(context);
        self->newest.store(std::max(self->newest.load(), frame->frameNumber));
        std::lock_guard<std::mutex> lock(self->mutex);
        self->numbers.push_back(frame->frameNumber);
    }
    std::vector<int> Copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return numbers;
    }
};

// What the counters must say for `numbers` (one sequence, no restart), from
// their definitions: a duplicate repeats a number seen before; a late frame
// comes after a higher one and was not seen; lost are the numbers from the
// first to the highest that never came.
struct Expected {
    uint64_t duplicates = 0, late = 0, lost = 0;
};
Expected FromArrivals(const std::vector<int>& numbers) {
    Expected e;
    std::set<int> seen;
    int highest = numbers.empty() ? 0 : numbers.front();
    for (int n : numbers) {
        if (seen.count(n))
            ++e.duplicates;
        else if (n < highest)
            ++e.late;
        seen.insert(n);
        highest = std::max(highest, n);
    }
    if (!numbers.empty()) {
        const auto below = std::count_if(seen.begin(), seen.end(), [&](int n) { return n < numbers.front(); });
        e.lost = static_cast<uint64_t>(highest - numbers.front() + 1) - (seen.size() - static_cast<size_t>(below));
    }
    return e;
}

// The kernel's drop count of the UDP socket bound to address:port (the
// "drops" column of /proc/net/udp); 0 when there is no such socket.
uint64_t UdpDrops(in_addr address, uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof(local), "%08X:%04X", address.s_addr, port);
    FILE* table = std::fopen("/proc/net/udp", "re");
    if (!table) return 0;
    char line[512];
    uint64_t drops = 0;
    while (std::fgets(line, sizeof(line), table)) {
        char rowLocal[32];
        unsigned long long rowDrops = 0;
        if (std::sscanf(line, "%*s %31s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", rowLocal, &rowDrops) == 2 &&
            std::strcmp(rowLocal, local) == 0)
            drops = rowDrops;
    }
    std::fclose(table);
    return drops;
}

struct FaultCase {
    const char* name;
    FaultOptions faults;
    bool restart;
};

FaultOptions Faults(double drop, bool duplicate, bool reorder) {
    FaultOptions f;
    f.dropShare = drop;
    f.duplicate = duplicate;
    f.reorder = reorder;
    return f;
}

}  // namespace

// Each counter against what the host did: faults on, a stream of a few
// hundred frames, streaming off, then every frame the host sent has arrived
// (loopback, a fast callback: the kernel drops none).
TEST(StreamHealth, CountersMatchWhatTheHostDid) {
    const FaultCase cases[] = {
        {"clean", Faults(0, false, false), false},    {"drop", Faults(0.2, false, false), false},
        {"duplicate", Faults(0, true, false), false}, {"reorder", Faults(0, false, true), false},
        {"restart", Faults(0, false, false), true},
    };
    for (bool multicast : {true, false}) {
        for (const FaultCase& fc : cases) {
            SCOPED_TRACE(std::string(fc.name) + (multicast ? " multicast" : " unicast"));
            HostOptions o = LoopbackHost(multicast, 500);
            o.faults = fc.faults;
            TestHost host(o);
            ASSERT_TRUE(host.Start());
            host.SetStreaming(false);  // so that every frame counted from here is the client's
            Arrivals arrivals;         // outlives the client, whose thread calls into it
            KestroClient client;
            client.SetFrameReceivedCallback(&Arrivals::Callback, &arrivals);
            ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
            uint64_t sentBefore = host.FramesSent();
            host.SetStreaming(true);
            const sKestroStreamStats atStart = Stats(client);
            EXPECT_GE(atStart.requestsSent, 2u);  // the connect and the host check
            EXPECT_EQ(atStart.requestsTimedOut, 0u);

            ASSERT_TRUE(WaitUntil([&] { return Stats(client).framesReceived >= 150; }));
            int restartedAt = 0;
            if (fc.restart) {
                host.SetStreaming(false);
                const uint64_t before = host.FramesSent() - sentBefore;
                // Delivered, not received: a frame is counted received before its callback runs.
                ASSERT_TRUE(WaitUntil([&] { return Stats(client).framesDelivered == before; }));
                restartedAt = static_cast<int>(arrivals.Copy().size());
                host.Stop();
                ASSERT_TRUE(host.Start());  // frame numbers start at 1 again; streaming stays off
                // A unicast host streams again once the client's keep-alive has registered it.
                if (!multicast) {
                    ASSERT_TRUE(host.WaitForUnicastClients(1, kHangMs));
                }
                sentBefore = host.FramesSent() - before;
                host.SetStreaming(true);
                ASSERT_TRUE(WaitUntil([&] { return Stats(client).framesReceived >= before + 150; }));
            }
            host.SetStreaming(false);
            const uint64_t sent = host.FramesSent() - sentBefore;
            ASSERT_TRUE(WaitUntil([&] { return Stats(client).framesDelivered >= sent; }));
            const sKestroStreamStats s = Stats(client);
            const std::vector<int> numbers = arrivals.Copy();

            EXPECT_EQ(s.framesReceived, sent);
            EXPECT_EQ(s.framesDelivered, sent);
            EXPECT_EQ(numbers.size(), sent);
            EXPECT_EQ(s.framesRefused, 0u);
            EXPECT_EQ(s.datagramsShort, 0u);
            EXPECT_EQ(s.datagramsForeign, 0u);
            EXPECT_EQ(s.kernelDrops, 0u);
            EXPECT_GE(s.secondsSinceLastFrame, 0.0);
            EXPECT_GE(s.secondsSinceLastHeard, 0.0);
            EXPECT_GT(s.callbackMaxSeconds, 0.0);
            EXPECT_LE(s.callbackMeanSeconds, s.callbackMaxSeconds);

            Expected e;
            if (fc.restart) {
                const Expected a = FromArrivals({numbers.begin(), numbers.begin() + restartedAt});
                const Expected b = FromArrivals({numbers.begin() + restartedAt, numbers.end()});
                e.duplicates = a.duplicates + b.duplicates;
                e.late = a.late + b.late;
                e.lost = a.lost + b.lost;
                EXPECT_EQ(s.hostRestarts, 1u);
                EXPECT_LT(numbers[restartedAt], numbers[restartedAt - 1] - 128);
            } else {
                e = FromArrivals(numbers);
                EXPECT_EQ(s.hostRestarts, 0u);
            }
            EXPECT_EQ(s.framesDuplicate, e.duplicates);
            EXPECT_EQ(s.framesOutOfOrder, e.late);
            EXPECT_EQ(s.framesLost, e.lost);
            // The fault showed, so the comparison means something.
            if (fc.faults.dropShare > 0) {
                EXPECT_GT(s.framesLost, 10u);
            }
            if (fc.faults.duplicate) {
                EXPECT_EQ(s.framesDuplicate * 2, sent);
            }
            if (fc.faults.reorder) {
                EXPECT_GT(s.framesOutOfOrder, 50u);
            }

            // A new connection starts every counter again.
            ASSERT_EQ(client.Disconnect(), Result_Ok);
            host.SetStreaming(true);
            ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
            const sKestroStreamStats again = Stats(client);
            EXPECT_LT(again.framesReceived, s.framesReceived);
            EXPECT_EQ(again.hostRestarts, 0u);
            if (!fc.faults.duplicate) {
                EXPECT_EQ(again.framesDuplicate, 0u);
            }
        }
    }
}

TEST(StreamHealth, RequestsResentAndTimedOutAreCounted) {
    HostOptions o = LoopbackHost(true, 0);
    TestHost host(o);
    ASSERT_TRUE(host.Start());
    KestroClient client;
    ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
    const sKestroStreamStats before = Stats(client);
    host.SetAnswering(false);
    void* reply = nullptr;
    int length = 0;
    EXPECT_EQ(client.SendMessageAndWait("Ping", 3, 20, &reply, &length), Result_NetworkError);
    const sKestroStreamStats after = Stats(client);
    EXPECT_EQ(after.requestsSent, before.requestsSent + 1);
    EXPECT_EQ(after.requestsResent, before.requestsResent + 2);
    EXPECT_EQ(after.requestsTimedOut, before.requestsTimedOut + 1);
}

// A callback far slower than the stream of large frames: the socket's buffer
// fills and the kernel drops datagrams; the stats show both.
TEST(StreamHealth, SlowCallbackShowsKernelDropsAndItsTime) {
    for (bool multicast : {true, false}) {
        SCOPED_TRACE(multicast ? "multicast" : "unicast");
        HostOptions o = LoopbackHost(multicast, 400);
        o.scene = TestHost::MaximalScene(o.version);  // about 64 KB a frame
        TestHost host(o);
        ASSERT_TRUE(host.Start());
        KestroClient client;
        client.SetFrameReceivedCallback(
            [](sFrameOfMocapData*, void*) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, nullptr);
        ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
        // Drops show as frame-number gaps too, once the frames queued before them are read.
        ASSERT_TRUE(WaitUntil([&] {
            const sKestroStreamStats s = Stats(client);
            return s.kernelDrops > 0 && s.framesLost > 0;
        }));
        host.SetStreaming(false);
        const sKestroStreamStats s = Stats(client);
        EXPECT_NE(s.kernelDropSource, KernelDropSource_None);
        EXPECT_GE(s.callbackMaxSeconds, 0.02);
        EXPECT_GE(s.callbackMeanSeconds, 0.02);
        EXPECT_GT(s.framesDelivered, 0u);
    }
}

// A client that reads its counters only after Disconnect sees the kernel's
// count for its frame socket, not a stale one. Its callback holds the first
// frame until the kernel has dropped datagrams and the stream has stopped;
// the frames queued meanwhile were queued before any drop, so none of them
// carries the count: only a reading of the table as the socket closes has it.
TEST(StreamHealth, KernelDropsReadAfterDisconnectAreTheSocketsLast) {
    HostOptions o = LoopbackHost(true, 2000);
    o.scene = TestHost::MaximalScene(o.version);  // about 64 KB a frame
    TestHost host(o);
    ASSERT_TRUE(host.Start());
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> holding{false};
    } gate;
    KestroClient client;
    client.SetFrameReceivedCallback(
        [](sFrameOfMocapData*, void* context) {
            auto* g = static_cast<Gate*>(context);
            std::unique_lock<std::mutex> lock(g->mutex);
            g->holding = true;
            g->opened.wait(lock, [g] { return g->open; });
        },
        &gate);
    ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
    // The client's data socket is the one bound to the group and port.
    in_addr group;
    group.s_addr = kestro_test::Ip(o.multicastGroup.c_str());
    auto kernelCount = [&] { return UdpDrops(group, o.dataPort); };
    ASSERT_TRUE(WaitUntil([&] { return gate.holding.load() && kernelCount() > 0; }));
    host.SetStreaming(false);
    const uint64_t dropped = kernelCount();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    ASSERT_EQ(client.Disconnect(), Result_Ok);
    const sKestroStreamStats s = Stats(client);
    EXPECT_GE(s.kernelDrops, dropped);
    EXPECT_LE(s.kernelDrops, host.FramesSent());
    EXPECT_NE(s.kernelDropSource, KernelDropSource_None);
}

// Two hosts on one machine streaming to the same group and port: the filter
// cannot tell them apart (one address), the sequence can. The second host
// starts well behind the first, so its numbers lie out of the first's window.
TEST(StreamHealth, TwoHostsOnOneGroupAndPortShowAsASecondStream) {
    HostOptions first = LoopbackHost(true, 1000);
    TestHost a(first);
    ASSERT_TRUE(a.Start());
    KestroClient client;
    ASSERT_EQ(client.Connect(ParamsFor(first, a.CommandPort())), Result_Ok);
    ASSERT_TRUE(a.WaitForFramesSent(a.FramesSent() + 400, kHangMs));
    HostOptions second = first;
    second.commandPort = 0;  // a port of its own; group and data port the first's
    TestHost b(second);
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(WaitUntil([&] { return Stats(client).framesOtherStream >= 200; }));
    const sKestroStreamStats s = Stats(client);
    EXPECT_EQ(s.hostRestarts, 0u);
    EXPECT_LE(s.framesLost, s.kernelDrops);  // nothing the other stream's numbers made up
    EXPECT_GE(s.framesStray, s.framesOtherStream);
    EXPECT_EQ(s.datagramsForeign, 0u);
}

// Frames from the second loopback address, to the stream's group and port,
// are dropped and counted with their sender.
TEST(StreamHealth, FramesFromAnotherAddressAreForeign) {
    HostOptions o = LoopbackHost(true, 0);
    TestHost host(o);
    ASSERT_TRUE(host.Start());
    KestroClient client;
    ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);

    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in from = kestro_test::Address("127.0.0.2", 0);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
    const uint16_t port = kestro_test::BoundPort(s);
    in_addr interface;
    interface.s_addr = kestro_test::Ip("127.0.0.1");
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)), 0);
    const sockaddr_in group = kestro_test::Address(o.multicastGroup.c_str(), o.dataPort);
    // A frame header announcing a 4-byte payload: complete, so only its sender is wrong.
    const unsigned char datagram[8] = {KST_FRAME, 0, 4, 0, 1, 0, 0, 0};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendto(s, datagram, sizeof(datagram), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group)),
                  static_cast<ssize_t>(sizeof(datagram)));
    close(s);

    ASSERT_TRUE(WaitUntil([&] { return Stats(client).datagramsForeign >= 3; }));
    const sKestroStreamStats st = Stats(client);
    EXPECT_EQ(st.datagramsForeign, 3u);
    EXPECT_STREQ(st.lastForeignAddress, "127.0.0.2");
    EXPECT_EQ(st.lastForeignPort, port);
    EXPECT_EQ(st.framesReceived, 0u);
}

// An empty datagram from the host is short, not the end of the stream: the
// receiving thread takes a receive of 0 bytes for its stop only once a stop
// was asked for, so it goes on receiving after one.
TEST(StreamHealth, EmptyDatagramsAreShortAndTheStreamGoesOn) {
    for (bool multicast : {true, false}) {
        SCOPED_TRACE(multicast ? "multicast" : "unicast");
        HostOptions o = LoopbackHost(multicast, 500);
        TestHost host(o);
        ASSERT_TRUE(host.Start());
        KestroClient client;
        ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
        if (!multicast) {
            ASSERT_TRUE(host.WaitForUnicastClients(1, kHangMs));
        }
        ASSERT_TRUE(WaitUntil([&] { return Stats(client).framesReceived >= 5; }));
        const char nothing = 0;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.SendRawToClients(&nothing, 0));
        ASSERT_TRUE(WaitUntil([&] { return Stats(client).datagramsShort >= 3; }));
        const uint64_t after = Stats(client).framesReceived;
        EXPECT_TRUE(WaitUntil([&] { return Stats(client).framesReceived >= after + 20; }));
        EXPECT_EQ(Stats(client).datagramsShort, 3u);
        EXPECT_EQ(client.Disconnect(), Result_Ok);
    }
}

// ---------------------------------------------------------------------------
// The pull

TEST(Pull, TimesOutWithoutAStreamAndRefusesWhenNotConnected) {
    static sFrameOfMocapData frame;
    KestroClient idle;
    EXPECT_EQ(idle.WaitForFrame(&frame, 0), Result_BadState);
    for (bool multicast : {true, false}) {
        HostOptions o = LoopbackHost(multicast, 0);
        TestHost host(o);
        ASSERT_TRUE(host.Start());
        KestroClient client;
        ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
        EXPECT_EQ(client.WaitForFrame(&frame, 0), Result_Timeout);
        EXPECT_EQ(client.WaitForFrame(&frame, 30), Result_Timeout);
        EXPECT_EQ(Stats(client).framesPulled, 0u);
    }
}

// Through the C functions, with every frame sent twice: frame numbers only
// rise, whatever the record held, and one record serves call after call
// (released between calls or not; the sanitizers and valgrind watch for leaks).
TEST(Pull, NeverReturnsTheSameFrameTwiceFromC) {
    for (bool multicast : {true, false}) {
        SCOPED_TRACE(multicast ? "multicast" : "unicast");
        HostOptions o = LoopbackHost(multicast, 500);
        o.faults.duplicate = true;
        TestHost host(o);
        ASSERT_TRUE(host.Start());
        KestroClientHandle_t* client = nullptr;
        ASSERT_EQ(Kestro_Client_Create(&client), Result_Ok);
        const sKestroClientConnectParams params = ParamsFor(o, host.CommandPort());
        ASSERT_EQ(Kestro_Client_Connect(client, &params), Result_Ok);
        auto frame = std::make_unique<sFrameOfMocapData>();
        std::memset(frame.get(), 0, sizeof(*frame));
        int previous = 0;
        for (int i = 0; i < 30; ++i) {
            ASSERT_EQ(Kestro_Client_WaitForFrame(client, frame.get(), kHangMs), Result_Ok);
            EXPECT_GT(frame->frameNumber, previous);
            previous = frame->frameNumber;
            ASSERT_EQ(frame->skeletonCount, 1);
            ASSERT_NE(frame->skeletons[0].rigidBodies, nullptr);
            if (i % 3 == 0) Kestro_FreeFrame(frame.get());
        }
        sKestroStreamStats s;
        s.size = sizeof(s);
        ASSERT_EQ(Kestro_Client_GetStreamStats(client, &s), Result_Ok);
        EXPECT_EQ(s.framesPulled, 30u);
        EXPECT_GT(s.framesDuplicate, 0u);
        Kestro_FreeFrame(frame.get());
        EXPECT_EQ(Kestro_Client_Destroy(client), Result_Ok);
    }
}

// A slow puller (one pull every hundred frames) gets the newest frame each
// time; the frames it skipped are superseded, none lost.
TEST(Pull, SlowPullerGetsTheNewestFrameAndLosesNone) {
    HostOptions o = LoopbackHost(true, 1000);
    TestHost host(o);
    ASSERT_TRUE(host.Start());
    Arrivals arrivals;  // outlives the client, whose thread calls into it
    KestroClient client;
    client.SetFrameReceivedCallback(&Arrivals::Callback, &arrivals);
    ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
    auto frame = std::make_unique<sFrameOfMocapData>();
    std::memset(frame.get(), 0, sizeof(*frame));
    int previous = 0;
    for (int i = 0; i < 5; ++i) {
        const int from = arrivals.newest.load();
        ASSERT_TRUE(WaitUntil([&] { return arrivals.newest.load() >= from + 100; }));
        // The callback sees a frame after it is published, so the newest one
        // published is at least this one.
        const int newest = arrivals.newest.load();
        ASSERT_EQ(client.WaitForFrame(frame.get(), kHangMs), Result_Ok);
        EXPECT_GE(frame->frameNumber, newest);
        EXPECT_GT(frame->frameNumber, previous);
        previous = frame->frameNumber;
    }
    client.FreeFrame(frame.get());
    const sKestroStreamStats s = Stats(client);
    EXPECT_EQ(s.framesPulled, 5u);
    EXPECT_GE(s.framesSuperseded, 4u * 90u);
    EXPECT_EQ(s.framesLost, 0u);
}

// Several threads pull from one client without a callback: each call gets a
// whole frame newer than any frame handed out before it, so no frame reaches
// two threads.
TEST(Pull, SeveralThreadsPullingShareNoFrame) {
    HostOptions o = LoopbackHost(false, 500);
    TestHost host(o);
    ASSERT_TRUE(host.Start());
    KestroClient client;
    ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
    constexpr int kThreads = 4, kPulls = 15;
    std::vector<std::vector<int>> got(kThreads);
    std::vector<std::thread> pullers;
    for (int t = 0; t < kThreads; ++t)
        pullers.emplace_back([&, t] {
            auto frame = std::make_unique<sFrameOfMocapData>();
            std::memset(frame.get(), 0, sizeof(*frame));
            for (int i = 0; i < kPulls; ++i) {
                if (client.WaitForFrame(frame.get(), kHangMs) != Result_Ok) break;
                // Whole: the skeleton's bones match the scene's count.
                if (frame->skeletonCount != 1 || frame->skeletons[0].rigidBodyCount != o.scene.bonesPerSkeleton) break;
                got[t].push_back(frame->frameNumber);
            }
            KestroHelper::FreeFrame(frame.get());
        });
    for (auto& p : pullers) p.join();
    std::set<int> all;
    for (const auto& numbers : got) {
        ASSERT_EQ(numbers.size(), static_cast<size_t>(kPulls));
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
        all.insert(numbers.begin(), numbers.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPulls));
    EXPECT_EQ(Stats(client).framesPulled, static_cast<uint64_t>(kThreads * kPulls));
}

// The engine with the pullers waiting inside it in view: a test may destroy
// it under a puller only once that puller's call is under way.
struct PullWatchedEngine : ClientCore {
    int PullersWaiting() { return stream.Mailbox().Waiting(); }
};

// A puller waiting with a long time-out is woken by Disconnect (the engine's
// Exit) and by the engine's destruction, and returns Result_BadState at once.
TEST(Pull, DisconnectAndDestructionWakeAWaitingPuller) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "Disconnect");
        HostOptions o = LoopbackHost(true, 0);
        TestHost host(o);
        ASSERT_TRUE(host.Start());
        auto engine = std::make_unique<PullWatchedEngine>();
        ASSERT_EQ(
            engine->Initialize("127.0.0.1", "127.0.0.1", host.CommandPort(), o.dataPort, o.multicastGroup.c_str()),
            Result_Ok);
        std::atomic<int> result{-1};
        PullWatchedEngine* raw = engine.get();
        std::thread puller([&] {
            static sFrameOfMocapData frame;
            result.store(raw->WaitForFrame(&frame, kHangMs));
        });
        if (!WaitUntil([&] { return raw->PullersWaiting() == 1; })) {
            puller.join();
            FAIL() << "the puller never waited; WaitForFrame returned " << result.load();
        }
        if (destroy)
            engine.reset();
        else
            EXPECT_EQ(engine->Exit(), Result_Ok);
        // Woken at once: long before the puller's own time-out.
        EXPECT_TRUE(WaitUntil([&] { return result.load() != -1; }, kHangMs / 10));
        puller.join();
        EXPECT_EQ(result.load(), Result_BadState);
    }
}
