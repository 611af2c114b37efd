// FrameStream: the streamed frames of one connection, from the decoder to the
// application's callback and to the pullers' mailbox, and the health counters
// of that path.
//
// The record, the over-capacity tally, the frame-number sequence and every
// counter belong to the one thread that receives the stream (the data
// thread; in unicast the listener), which decodes each frame into the record
// and hands it on. The counters are OwnedCounters: any thread may read them.
// Reset runs at a connection's start, while no such thread runs. The callback
// pair may be replaced from any thread (CallbackPair); it is never locked
// while the callback runs. A host information message arriving on the
// command thread asks for a new sequence through an atomic flag.
#pragma once

#include <atomic>
#include <cstdint>

#include "KestroLib.h"
#include "client/CallbackPair.h"
#include "client/Counter.h"
#include "client/FrameMailbox.h"
#include "client/TickClock.h"
#include "protocol/FrameDecoder.h"
#include "protocol/WireFormat.h"

namespace kestro {

class FrameStream {
public:
    // The sequence's window: a frame at most this many numbers from the
    // newest, older or newer, belongs to the sequence (within it the seen
    // ring tells duplicates from late frames); one further away is out of it
    // until its range is confirmed (see OutOfSequence).
    static constexpr int32_t kSequenceWindow = 128;
    // Consecutive frames out of the sequence, in one range and with no frame
    // of the sequence between them, that make that range the new sequence:
    // a host restart (further back) or a gap (further on).
    static constexpr uint32_t kConfirmFrames = 2;
    // The same for a range already seen alongside the sequence (a second
    // stream on the group and port): it takes over only from a run this
    // long, as when the stream it shared the port with has stopped.
    static constexpr uint32_t kTakeOverFrames = 128;
    // A range out of the sequence is forgotten once the sequence has moved
    // on this many numbers without it.
    static constexpr uint32_t kOtherRangeMemory = 4096;

    FrameStream();
    ~FrameStream() = default;  // lists_ releases the arrays the record points into
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    void SetCallback(KestroFrameCallback callback, void* context) { callback_.Set(callback, context); }
    void GetCallback(KestroFrameCallback* callback, void** context) const { callback_.Get(callback, context); }

    // A streamed frame datagram from the host has arrived. Its time is stamped
    // as it is refused or delivered, from a clock read that path takes anyway.
    void Arrived() {
        if (counting_) hot_.received.Add();
    }
    // Decodes one KST_FRAME payload into the record; false when the decoder
    // refuses it (it has logged why). Over-capacity input is tallied once
    // per kind and connection. The lists' arrays are kept from frame to
    // frame (lists_), so a frame no larger than those before allocates nothing.
    bool Decode(const char* payload, int length, ProtocolVersion version) {
        return UnpackFrameOfData(payload, length, &frame_, version, &overCapacity_, &lists_) != 1;
    }
    // The frame just arrived was refused (a KestroFrameRefusal).
    void Refused(int32_t why) {
        if (!counting_) return;
        hot_.lastFrameTicks.Set(ticks_.Now());
        rare_.refused.Add();
        lastRefusal_.store(why, std::memory_order_relaxed);
    }
    // The decoded record moves the sequence on; the newest frames go to the
    // mailbox (once a puller has asked), then every frame to the callback, if
    // one is installed, on the calling (receiving) thread. `payload` is what
    // was decoded.
    void Deliver(const char* payload, int length, ProtocolVersion version);

    // Any thread: the next frame starts a new sequence (a new host information).
    void RestartSequence() { restartPending_.store(true, std::memory_order_relaxed); }

    // A connection starts: the record cleared, the lists' arrays released, the tally,
    // the sequence and the counters zero, the mailbox emptied.
    void Reset();

    FrameMailbox& Mailbox() { return mailbox_; }
    sFrameOfMocapData& Frame() { return frame_; }
    const OverCapacityCounts& OverCapacity() const { return overCapacity_; }  // the receiving thread's

    // Any thread.
    void ReadCounts(sKestroStreamStats* out) const;
    // When the last streamed frame arrived, on MonotonicNs's scale (0: none).
    // Streamed frames come from the host only, so this is also when the host
    // was last heard on the socket that carries them.
    uint64_t LastFrameNs() const;

