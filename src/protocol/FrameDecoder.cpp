// Frame-of-data decoder. One forward pass over the caller's payload through a
// ByteReader; the only allocations are the replacement arrays that the
// ownership rules ask for (marker sets, skeleton bones, unlabeled markers).
//
// Two kinds of bad input are told apart. A payload that is consistent but
// holds more than a record can (a long marker set name, more channels or
// samples than an analog record has room for) keeps the frame: what fits is
// stored, the rest is walked past so that later sections still decode, and a
// warning is logged. A payload that contradicts itself (a count that is
// negative or that the bytes left cannot hold, a read past the end, a string
// without its NUL) drops the frame with an error line naming the reason.
#include "protocol/FrameDecoder.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "api/Log.h"

namespace kestro {

using namespace frame_layout;

namespace {

constexpr size_t kPositionBytes = 3 * sizeof(float);

// Logs one reason for dropping a frame and yields the failure result.
int FrameError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int FrameError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KestroHelper::LogMessageV(Verbosity_Error, format, args);
    va_end(args);
    return 1;
}

int Truncated(const char* what) {
    return FrameError("[Client] Frame data ended inside the %s; the frame is dropped.", what);
}

// The smallest a rigid body can be on the wire, so that a declared bone count
// is checked against the bytes left before anything is allocated for it.
size_t MinRigidBodyBytes(ProtocolVersion v) {
    size_t n = 4 + 3 * 4 + 4 * 4 + 4;  // id, position, orientation, mean error
    if (RigidBodyHasMarkers(v)) n += 4;
    if (RigidBodyHasParams(v)) n += 2;
    return n;
}

// Arrays of the frame are malloc'ed and released with free by every owner
// (decoder, copy, release). An empty list still gets an array of its own, so
// a decoded slot always holds a live pointer.
void* AllocateArray(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    size_t bytes = count * size;
    return std::malloc(bytes ? bytes : 1);
}

}  // namespace

int FrameDecoder::UnpackMarkerSetData(ByteReader& in, sMarkerSetData* set, int index) {
    const size_t start = in.Position();
    size_t nameLength = 0;
    if (!in.ReadString(set->name, sizeof(set->name), &nameLength)) {
        FrameError("[Client] Name of marker set %d is not terminated inside the frame data; the frame is dropped.",
                   index);
        return -1;
    }
    if (nameLength >= sizeof(set->name))
        KLOG_WARNING("[Client] Name of marker set %d is %zu bytes long; keeping its first %d.", index, nameLength,
                     kMaxNameLength - 1);
    int32_t count = 0;
    if (!in.ReadI32(&count)) {
        Truncated("marker set");
        return -1;
    }
    // The count stays unstored when it is refused, so the slot's count and
    // array keep matching each other.
    if (count < 0 || !in.HaveElements(static_cast<size_t>(count), kPositionBytes)) {
        FrameError(
            "[Client] Marker set %d declares %d markers, which the %zu bytes left cannot hold; the frame is "
            "dropped.",
            index, count, in.Remaining());
        return -1;
    }
    std::free(set->markers);
    set->markers = static_cast<MarkerData*>(AllocateArray(static_cast<size_t>(count), sizeof(MarkerData)));
    if (!set->markers) {
        set->markerCount = 0;
        FrameError("[Client] Out of memory for %d markers of marker set %d; the frame is dropped.", count, index);
        return -1;
    }
    set->markerCount = count;
    in.ReadFloats(reinterpret_cast<float*>(set->markers), static_cast<size_t>(count) * 3);
    return static_cast<int>(in.Position() - start);
}

