// The frame path's clock against the monotonic clock it is converted to, on
// each source this machine can use.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "client/TickClock.h"

namespace {

using kestro::MonotonicNs;
using kestro::TickClock;

std::vector<TickClock::Source> UsableSources() {
    std::vector<TickClock::Source> sources{TickClock::Source::MonotonicClock};
    if (TickClock::CounterUsable()) sources.push_back(TickClock::Source::TimestampCounter);
    return sources;
}

const char* Name(TickClock::Source s) {
    return s == TickClock::Source::TimestampCounter ? "timestamp counter" : "monotonic clock";
}

}  // namespace

// A span of about 30 ms in ticks reads as the monotonic clock's span within
// 1%, and a stamp lands on the monotonic clock's scale. The ticks bracket the
// clock reads, so a preemption between them can only lengthen the tick span:
// a few tries are allowed for that, never for a wrong rate.
TEST(TickClock, SpansAndStampsAgreeWithTheMonotonicClock) {
    for (TickClock::Source source : UsableSources()) {
        SCOPED_TRACE(Name(source));
        const TickClock clock(source);
        EXPECT_EQ(clock.Kind(), source);
        bool agreed = false;
        double last = 0;
        for (int attempt = 0; attempt < 5 && !agreed; ++attempt) {
            const uint64_t t0 = clock.Now();
            const uint64_t n0 = MonotonicNs();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const uint64_t n1 = MonotonicNs();
            const uint64_t t1 = clock.Now();
            const double nsPerTick = clock.NsPerTick();
            const double ratio = static_cast<double>(TickClock::SpanNs(t0, t1, nsPerTick)) / (n1 - n0);
            last = ratio;
            const int64_t stampError = static_cast<int64_t>(clock.ToMonotonicNs(t1, nsPerTick) - n1);
            agreed = ratio > 0.99 && ratio < 1.01 && stampError > -1000000 && stampError < 1000000;
        }
        EXPECT_TRUE(agreed) << "tick span / clock span = " << last;
    }
}
