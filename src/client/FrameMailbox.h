// FrameMailbox: the newest streamed frame, handed from the receiving thread to
// the threads that pull frames (WaitForFrame) without either waiting for the
// other.
//
// Three kinds of buffer hold a frame's payload bytes (the datagram, not the
// decoded record): the receiving thread's own back buffer, the middle buffer
// that holds the newest published frame, and one buffer per puller at work.
// Publishing copies the payload into the back buffer with no lock held, then
// swaps it with the middle one under `mutex_`; taking swaps the middle buffer
// with the puller's own, also under `mutex_`, and decodes from it after the
// lock is released. `mutex_` is held only for such swaps and checks, so the
// receiving thread never waits longer than a pointer swap, however slow a
// puller is.
//
// Until the first Take, Wanted() is false and the receiving thread does
// nothing for the mailbox. The first Take makes the receiving thread's two
// buffers; first pulls made together install one pair between them. Close
// (Disconnect) and the destructor wake every waiting puller and wait until
// every puller has left, so no pull begun in one connection ends in the next.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KestroLib.h"
#include "client/Counter.h"
#include "protocol/Packet.h"
#include "protocol/WireFormat.h"

namespace kestro {

class FrameMailbox {
public:
    FrameMailbox() = default;
    ~FrameMailbox();  // closes (Close)
    FrameMailbox(const FrameMailbox&) = delete;
    FrameMailbox& operator=(const FrameMailbox&) = delete;

    // Receiving thread. Wanted: a puller has asked at least once.
    bool Wanted() const { return wanted_.load(std::memory_order_acquire); }
    // `length` bytes of a frame payload the receiving thread has decoded.
    void Publish(const char* payload, int length, ProtocolVersion version);
    // Frames published that no puller took before the next replaced them.
    uint64_t Superseded() const { return superseded_.Get(); }

    // Any thread. Waits up to `timeoutMs` for a frame newer than the last one
    // taken, and decodes it into `out` (see Kestro_Client_WaitForFrame).
    ResultCode Take(sFrameOfMocapData* out, int timeoutMs);
    uint64_t Pulled() const { return pulled_.Get(); }

    // The engine: Open once connected, Close on Disconnect (wakes pullers and
    // returns once none is inside Take), Reset as a connection starts (no
    // receiving thread runs): the previous connection's frame is forgotten,
    // the counts are zero.
    void Open();
    void Close();
    void Reset();

    // Pullers waiting for a frame right now, for tests.
    int Waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiters_;
    }

private:
    struct Buffer {
        int length = 0;
        ProtocolVersion version;
        char bytes[kMaxWirePayload];
    };
    // With `lock` (on mutex_) held; each may release it to allocate, and
    // holds it again on return.
    std::unique_ptr<Buffer> Spare(std::unique_lock<std::mutex>& lock);
    void MakeReceivingBuffers(std::unique_lock<std::mutex>& lock);  // back_ and middle_, where missing
    void KeepSpare(std::unique_ptr<Buffer> buffer) noexcept;        // with mutex_ held

    std::mutex mutex_;              // guards everything below but back_ and the counters
    std::condition_variable wake_;  // a frame is published, the mailbox closed, or the last puller left
    std::atomic<bool> wanted_{false};
    bool open_ = false;
    bool fresh_ = false;              // middle_ holds a frame no puller has taken
    int waiters_ = 0;                 // pullers waiting on wake_
    int pullers_ = 0;                 // pullers inside Take
    std::unique_ptr<Buffer> back_;    // the receiving thread's; made by the first Take
    std::unique_ptr<Buffer> middle_;  // the newest published frame, when fresh_
    std::vector<std::unique_ptr<Buffer>> spares_;
    OwnedCounter superseded_;  // the receiving thread's (written under mutex_ too)
    OwnedCounter pulled_;      // written under mutex_
};

}  // namespace kestro
