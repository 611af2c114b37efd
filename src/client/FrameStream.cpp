#include "client/FrameStream.h"

#include <cstring>

namespace kestro {

namespace {

// How far frame number `a` is ahead of `b` (negative: behind), modulo 2^32.
int32_t Ahead(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b);
}

// Takes `n` back from a count, never below 0.
void Subtract(OwnedCounter& counter, uint64_t n) {
    const uint64_t value = counter.Get();
    counter.Set(value > n ? value - n : 0);
}

}  // namespace

FrameStream::FrameStream() {
    std::memset(&frame_, 0, sizeof(frame_));
}

FrameStream::~FrameStream() {
    ReleaseDecodedFrame(&frame_);
}

FrameStream::Step FrameStream::StartSequence(uint32_t n, bool restart) {
    hot_.started = true;
    hot_.newest = n;
    hot_.position = hot_.first = kOrigin;
    for (uint64_t& word : hot_.seen) word = 0;
    MarkSeen(n);
    hot_.otherRange = false;
    other_ = OtherRange();
    if (!restart) return Step::Newest;
    rare_.restarts.Add();
    return Step::Restart;
}

FrameStream::Step FrameStream::Sequence(int32_t frameNumber) {
    const uint32_t n = static_cast<uint32_t>(frameNumber);
    // Looked at before it is cleared: a locked exchange on every frame would cost more.
    if (restartPending_.load(std::memory_order_relaxed) && restartPending_.exchange(false, std::memory_order_relaxed) &&
        hot_.started)
        return StartSequence(n, true);
    if (!hot_.started) return StartSequence(n, false);
    const int32_t ahead = Ahead(n, hot_.newest);
    // The usual frame: the next number. Its bit last meant number - 256,
    // long out of the window, so setting it is all the ring needs.
    if (ahead == 1 && !hot_.otherRange) {
        hot_.newest = n;
        ++hot_.position;
        MarkSeen(n);
        return Step::Newest;
    }
    if (ahead > 0 && ahead <= kSequenceWindow) return MoveOn(n, ahead);
    if (ahead <= 0 && ahead >= -kSequenceWindow) return LookBack(n, ahead);
    return OutOfSequence(n);
}

FrameStream::Step FrameStream::MoveOn(uint32_t n, int32_t ahead) {
    const uint32_t gap = static_cast<uint32_t>(ahead) - 1;
    if (gap > 0) {
        hot_.lost.Add(gap);
        // Numbers skipped are not seen (yet); a gap as wide as the ring clears it.
        if (gap >= kRingBits) {
            for (uint64_t& word : hot_.seen) word = 0;
        } else {
            for (uint32_t k = hot_.newest + 1; k != n; ++k) Word(hot_.seen, k) &= ~Bit(k);
        }
    }
    hot_.newest = n;
    hot_.position += static_cast<uint32_t>(ahead);
    MarkSeen(n);
    if (hot_.otherRange) SequenceGoesOn(ahead);
    return Step::Newest;
}

FrameStream::Step FrameStream::LookBack(uint32_t n, int32_t ahead) {
    if (hot_.otherRange) SequenceGoesOn(0);
    if (Seen(n)) {
        rare_.duplicates.Add();
        return Step::Duplicate;
    }
    // Counted lost when the sequence skipped it (unless it is older than the
    // sequence's first frame); it has come after all.
    MarkSeen(n);
    rare_.late.Add();
    if (hot_.position - static_cast<uint64_t>(-static_cast<int64_t>(ahead)) > hot_.first && hot_.lost.Get() > 0)
        hot_.lost.Set(hot_.lost.Get() - 1);
    return Step::Late;
}

void FrameStream::SequenceGoesOn(int32_t ahead) {
    OtherRange& o = other_;
    // A run out of the sequence that the sequence interrupts started nothing
    // (its frames stay stray), and its range is now known to lie alongside.
    if (o.run > 0) {
        o.run = 0;
        o.alongside = true;
    }
    o.since += static_cast<uint32_t>(ahead);
    if (o.since > kOtherRangeMemory) {
        hot_.otherRange = false;
        o = OtherRange();
    }
}

FrameStream::Step FrameStream::OutOfSequence(uint32_t n) {
    OtherRange& o = other_;
    const int32_t onRange = Ahead(n, o.newest);
    // Within a run any number near the range's continues it (duplicates and
    // swapped frames included); a new run only a newer number, so that a
    // restart back below a stale frame is a range of its own.
    const bool continues = hot_.otherRange && (o.run > 0 ? onRange >= -kSequenceWindow && onRange <= kSequenceWindow
                                                         : onRange > 0 && onRange <= kSequenceWindow);
    if (!continues) {
        hot_.otherRange = true;
        o = OtherRange();
        o.newest = n;
    } else if (o.run == 0) {
        // The range goes on after frames of the sequence: two streams share
        // the port, so what confirming the sequence counted is taken back.
        if (o.restartToTakeBack) Subtract(rare_.restarts, 1);
        Subtract(hot_.lost, o.lostToTakeBack);
        o.restartToTakeBack = false;
        o.lostToTakeBack = 0;
    }
    o.since = 0;
    ++o.run;
    if (o.run < (o.alongside ? kTakeOverFrames : kConfirmFrames)) {
        if (continues && onRange > 0) o.newest = n;
        rare_.stray.Add();
        if (o.alongside) rare_.otherStream.Add();
        return Step::Stray;
    }

    // Confirmed. The run's earlier frames belong to the new sequence after
    // all. The sequence goes on from the range's newest frame, then takes
    // this one as usual. The range it leaves is remembered, alongside, so
    // that it cannot take over again at once, and so that its going on
    // takes back what this step counted.
    Subtract(rare_.stray, o.run - 1);
    if (o.alongside) Subtract(rare_.otherStream, o.run - 1);
    const uint32_t from = o.newest;
    const uint32_t left = hot_.newest;
    const int32_t jump = Ahead(from, left);
    const uint64_t lostBefore = hot_.lost.Get();
    const bool restart = o.alongside || jump < 0;
    hot_.otherRange = false;  // so that the move below counts no run
    if (restart)
        StartSequence(from, true);
    else
        MoveOn(from, jump);
    hot_.otherRange = true;
    other_ = OtherRange();
    other_.newest = left;
    other_.alongside = true;
    other_.lostToTakeBack = hot_.lost.Get() - lostBefore;
    other_.restartToTakeBack = restart;
    const int32_t step = Ahead(n, from);
    const Step taken = step > 0 ? MoveOn(n, step) : LookBack(n, step);
    return restart && taken == Step::Newest ? Step::Restart : taken;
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
    // handed out twice, nor one older than a frame handed out before but
    // after a confirmed restart (never a stray one). They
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
    hot_.started = hot_.otherRange = false;
    hot_.newest = 0;
    hot_.position = hot_.first = 0;
    for (uint64_t& word : hot_.seen) word = 0;
    other_ = OtherRange();
    restartPending_.store(false);
    for (OwnedCounter* c :
         {&hot_.received, &hot_.delivered, &hot_.lastFrameTicks, &hot_.callbackTotalTicks, &hot_.callbackMaxTicks,
          &hot_.lost, &rare_.duplicates, &rare_.late, &rare_.restarts, &rare_.refused, &rare_.stray, &rare_.otherStream,
          &rare_.overNames, &rare_.overChannels, &rare_.overSamples})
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
    out->framesStray = rare_.stray.Get();
    out->framesOtherStream = rare_.otherStream.Get();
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
