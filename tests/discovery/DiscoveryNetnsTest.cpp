// Server discovery inside private network namespaces (see Netns.h): records,
// callbacks, de-duplication per interface, the legacy follow-up, the C
// functions and the repeat cycle.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "Netns.h"
#include "Responder.h"
#include "support/LogCapture.h"
#include "support/Timing.h"

using kestro_test::LogCapture;

namespace {

using kestro_test::WaitUntil;
using netns_test::Responder;
using netns_test::ResponderOptions;
using netns_test::RunIn;
using Clock = std::chrono::steady_clock;

// Collects callbacks; the first one's arrival time is kept for the latency figure.
struct Found {
    std::mutex mutex;
    std::vector<sKestroDiscoveredServer> records;
    Clock::time_point first;
    std::atomic<int> count{0};
    std::atomic<bool> closed{false};
    std::atomic<int> lateCalls{0};

    static void OnServer(const sKestroDiscoveredServer* server, void* context) {
        auto* self = static_cast<Found*>(context);
        if (self->closed) ++self->lateCalls;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->records.empty()) self->first = Clock::now();
        self->records.push_back(*server);
        ++self->count;
    }
    std::vector<sKestroDiscoveredServer> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
};

std::string Key(const sKestroDiscoveredServer& s) {
    return std::string(s.localAddress) + ">" + s.serverAddress;
}

std::vector<std::string> Keys(const std::vector<sKestroDiscoveredServer>& list) {
    std::vector<std::string> keys;
    for (const auto& s : list) keys.push_back(Key(s));
    std::sort(keys.begin(), keys.end());
    return keys;
}

const sKestroDiscoveredServer* FindRecord(const std::vector<sKestroDiscoveredServer>& list, const std::string& key) {
    for (const auto& s : list)
        if (Key(s) == key) return &s;
    return nullptr;
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kestro_test::WhyNoNamespaces().empty()) GTEST_SKIP() << kestro_test::WhyNoNamespaces();
        ASSERT_TRUE(topology.Create()) << "could not build the test namespaces";
    }

    ResponderOptions Host(const char* role, const char* name, uint16_t port) {
        ResponderOptions o;
        o.ns = topology.Ns(role);
        o.appName = name;
        o.port = port;
        return o;
    }

    netns_test::Topology topology;
};

