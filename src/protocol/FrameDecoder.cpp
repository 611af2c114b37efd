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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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

// A fixed-size run of payload bytes taken out with one checked read. Its
// fields are then loaded at constant offsets, each proven inside the block at
// compile time, so the records a frame holds by the thousand cost one bounds
// check each instead of one per field.
template <size_t N>
struct FixedBlock {
    uint8_t bytes[N];

    // A short read fails the reader, so a frame cut inside a block reads as cut.
    bool ReadFrom(ByteReader& in) { return in.ReadBytes(bytes, N); }

    // Copies the field's bytes straight into `*out`. Floats never travel as
    // values: on a 32-bit x87 build a float returned or assigned by value can
    // lose its bit pattern (a signalling NaN comes out quiet).
    template <size_t Offset, typename T>
    void Load(T* out) const {
        static_assert(Offset + sizeof(T) <= N, "a field lies inside its block");
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, bytes + Offset, sizeof(T));
        ReorderWireBytes(raw, sizeof(T));
        std::memcpy(out, raw, sizeof(T));
    }
    // An integer field by value.
    template <typename T, size_t Offset>
    T Get() const {
        static_assert(std::is_integral<T>::value, "floats are taken with Load, never by value");
        T value;
        Load<Offset>(&value);
        return value;
    }

    // The block read as Count consecutive floats.
    template <size_t Count>
    void GetFloats(float* out) const {
        static_assert(Count * sizeof(float) <= N, "the floats lie inside their block");
        for (size_t i = 0; i < Count; ++i) {
            uint8_t raw[sizeof(float)];
            std::memcpy(raw, bytes + i * sizeof(float), sizeof(float));
            ReorderWireBytes(raw, sizeof(float));
            std::memcpy(out + i, raw, sizeof(float));
        }
    }
};

// Reads `count` floats. They are taken in fixed chunks, which compile to a few
// vector moves, where one copy of variable length costs a slow string move.
template <size_t Chunk>
bool ReadFloatChunks(ByteReader& in, float* out, size_t count, size_t* done) {
    for (; count - *done >= Chunk; *done += Chunk) {
        if constexpr (!kBigEndianMachine) {
            // The wire's byte order is the machine's: the bytes are the floats.
            if (!in.ReadBytes(out + *done, Chunk * sizeof(float))) return false;
        } else {
            FixedBlock<Chunk * sizeof(float)> b;
            if (!b.ReadFrom(in)) return false;
            b.template GetFloats<Chunk>(out + *done);
        }
    }
    return true;
}

bool ReadFloatRun(ByteReader& in, float* out, size_t count) {
    size_t i = 0;
    if (!ReadFloatChunks<8>(in, out, count, &i) || !ReadFloatChunks<4>(in, out, count, &i)) return false;
    for (; i < count; ++i) {
        FixedBlock<sizeof(float)> b;
        if (!b.ReadFrom(in)) return false;
        b.template Load<0>(&out[i]);
    }
    return true;
}

// Id, position and orientation: the first 32 bytes of every rigid body.
template <size_t N>
void StorePose(const FixedBlock<N>& b, sRigidBodyData* body) {
    b.template Load<0>(&body->id);
    b.template Load<4>(&body->x);
    b.template Load<8>(&body->y);
    b.template Load<12>(&body->z);
    b.template Load<16>(&body->qx);
    b.template Load<20>(&body->qy);
    b.template Load<24>(&body->qz);
    b.template Load<28>(&body->qw);
}

// From 3.0 a rigid body has no markers and a fixed size: pose, mean error, flags.
constexpr int kFixedRigidBodyBytes = 38;
constexpr bool IsFixedRigidBody(ProtocolVersion v) {
    return !RigidBodyHasMarkers(v) && RigidBodyHasParams(v);
}

inline bool ReadFixedRigidBody(ByteReader& in, sRigidBodyData* body) {
    FixedBlock<kFixedRigidBodyBytes> b;
    if (!b.ReadFrom(in)) return false;
    StorePose(b, body);
    b.Load<32>(&body->meanError);
    b.Load<36>(&body->params);
    return true;
}