    // Off: no counting at all, for the benchmark's baseline; on by default.
    void SetCounting(bool on) { counting_ = on; }

private:
    // Where a frame number falls in the sequence.
    enum class Step { Newest, Duplicate, Late, Restart, Stray };
    Step Sequence(int32_t frameNumber);
    Step StartSequence(uint32_t number, bool restart);
    Step MoveOn(uint32_t number, int32_t ahead);    // 0 < ahead: the sequence's newest
    Step LookBack(uint32_t number, int32_t ahead);  // ahead <= 0, within the window
    Step OutOfSequence(uint32_t number);            // further than the window
    // A frame of the sequence `ahead` numbers on (0: an older one) arrived
    // while a range out of it is remembered.
    void SequenceGoesOn(int32_t ahead);
    // The seen ring: bit number % 256, in word (number / 64) % 4. It is
    // wider than the window, so a number in the window never shares a bit
    // with the newest; 256 divides 2^32, so the ring follows the wrap.
    static constexpr uint32_t kRingBits = 256;
    static_assert(kSequenceWindow < static_cast<int32_t>(kRingBits), "a number in the window has a bit of its own");
    static uint64_t& Word(uint64_t (&seen)[4], uint32_t number) { return seen[(number >> 6) & 3u]; }
    static uint64_t Bit(uint32_t number) { return uint64_t(1) << (number & 63u); }
    void MarkSeen(uint32_t number) { Word(hot_.seen, number) |= Bit(number); }
    bool Seen(uint32_t number) { return (Word(hot_.seen, number) & Bit(number)) != 0; }
    // Sets `counter` to the decoder's tally only when it changed: a store per
    // frame would dirty a line that readers of the counters fetch.
    static void Follow(OwnedCounter& counter, int tally) {
        if (static_cast<uint64_t>(tally) != counter.Get()) counter.Set(static_cast<uint64_t>(tally));
    }

    sFrameOfMocapData frame_;
    FrameLists lists_;  // the arrays of frame_'s lists; frame_ owns none
    OverCapacityCounts overCapacity_;
    CallbackPair<KestroFrameCallback> callback_;  // any thread sets it; the receiving thread reads it lock-free
    FrameMailbox mailbox_;                        // pullers write its members
    bool counting_ = true;
    const TickClock& ticks_ = TickClock::Process();  // every stamp and span below is in its ticks

    // What the receiving thread touches for every frame, together and on
    // lines of their own, apart from what other threads write.
    struct alignas(64) Hot {
        OwnedCounter received, delivered;
        OwnedCounter lastFrameTicks;  // see LastFrameNs
        OwnedCounter callbackTotalTicks, callbackMaxTicks;
        OwnedCounter lost;
        // The sequence. Frame numbers are 32 bits that wrap; they are compared
        // by their difference modulo 2^32 read as signed (serial-number
        // arithmetic), so the wrap is the next frame. `newest` is the newest
        // number; `position` counts it on without wrapping, from `first`
        // (the sequence's first frame) at kOrigin.
        bool started = false;
        bool otherRange = false;  // other_ is in use: frames of the sequence look at it
        uint32_t newest = 0;
        uint64_t position = 0, first = 0;
        uint64_t seen[4] = {0, 0, 0, 0};
    } hot_;
    static constexpr uint64_t kOrigin = uint64_t(1) << 62;
    // The range of the last frames out of the sequence (the receiving thread's).
    struct OtherRange {
        uint32_t newest = 0;     // its newest number
        uint32_t run = 0;        // its frames since the last frame of the sequence
        uint32_t since = 0;      // numbers the sequence moved on since its last frame
        bool alongside = false;  // frames of the sequence came between its frames
        // What confirming this range's successor added, taken back when this
        // range goes on after all (two streams, not a restart or a gap).
        uint64_t lostToTakeBack = 0;
        bool restartToTakeBack = false;
    } other_;
    // The rarer events of the receiving thread.
    struct alignas(64) Rare {
        OwnedCounter duplicates, late, restarts, refused, stray, otherStream;
        OwnedCounter overNames, overChannels, overSamples;
    } rare_;
    std::atomic<int32_t> lastRefusal_{FrameRefusal_None};
    // Written by the command thread (a new host information).
    alignas(64) std::atomic<bool> restartPending_{false};
};

}  // namespace kestro