TEST_F(Discovery, TwoHostsOnOneInterfaceOneHostOnTwoWithBothAnswerSizes) {
    // B answers through both of the client's interfaces with the extended
    // host info, three copies each time; C, on the bridge only, with the short
    // one and a little later. The wait covers B's trailers too, so its copies
    // have all been handled whatever the order of arrival.
    ResponderOptions b = Host("b", "HostB", 0);
    b.copies = 3;
    b.trailer = true;  // after the copies: shows they were handled
    Responder hostB(b);
    ASSERT_TRUE(hostB.Ok());
    const uint16_t port = hostB.Port();  // an ephemeral port: not the default
    ASSERT_NE(port, 1510);
    ResponderOptions c = Host("c", "HostC", port);
    c.extended = false;
    c.answerDelayMs = 30;
    Responder hostC(c);
    ASSERT_TRUE(hostC.Ok());

    LogCapture log;
    Found found;
    KestroServerDiscovery discovery;
    discovery.SetServerDiscoveredCallback(&Found::OnServer, &found);
    bool started = false;
    Clock::time_point start;
    ASSERT_TRUE(RunIn(topology.Ns("a"), [&] {
        start = Clock::now();
        started = discovery.StartDiscovery(port);
    }));
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] {
        auto debug = log.At(Verbosity_Debug);
        return found.count >= 3 && std::count(debug.begin(), debug.end(), netns_test::kTrailerLine) >= 2;
    }));
    Clock::time_point first;
    {
        std::lock_guard<std::mutex> lock(found.mutex);
        first = found.first;
    }
    auto firstMs = std::chrono::duration<double, std::milli>(first - start);
    std::cout << "[ measured ] StartDiscovery to first callback: " << firstMs.count() << " ms" << std::endl;
    RecordProperty("first_callback_us", static_cast<int>(firstMs.count() * 1000));

    discovery.EndDiscovery();
    const auto callbacks = found.Snapshot();
    const std::vector<std::string> expected = {"10.77.1.1>10.77.1.2", "10.77.1.1>10.77.1.3", "10.77.2.1>10.77.2.2"};
    EXPECT_EQ(Keys(callbacks), expected);  // one per host and interface: copies ignored

    // The list keeps every host after the end, grouped interface by interface.
    const auto all = discovery.GetAllDiscoveredServers();
    EXPECT_EQ(Keys(all), expected);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(std::string(all[0].localAddress) == all[1].localAddress ||
                std::string(all[1].localAddress) == all[2].localAddress);

    const sKestroDiscoveredServer* viaBridge = FindRecord(all, "10.77.1.1>10.77.1.2");
    const sKestroDiscoveredServer* shortAnswer = FindRecord(all, "10.77.1.1>10.77.1.3");
    ASSERT_TRUE(viaBridge && shortAnswer);
    for (const auto& s : all) EXPECT_EQ(s.serverCommandPort, port);

    const sServerDescription& d = viaBridge->serverDescription;
    EXPECT_TRUE(d.hostPresent);
    EXPECT_STREQ(d.hostApp, "HostB");
    EXPECT_STREQ(d.hostComputerName, "");
    const uint8_t bAddress[4] = {10, 77, 1, 2};
    EXPECT_EQ(std::memcmp(d.hostComputerAddress, bAddress, 4), 0);
    const uint8_t appVersion[4] = {4, 1, 0, 2}, protocol[4] = {3, 1, 0, 0};
    EXPECT_EQ(std::memcmp(d.hostAppVersion, appVersion, 4), 0);
    EXPECT_EQ(std::memcmp(d.protocolVersion, protocol, 4), 0);
    EXPECT_TRUE(d.connectionInfoValid);
    EXPECT_EQ(d.highResClockFrequency, Responder::kClock);
    EXPECT_EQ(d.connectionDataPort, Responder::kDataPort);
    EXPECT_TRUE(d.connectionMulticast);
    EXPECT_EQ(std::memcmp(d.connectionMulticastAddress, Responder::kGroup, 4), 0);

    const sServerDescription& e = shortAnswer->serverDescription;
    EXPECT_STREQ(e.hostApp, "HostC");
    EXPECT_FALSE(e.connectionInfoValid);
    EXPECT_EQ(e.highResClockFrequency, 0u);
    EXPECT_EQ(e.connectionDataPort, 0);
    EXPECT_FALSE(e.connectionMulticast);
    const uint8_t zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(e.connectionMulticastAddress, zero, 4), 0);

    // Both interfaces, and only they, were announced (loop-back is down here).
    auto debug = log.At(Verbosity_Debug);
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "Server Discovery: Discovering on interface 'a1' (Local 10.77.1.1, subnet 255.255.255.0, "
                         "broadcast 10.77.1.255)"),
              1);
    EXPECT_EQ(std::count(debug.begin(), debug.end(),
                         "Server Discovery: Discovering on interface 'a2' (Local 10.77.2.1, subnet 255.255.255.0, "
                         "broadcast 10.77.2.255)"),
              1);
}

TEST_F(Discovery, LegacyHostsAreFoundThroughOneFollowupPerInterface) {
    ResponderOptions b = Host("b", "OldB", 0);
    b.legacy = true;
    Responder hostB(b);
    ASSERT_TRUE(hostB.Ok());
    ResponderOptions c = Host("c", "OldC", hostB.Port());
    c.legacy = true;
    Responder hostC(c);
    ASSERT_TRUE(hostC.Ok());

    LogCapture log;
    Found found;
    KestroServerDiscovery discovery;
    discovery.SetServerDiscoveredCallback(&Found::OnServer, &found);
    bool started = false;
    ASSERT_TRUE(RunIn(topology.Ns("a"), [&] { started = discovery.StartDiscovery(hostB.Port()); }));
    ASSERT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] { return found.count >= 3; }));
    discovery.EndDiscovery();

    EXPECT_EQ(Keys(found.Snapshot()),
              (std::vector<std::string>{"10.77.1.1>10.77.1.2", "10.77.1.1>10.77.1.3", "10.77.2.1>10.77.2.2"}));
    EXPECT_STREQ(FindRecord(found.Snapshot(), "10.77.1.1>10.77.1.3")->serverDescription.hostApp, "OldC");
    // Two legacy hosts on the bridge, yet one follow-up there: each host got
    // one KST_CONNECT per interface it shares with the client.
    EXPECT_EQ(hostB.Connects(), 2);
    EXPECT_EQ(hostC.Connects(), 1);
    auto debug = log.At(Verbosity_Debug);
    for (const char* local : {"10.77.1.1", "10.77.2.1"}) {
        std::string line = std::string("Server Discovery: Received KST_UNRECOGNIZED_REQUEST from legacy server on ") +
                           local + "; sending followup KST_CONNECT";
        EXPECT_EQ(std::count(debug.begin(), debug.end(), line), 1) << line;
    }
}

