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

    // A streamed frame datagram from the host has arrived, at `nowCoarseNs`.
    void Arrived(uint64_t nowCoarseNs) {
        if (!counting_) return;
        received_.Add();
        lastFrameNs_.Set(nowCoarseNs);
    }
    // Decodes one KST_FRAME payload into the record; false when the decoder
    // refuses it (it has logged why). Over-capacity input is tallied once
    // per kind and connection.
    bool Decode(const char* payload, int length, ProtocolVersion version) {
        return UnpackFrameOfData(payload, length, &frame_, version, &overCapacity_) != 1;
    }
    // The frame just arrived was refused (a KestroFrameRefusal).
    void Refused(int32_t why) {
        refused_.Add();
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

    // Off: no counting at all, for the benchmark's baseline; on by default.
    void SetCounting(bool on) { counting_ = on; }

private:
    // Where a frame number falls in the sequence.
    enum class Step { Newest, Duplicate, Late, Restart };
    Step Sequence(int32_t frameNumber);
    void MarkSeen(int64_t number) { seen_[(number / 64) % 2] |= uint64_t(1) << (number % 64); }
    bool Seen(int64_t number) const { return (seen_[(number / 64) % 2] >> (number % 64)) & 1u; }

    sFrameOfMocapData frame_;
    OverCapacityCounts overCapacity_;
    CallbackPair<KestroFrameCallback> callback_;
    FrameMailbox mailbox_;
    bool counting_ = true;

    // The sequence: the newest frame number and which of the kSequenceWindow
    // numbers up to it were seen (a ring of two words, indexed by number).
    bool started_ = false;
    int64_t first_ = 0;  // the sequence's first frame number
    int64_t newest_ = 0;
    uint64_t seen_[2] = {0, 0};
    std::atomic<bool> restartPending_{false};

    OwnedCounter received_, delivered_, lost_, duplicates_, late_, restarts_, refused_;
    OwnedCounter overNames_, overChannels_, overSamples_;
    OwnedCounter lastFrameNs_;  // CoarseMonotonicNs of the last frame; 0: none
    OwnedCounter callbackTotalNs_, callbackMaxNs_;
    std::atomic<int32_t> lastRefusal_{FrameRefusal_None};
};

}  // namespace kestro
