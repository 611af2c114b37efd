// Frame-of-data decoder: turns one KST_FRAME payload into an sFrameOfMocapData.
//
// The payload is not self-describing; which sections and fields it holds
// depends on the host's protocol version, which the caller passes in. All
// reads go through one ByteReader over the caller's bytes, so no input can
// make the decoder read past the payload or write past a record's capacity.
//
// Heap arrays: the decoder replaces a marker set's `markers` and a skeleton's
// `rigidBodies` every time it decodes that slot (an empty list gets none: a
// null pointer), and `unlabeledMarkers` whenever the new count is positive.
// So a list owns an array only while its count is positive, the rule
// CopyFrame and FreeFrame follow too. In a client core's record the arrays
// belong to the core and are released by ReleaseDecodedFrame; a record
// decoded for a puller owns its arrays as a copy does (FreeFrame).
#pragma once

#include "KestroLib.h"
#include "protocol/ByteReader.h"
#include "protocol/WireFormat.h"

namespace kestro {

// Well-formed input that holds more than a record can, counted by kind over
// one connection. A host that always sends such frames would otherwise log a
// warning per frame: with a tally, each kind is logged only while its count
// is still zero. Every occurrence is counted, the first included. Owned by
// the thread that decodes the frames it serves.
struct OverCapacityCounts {
    uint64_t longNames = 0;      // marker set names cut to kMaxNameLength - 1
    uint64_t extraChannels = 0;  // plates and devices of more than kMaxAnalogChannels channels
    uint64_t longChannels = 0;   // plates and devices with channels of more than kMaxAnalogFrames values
};

// Two result conventions live in this header, each where its callers expect
// it. UnpackFrameOfData answers as ClientCore::UnpackFrameOfData always has:
// the frame's length, or 1 for failure, a value no frame can have (its
// trailer alone is 6 bytes), so callers test for exactly 1. The per-element
// decoders of FrameDecoder return how many bytes they consumed, any count
// from 0 up, so their failure is -1.
//
// Decodes `length` bytes of `payload` into `frame`. Returns the frame's length
// in bytes (every byte read, plus the flags and the four closing bytes), or 1
// on failure. After a failure the frame is
// left as far as decoding got, with every count matching its array.
// Over-capacity warnings go through `overCapacity` when given (see above);
// without it every one is logged.
int UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame, ProtocolVersion version,
                      OverCapacityCounts* overCapacity = nullptr);

// Releases every heap array the decoder created in `frame`, in all slots up to
// each capacity (slots beyond the current counts still own their last array),
// and sets those pointers to null and the counts of the lists they served to 0.
// For a frame owned by a client core, before it is zeroed or destroyed. Null: nothing.
void ReleaseDecodedFrame(sFrameOfMocapData* frame);

// The per-element decoders, for tests and for the frame decoder itself. Each
// reads from `in` (advancing it) into the record and returns the bytes it
// consumed, or -1 when the input is inconsistent (the reason is logged where
// one applies).
class FrameDecoder {
public:
    explicit FrameDecoder(ProtocolVersion version, OverCapacityCounts* overCapacity = nullptr)
        : version_(version), overCapacity_(overCapacity) {}

    // Layout A. Replaces `set->markers` (a new array; null for 0 markers).
    int UnpackMarkerSetData(ByteReader& in, sMarkerSetData* set, int index);
    // Layout B, stored only once all of it is read. Fails without a log line
    // when a pre-3.0 body declares more than kMaxRigidBodyMarkers markers (or
    // a negative count).
    int UnpackRigidBodyData(ByteReader& in, sRigidBodyData* body);
    // Layout D, for force plates and devices; `params` is left untouched.
    int UnpackForcePlateData(ByteReader& in, sForcePlateData* plate);
    int UnpackDeviceData(ByteReader& in, sDeviceData* device);

    ProtocolVersion Version() const { return version_; }

private:
    int UnpackAnalogBlock(ByteReader& source, const char* kind, int32_t* id, int32_t* channelCount,
                          sAnalogChannelData* channels);

    ProtocolVersion version_;
    OverCapacityCounts* overCapacity_;  // null: log every over-capacity warning
};

}  // namespace kestro
