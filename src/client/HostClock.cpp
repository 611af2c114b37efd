/*
 * Estimates how old a host timestamp is by pairing a host clock reading with the middle of an
 * echo's round trip. TakeReply either replaces the stored reference or widens it by what Widening
 * returns, and SecondsSince measures both clocks from that reference. The lock covers each read or
 * update of the reference as a whole, so its three values belong together.
 */
#include "client/HostClock.h"

#include <time.h>

namespace kestro {

uint64_t WallClockNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const double ns = static_cast<double>(ts.tv_sec) * 1000000000.0 + static_cast<double>(ts.tv_nsec);
    return static_cast<uint64_t>(ns);
}

uint64_t HostClock::Widening(uint64_t hostFrequency) const {
    // Integer steps, each division truncating: the host part is zero for any
    // host clock slower than the local one.
    const uint64_t rate = static_cast<uint64_t>(static_cast<int64_t>(echoRate_));
    // With a local rate of 1000000000 and 4 echoes per second, a 3 GHz host gives 9375 * 3 = 28125
    // here and the local part is 3125, so each side moves by 31250.
    const uint64_t hostPart = (((hostFrequency / 20000) / rate) >> 2) * (hostFrequency / localFrequency_);
    const uint64_t localPart = ((localFrequency_ / 20000) / rate) >> 2;
    return hostPart + localPart;
}

HostClock::Reply HostClock::TakeReply(uint64_t sent, uint64_t host, uint64_t now, uint64_t hostFrequency) {
    const int64_t trip = static_cast<int64_t>(now - sent);
    if (trip <= 0) return Reply::Ignored;
    const uint64_t widening = Widening(hostFrequency);
    std::lock_guard<std::mutex> lock(clockMutex);
    const int64_t best = static_cast<int64_t>(reference_.received - reference_.sent);
    // A best of 0 means no reference yet. An equal trip does not win, so it widens.
    if (trip < best || best == 0) {
        reference_.sent = sent;
        reference_.received = now;
        reference_.host = host;
        return Reply::Reference;
    }
    // The midpoint stays; the interval grows by twice the widening.
    reference_.sent -= widening;
    reference_.received += widening;
    return Reply::Widened;
}

double HostClock::SecondsSince(uint64_t hostTimestamp, uint64_t now, uint64_t hostFrequency) const {
    std::lock_guard<std::mutex> lock(clockMutex);
    const Reference& r = reference_;
    // The lowest double says "no estimate" rather than a NaN or infinity.
    if (r.sent == 0 || r.received == 0 || r.host == 0 || hostFrequency == 0) return kNoEstimate;
    // Halving the difference rather than the sum keeps the addition from overflowing.
    const uint64_t mid = r.sent + ((r.received - r.sent) >> 1);
    // The signed differences allow times before the reference.
    const double localSeconds =
        static_cast<double>(static_cast<int64_t>(now - mid)) / static_cast<double>(localFrequency_);
    const double hostSeconds =
        static_cast<double>(static_cast<int64_t>(hostTimestamp - r.host)) / static_cast<double>(hostFrequency);
    return localSeconds - hostSeconds;
}

void HostClock::Reset() {
    std::lock_guard<std::mutex> lock(clockMutex);
    reference_ = Reference();
}

HostClock::Reference HostClock::Current() const {
    std::lock_guard<std::mutex> lock(clockMutex);
    return reference_;
}

}  // namespace kestro