TEST_F(Discovery, LaterCyclesRepeatAfterFiveSecondsAndReportNothingTwice) {
    ResponderOptions b = Host("b", "HostB", 0);
    b.trailer = true;
    Responder hostB(b);
    ASSERT_TRUE(hostB.Ok());
    ResponderOptions c = Host("c", "OldC", hostB.Port());
    c.legacy = true;
    c.trailer = true;
    Responder hostC(c);
    ASSERT_TRUE(hostC.Ok());

    LogCapture log;
    Found found;
    KestroServerDiscovery discovery;
    discovery.SetServerDiscoveredCallback(&Found::OnServer, &found);
    Clock::time_point start;
    ASSERT_TRUE(RunIn(topology.Ns("a"), [&] {
        start = Clock::now();
        discovery.StartDiscovery(hostB.Port());
    }));
    ASSERT_TRUE(WaitUntil([&] { return found.count >= 3; }));
    EXPECT_EQ(hostB.Discoveries(), 2);  // one per interface
    ASSERT_TRUE(WaitUntil([&] { return hostB.Discoveries() >= 4 && hostC.Discoveries() >= 2; }));
    auto secondCycle = Clock::now() - start;
    EXPECT_GE(secondCycle, std::chrono::seconds(5));
    // Each answer is followed by a trailer; once the trailers of both cycles
    // are handled, so are the answers: per cycle B's two and C's refusal, and
    // the answers of both B and C to the one follow-up broadcast on the bridge.
    auto trailers = [&] {
        auto debug = log.At(Verbosity_Debug);
        return std::count(debug.begin(), debug.end(), netns_test::kTrailerLine);
    };
    ASSERT_TRUE(WaitUntil([&] { return trailers() >= 8; })) << trailers();
    // A second follow-up would bring more answers, and trailers, from both.
    EXPECT_FALSE(WaitUntil([&] { return trailers() > 8; }, 300));
    discovery.EndDiscovery();
    EXPECT_EQ(found.count.load(), 3);
    EXPECT_EQ(hostC.Connects(), 1);  // the follow-up is never sent again
}

// The synchronous call listens for a fixed time, which a busy machine can let
// an answer miss. Repeated, from a fresh array and count each time, until a
// call has found `hosts` (or failed), for as long as only a hang would take.
template <size_t N>
ResultCode DiscoverUntilFound(netns_test::Topology& topology, sKestroDiscoveredServer (&servers)[N], int capacity,
                              unsigned int waitMs, int hosts, int* count) {
    ResultCode result = Result_Failed;
    EXPECT_TRUE(WaitUntil([&] {
        std::memset(servers, 0x5A, sizeof(servers));
        *count = capacity;
        if (!RunIn(topology.Ns("a"), [&] { result = Kestro_BroadcastServerDiscovery(servers, count, waitMs); }))
            return true;
        return result != Result_Ok || *count >= hosts;
    })) << "found "
        << *count << " of " << hosts;
    return result;
}

TEST_F(Discovery, SynchronousCallCopiesWhatFitsAndCountsEverything) {
    // The C function always uses the default port.
    Responder hostB(Host("b", "HostB", 1510));
    Responder hostC(Host("c", "HostC", 1510));
    ASSERT_TRUE(hostB.Ok() && hostC.Ok());

    sKestroDiscoveredServer servers[3];
    sKestroDiscoveredServer untouched;
    std::memset(&untouched, 0x5A, sizeof(untouched));
    int count = 0;
    const ResultCode result = DiscoverUntilFound(topology, servers, 2, 400, 3, &count);
    EXPECT_EQ(result, Result_Ok);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(servers[0].serverCommandPort, 1510);
    EXPECT_EQ(servers[1].serverCommandPort, 1510);
    EXPECT_EQ(std::memcmp(&servers[2], &untouched, sizeof(untouched)), 0);
    EXPECT_EQ(std::string(servers[0].serverAddress).rfind("10.77.", 0), 0u);
}

TEST_F(Discovery, SynchronousCallWithRoomToSpareWritesOnlyWhatWasFound) {
    Responder hostC(Host("c", "HostC", 1510));  // B stays silent: one host, one interface
    ASSERT_TRUE(hostC.Ok());
    sKestroDiscoveredServer servers[10];
    sKestroDiscoveredServer untouched;
    std::memset(&untouched, 0x5A, sizeof(untouched));
    int count = 0;
    const ResultCode result = DiscoverUntilFound(topology, servers, 10, 300, 1, &count);
    EXPECT_EQ(result, Result_Ok);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(servers[0].localAddress, "10.77.1.1");
    EXPECT_STREQ(servers[0].serverAddress, "10.77.1.3");
    EXPECT_STREQ(servers[0].serverDescription.hostApp, "HostC");
    for (int i = 1; i < 10; ++i) EXPECT_EQ(std::memcmp(&servers[i], &untouched, sizeof(untouched)), 0) << i;
}

