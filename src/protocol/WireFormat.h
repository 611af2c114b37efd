// The one place that knows which sections and fields a protocol version
// carries. The frame and description decoders, the encoders of the test host
// and the tests all ask these predicates, so a layout rule is written once.
#pragma once

#include <cstdint>

namespace kestro {

struct ProtocolVersion {
    uint8_t major = 0;
    uint8_t minor = 0;

    constexpr ProtocolVersion() = default;
    constexpr ProtocolVersion(uint8_t ma, uint8_t mi) : major(ma), minor(mi) {}

    // "a.b and later": major above a, or major a with minor at least b.
    constexpr bool AtLeast(uint8_t a, uint8_t b) const { return major > a || (major == a && minor >= b); }
    constexpr bool Known() const { return major != 0; }
};

namespace frame_layout {
// Sections of a frame payload.
constexpr bool HasSkeletons(ProtocolVersion v) {
    return v.AtLeast(2, 1);
}
constexpr bool HasLabeledMarkers(ProtocolVersion v) {
    return v.AtLeast(2, 3);
}
constexpr bool HasForcePlates(ProtocolVersion v) {
    return v.AtLeast(2, 9);
}
// Devices come with major 3; a 2.x host never sends them, whatever its minor.
constexpr bool HasDevices(ProtocolVersion v) {
    return v.major >= 3;
}
// Before 3.0 four unused bytes stand before the timecode.
constexpr bool HasPaddingBeforeTimecode(ProtocolVersion v) {
    return !v.AtLeast(3, 0);
}
// From 2.7 a double timestamp; before, four bytes that are skipped.
constexpr bool HasDoubleTimestamp(ProtocolVersion v) {
    return v.AtLeast(2, 7);
}
constexpr bool HasHostClockTimestamps(ProtocolVersion v) {
    return v.AtLeast(3, 0);
}

// Rigid body (layout B).
constexpr bool RigidBodyHasMarkers(ProtocolVersion v) {
    return !v.AtLeast(3, 0);
}
constexpr bool RigidBodyHasMarkerIdsAndSizes(ProtocolVersion v) {
    return v.major == 2;
}
constexpr bool RigidBodyHasParams(ProtocolVersion v) {
    return v.AtLeast(2, 6);
}

// Labeled marker (layout C).
constexpr bool LabeledMarkerHasParams(ProtocolVersion v) {
    return v.AtLeast(2, 6);
}
constexpr bool LabeledMarkerHasResidual(ProtocolVersion v) {
    return v.AtLeast(3, 0);
}

// Devices accepted per frame, although the record has room for kMaxDevices.
constexpr int kMaxFrameDevices = 8;
// The flags and the four closing bytes, counted in the decoder's result.
constexpr int kTrailerBytes = 6;
// The frame number is the first field of the payload in every version.
constexpr int kFrameNumberOffset = 0;
// From 3.0 the three host clock timestamps stand right before the trailer, so
// a frame's decoded length locates them.
constexpr int kHostClockBytes = 3 * 8;
}  // namespace frame_layout

namespace description_layout {
// Only the major version matters for descriptions.
constexpr bool RigidBodyHasName(ProtocolVersion v) {
    return v.major >= 2;
}
constexpr bool RigidBodyHasMarkers(ProtocolVersion v) {
    return v.major >= 3;
}
// Fixed float block of a force plate: geometry 5, matrix 144, points 12.
constexpr int kForcePlateFloats = 5 + 144 + 12;
}  // namespace description_layout

}  // namespace kestro
