// Stream health counters: each one is written by a single thread (the one
// that sees its event) and read by any thread at any time. A relaxed load and
// store is all the writer needs, so counting never takes a lock or a locked
// instruction; a reader sees each counter whole, if perhaps one event behind.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

namespace kestro {

class OwnedCounter {
public:
    // The owning thread only.
    void Add(uint64_t n = 1) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void Set(uint64_t v) { value_.store(v, std::memory_order_relaxed); }
    // Any thread.
    uint64_t Get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// Monotonic nanoseconds. The coarse clock (a few milliseconds of resolution)
// costs about a third of the fine one and stamps datagrams other than
// streamed frames (those are stamped in TickClock ticks). Both count from the
// same origin; the coarse one lags by up to its resolution.
inline uint64_t CoarseMonotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}
inline uint64_t MonotonicNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Seconds from `stampNs` (on either clock; 0: never) to now; -1 for never.
// Now is read on the fine clock, which is never behind a coarse stamp.
inline double SecondsSince(uint64_t stampNs) {
    if (stampNs == 0) return -1;
    const uint64_t now = MonotonicNs();
    return now > stampNs ? static_cast<double>(now - stampNs) / 1e9 : 0.0;
}

}  // namespace kestro
