// FrameStream: the streamed frames of one connection, from the decoder to the
// application's callback.
//
// The record and the over-capacity tally belong to the one thread that
// receives the stream (the data thread; in unicast the listener), which
// decodes each frame into the record and hands it to the callback. Reset runs
// at a connection's start, while no such thread runs. The callback pair may
// be replaced from any thread (CallbackPair); it is never locked while the
// callback runs.
#pragma once

#include "KestroLib.h"
#include "client/CallbackPair.h"
#include "protocol/FrameDecoder.h"
#include "protocol/WireFormat.h"

namespace kestro {

class FrameStream {
public:
    FrameStream();
    ~FrameStream();  // releases what the decoder hung on the record
    FrameStream(const FrameStream&) = delete;
    FrameStream& operator=(const FrameStream&) = delete;

    void SetCallback(KestroFrameCallback callback, void* context) { callback_.Set(callback, context); }
    void GetCallback(KestroFrameCallback* callback, void** context) const { callback_.Get(callback, context); }

    // Decodes one KST_FRAME payload into the record; false when the decoder
    // refuses it (it has logged why). Over-capacity input is tallied once
    // per kind and connection.
    bool Decode(const char* payload, int length, ProtocolVersion version) {
        return UnpackFrameOfData(payload, length, &frame_, version, &overCapacity_) != 1;
    }
    // Hands the decoded record to the callback, if one is installed, on the
    // calling (receiving) thread.
    void Deliver();

    // A connection starts: the record cleared, its arrays released, the tally zero.
    void Reset();

    sFrameOfMocapData& Frame() { return frame_; }
    const OverCapacityCounts& OverCapacity() const { return overCapacity_; }

private:
    sFrameOfMocapData frame_;
    OverCapacityCounts overCapacity_;
    CallbackPair<KestroFrameCallback> callback_;
};

}  // namespace kestro
