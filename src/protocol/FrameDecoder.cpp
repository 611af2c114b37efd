// Frame-of-data decoder. One forward pass over the caller's payload through a
// ByteReader; the only allocations are the lists' arrays (marker sets,
// skeleton bones, unlabeled markers), and with a FrameLists only those that
// have to grow.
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
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"
#include "protocol/ByteOrder.h"
#include "protocol/HeapArray.h"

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

// An over-capacity warning. With a tally (`count` not null) it is counted,
// and logged only for the first of its kind, saying that later ones are not.
void OverCapacity(uint64_t* count, const char* format, ...) __attribute__((format(printf, 2, 3)));
void OverCapacity(uint64_t* count, const char* format, ...) {
    if (count && (*count)++ != 0) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    KLOG_WARNING("%s%s", text, count ? " Reported once per connection; later ones are only counted." : "");
}

// The array of a list of `count` elements (count >= 0): none for an empty
// list, so that only lists with a positive count ever own an array, here as
// in CopyFrame and FreeFrame. Null with a positive count: out of memory.
template <typename T>
T* ListArray(int32_t count) {
    return count > 0 ? static_cast<T*>(AllocateArray(static_cast<size_t>(count), sizeof(T))) : nullptr;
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

// Id, position and orientation: the first 32 bytes of every rigid body, laid
// out on the wire as in the record (and, from 3.0, the mean error after them).
static_assert(offsetof(sRigidBodyData, qw) == 28 && offsetof(sRigidBodyData, meanError) == 32,
              "a rigid body record starts with its nine 4-byte fields");
template <size_t N>
void StorePose(const FixedBlock<N>& b, sRigidBodyData* body) {
    b.template LoadWords<0, 8>(body);
}

// From 3.0 a rigid body has no markers and a fixed size: pose, mean error, flags.
constexpr int kFixedRigidBodyBytes = 38;
constexpr bool IsFixedRigidBody(ProtocolVersion v) {
    return !RigidBodyHasMarkers(v) && RigidBodyHasParams(v);
}

// A fixed-size body from its block: the pose in one copy, then the mean
// error, the flags and the record's two bytes of padding (zeroed) in one
// store. A frame holds bodies by the thousand, and their stores are what the
// loop waits on. Every body but a run's last comes in a block that reaches
// into the next body, so its mean error and flags are one load too.
constexpr size_t kFixedRigidBodyAhead = sizeof(sRigidBodyData) - kFixedRigidBodyBytes;
template <size_t N>
KESTRO_READER_INLINE inline void StoreFixedRigidBody(const FixedBlock<N>& b, sRigidBodyData* body) {
    static_assert(N == kFixedRigidBodyBytes || N == kFixedRigidBodyBytes + kFixedRigidBodyAhead, "a body's block");
    b.template LoadWords<0, 8>(body);
    if constexpr (!kBigEndianMachine && sizeof(sRigidBodyData) == 40) {
        uint64_t rest = 0;
        if constexpr (N > kFixedRigidBodyBytes) {
            b.template Load<32>(&rest);
            rest &= 0xffffffffffffULL;  // the next body's first bytes are not this one's
        } else {
            uint32_t meanError = 0;  // the float's bits, as bits
            uint16_t params = 0;
            b.template Load<32>(&meanError);
            b.template Load<36>(&params);
            rest = meanError | static_cast<uint64_t>(params) << 32;
        }
        std::memcpy(reinterpret_cast<uint8_t*>(body) + offsetof(sRigidBodyData, meanError), &rest, sizeof(rest));
    } else {
        b.template Load<32>(&body->meanError);
        b.template Load<36>(&body->params);
    }
}

// `count` fixed-size bodies (the frame's, or a skeleton's bones), their bytes
// checked once for the whole run. False when the bytes left cannot hold them
// all; the whole ones before the cut are stored, the cut one's slot is left.
bool ReadFixedRigidBodies(ByteReader& in, sRigidBodyData* bodies, int32_t count) {
    return in.ReadBlocksAhead<kFixedRigidBodyBytes, kFixedRigidBodyAhead>(
        static_cast<size_t>(count), [bodies](size_t i, const auto& b) { StoreFixedRigidBody(b, &bodies[i]); });
}

// A labeled marker of N bytes: 20 (id, position, size), 22 with flags, 26
// with flags and residual. Fields the size does not hold keep their value.
static_assert(offsetof(sLabeledMarkerData, size) == 16, "a labeled marker record starts with its five 4-byte fields");
template <size_t N>
KESTRO_READER_INLINE inline void StoreLabeledMarker(const FixedBlock<N>& b, sLabeledMarkerData* marker) {
    b.template LoadWords<0, 5>(marker);
    if constexpr (N >= 22) b.template Load<20>(&marker->params);
    if constexpr (N >= 26) b.template Load<22>(&marker->residual);
}

// `count` labeled markers of N bytes, checked once for the whole run; false
// when the bytes left cannot hold them all (the whole ones are stored).
template <size_t N>
bool ReadLabeledMarkers(ByteReader& in, sLabeledMarkerData* markers, int32_t count) {
    return in.ReadBlocks<N>(static_cast<size_t>(count),
                            [markers](size_t i, const FixedBlock<N>& b) { StoreLabeledMarker(b, &markers[i]); });
}

}  // namespace