TEST_F(Discovery, AsyncHandleReportsUntilFreedAndNeverAfter) {
    Responder hostB(Host("b", "HostB", 1510));
    Responder hostC(Host("c", "HostC", 1510));
    ASSERT_TRUE(hostB.Ok() && hostC.Ok());
    Found found;
    KestroDiscovery_t* handle = nullptr;
    ResultCode result = Result_Failed;
    ASSERT_TRUE(RunIn(topology.Ns("a"),
                      [&] { result = Kestro_CreateAsyncServerDiscovery(&handle, &Found::OnServer, &found); }));
    ASSERT_EQ(result, Result_Ok);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return found.count >= 3; }));

    auto before = Clock::now();
    EXPECT_EQ(Kestro_FreeAsyncServerDiscovery(handle), Result_Ok);
    auto freeMs = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
    found.closed = true;
    // Shown, not asserted: the thread's own wait is only 100 ms, too short
    // for a check of the wake that load could not break.
    std::cout << "[ measured ] Kestro_FreeAsyncServerDiscovery: " << freeMs << " ms" << std::endl;
    EXPECT_EQ(found.lateCalls.load(), 0);
    EXPECT_EQ(found.count.load(), 3);
}

TEST_F(Discovery, MalformedAnswersAreDroppedWithoutARecord) {
    // Both hosts sit on the bridge; neither answer holds a whole host info.
    ResponderOptions b = Host("b", "HostB", 0);
    b.cutDatagram = 54;  // header announces 279 payload bytes, 50 arrive
    Responder hostB(b);
    ASSERT_TRUE(hostB.Ok());
    ResponderOptions c = Host("c", "HostC", hostB.Port());
    c.shortPayload = 100;
    Responder hostC(c);
    ASSERT_TRUE(hostC.Ok());

    LogCapture log;
    Found found;
    KestroServerDiscovery discovery;
    discovery.SetServerDiscoveredCallback(&Found::OnServer, &found);
    ASSERT_TRUE(RunIn(topology.Ns("a"), [&] { discovery.StartDiscovery(hostB.Port()); }));
    const std::string cut = "Server Discovery: Dropped a 54-byte datagram that is shorter than its header announces.";
    const std::string shortInfo =
        "Server Discovery: Dropped a 100-byte host info from 10.77.1.3 that is too short to describe a host.";
    EXPECT_TRUE(WaitUntil([&] { return log.Has(Verbosity_Debug, cut) && log.Has(Verbosity_Debug, shortInfo); }));
    discovery.EndDiscovery();
    EXPECT_EQ(found.count.load(), 0);
    EXPECT_TRUE(discovery.GetAllDiscoveredServers().empty());
}

TEST_F(Discovery, NoUsableInterfaceMeansNoStart) {
    // Namespace "br" has a bridge and veth ends, none with an IPv4 address.
    LogCapture log;
    KestroServerDiscovery discovery;
    bool started = true;
    ASSERT_TRUE(RunIn(topology.Ns("br"), [&] { started = discovery.StartDiscovery(0); }));
    EXPECT_FALSE(started);
    EXPECT_TRUE(discovery.GetAllDiscoveredServers().empty());
    EXPECT_TRUE(discovery.EndDiscovery());
    EXPECT_TRUE(discovery.EndDiscovery());
    for (const std::string& line : log.At(Verbosity_Debug))
        EXPECT_EQ(line.find("Discovering on interface"), std::string::npos) << line;
}

TEST_F(Discovery, StartingAgainAddsEntriesAndReportsEachHostOnceMoreThroughThem) {
    Responder hostB(Host("b", "HostB", 0));
    ASSERT_TRUE(hostB.Ok());
    Found found;
    KestroServerDiscovery discovery;
    discovery.SetServerDiscoveredCallback(&Found::OnServer, &found);
    ASSERT_TRUE(RunIn(topology.Ns("a"), [&] { discovery.StartDiscovery(hostB.Port()); }));
    ASSERT_TRUE(WaitUntil([&] { return found.count >= 2; }));
    ASSERT_TRUE(RunIn(topology.Ns("a"), [&] { discovery.StartDiscovery(hostB.Port()); }));
    // The restart sends on the old entries too, but only the new ones report.
    ASSERT_TRUE(WaitUntil([&] { return found.count >= 4 && hostB.Discoveries() >= 6; }));
    ASSERT_TRUE(WaitUntil([&] { return discovery.GetAllDiscoveredServers().size() >= 4; }));
    discovery.EndDiscovery();
    EXPECT_EQ(found.count.load(), 4);
    EXPECT_EQ(Keys(discovery.GetAllDiscoveredServers()),
              (std::vector<std::string>{"10.77.1.1>10.77.1.2", "10.77.1.1>10.77.1.2", "10.77.2.1>10.77.2.2",
                                        "10.77.2.1>10.77.2.2"}));
}

}  // namespace