int FrameDecoder::UnpackRigidBodyData(ByteReader& in, sRigidBodyData* body) {
    const size_t start = in.Position();
    int32_t id = 0;
    float pose[7];
    if (!in.ReadI32(&id) || !in.ReadFloats(pose, 7)) return -1;
    if (RigidBodyHasMarkers(version_)) {
        int32_t markers = 0;
        if (!in.ReadI32(&markers)) return -1;
        if (markers < 0 || markers > kMaxRigidBodyMarkers) return -1;
        size_t perMarker = kPositionBytes + (RigidBodyHasMarkerIdsAndSizes(version_) ? 8 : 0);
        // Skip alone leaves the reader usable; failing it marks the cut-off
        // body as a read past the end rather than a refused count.
        if (!in.Skip(static_cast<size_t>(markers) * perMarker)) {
            in.Fail();
            return -1;
        }
    }
    float meanError = 0;
    uint16_t params = body->params;
    if (!in.ReadFloat(&meanError)) return -1;
    if (RigidBodyHasParams(version_) && !in.ReadU16(&params)) return -1;
    body->id = id;
    body->x = pose[0];
    body->y = pose[1];
    body->z = pose[2];
    body->qx = pose[3];
    body->qy = pose[4];
    body->qz = pose[5];
    body->qw = pose[6];
    body->meanError = meanError;
    body->params = params;
    return static_cast<int>(in.Position() - start);
}

int FrameDecoder::UnpackAnalogBlock(ByteReader& in, const char* kind, int32_t* id, int32_t* channelCount,
                                    sAnalogChannelData* channels) {
    const size_t start = in.Position();
    int32_t blockId = 0;
    int32_t count = 0;
    if (!in.ReadI32(&blockId) || !in.ReadI32(&count)) return -1;
    *id = blockId;
    // Every channel carries at least its frame count.
    if (count < 0 || !in.HaveElements(static_cast<size_t>(count), 4)) {
        FrameError("[Client] %s %d declares %d channels, which the %zu bytes left cannot hold; the frame is dropped.",
                   kind, blockId, count, in.Remaining());
        return -1;
    }
    const int32_t kept = count < kMaxAnalogChannels ? count : kMaxAnalogChannels;
    if (count > kept)
        KLOG_WARNING("[Client] %s %d sends %d channels; keeping the first %d.", kind, blockId, count, kept);
    *channelCount = kept;
    bool cut = false;
    for (int32_t c = 0; c < count; ++c) {
        int32_t frames = 0;
        if (!in.ReadI32(&frames)) return -1;
        if (frames < 0 || !in.HaveElements(static_cast<size_t>(frames), sizeof(float))) {
            FrameError(
                "[Client] Channel %d of %s %d declares %d values, which the %zu bytes left cannot hold; the "
                "frame is dropped.",
                c, kind, blockId, frames, in.Remaining());
            return -1;
        }
        int32_t stored = 0;
        if (c < kept) {
            stored = frames < kMaxAnalogFrames ? frames : kMaxAnalogFrames;
            cut = cut || stored < frames;
            channels[c].frameCount = stored;
            in.ReadFloats(channels[c].values, static_cast<size_t>(stored));
        }
        in.Skip(static_cast<size_t>(frames - stored) * sizeof(float));
    }
    if (cut)
        KLOG_WARNING("[Client] %s %d sends channels of more than %d values; keeping the first %d of each.", kind,
                     blockId, kMaxAnalogFrames, kMaxAnalogFrames);
    if (!in.Ok()) return -1;
    return static_cast<int>(in.Position() - start);
}

int FrameDecoder::UnpackForcePlateData(ByteReader& in, sForcePlateData* plate) {
    return UnpackAnalogBlock(in, "Force plate", &plate->id, &plate->channelCount, plate->channels);
}

int FrameDecoder::UnpackDeviceData(ByteReader& in, sDeviceData* device) {
    return UnpackAnalogBlock(in, "Device", &device->id, &device->channelCount, device->channels);
}

int UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame, ProtocolVersion version) {
    if (!payload || !frame) return 1;
    if (length < 0) return FrameError("[Client] Frame payload length %d is negative; the frame is dropped.", length);
    ByteReader in(payload, static_cast<size_t>(length));
    FrameDecoder decoder(version);

    if (!in.ReadI32(&frame->frameNumber)) return Truncated("frame number");

    // Marker sets. Each count is checked, then stored, before its list is read.
    int32_t count = 0;
    if (!in.ReadI32(&count)) return Truncated("marker set count");
    if (count < 0 || count > kMaxMarkerSets) return FrameError("[Client] model count out of range error.");
    frame->markerSetCount = count;
    for (int32_t i = 0; i < count; ++i)
        if (decoder.UnpackMarkerSetData(in, &frame->markerSets[i], i) < 0) return 1;

    // Unlabeled markers: the array is replaced only when the new count is
    // positive; an empty list keeps the previous array.
    if (!in.ReadI32(&count)) return Truncated("unlabeled marker count");
    if (count < 0 || !in.HaveElements(static_cast<size_t>(count), kPositionBytes))
        return FrameError(
            "[Client] The frame declares %d unlabeled markers, which the %zu bytes left cannot hold; the "
            "frame is dropped.",
            count, in.Remaining());
    frame->unlabeledMarkerCount = count;
    if (count > 0) {
        std::free(frame->unlabeledMarkers);
        frame->unlabeledMarkers =
            static_cast<MarkerData*>(AllocateArray(static_cast<size_t>(count), sizeof(MarkerData)));
        if (!frame->unlabeledMarkers) {
            frame->unlabeledMarkerCount = 0;
            return FrameError("[Client] Out of memory for %d unlabeled markers; the frame is dropped.", count);
        }
        in.ReadFloats(reinterpret_cast<float*>(frame->unlabeledMarkers), static_cast<size_t>(count) * 3);
    }

    // Rigid bodies. Each is decoded into a copy of its slot and stored only
    // when complete, so a failing body leaves its slot as it was.
    if (!in.ReadI32(&count)) return Truncated("rigid body count");
    if (count < 0 || count > kMaxRigidBodies) return FrameError("[Client] rigid body count out of range error.");
    frame->rigidBodyCount = count;
    for (int32_t i = 0; i < count; ++i) {
        sRigidBodyData body = frame->rigidBodies[i];
        if (decoder.UnpackRigidBodyData(in, &body) < 0) {
            // A refused marker count is dropped silently; running out of bytes is not.
            if (!in.Ok()) FrameError("[Client] Packet data bytes exceeded.");
            return 1;
        }
        frame->rigidBodies[i] = body;
    }

    if (HasSkeletons(version)) {
        if (!in.ReadI32(&count)) return Truncated("skeleton count");
        if (count < 0 || count > kMaxSkeletons) return FrameError("[Client] skeleton count out of range error.");
        frame->skeletonCount = count;
        const size_t minBone = MinRigidBodyBytes(version);
        for (int32_t i = 0; i < count; ++i) {
            sSkeletonData& skeleton = frame->skeletons[i];
            int32_t id = 0;
            int32_t bones = 0;
            if (!in.ReadI32(&id) || !in.ReadI32(&bones)) return Truncated("skeleton header");
            skeleton.id = id;
            if (bones < 0 || !in.HaveElements(static_cast<size_t>(bones), minBone))
                return FrameError(
                    "[Client] Skeleton %d declares %d bones, which the %zu bytes left cannot hold; the "
                    "frame is dropped.",
                    id, bones, in.Remaining());
            std::free(skeleton.rigidBodies);
            skeleton.rigidBodies =
                static_cast<sRigidBodyData*>(AllocateArray(static_cast<size_t>(bones), sizeof(sRigidBodyData)));
            if (!skeleton.rigidBodies) {
                skeleton.rigidBodyCount = 0;
                return FrameError("[Client] Out of memory for %d bones of skeleton %d; the frame is dropped.", bones,
                                  id);
            }
            skeleton.rigidBodyCount = bones;
            for (int32_t b = 0; b < bones; ++b) {
                skeleton.rigidBodies[b].id = 0;
                skeleton.rigidBodies[b].params = 0;
            }
            for (int32_t b = 0; b < bones; ++b) {
                if (decoder.UnpackRigidBodyData(in, &skeleton.rigidBodies[b]) < 0) {
                    if (!in.Ok()) Truncated("skeleton bones");
                    return 1;
                }
            }
        }
    }

    if (HasLabeledMarkers(version)) {
        if (!in.ReadI32(&count)) return Truncated("labeled marker count");
        if (count < 0 || count > kMaxLabeledMarkers)
            return FrameError("[Client] labeled marker count out of range error.");
        frame->labeledMarkerCount = count;
        const bool hasParams = LabeledMarkerHasParams(version);
        const bool hasResidual = LabeledMarkerHasResidual(version);
        for (int32_t i = 0; i < count; ++i) {
            sLabeledMarkerData& marker = frame->labeledMarkers[i];
            int32_t id = 0;
            float values[4];
            uint16_t params = marker.params;
            float residual = marker.residual;
            if (!in.ReadI32(&id) || !in.ReadFloats(values, 4) || (hasParams && !in.ReadU16(&params)) ||
                (hasResidual && !in.ReadFloat(&residual)))
                return Truncated("labeled markers");
            marker.id = id;
            marker.x = values[0];
            marker.y = values[1];
            marker.z = values[2];
            marker.size = values[3];
            marker.params = params;
            marker.residual = residual;
        }
    }

    if (HasForcePlates(version)) {
        if (!in.ReadI32(&count)) return Truncated("force plate count");
        if (count < 0 || count > kMaxForcePlates) return FrameError("[Client] force plate count out of range error.");
        frame->forcePlateCount = count;
        for (int32_t i = 0; i < count; ++i) {
            if (decoder.UnpackForcePlateData(in, &frame->forcePlates[i]) < 0) {
                if (!in.Ok()) FrameError("[Client] Packet data bytes exceeded.");
                return 1;
            }
        }
    }

    if (HasDevices(version)) {
        if (!in.ReadI32(&count)) return Truncated("device count");
        // The record has room for more; the protocol allows no more than this.
        if (count < 0 || count > kMaxFrameDevices) return FrameError("[Client] device count out of range error.");
        frame->deviceCount = count;
        for (int32_t i = 0; i < count; ++i) {
            if (decoder.UnpackDeviceData(in, &frame->devices[i]) < 0) {
                if (!in.Ok()) FrameError("[Client] Packet data bytes exceeded.");
                return 1;
            }
        }
    }

    if (HasPaddingBeforeTimecode(version) && !in.Skip(4)) return Truncated("bytes before the timecode");
    uint32_t timecode[2];
    if (!in.ReadU32(&timecode[0]) || !in.ReadU32(&timecode[1])) return Truncated("timecode");
    frame->timecode = timecode[0];
    frame->timecodeSubframe = timecode[1];
    if (HasDoubleTimestamp(version)) {
        if (!in.ReadDouble(&frame->timestamp)) return Truncated("timestamp");
    } else if (!in.Skip(4)) {
        return Truncated("timestamp");
    }
    if (HasHostClockTimestamps(version)) {
        uint64_t clock[3];
        if (!in.ReadU64(&clock[0]) || !in.ReadU64(&clock[1]) || !in.ReadU64(&clock[2]))
            return Truncated("host clock timestamps");
        std::memcpy(frame->hostClockTimestamps, clock, sizeof(clock));
    }
    if (!in.ReadU16(&frame->params)) return Truncated("frame flags");

    // The closing bytes are counted but not read: the host always sends them
    // and nothing in them is used.
    const size_t total = in.Position() + (kTrailerBytes - 2);
    return total > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(total);
}

void ReleaseDecodedFrame(sFrameOfMocapData* frame) {
    if (!frame) return;
    for (sMarkerSetData& set : frame->markerSets) {
        std::free(set.markers);
        set.markers = nullptr;
        set.markerCount = 0;
    }
    for (sSkeletonData& skeleton : frame->skeletons) {
        std::free(skeleton.rigidBodies);
        skeleton.rigidBodies = nullptr;
        skeleton.rigidBodyCount = 0;
    }
    std::free(frame->unlabeledMarkers);
    frame->unlabeledMarkers = nullptr;
    frame->unlabeledMarkerCount = 0;
}

}  // namespace kestro
