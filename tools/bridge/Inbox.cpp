/*
 * Copies a frame out of the library's structures and passes the copy between two threads through a
 * bounded queue. The receiving side calls Take, fills the record with CopyFrame and calls Push;
 * the publishing side calls Drain and later Recycle, which refills the pool that Take draws from.
 * One mutex guards the queue, the pool, the drop count and the wake flag, while the copying itself
 * runs outside it.
 */
#include "Inbox.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace kestro_bridge {

int64_t RealtimeNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before the multiplication, so the product is computed in 64 bits whatever the size
    // of time_t.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void CopyFrame(const sFrameOfMocapData& f, double age, int64_t nowNs, FrameCopy* out) {
    out->frameNumber = f.frameNumber;
    out->hostSeconds = f.timestamp;
    out->receivedNs = nowNs;
    // The library answers the lowest double while it has no clock estimate,
    // and a non-finite age for a host that gave no clock frequency.
    out->haveCapture = std::isfinite(age) && age > -1e300 && f.hostClockTimestamps[0] != 0;
    out->ageSeconds = out->haveCapture ? age : -1;
    // An age of 0.012 s puts the capture 12000000 ns before nowNs.
    out->capturedNs = out->haveCapture ? nowNs - static_cast<int64_t>(std::llround(age * 1e9)) : nowNs;

    // The count is limited before it becomes a copy length, so a negative one copies nothing.
    const int bodies = std::clamp<int>(f.rigidBodyCount, 0, kMaxRigidBodies);
    out->bodies.assign(f.rigidBodies, f.rigidBodies + bodies);

    const int skeletons = std::clamp<int>(f.skeletonCount, 0, kMaxSkeletons);
    out->skeletons.resize(static_cast<size_t>(skeletons));
    for (int i = 0; i < skeletons; ++i) {
        const sSkeletonData& s = f.skeletons[i];
        SkeletonPose& p = out->skeletons[static_cast<size_t>(i)];
        p.id = s.id;
        if (s.rigidBodies && s.rigidBodyCount > 0)
            p.bones.assign(s.rigidBodies, s.rigidBodies + s.rigidBodyCount);
        else
            p.bones.clear();
    }

    const int labeled = std::clamp<int>(f.labeledMarkerCount, 0, kMaxLabeledMarkers);
    const int unlabeled = f.unlabeledMarkers ? std::max(0, f.unlabeledMarkerCount) : 0;
    // Sized for both kinds at once, because `m` writes through a raw pointer: 3 labeled and 2
    // unlabeled markers fill exactly 5 slots, labeled first.
    out->markers.resize(static_cast<size_t>(labeled) + static_cast<size_t>(unlabeled));
    MarkerPoint* m = out->markers.data();
    for (int i = 0; i < labeled; ++i) {
        const sLabeledMarkerData& l = f.labeledMarkers[i];
        *m++ = MarkerPoint{l.x, l.y, l.z, l.id, 1};
    }
    for (int i = 0; i < unlabeled; ++i) {
        const float* p = f.unlabeledMarkers[i];
        *m++ = MarkerPoint{p[0], p[1], p[2], 0, 0};
    }
}

std::unique_ptr<FrameCopy> Inbox::Take() {
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Checked before any copying, so a dropped frame costs little. The newest frame is the one
    // lost; those already queued stay.
    if (queue_.size() >= capacity_) {
        ++dropped_;
        return nullptr;
    }
    if (pool_.empty()) return std::make_unique<FrameCopy>();
    std::unique_ptr<FrameCopy> f = std::move(pool_.back());
    pool_.pop_back();
    return f;
}

void Inbox::Push(std::unique_ptr<FrameCopy> frame) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        // Capacity is not tested again here; the limit relies on a successful Take before each
        // Push.
        queue_.push_back(std::move(frame));
    }
    // Notified after unlocking, so the woken thread does not run straight into a held mutex.
    ready_.notify_one();
}

void Inbox::Drain(std::vector<std::unique_ptr<FrameCopy>>* out, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    // The predicate covers spurious wakeups and a Wake that came before the wait. On a timeout or
    // a Wake nothing may be queued, and `out` is then left as it was.
    if (queue_.empty() && !wake_) ready_.wait_for(lock, wait, [this] { return !queue_.empty() || wake_; });
    // One Wake ends one Drain; the flag is cleared even when frames were waiting too.
    wake_ = false;
    for (auto& f : queue_) out->push_back(std::move(f));
    queue_.clear();
}

void Inbox::Recycle(std::vector<std::unique_ptr<FrameCopy>>* done) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    for (auto& f : *done) {
        // Only as many records as can ever be in use are kept.
        if (f && pool_.size() < capacity_) pool_.push_back(std::move(f));
    }
    // Frees the records that did not fit in the pool.
    done->clear();
}

void Inbox::Wake() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        wake_ = true;
    }
    ready_.notify_one();
}

uint64_t Inbox::Dropped() const {
    // The receiving thread may be incrementing the count in Take, so even this read needs the
    // lock.
    std::lock_guard<std::mutex> lock(queueMutex_);
    return dropped_;
}

}  // namespace kestro_bridge
