// Frame encoder: writes an sFrameOfMocapData in the wire layout of a protocol
// version, asking the same layout predicates as the decoder.
#include <cstring>

#include "encode/Encoders.h"

namespace kestro {

using namespace frame_layout;

namespace {

// Writes positions without their count, which the caller must have written just before. The
// records are taken as a flat run of floats, so two markers give six; MarkerData must therefore
// stay three packed floats.
bool WritePositions(ByteWriter& out, const MarkerData* positions, int32_t count) {
    // Comes before the null check so that an empty list may have a null array.
    if (count <= 0) return true;
    if (!positions) return out.Fail();
    return out.WriteFloats(reinterpret_cast<const float*>(positions), static_cast<size_t>(count) * 3);
}

// Both ends are included: a count equal to the capacity fills the array exactly, and its last
// index is count - 1.
bool InRange(int32_t count, int capacity) {
    return count >= 0 && count <= capacity;
}

}  // namespace

// The layout is the same for each version: name, count, positions. A positive count with a null
// array is found in WritePositions, after the name and count were written.
bool EncodeMarkerSetData(const sMarkerSetData& set, ProtocolVersion /*version*/, ByteWriter& out) {
    if (set.markerCount < 0) return out.Fail();
    return WriteName(out, set.name, sizeof(set.name)) && out.WriteI32(set.markerCount) &&
           WritePositions(out, set.markers, set.markerCount);
}

// Writes one body, top level or skeleton bone: id, position, rotation, the optional marker block,
// mean error, optional params. `markers` is how many made-up markers to emit.
bool EncodeRigidBodyData(const sRigidBodyData& body, ProtocolVersion version, ByteWriter& out, int markers) {
    // Each float is written from the record itself, never copied as a value,
    // so that every bit pattern (signalling NaNs too) leaves unchanged.
    if (!out.WriteI32(body.id) || !out.WriteFloat(body.x) || !out.WriteFloat(body.y) || !out.WriteFloat(body.z) ||
        !out.WriteFloat(body.qx) || !out.WriteFloat(body.qy) || !out.WriteFloat(body.qz) || !out.WriteFloat(body.qw))
        return false;
    // For versions without this block `markers` is ignored, even when negative.
    if (RigidBodyHasMarkers(version)) {
        if (markers < 0) return out.Fail();
        if (!out.WriteI32(markers)) return false;
        // The frame record keeps no per-body markers; these values only give
        // the bytes a recognisable shape.
        for (int m = 0; m < markers; ++m) {
            // Spaces the markers one unit apart along x: with body.x = 1.5, three markers get x =
            // 1.5, 2.5 and 3.5, with the body's own y and z.
            const float position[3] = {body.x + static_cast<float>(m), body.y, body.z};
            if (!out.WriteFloats(position, 3)) return false;
        }
        // Ids and sizes are two further runs after the positions, hence separate loops. Two
        // markers give the count 2, six floats, the ids 1 and 2, then 0.014 twice.
        if (RigidBodyHasMarkerIdsAndSizes(version)) {
            for (int m = 0; m < markers; ++m)
                if (!out.WriteI32(m + 1)) return false;
            for (int m = 0; m < markers; ++m)
                if (!out.WriteFloat(0.014f)) return false;
        }
    }
    if (!out.WriteFloat(body.meanError)) return false;
    // Without params in this version the body is already complete, and nothing more is written.
    return !RigidBodyHasParams(version) || out.WriteU16(body.params);
}

// The id, position and size are common to the versions; params and residual each have their own
// predicate. When both are present, params must come first.
bool EncodeLabeledMarkerData(const sLabeledMarkerData& marker, ProtocolVersion version, ByteWriter& out) {
    if (!out.WriteI32(marker.id) || !out.WriteFloat(marker.x) || !out.WriteFloat(marker.y) ||
        !out.WriteFloat(marker.z) || !out.WriteFloat(marker.size))
        return false;
    if (LabeledMarkerHasParams(version) && !out.WriteU16(marker.params)) return false;
    return !LabeledMarkerHasResidual(version) || out.WriteFloat(marker.residual);
}

// Shared by force plates and devices, whose samples have the same layout: id, channel count, then
// each channel's frame count and values. The fields come in separately because the two record
// types differ. `channels` must hold `channelCount` entries.
bool EncodeAnalogData(int32_t id, int32_t channelCount, const sAnalogChannelData* channels, ByteWriter& out) {
    if (!InRange(channelCount, kMaxAnalogChannels)) return out.Fail();
    if (!out.WriteI32(id) || !out.WriteI32(channelCount)) return false;
    for (int32_t c = 0; c < channelCount; ++c) {
        const sAnalogChannelData& channel = channels[c];
        // Channels may differ in length, so each count is checked on its own before its values are
        // read. Two channels of 3 and 0 frames give the count 2, then 3, three floats, and 0.
        if (!InRange(channel.frameCount, kMaxAnalogFrames)) return out.Fail();
        if (!out.WriteI32(channel.frameCount) ||
            !out.WriteFloats(channel.values, static_cast<size_t>(channel.frameCount)))
            return false;
    }
    return true;
}

// Writes the sections in a fixed order with no section markers between them, so moving one or
// skipping a count would shift whatever follows. Most lists follow one pattern: check the count,
// write it, write the elements. The first failure ends the call.
bool EncodeFrameOfData(const sFrameOfMocapData& frame, ProtocolVersion version, ByteWriter& out,
                       const FrameEncodeOptions& options) {
    const int markers = options.rigidBodyMarkers;
    if (!out.WriteI32(frame.frameNumber)) return false;

    if (!InRange(frame.markerSetCount, kMaxMarkerSets)) return out.Fail();
    if (!out.WriteI32(frame.markerSetCount)) return false;
    for (int32_t i = 0; i < frame.markerSetCount; ++i)
        if (!EncodeMarkerSetData(frame.markerSets[i], version, out)) return false;

    if (!out.WriteI32(frame.unlabeledMarkerCount) ||
        !WritePositions(out, frame.unlabeledMarkers, frame.unlabeledMarkerCount))
        return false;

    if (!InRange(frame.rigidBodyCount, kMaxRigidBodies)) return out.Fail();
    if (!out.WriteI32(frame.rigidBodyCount)) return false;
    for (int32_t i = 0; i < frame.rigidBodyCount; ++i)
        if (!EncodeRigidBodyData(frame.rigidBodies[i], version, out, markers)) return false;

    // The predicate guards the count check too, so a version without skeletons accepts a frame
    // whatever its skeletonCount holds. The later guarded sections work the same way.
    if (HasSkeletons(version)) {
        if (!InRange(frame.skeletonCount, kMaxSkeletons)) return out.Fail();
        if (!out.WriteI32(frame.skeletonCount)) return false;
        for (int32_t i = 0; i < frame.skeletonCount; ++i) {
            const sSkeletonData& skeleton = frame.skeletons[i];
            // Bones are reached through a pointer, so this checks for null; a skeleton with zero
            // bones may leave it null.
            if (skeleton.rigidBodyCount < 0 || (skeleton.rigidBodyCount > 0 && !skeleton.rigidBodies))
                return out.Fail();
            if (!out.WriteI32(skeleton.id) || !out.WriteI32(skeleton.rigidBodyCount)) return false;
            // Bones use the same layout as top-level bodies, made-up markers included.
            for (int32_t b = 0; b < skeleton.rigidBodyCount; ++b)
                if (!EncodeRigidBodyData(skeleton.rigidBodies[b], version, out, markers)) return false;
        }
    }

    if (HasLabeledMarkers(version)) {
        if (!InRange(frame.labeledMarkerCount, kMaxLabeledMarkers)) return out.Fail();
        if (!out.WriteI32(frame.labeledMarkerCount)) return false;
        for (int32_t i = 0; i < frame.labeledMarkerCount; ++i)
            if (!EncodeLabeledMarkerData(frame.labeledMarkers[i], version, out)) return false;
    }

    // Plates carry just ids and samples here; their channel names are part of the descriptions.
    if (HasForcePlates(version)) {
        if (!InRange(frame.forcePlateCount, kMaxForcePlates)) return out.Fail();
        if (!out.WriteI32(frame.forcePlateCount)) return false;
        for (int32_t i = 0; i < frame.forcePlateCount; ++i) {
            const sForcePlateData& plate = frame.forcePlates[i];
            if (!EncodeAnalogData(plate.id, plate.channelCount, plate.channels, out)) return false;
        }
    }

    if (HasDevices(version)) {
        // Up to the record's capacity, beyond what a decoder accepts, so that a
        // stand-in host can send an over-full device list.
        if (!InRange(frame.deviceCount, kMaxDevices)) return out.Fail();
        if (!out.WriteI32(frame.deviceCount)) return false;
        for (int32_t i = 0; i < frame.deviceCount; ++i) {
            const sDeviceData& device = frame.devices[i];
            if (!EncodeAnalogData(device.id, device.channelCount, device.channels, out)) return false;
        }
    }

    if (HasPaddingBeforeTimecode(version) && !out.WriteZeros(4)) return false;
    if (!out.WriteU32(frame.timecode) || !out.WriteU32(frame.timecodeSubframe)) return false;
    // The conditional selects one write and tests its result: the double timestamp, or four zero
    // bytes in versions without it, where frame.timestamp is not sent.
    if (HasDoubleTimestamp(version) ? !out.WriteDouble(frame.timestamp) : !out.WriteZeros(4)) return false;
    if (HasHostClockTimestamps(version)) {
        for (uint64_t t : frame.hostClockTimestamps)
            if (!out.WriteU64(t)) return false;
    }
    // The params take two bytes of the trailer and zeros fill the rest, so kTrailerBytes must be
    // at least 2.
    return out.WriteU16(frame.params) && out.WriteZeros(kTrailerBytes - 2);
}

}  // namespace kestro
