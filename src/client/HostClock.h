// HostClock: the mapping between the host's clock and the local one, learnt
// from echo replies.
//
// The reference is the reply with the shortest round trip so far: the local
// times its probe was sent and its reply received, and the host's clock
// reading in between. Every reply that does not beat it widens it about its
// midpoint, so that the reference ages and a later probe eventually takes
// over. All of it is arithmetic over the timestamps it is given; the caller
// reads the clocks, which keeps it testable with plain numbers.
//
// The receiving thread hands in replies; any thread (often the frame
// callback) asks for ages; a connection's start resets it. clockMutex guards
// the reference, is held only for the arithmetic and never with another lock.
#pragma once

#include <cfloat>
#include <cstdint>
#include <mutex>

namespace kestro {

// The local clock: CLOCK_REALTIME in nanoseconds, through a double (steps of
// 256 ns at present-day values).
uint64_t WallClockNs();

class HostClock {
public:
    // What an age is when there is nothing to convert with: the lowest double.
    static constexpr double kNoEstimate = -DBL_MAX;

    struct Reference {
        uint64_t sent = 0;      // local time the reference probe was sent
        uint64_t received = 0;  // local time its reply arrived
        uint64_t host = 0;      // the host's clock reading in that reply
    };
    enum class Reply {
        Reference,  // the reply became the reference
        Widened,    // it did not beat the reference, which was widened
        Ignored,    // its round trip is not positive (see TakeReply)
    };

    // `localFrequency`: ticks per second of the local clock (nanoseconds);
    // `echoRate`: probes per second, which sets how fast the reference ages.
    explicit HostClock(uint64_t localFrequency = 1000000000ULL, int32_t echoRate = 4)
        : localFrequency_(localFrequency), echoRate_(echoRate) {}

    // One echo reply: sent at local time `sent` (as the host echoed it back),
    // carrying host time `host`, received at local time `now`, from a host
    // whose clock runs at `hostFrequency` ticks per second. A reply whose
    // round trip is not positive (the local clock stepped back while the
    // probe was out, or the reply carries a time it was never sent at) is
    // ignored: as a reference it would win every comparison.
    Reply TakeReply(uint64_t sent, uint64_t host, uint64_t now, uint64_t hostFrequency);
    // How far each side of the reference moves per reply that does not beat it.
    uint64_t Widening(uint64_t hostFrequency) const;
    // Seconds that have passed at local time `now` since the host's clock
    // read `hostTimestamp`, taking the one-way delay as half the reference's
    // round trip; kNoEstimate without a reference or a host clock rate.
    double SecondsSince(uint64_t hostTimestamp, uint64_t now, uint64_t hostFrequency) const;
    // Forgets the reference: another host, or the same one restarted, counts
    // from another origin.
    void Reset();

    Reference Current() const;
    int32_t EchoRate() const { return echoRate_; }
    uint64_t LocalFrequency() const { return localFrequency_; }

private:
    const uint64_t localFrequency_;
    const int32_t echoRate_;
    mutable std::mutex clockMutex;
    Reference reference_;  // guarded by clockMutex; all zero: none
};

}  // namespace kestro
