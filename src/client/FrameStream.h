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
    // A frame more than this many numbers older than the newest is taken for
    // a restarted host; within it, the sequence tells duplicates from late frames.
    static constexpr int64_t kSequenceWindow = 128;

    FrameStream();
    ~FrameStream();  // releases what the decoder hung on the record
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
    // per kind and connection.
    bool Decode(const char* payload, int length, ProtocolVersion version) {
        return UnpackFrameOfData(payload, length, &frame_, version, &overCapacity_) != 1;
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

    // A connection starts: the record cleared, its arrays released, the tally,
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
    enum class Step { Newest, Duplicate, Late, Restart };
    Step Sequence(int32_t frameNumber);
    Step StartSequence(uint64_t number);
    // The seen ring: bit number % 128, in word (number / 64) % 2.
    static uint64_t& Word(uint64_t (&seen)[2], uint64_t number) { return seen[(number >> 6) & 1u]; }
    static uint64_t Bit(uint64_t number) { return uint64_t(1) << (number & 63u); }
    void MarkSeen(uint64_t number) { Word(hot_.seen, number) |= Bit(number); }
    bool Seen(uint64_t number) { return (Word(hot_.seen, number) & Bit(number)) != 0; }
    // Sets `counter` to the decoder's tally only when it changed: a store per
    // frame would dirty a line that readers of the counters fetch.
    static void Follow(OwnedCounter& counter, int tally) {
        if (static_cast<uint64_t>(tally) != counter.Get()) counter.Set(static_cast<uint64_t>(tally));
    }

    sFrameOfMocapData frame_;
    OverCapacityCounts overCapacity_;
    CallbackPair<KestroFrameCallback> callback_;  // its mutex is written by every thread that sets or gets it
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
        // The sequence (numbers offset by 2^31, so never negative): the
        // newest frame number and which of the kSequenceWindow numbers up to
        // it were seen.
        bool started = false;
        uint64_t first = 0;  // the sequence's first frame number
        uint64_t newest = 0;
        uint64_t seen[2] = {0, 0};
    } hot_;
    // The rarer events of the receiving thread.
    struct alignas(64) Rare {
        OwnedCounter duplicates, late, restarts, refused;
        OwnedCounter overNames, overChannels, overSamples;
    } rare_;
    std::atomic<int32_t> lastRefusal_{FrameRefusal_None};
    // Written by the command thread (a new host information).
    alignas(64) std::atomic<bool> restartPending_{false};
};

}  // namespace kestro
