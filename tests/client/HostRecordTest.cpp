// The host record through its own interface: what a host info fills in, whose
// answers it takes, the addresses the receive paths test, and the version
// word a receiving thread reads while the record changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "client/HostRecord.h"
#include "support/EngineParts.h"
#include "support/LogCapture.h"
#include "support/Net.h"
#include "support/Timing.h"

namespace {

using kestro::HostInfoPayload;
using kestro::HostRecord;
using kestro_test::Address;
using kestro_test::HostInfo;
using kestro_test::Ip;

in_addr In(const char* dotted) {
    in_addr a;
    a.s_addr = Ip(dotted);
    return a;
}

}  // namespace

TEST(HostRecord, FillServerDescriptionTakesWhatTheHostInfoCarries) {
    // The long form: the clock rate and the connection fields, marked valid.
    HostInfoPayload info = HostInfo({3, 1}, 10000000);
    // Bytes the host left after the name's NUL stay out of the record.
    std::memset(info.hostApp + 9, 'x', 20);
    sServerDescription d;
    std::memset(&d, 0, sizeof(d));
    kestro::FillServerDescription(info, &d);
    EXPECT_STREQ(d.hostApp, "UnitHost");
    for (size_t i = 8; i < sizeof(d.hostApp); ++i) ASSERT_EQ(d.hostApp[i], 0) << i;
    EXPECT_EQ(d.hostAppVersion[0], 4);
    EXPECT_EQ(d.hostAppVersion[3], 1);
    EXPECT_EQ(d.protocolVersion[0], 3);
    EXPECT_EQ(d.protocolVersion[1], 1);
    EXPECT_TRUE(d.connectionInfoValid);
    EXPECT_EQ(d.highResClockFrequency, 10000000u);
    EXPECT_EQ(d.connectionDataPort, 4242);
    EXPECT_TRUE(d.connectionMulticast);
    EXPECT_EQ(d.connectionMulticastAddress[0], 239);
    EXPECT_EQ(d.connectionMulticastAddress[3], 3);

    // The short form: no clock rate; the connection fields are marked
    // invalid and keep what they held.
    kestro::FillServerDescription(HostInfo({2, 9}, 0, false), &d);
    EXPECT_EQ(d.protocolVersion[0], 2);
    EXPECT_EQ(d.protocolVersion[1], 9);
    EXPECT_FALSE(d.connectionInfoValid);
    EXPECT_EQ(d.highResClockFrequency, 0u);
    EXPECT_EQ(d.connectionDataPort, 4242);
}

TEST(HostRecord, AnswersComeFromTheContactedHostAndSetItsCommandAddress) {
    kestro_test::LogCapture log;
    HostRecord host;
    sServerDescription d;
    EXPECT_FALSE(host.Copy(&d));  // no address recorded yet

    host.Reset(In("127.0.0.1"), 1510);
    ASSERT_TRUE(host.Copy(&d));
    EXPECT_FALSE(d.hostPresent);
    EXPECT_TRUE(host.FromCommandAddress(Address("127.0.0.1", 1510)));

    // Another address's answer is refused and changes nothing.
    EXPECT_FALSE(host.Accept(HostInfo({3, 1}), Address("127.0.0.2", 1510)).accepted);
    EXPECT_FALSE(host.Version().Known());

    // The host answers from another port: from now on that is where commands
    // go and where replies must come from.
    HostRecord::Answer answer = host.Accept(HostInfo({3, 1}), Address("127.0.0.1", 6000));
    EXPECT_TRUE(answer.accepted);
    EXPECT_TRUE(answer.firstAnswer);
    EXPECT_EQ(ntohs(host.CommandAddress().sin_port), 6000);
    EXPECT_TRUE(host.FromCommandAddress(Address("127.0.0.1", 6000)));
    EXPECT_FALSE(host.FromCommandAddress(Address("127.0.0.1", 1510)));
    EXPECT_FALSE(host.FromCommandAddress(Address("127.0.0.2", 6000)));
    EXPECT_TRUE(host.FromHost(Address("127.0.0.1", 9)));
    EXPECT_FALSE(host.FromHost(Address("127.0.0.2", 6000)));
    EXPECT_EQ(host.Version().major, 3);
    EXPECT_EQ(host.ClockFrequency(), 10000000u);

    host.MarkPresent();
    EXPECT_TRUE(host.Present());
    EXPECT_TRUE(
        log.HasSubstring("[Client] Host information received. (HostApp: UnitHost  HostVer: 4.3.2.1  "
                         "HostIP: 127.0.0.1 ("));
    EXPECT_FALSE(host.Accept(HostInfo({3, 1}), Address("127.0.0.1", 6000)).firstAnswer);

    // A new connection forgets all of it.
    host.Reset(In("127.0.0.1"), 1510);
    EXPECT_FALSE(host.Present());
    EXPECT_FALSE(host.Version().Known());
    EXPECT_EQ(host.ClockFrequency(), 0u);
}

TEST(HostRecord, AnUnknownHostAddressTakesTheFirstAnswer) {
    HostRecord host;
    host.Reset(In("0.0.0.0"), 1510);
    EXPECT_TRUE(host.FromHost(Address("127.0.0.9", 1)));
    ASSERT_TRUE(host.Accept(HostInfo({3, 1}), Address("127.0.0.3", 1510)).accepted);
    EXPECT_FALSE(host.Accept(HostInfo({3, 1}), Address("127.0.0.4", 1510)).accepted);
    EXPECT_FALSE(host.FromHost(Address("127.0.0.9", 1)));
    sServerDescription d;
    ASSERT_TRUE(host.Copy(&d));
    EXPECT_EQ(d.hostComputerAddress[3], 3);
}

TEST(HostRecord, TheVersionIsNeverSeenHalfChanged) {
    // A host that keeps restarting between 2.6 and 3.1: a receiving thread
    // must see one of the two, never 3.6 or 2.1 halfway through an update.
    HostRecord host;
    host.Reset(In("127.0.0.1"), 1510);
    const HostInfoPayload older = HostInfo({2, 6}), newer = HostInfo({3, 1});
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const kestro::ProtocolVersion v = host.Version();
            const bool valid = (v.major == 2 && v.minor == 6) || (v.major == 3 && v.minor == 1) || v.major == 0;
            if (!valid) torn.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    // Updates only start once the reader runs, so the two overlap.
    EXPECT_TRUE(kestro_test::WaitUntil([&] { return reads.load() > 0; }));
    for (int i = 0; i < 2000 && torn.load() == 0; ++i) host.Accept(i % 2 ? newer : older, Address("127.0.0.1", 1510));
    done.store(true);
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}
