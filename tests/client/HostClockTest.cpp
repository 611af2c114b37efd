// The host clock through its own interface: echo replies and ages given as
// plain numbers (local nanoseconds, host ticks), no sockets and no clock.
#include <gtest/gtest.h>

#include <cfloat>

#include "client/HostClock.h"

namespace {

using kestro::HostClock;
using Reply = HostClock::Reply;

constexpr uint64_t kHz10M = 10000000;                       // a host clock of 10 MHz
constexpr uint64_t kUs = 1000;                              // local ticks (ns) per microsecond
constexpr uint64_t kStart = 1700000000ULL * 1000000000ULL;  // a present-day local time

uint64_t Trip(const HostClock& clock) {
    const HostClock::Reference r = clock.Current();
    return r.received - r.sent;
}

}  // namespace

TEST(HostClock, NoEstimateWithoutAReferenceOrAHostClockRate) {
    HostClock clock;
    EXPECT_EQ(clock.SecondsSince(12345, kStart, kHz10M), -DBL_MAX);
    ASSERT_EQ(clock.TakeReply(kStart, 777, kStart + 400 * kUs, kHz10M), Reply::Reference);
    EXPECT_NE(clock.SecondsSince(778, kStart + kUs, kHz10M), -DBL_MAX);
    // A host that never said how fast its clock runs: nothing to convert with.
    EXPECT_EQ(clock.SecondsSince(778, kStart + kUs, 0), -DBL_MAX);
}

TEST(HostClock, AgeCountsFromTheMidpointOfTheReference) {
    // Sent at S, answered with host time H, back at S + 400 us: the host read
    // H at S + 200 us. At S + 10.2 ms, the host time H + 10 ms is 0 s old, and
    // H itself 10 ms old.
    HostClock clock;
    const uint64_t host = 5000000;
    ASSERT_EQ(clock.TakeReply(kStart, host, kStart + 400 * kUs, kHz10M), Reply::Reference);
    const uint64_t asked = kStart + 10200 * kUs;
    EXPECT_NEAR(clock.SecondsSince(host + kHz10M / 100, asked, kHz10M), 0.0, 1e-9);
    EXPECT_NEAR(clock.SecondsSince(host, asked, kHz10M), 0.010, 1e-9);
    // A host time after the asked-for local time gives a negative age.
    EXPECT_NEAR(clock.SecondsSince(host + kHz10M / 50, asked, kHz10M), -0.010, 1e-9);
}

TEST(HostClock, AShorterTripTakesOver) {
    HostClock clock;
    ASSERT_EQ(clock.TakeReply(kStart, 100, kStart + 400 * kUs, kHz10M), Reply::Reference);
    // A longer trip keeps the host reading of the reference.
    EXPECT_EQ(clock.TakeReply(kStart + 1000 * kUs, 200, kStart + 1600 * kUs, kHz10M), Reply::Widened);
    EXPECT_EQ(clock.Current().host, 100u);
    // A shorter one replaces all three values.
    EXPECT_EQ(clock.TakeReply(kStart + 2000 * kUs, 300, kStart + 2100 * kUs, kHz10M), Reply::Reference);
    const HostClock::Reference r = clock.Current();
    EXPECT_EQ(r.sent, kStart + 2000 * kUs);
    EXPECT_EQ(r.received, kStart + 2100 * kUs);
    EXPECT_EQ(r.host, 300u);
}

TEST(HostClock, TheWidenedReferenceLetsALaterProbeWinAfterThePredictedNumberOfReplies) {
    // Every reply that does not beat the reference widens it by 3.125 us on
    // each side at four probes a second (more for a host clock faster than
    // the local one: 31.25 us at 3 GHz). A probe whose trip is `extra` longer
    // than the reference's therefore wins on the first reply that finds the
    // interval widened by more than `extra`.
    struct Case {
        uint64_t hostFrequency;
        uint64_t extra;    // how much longer the later probes' trip is
        int winningReply;  // 1-based
    } cases[] = {
        {kHz10M, 20 * kUs, 5},          // 20 / 6.25 = 3.2 widenings: the 5th reply wins
        {kHz10M, 6 * kUs, 2},           // one widening (6.25 us) covers 6 us
        {3000000000ULL, 200 * kUs, 5},  // 200 / 62.5 = 3.2
        {3000000000ULL, 60 * kUs, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.hostFrequency) + " Hz, " + std::to_string(c.extra) + " ns");
        HostClock clock;
        const uint64_t best = 400 * kUs;
        ASSERT_EQ(clock.TakeReply(kStart, 1, kStart + best, c.hostFrequency), Reply::Reference);
        int reply = 0;
        for (int i = 1; i <= 20; ++i) {
            const uint64_t sent = kStart + static_cast<uint64_t>(i) * 250000 * kUs;
            if (clock.TakeReply(sent, 1 + i, sent + best + c.extra, c.hostFrequency) == Reply::Reference) {
                reply = i;
                break;
            }
            // Widened about the same midpoint: the host reading stays.
            EXPECT_EQ(clock.Current().host, 1u);
        }
        EXPECT_EQ(reply, c.winningReply);
        EXPECT_EQ(Trip(clock), best + c.extra);
    }
}

TEST(HostClock, AReconnectClearsTheReference) {
    HostClock clock;
    ASSERT_EQ(clock.TakeReply(kStart, 100, kStart + 100 * kUs, kHz10M), Reply::Reference);
    clock.Reset();
    EXPECT_EQ(clock.SecondsSince(100, kStart + 200 * kUs, kHz10M), -DBL_MAX);
    // The next host's first reply is the reference, however long its trip:
    // the old one's shorter trip counted from another clock's origin.
    EXPECT_EQ(clock.TakeReply(kStart + kUs, 9, kStart + 900 * kUs, kHz10M), Reply::Reference);
    EXPECT_EQ(clock.Current().host, 9u);
}

TEST(HostClock, RepliesWithoutAPositiveRoundTripAreIgnored) {
    // A send time at or after the arrival (the local clock stepped back
    // while the probe was out, or a forged reply), with and without a
    // reference: nothing changes.
    for (bool withReference : {false, true}) {
        for (uint64_t ahead : {uint64_t{0}, uint64_t{1000 * kUs}, uint64_t{3600ULL * 1000000000ULL}}) {
            SCOPED_TRACE(std::to_string(withReference) + " " + std::to_string(ahead));
            HostClock clock;
            if (withReference) {
                ASSERT_EQ(clock.TakeReply(kStart, 5, kStart + 400 * kUs, kHz10M), Reply::Reference);
            }
            const HostClock::Reference before = clock.Current();
            const uint64_t now = kStart + 1000 * kUs;
            EXPECT_EQ(clock.TakeReply(now + ahead, 777, now, kHz10M), Reply::Ignored);
            const HostClock::Reference after = clock.Current();
            EXPECT_EQ(after.sent, before.sent);
            EXPECT_EQ(after.received, before.received);
            EXPECT_EQ(after.host, before.host);
        }
    }
}
