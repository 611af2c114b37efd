#include "client/FrameStream.h"

#include <cstring>

namespace kestro {

static_assert(FrameStream::kSequenceWindow == 128, "the seen ring holds two words of 64 numbers");

FrameStream::FrameStream() {
    std::memset(&frame_, 0, sizeof(frame_));
}

FrameStream::~FrameStream() {
    ReleaseDecodedFrame(&frame_);
}

FrameStream::Step FrameStream::StartSequence(uint64_t n) {
    const bool wasStarted = hot_.started;
    hot_.started = true;
    hot_.first = n;
    hot_.newest = n;
    hot_.seen[0] = hot_.seen[1] = 0;
    MarkSeen(n);
    if (!wasStarted) return Step::Newest;
    rare_.restarts.Add();
    return Step::Restart;
}

FrameStream::Step FrameStream::Sequence(int32_t frameNumber) {
    // Offset so that the ring's index never sees a negative number; only
    // differences matter.
    const uint64_t n = static_cast<uint64_t>(static_cast<int64_t>(frameNumber) + (int64_t(1) << 31));
    // Looked at before it is cleared: a locked exchange on every frame would cost more.
    if (restartPending_.load(std::memory_order_relaxed) && restartPending_.exchange(false, std::memory_order_relaxed) &&
        hot_.started)
        return StartSequence(n);
    if (!hot_.started) return StartSequence(n);
    const uint64_t newest = hot_.newest;
    // The usual frame: the next number. Its bit last meant number - 128,
    // which leaves the window now, so setting it is all the ring needs.
    if (n == newest + 1) {
        hot_.newest = n;
        MarkSeen(n);
        return Step::Newest;
    }
    if (n > newest) {
        const uint64_t gap = n - newest - 1;
        hot_.lost.Add(gap);
        // Numbers that leave the window behind are forgotten.
        if (gap + 1 >= static_cast<uint64_t>(kSequenceWindow)) {
            hot_.seen[0] = hot_.seen[1] = 0;
        } else {
            for (uint64_t k = newest + 1; k < n; ++k) Word(hot_.seen, k) &= ~Bit(k);
        }
        hot_.newest = n;
        MarkSeen(n);
        return Step::Newest;
    }
    if (n + static_cast<uint64_t>(kSequenceWindow) < newest) return StartSequence(n);
    if (Seen(n)) {
        rare_.duplicates.Add();
        return Step::Duplicate;
    }
    // Counted lost when the sequence skipped it (unless it is older than the
    // sequence's first frame); it has come after all.
    MarkSeen(n);
    rare_.late.Add();
    if (n > hot_.first && hot_.lost.Get() > 0) hot_.lost.Set(hot_.lost.Get() - 1);
    return Step::Late;
}

void FrameStream::Deliver(const char* payload, int length, ProtocolVersion version) {
    bool newest = true;
    if (counting_) {
        const Step step = Sequence(frame_.frameNumber);
        newest = step == Step::Newest || step == Step::Restart;
        Follow(rare_.overNames, overCapacity_.longNames);
        Follow(rare_.overChannels, overCapacity_.extraChannels);
        Follow(rare_.overSamples, overCapacity_.longChannels);
    }
    // Pullers get only frames that move the sequence on, so none is ever
    // handed out twice, nor one older than a frame handed out before. They
    // get it before the callback runs, so a slow callback does not delay them.
    if (newest && mailbox_.Wanted()) mailbox_.Publish(payload, length, version);

    KestroFrameCallback callback;
    void* context;
    callback_.Get(&callback, &context);
    if (!counting_) {
        if (callback) callback(&frame_, context);
        return;
    }
    // Two tick reads per frame time the callback; the first is also the
    // frame's arrival stamp, a few microseconds (the decode) late.
    const uint64_t start = ticks_.Now();
    hot_.lastFrameTicks.Set(start);
    if (!callback) return;
    callback(&frame_, context);
    const uint64_t end = ticks_.Now();
    const uint64_t spent = end > start ? end - start : 0;  // a move to a core whose counter is behind
    hot_.delivered.Add();
    hot_.callbackTotalTicks.Add(spent);
    if (spent > hot_.callbackMaxTicks.Get()) hot_.callbackMaxTicks.Set(spent);
}

void FrameStream::Reset() {
    ReleaseDecodedFrame(&frame_);
    std::memset(&frame_, 0, sizeof(frame_));
    overCapacity_ = OverCapacityCounts();
    hot_.started = false;
    hot_.first = hot_.newest = 0;
    hot_.seen[0] = hot_.seen[1] = 0;
    restartPending_.store(false);
    for (OwnedCounter* c : {&hot_.received, &hot_.delivered, &hot_.lastFrameTicks, &hot_.callbackTotalTicks,
                            &hot_.callbackMaxTicks, &hot_.lost, &rare_.duplicates, &rare_.late, &rare_.restarts,
                            &rare_.refused, &rare_.overNames, &rare_.overChannels, &rare_.overSamples})
        c->Set(0);
    lastRefusal_.store(FrameRefusal_None);
    mailbox_.Reset();
}

void FrameStream::ReadCounts(sKestroStreamStats* out) const {
    out->framesReceived = hot_.received.Get();
    out->framesDelivered = hot_.delivered.Get();
    out->framesLost = hot_.lost.Get();
    out->framesDuplicate = rare_.duplicates.Get();
    out->framesOutOfOrder = rare_.late.Get();
    out->hostRestarts = rare_.restarts.Get();
    out->framesRefused = rare_.refused.Get();
    out->lastRefusal = lastRefusal_.load(std::memory_order_relaxed);
    out->overCapacityNames = rare_.overNames.Get();
    out->overCapacityChannels = rare_.overChannels.Get();
    out->overCapacitySamples = rare_.overSamples.Get();
    out->framesPulled = mailbox_.Pulled();
    out->framesSuperseded = mailbox_.Superseded();
    const double nsPerTick = ticks_.NsPerTick();
    const uint64_t last = hot_.lastFrameTicks.Get();
    out->secondsSinceLastFrame =
        last ? static_cast<double>(TickClock::SpanNs(last, ticks_.Now(), nsPerTick)) / 1e9 : -1;
    const uint64_t calls = hot_.delivered.Get();
    const double secondsPerTick = nsPerTick / 1e9;
    out->callbackMaxSeconds = static_cast<double>(hot_.callbackMaxTicks.Get()) * secondsPerTick;
    out->callbackMeanSeconds =
        calls ? static_cast<double>(hot_.callbackTotalTicks.Get()) * secondsPerTick / static_cast<double>(calls) : 0;
}

uint64_t FrameStream::LastFrameNs() const {
    const uint64_t last = hot_.lastFrameTicks.Get();
    return last ? ticks_.ToMonotonicNs(last, ticks_.NsPerTick()) : 0;
}

}  // namespace kestro
