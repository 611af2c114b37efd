// TickClock: the clock that times the frame path. Two reads per frame time
// the application's callback, so the read has to be as cheap as it can be:
// the CPU's timestamp counter (about a third of a clock_gettime) wherever the
// kernel keeps its own time with that counter, which means it runs at a
// constant rate and in step on every core; the monotonic clock elsewhere.
//
// Ticks are converted to nanoseconds only when counters are read. The rate is
// measured then, against the monotonic clock, over everything since the
// process first used the clock, so it only grows more exact as a process runs.
#pragma once

#include <cstdint>

#include "client/Counter.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace kestro {

class TickClock {
public:
    enum class Source { TimestampCounter, MonotonicClock };

    // The process's clock: its source is chosen, and its origin taken, at the first call.
    static const TickClock& Process();
    // Whether this machine's timestamp counter can be trusted as a clock.
    static bool CounterUsable();

    // `source` must be usable; tests pick either.
    explicit TickClock(Source source);

    Source Kind() const { return counter_ ? Source::TimestampCounter : Source::MonotonicClock; }

    // Any thread; no lock, no system call on the counter.
    uint64_t Now() const {
#if defined(__x86_64__) || defined(__i386__)
        if (counter_) return __rdtsc();
#endif
        return MonotonicNs();
    }

    // Nanoseconds per tick, measured now (1 on the monotonic clock). Within
    // the first millisecond after the origin it sleeps out that millisecond,
    // since a shorter span would give too rough a rate.
    double NsPerTick() const;
    // From `later` back to `earlier`, at `nsPerTick`; 0 when `later` is not
    // after (two cores' counters a few ticks apart).
    static uint64_t SpanNs(uint64_t earlier, uint64_t later, double nsPerTick) {
        return later > earlier ? static_cast<uint64_t>(static_cast<double>(later - earlier) * nsPerTick) : 0;
    }
    // A tick stamp (not 0) on MonotonicNs's scale.
    uint64_t ToMonotonicNs(uint64_t stamp, double nsPerTick) const {
        return counter_ ? originNs_ + SpanNs(originTicks_, stamp, nsPerTick) : stamp;
    }

private:
    bool counter_;
    // Read together when the clock was made: where ticks and MonotonicNs meet.
    uint64_t originTicks_ = 0;
    uint64_t originNs_ = 0;
};

}  // namespace kestro