// A labeled marker of N bytes: 20 (id, position, size), 22 with flags, 26
// with flags and residual. Fields the size does not hold keep their value.
template <size_t N>
bool ReadLabeledMarker(ByteReader& in, sLabeledMarkerData* marker) {
    FixedBlock<N> b;
    if (!b.ReadFrom(in)) return false;
    b.template Load<0>(&marker->id);
    b.template Load<4>(&marker->x);
    b.template Load<8>(&marker->y);
    b.template Load<12>(&marker->z);
    b.template Load<16>(&marker->size);
    if constexpr (N >= 22) b.template Load<20>(&marker->params);
    if constexpr (N >= 26) b.template Load<22>(&marker->residual);
    return true;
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
    std::free(set->markers);
    set->markers = ListArray<MarkerData>(count);
    if (count > 0 && !set->markers) {
        set->markerCount = 0;
        FrameError("[Client] Out of memory for %d markers of marker set %d; the frame is dropped.", count, index);
        return -1;
    }
    set->markerCount = count;
    in.ReadFloats(reinterpret_cast<float*>(set->markers), static_cast<size_t>(count) * 3);
    return static_cast<int>(in.Position() - start);
}

int FrameDecoder::UnpackRigidBodyData(ByteReader& in, sRigidBodyData* body) {
    if (IsFixedRigidBody(version_)) return ReadFixedRigidBody(in, body) ? kFixedRigidBodyBytes : -1;
    const size_t start = in.Position();
    FixedBlock<32> pose;
    if (!pose.ReadFrom(in)) return -1;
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
    if (!meanError.ReadFrom(in)) return -1;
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
        if (!frameCount.ReadFrom(in)) return -1;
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
            ReadFloatRun(in, channels[c].values, static_cast<size_t>(stored));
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
                      OverCapacityCounts* overCapacity) {
    if (!payload || !frame) return 1;
    if (length < 0) return FrameError("[Client] Frame payload length %d is negative; the frame is dropped.", length);
    ByteReader in(payload, static_cast<size_t>(length));
    FrameDecoder decoder(version, overCapacity);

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

    // Rigid bodies. A body is stored only once all of it has been read, so a
    // failing one leaves its slot as it was.
    if (!in.ReadI32(&count)) return Truncated("rigid body count");
    if (count < 0 || count > kMaxRigidBodies) return FrameError("[Client] rigid body count out of range error.");
    frame->rigidBodyCount = count;
    if (IsFixedRigidBody(version)) {
        // The fixed-size bodies of current hosts run on a local copy of the
        // cursor, which nothing else can see and so can stay in registers.
        ByteReader cursor = in;
        int32_t i = 0;
        while (i < count && ReadFixedRigidBody(cursor, &frame->rigidBodies[i])) ++i;
        in = cursor;
        if (i < count) return FrameError("[Client] Packet data bytes exceeded.");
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
            std::free(skeleton.rigidBodies);
            skeleton.rigidBodies = ListArray<sRigidBodyData>(bones);
            if (bones > 0 && !skeleton.rigidBodies) {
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
        // Each marker is read whole or not at all.
        const size_t markerBytes = LabeledMarkerHasResidual(version) ? 26 : (LabeledMarkerHasParams(version) ? 22 : 20);
        ByteReader cursor = in;  // kept local for speed, as for rigid bodies
        for (int32_t i = 0; i < count; ++i) {
            sLabeledMarkerData* marker = &frame->labeledMarkers[i];
            const bool ok = markerBytes == 26   ? ReadLabeledMarker<26>(cursor, marker)
                            : markerBytes == 22 ? ReadLabeledMarker<22>(cursor, marker)
                                                : ReadLabeledMarker<20>(cursor, marker);
            if (!ok) return Truncated("labeled markers");
        }
        in = cursor;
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