template <typename T>
KESTRO_READER_INLINE inline bool FrameDecoder::SetList(T** list, int32_t count, FrameList kind, int slot) {
    if (!lists_) {
        std::free(*list);
        *list = ListArray<T>(count);
    } else {
        *list = count > 0 ? lists_->Room<T>(kind, slot, count) : nullptr;
    }
    return count == 0 || *list;
}

KESTRO_READER_INLINE inline int FrameDecoder::UnpackMarkerSetData(ByteReader& in, sMarkerSetData* set, int index) {
    const size_t start = in.Position();
    size_t nameLength = 0;
    if (!in.ReadString(set->name, sizeof(set->name), &nameLength)) {
        FrameError("[Client] Name of marker set %d is not terminated inside the frame data; the frame is dropped.",
                   index);
        return -1;
    }
    if (nameLength >= sizeof(set->name))
        OverCapacity(overCapacity_ ? &overCapacity_->longNames : nullptr,
                     "[Client] Name of marker set %d is %zu bytes long; keeping its first %d.", index, nameLength,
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
    if (!SetList(&set->markers, count, FrameList::MarkerSet, index)) {
        set->markerCount = 0;
        FrameError("[Client] Out of memory for %d markers of marker set %d; the frame is dropped.", count, index);
        return -1;
    }
    set->markerCount = count;
    in.ReadFloats(reinterpret_cast<float*>(set->markers), static_cast<size_t>(count) * 3);
    return static_cast<int>(in.Position() - start);
}

int FrameDecoder::UnpackRigidBodyData(ByteReader& in, sRigidBodyData* body) {
    if (IsFixedRigidBody(version_)) return ReadFixedRigidBodies(in, body, 1) ? kFixedRigidBodyBytes : -1;
    const size_t start = in.Position();
    FixedBlock<32> pose;  // points into the payload; stored once the body is whole
    if (!in.ReadBlock(&pose)) return -1;
    if (RigidBodyHasMarkers(version_)) {
        int32_t markers = 0;
        if (!in.ReadI32(&markers)) return -1;
        if (markers < 0 || markers > kMaxRigidBodyMarkers) return -1;
        size_t perMarker = kPositionBytes + (RigidBodyHasMarkerIdsAndSizes(version_) ? 8 : 0);
        if (!in.Skip(static_cast<size_t>(markers) * perMarker)) return -1;
    }
    // Held as bytes until the body is complete; see FixedBlock::Load.
    FixedBlock<sizeof(float)> meanError;
    uint16_t params = body->params;
    if (!in.ReadBlock(&meanError)) return -1;
    if (RigidBodyHasParams(version_) && !in.ReadU16(&params)) return -1;
    StorePose(pose, body);
    meanError.Load<0>(&body->meanError);
    body->params = params;
    return static_cast<int>(in.Position() - start);
}

int FrameDecoder::UnpackAnalogBlock(ByteReader& source, const char* kind, int32_t* id, int32_t* channelCount,
                                    sAnalogChannelData* channels) {
    // Worked on a local copy of the cursor, which can stay in registers; the
    // guard hands the position (or the failure) back on every return.
    ByteReader in = source;
    struct HandBack {
        ByteReader& to;
        const ByteReader& from;
        ~HandBack() { to = from; }
    } handBack{source, in};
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
        OverCapacity(overCapacity_ ? &overCapacity_->extraChannels : nullptr,
                     "[Client] %s %d sends %d channels; keeping the first %d.", kind, blockId, count, kept);
    *channelCount = kept;
    bool cut = false;
    for (int32_t c = 0; c < count; ++c) {
        // Read as a block so that the whole channel loop stays inline.
        FixedBlock<sizeof(int32_t)> frameCount;
        if (!in.ReadBlock(&frameCount)) return -1;
        const int32_t frames = frameCount.Get<int32_t, 0>();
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
            in.ReadFloatRun(channels[c].values, static_cast<size_t>(stored));
        }
        in.Skip(static_cast<size_t>(frames - stored) * sizeof(float));
    }
    if (cut)
        OverCapacity(overCapacity_ ? &overCapacity_->longChannels : nullptr,
                     "[Client] %s %d sends channels of more than %d values; keeping the first %d of each.", kind,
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

int UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame, ProtocolVersion version,
                      OverCapacityCounts* overCapacity, FrameLists* lists) {
    if (!payload || !frame) return 1;
    if (length < 0) return FrameError("[Client] Frame payload length %d is negative; the frame is dropped.", length);
    ByteReader in(payload, static_cast<size_t>(length));
    FrameDecoder decoder(version, overCapacity, lists);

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
        if (!decoder.SetList(&frame->unlabeledMarkers, count, FrameList::Unlabeled, 0)) {
            frame->unlabeledMarkerCount = 0;
            return FrameError("[Client] Out of memory for %d unlabeled markers; the frame is dropped.", count);
        }
        in.ReadFloats(reinterpret_cast<float*>(frame->unlabeledMarkers), static_cast<size_t>(count) * 3);
    }

    // Rigid bodies. A body is stored only once all of it has been read, so a
    // failing one leaves its slot as it was.
    if (!in.ReadI32(&count)) return Truncated("rigid body count");
    if (count < 0 || count > kMaxRigidBodies) return FrameError("[Client] rigid body count out of range error.");
    frame->rigidBodyCount = count;
    if (IsFixedRigidBody(version)) {
        if (!ReadFixedRigidBodies(in, frame->rigidBodies, count))
            return FrameError("[Client] Packet data bytes exceeded.");
    } else {
        for (int32_t i = 0; i < count; ++i) {
            if (decoder.UnpackRigidBodyData(in, &frame->rigidBodies[i]) < 0) {
                // A refused marker count is dropped silently; running out of bytes is not.
                if (!in.Ok()) FrameError("[Client] Packet data bytes exceeded.");
                return 1;
            }
        }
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
            if (!decoder.SetList(&skeleton.rigidBodies, bones, FrameList::Skeleton, i)) {
                skeleton.rigidBodyCount = 0;
                return FrameError("[Client] Out of memory for %d bones of skeleton %d; the frame is dropped.", bones,
                                  id);
            }
            skeleton.rigidBodyCount = bones;
            if (IsFixedRigidBody(version)) {
                // Every field of a fixed-size bone comes from the wire.
                if (!ReadFixedRigidBodies(in, skeleton.rigidBodies, bones)) return Truncated("skeleton bones");
                continue;
            }
            // Older bones leave fields the wire lacks, in an array kept from
            // an earlier frame, at their defaults.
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
        // Each marker is read whole or not at all.
        const bool ok = LabeledMarkerHasResidual(version) ? ReadLabeledMarkers<26>(in, frame->labeledMarkers, count)
                        : LabeledMarkerHasParams(version) ? ReadLabeledMarkers<22>(in, frame->labeledMarkers, count)
                                                          : ReadLabeledMarkers<20>(in, frame->labeledMarkers, count);
        if (!ok) return Truncated("labeled markers");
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
