#include "client/FrameMailbox.h"

#include <chrono>
#include <cstring>
#include <new>

#include "protocol/FrameDecoder.h"

namespace kestro {

namespace {

// A record the caller hands in holds arrays of an earlier pull or copy (or
// none): those it owns are released as FreeFrame does, and every pointer is
// cleared, so the decoder, which frees what a slot held before, never frees
// an array the record shares with another (a copy's empty lists do).
void ClearForRefill(sFrameOfMocapData* frame) {
    KestroHelper::FreeFrame(frame);
    for (sMarkerSetData& set : frame->markerSets) set.markers = nullptr;
    for (sSkeletonData& skeleton : frame->skeletons) skeleton.rigidBodies = nullptr;
    frame->unlabeledMarkers = nullptr;
    frame->markerSetCount = frame->skeletonCount = frame->unlabeledMarkerCount = 0;
}

}  // namespace

FrameMailbox::~FrameMailbox() {
    Close();
}

void FrameMailbox::Publish(const char* payload, int length, ProtocolVersion version) {
    // back_ is this thread's alone; Wanted() (acquire) made it visible.
    std::memcpy(back_->bytes, payload, static_cast<size_t>(length));
    back_->length = length;
    back_->version = version;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fresh_) superseded_.Add();
        back_.swap(middle_);
        fresh_ = true;
        wake = waiters_ > 0;
    }
    if (wake) wake_.notify_all();
}

std::unique_ptr<FrameMailbox::Buffer> FrameMailbox::Spare(std::unique_lock<std::mutex>& lock) {
    if (!spares_.empty()) {
        std::unique_ptr<Buffer> b = std::move(spares_.back());
        spares_.pop_back();
        return b;
    }
    // Allocated with the lock released: the receiving thread may want it.
    lock.unlock();
    std::unique_ptr<Buffer> b(new Buffer);
    lock.lock();
    return b;
}

void FrameMailbox::KeepSpare(std::unique_ptr<Buffer> buffer) noexcept {
    try {
        spares_.push_back(std::move(buffer));
    } catch (const std::bad_alloc&) {
        // No room to keep it: it is freed here, and a later pull makes another.
    }
}

void FrameMailbox::MakeReceivingBuffers(std::unique_lock<std::mutex>& lock) {
    // Made with the lock released, so another first pull may install its own
    // meanwhile. Only a slot still empty takes one: the receiving thread may
    // already be copying into the back buffer, and the middle one may hold the
    // newest frame. A buffer that lost is freed.
    lock.unlock();
    std::unique_ptr<Buffer> back(new Buffer);
    std::unique_ptr<Buffer> middle(new Buffer);
    lock.lock();
    if (!back_) back_ = std::move(back);
    if (!middle_) middle_ = std::move(middle);
}

ResultCode FrameMailbox::Take(sFrameOfMocapData* out, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!open_) return Result_BadState;
    // Counted in until Take ends, however it ends (an allocation that fails
    // included): Close and the destructor wait for the last puller to leave.
    ++pullers_;
    struct Leave {
        FrameMailbox& mailbox;
        std::unique_lock<std::mutex>& lock;
        ~Leave() {
            if (!lock.owns_lock()) lock.lock();
            if (--mailbox.pullers_ == 0) mailbox.wake_.notify_all();
        }
    } leave{*this, lock};

    if (!wanted_.load(std::memory_order_relaxed)) {
        MakeReceivingBuffers(lock);
        wanted_.store(true, std::memory_order_release);
    }
    std::unique_ptr<Buffer> mine = Spare(lock);
    ++waiters_;
    const bool ready = wake_.wait_until(lock, deadline, [this] { return !open_ || fresh_; });
    --waiters_;
    if (!open_ || !ready) {
        KeepSpare(std::move(mine));
        return open_ ? Result_Timeout : Result_BadState;
    }
    mine.swap(middle_);
    fresh_ = false;
    pulled_.Add();
    lock.unlock();

    // Decoded on this thread, from bytes no other thread touches now. The
    // receiving thread decoded the same bytes with the same version, so only
    // memory can run out here. Its over-capacity warnings were logged there.
    ClearForRefill(out);
    OverCapacityCounts quiet;
    quiet.longNames = quiet.extraChannels = quiet.longChannels = 1;
    const bool decoded = UnpackFrameOfData(mine->bytes, mine->length, out, mine->version, &quiet) != 1;
    if (!decoded) ClearForRefill(out);

    lock.lock();
    KeepSpare(std::move(mine));
    return decoded ? Result_Ok : Result_Failed;
}

void FrameMailbox::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
}

void FrameMailbox::Close() {
    std::unique_lock<std::mutex> lock(mutex_);
    open_ = false;
    wake_.notify_all();
    wake_.wait(lock, [this] { return pullers_ == 0; });
}

void FrameMailbox::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    fresh_ = false;
    superseded_.Set(0);
    pulled_.Set(0);
}

}  // namespace kestro
