// Frame and description encoders: the inverse of the decoders, for the test
// host, the tests, the benchmarks and the fuzz seeds. They live in the static
// kestro_encode library, never in the shared library.
//
// Every layout decision is taken from the predicates of WireFormat.h, the same
// ones the decoders ask, so an encoder and its decoder cannot drift apart.
#pragma once

#include <cstring>

#include "KestroLib.h"
#include "protocol/ByteReader.h"
#include "protocol/WireFormat.h"

namespace kestro {

// Writes a record's name field of `width` bytes as a string: a field without
// its NUL is cut to width-1, as the decoders would read it.
inline bool WriteName(ByteWriter& out, const char* name, size_t width) {
    const size_t length = strnlen(name, width - 1);
    return out.WriteBytes(name, length) && out.WriteU8(0);
}

struct FrameEncodeOptions {
    // Markers emitted per rigid body (top level and skeleton bones) for hosts
    // before 3.0; their values are synthetic, since the frame record keeps none.
    int rigidBodyMarkers = 0;
};

// Appends the payload of `frame` in the layout of `version` to `out`. False
// when it does not fit the writer, or when the record cannot be encoded: a
// count outside its record's capacity (devices may go up to kMaxDevices, so a
// host can send more than the decoder accepts), or a positive count with a
// null array. Sections the version does not carry are left out.
bool EncodeFrameOfData(const sFrameOfMocapData& frame, ProtocolVersion version, ByteWriter& out,
                       const FrameEncodeOptions& options = {});

// The element encoders the frame encoder is made of (layouts A to D).
bool EncodeMarkerSetData(const sMarkerSetData& set, ProtocolVersion version, ByteWriter& out);
bool EncodeRigidBodyData(const sRigidBodyData& body, ProtocolVersion version, ByteWriter& out, int markers);
bool EncodeLabeledMarkerData(const sLabeledMarkerData& marker, ProtocolVersion version, ByteWriter& out);
bool EncodeAnalogData(int32_t id, int32_t channelCount, const sAnalogChannelData* channels, ByteWriter& out);

// Appends the description payload of `list` in the layout of `version`. An
// entry of unknown type is written as its type alone. False when it does not
// fit, when a known type has null data, or a count is outside its capacity.
bool EncodeDataDescriptions(const sDataDescriptions& list, ProtocolVersion version, ByteWriter& out);

// One description body (without its type), and the rigid body block.
bool EncodeDataDescription(const sDataDescription& entry, ProtocolVersion version, ByteWriter& out);
bool EncodeRigidBodyDescription(const sRigidBodyDescription& body, ProtocolVersion version, ByteWriter& out);

}  // namespace kestro
