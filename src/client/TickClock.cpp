#include "client/TickClock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace kestro {

namespace {

// The counter and the monotonic clock read as close together as can be: the
// counter between two clock reads, of the tries the one with the shortest gap
// (a try that was preempted has a long one).
void ReadBoth(uint64_t* ticks, uint64_t* ns, const TickClock& clock) {
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const uint64_t before = MonotonicNs();
        const uint64_t t = clock.Now();
        const uint64_t after = MonotonicNs();
        if (after - before < best) {
            best = after - before;
            *ticks = t;
            *ns = before + (after - before) / 2;
        }
    }
}

// The kernel uses the timestamp counter as its clock only after finding that
// it runs at a constant rate and is in step across cores; that check is
// better than any a library could make, so it is the one relied on.
bool KernelKeepsTimeWithCounter() {
    const int fd = open("/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char name[16] = {};
    const ssize_t n = read(fd, name, sizeof(name) - 1);
    close(fd);
    return n >= 3 && std::strncmp(name, "tsc", 3) == 0 && (name[3] == '\n' || name[3] == '\0');
}

}  // namespace

bool TickClock::CounterUsable() {
#if defined(__x86_64__) || defined(__i386__)
    // The invariant counter: constant rate in every power state.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0x80000007u, &a, &b, &c, &d) || (d & (1u << 8)) == 0) return false;
    return KernelKeepsTimeWithCounter();
#else
    return false;
#endif
}

const TickClock& TickClock::Process() {
    static const TickClock clock(CounterUsable() ? Source::TimestampCounter : Source::MonotonicClock);
    return clock;
}

TickClock::TickClock(Source source) : counter_(source == Source::TimestampCounter) {
    if (counter_) ReadBoth(&originTicks_, &originNs_, *this);
}

double TickClock::NsPerTick() const {
    if (!counter_) return 1.0;
    constexpr uint64_t kShortestSpanNs = 1000000;
    uint64_t ticks = 0, ns = 0;
    ReadBoth(&ticks, &ns, *this);
    if (ns < originNs_ + kShortestSpanNs) {
        const uint64_t wait = originNs_ + kShortestSpanNs - ns;
        const timespec pause{0, static_cast<long>(wait)};
        nanosleep(&pause, nullptr);
        ReadBoth(&ticks, &ns, *this);
    }
    // A counter that did not move is no clock: every span then reads 0.
    if (ticks <= originTicks_ || ns <= originNs_) return 0.0;
    return static_cast<double>(ns - originNs_) / static_cast<double>(ticks - originTicks_);
}

}  // namespace kestro
