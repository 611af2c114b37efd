// Frames handed from the library's receiving thread to the publishing thread.
//
// The frame callback copies what the topics need into a record taken from a
// pool and queues it; the publisher takes the whole queue at once and gives
// the records back. Both hold the one lock only to move pointers, so the
// receiving thread never waits for a publish. Records keep their arrays'
// capacity, so once the pool has warmed up a frame costs no allocation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "KestroLib.h"

namespace kestro_bridge {

struct MarkerPoint {
    float x, y, z;
    int32_t id;       // the labeled marker's id; 0 for an unlabeled marker
    uint8_t labeled;  // 1 labeled, 0 unlabeled
};

struct SkeletonPose {
    int32_t id = 0;
    std::vector<sRigidBodyData> bones;
};

// One frame as the bridge keeps it. Times are nanoseconds of this machine's
// real-time clock (CLOCK_REALTIME, the clock ROS time is without simulation).
struct FrameCopy {
    int32_t frameNumber = 0;
    double hostSeconds = 0;  // the frame's timestamp, the host's time in seconds
    int64_t receivedNs = 0;  // when the callback got the frame
    // When the frame was captured, by the library's estimate of the host's
    // clock; equal to receivedNs when there is no estimate (yet).
    int64_t capturedNs = 0;
    bool haveCapture = false;  // capturedNs comes from the clock estimate
    double ageSeconds = -1;    // capture to arrival, when known
    std::vector<sRigidBodyData> bodies;
    std::vector<SkeletonPose> skeletons;
    std::vector<MarkerPoint> markers;
};

int64_t RealtimeNs();

// Copies `frame` into `out`; the age of its capture (seconds, from the
// library's clock estimate) is passed in, negative or not finite when unknown.
void CopyFrame(const sFrameOfMocapData& frame, double ageSeconds, int64_t nowNs, FrameCopy* out);

class Inbox {
public:
    explicit Inbox(size_t capacity) : capacity_(capacity) { pool_.reserve(capacity); }

    // The receiving thread: a record to fill (null when `capacity` frames
    // wait already: the frame is then counted as dropped), then Push it.
    std::unique_ptr<FrameCopy> Take();
    void Push(std::unique_ptr<FrameCopy> frame);

    // The publisher: everything queued, in arrival order, waiting up to
    // `wait` while none is; then Recycle the records.
    void Drain(std::vector<std::unique_ptr<FrameCopy>>* out, std::chrono::milliseconds wait);
    void Recycle(std::vector<std::unique_ptr<FrameCopy>>* done);
    // Wakes a Drain that waits.
    void Wake();

    uint64_t Dropped() const;

private:
    const size_t capacity_;
    mutable std::mutex queueMutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<std::unique_ptr<FrameCopy>> queue_;
    std::vector<std::unique_ptr<FrameCopy>> pool_;
    uint64_t dropped_ = 0;
    bool wake_ = false;
};

}  // namespace kestro_bridge
