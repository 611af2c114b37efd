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

FrameStream::Step FrameStream::Sequence(int32_t frameNumber) {
    // Kept non-negative for the ring's index; only differences matter.
    const int64_t n = static_cast<int64_t>(frameNumber) + (int64_t(1) << 31);
    // Looked at before it is cleared: a locked exchange on every frame would cost more.
    const bool restart = restartPending_.load(std::memory_order_relaxed) &&
                         restartPending_.exchange(false, std::memory_order_relaxed) && started_;
    if (!started_ || restart || n < newest_ - kSequenceWindow) {
        const bool wasStarted = started_;
        started_ = true;
        first_ = n;
        newest_ = n;
        seen_[0] = seen_[1] = 0;
        MarkSeen(n);
        if (!wasStarted) return Step::Newest;
        restarts_.Add();
        return Step::Restart;
    }
    if (n > newest_) {
        const int64_t gap = n - newest_ - 1;
        if (gap > 0) lost_.Add(static_cast<uint64_t>(gap));
        // Numbers that leave the window behind are forgotten.
        if (gap + 1 >= kSequenceWindow) {
            seen_[0] = seen_[1] = 0;
        } else {
            for (int64_t k = newest_ + 1; k <= n; ++k) seen_[(k / 64) % 2] &= ~(uint64_t(1) << (k % 64));
        }
        newest_ = n;
        MarkSeen(n);
        return Step::Newest;
    }
    if (Seen(n)) {
        duplicates_.Add();
        return Step::Duplicate;
    }
    // Counted lost when the sequence skipped it (unless it is older than the
    // sequence's first frame); it has come after all.
    MarkSeen(n);
    late_.Add();
    if (n > first_ && lost_.Get() > 0) lost_.Set(lost_.Get() - 1);
    return Step::Late;
}

void FrameStream::Deliver(const char* payload, int length, ProtocolVersion version) {
    bool newest = true;
    if (counting_) {
        const Step step = Sequence(frame_.frameNumber);
        newest = step == Step::Newest || step == Step::Restart;
        overNames_.Set(overCapacity_.longNames);
        overChannels_.Set(overCapacity_.extraChannels);
        overSamples_.Set(overCapacity_.longChannels);
    }
    // Pullers get only frames that move the sequence on, so none is ever
    // handed out twice, nor one older than a frame handed out before. They
    // get it before the callback runs, so a slow callback does not delay them.
    if (newest && mailbox_.Wanted()) mailbox_.Publish(payload, length, version);

    KestroFrameCallback callback;
    void* context;
    callback_.Get(&callback, &context);
    if (!callback) return;
    if (!counting_) {
        callback(&frame_, context);
        return;
    }
    const uint64_t start = MonotonicNs();
    callback(&frame_, context);
    const uint64_t spent = MonotonicNs() - start;
    delivered_.Add();
    callbackTotalNs_.Add(spent);
    if (spent > callbackMaxNs_.Get()) callbackMaxNs_.Set(spent);
}

void FrameStream::Reset() {
    ReleaseDecodedFrame(&frame_);
    std::memset(&frame_, 0, sizeof(frame_));
    overCapacity_ = OverCapacityCounts();
    started_ = false;
    newest_ = 0;
    seen_[0] = seen_[1] = 0;
    restartPending_.store(false);
    for (OwnedCounter* c : {&received_, &delivered_, &lost_, &duplicates_, &late_, &restarts_, &refused_, &overNames_,
                            &overChannels_, &overSamples_, &lastFrameNs_, &callbackTotalNs_, &callbackMaxNs_})
        c->Set(0);
    lastRefusal_.store(FrameRefusal_None);
    mailbox_.Reset();
}

void FrameStream::ReadCounts(sKestroStreamStats* out) const {
    out->framesReceived = received_.Get();
    out->framesDelivered = delivered_.Get();
    out->framesLost = lost_.Get();
    out->framesDuplicate = duplicates_.Get();
    out->framesOutOfOrder = late_.Get();
    out->hostRestarts = restarts_.Get();
    out->framesRefused = refused_.Get();
    out->lastRefusal = lastRefusal_.load(std::memory_order_relaxed);
    out->overCapacityNames = overNames_.Get();
    out->overCapacityChannels = overChannels_.Get();
    out->overCapacitySamples = overSamples_.Get();
    out->framesPulled = mailbox_.Pulled();
    out->framesSuperseded = mailbox_.Superseded();
    out->secondsSinceLastFrame = SecondsSince(lastFrameNs_.Get());
    const uint64_t calls = delivered_.Get();
    out->callbackMaxSeconds = static_cast<double>(callbackMaxNs_.Get()) / 1e9;
    out->callbackMeanSeconds =
        calls ? static_cast<double>(callbackTotalNs_.Get()) / 1e9 / static_cast<double>(calls) : 0;
}

}  // namespace kestro
