/*
 * Computes motion capture frames, and the descriptions that go with them, as functions of scene
 * options, a seed and a frame number, keeping nothing between calls. Options pass through
 * NormalizedScene first, because the later loops index fixed arrays by its counts without checking
 * again. ComposeSceneFrame fills the rigid bodies before the marker sets, which read the stored
 * positions back. Frames and descriptions share the counts and the bone table, so one describes
 * the other. A frame's heap arrays stay with its record until FreeSceneFrame, while a description
 * list goes to KestroHelper::FreeDescriptions. MaximalScene sizes a scene by encoding trial
 * frames.
 */
#include "Scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "protocol/Packet.h"
#include "protocol/WireFormat.h"

namespace kestro::host {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Counts that only heap arrays limit still get a ceiling, so that a typo on
// the command line cannot ask for gigabytes; no such frame would fit one
// datagram anyway.
constexpr int kMaxHeapCount = 20000;

// The upper bound is applied last: 20500 in 0 to 20000 gives 20000, and -3 gives 0.
int Clamp(int v, int lo, int hi) {
    return std::min(std::max(v, lo), hi);
}

// A stateless hash of the seed and two indices: the scene's constants are
// looked up, never drawn in sequence, so any frame can be built on its own.
uint32_t Mix(uint32_t seed, uint32_t a, uint32_t b) {
    // Unsigned arithmetic wraps, which the hash relies on. The added constants keep an index of 0
    // from cancelling its own term.
    uint32_t h = seed * 0x9E3779B1u ^ (a + 0x7F4A7C15u) * 0x85EBCA77u ^ (b + 0x165667B1u) * 0xC2B2AE3Du;
    // The alternating shifts and multiplications carry every input bit across the word, so
    // neighbouring indices give values that look unrelated.
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// In [0, 1).
double Unit(uint32_t seed, uint32_t a, uint32_t b) {
    // Dropping 8 bits leaves 24, so the largest result is 16777215 / 16777216, which stays below
    // 1.
    return (Mix(seed, a, b) >> 8) / 16777216.0;
}

// Salt values separate the element kinds in the hash.
enum Salt : uint32_t { kRigidSalt = 1, kSkeletonSalt = 2, kMarkerSalt = 3, kUnlabeledSalt = 4, kLabeledSalt = 5 };

// Doubles are used while computing; values are narrowed to float when stored in a record.
struct Vec3 {
    double x, y, z;
};
// A position and a unit quaternion with its scalar part last.
struct Pose {
    Vec3 p;
    double qx, qy, qz, qw;
};

// The axis may have any length, since dividing by n makes the quaternion a unit one. Axis {0, 2,
// 0} with angle pi gives n = 2, s = 0.5 and the quaternion (0, 1, 0, 0).
Pose AxisAngle(Vec3 p, Vec3 axis, double angle) {
    double n = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    // An axis of almost no length would divide by nearly zero, so the vertical is used instead.
    // The comma puts both assignments under the if.
    if (n < 1e-9) axis = {0, 1, 0}, n = 1;
    double s = std::sin(angle / 2) / n;
    return {p, axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2)};
}

// A body moving on a smooth closed path (a tilted ellipse), turning about an
// axis of its own. `key` selects the path's constants.
Pose PathPose(uint32_t seed, uint32_t salt, uint32_t key, double t) {
    // The shift binds tighter than the xor, so the salt sits in the top byte and keys below 2^24
    // cannot mix two kinds of element: salt 2 with key 3 gives 0x02000003.
    uint32_t k = salt << 24 ^ key;
    double radius = 0.3 + 0.7 * Unit(seed, k, 1);
    // In radians per second, so one round takes between about 6.3 and 31 seconds.
    double speed = 0.2 + 0.8 * Unit(seed, k, 2);
    double phase = 2 * kPi * Unit(seed, k, 3);
    Vec3 center{-2 + 4 * Unit(seed, k, 4), 0.8 + 0.6 * Unit(seed, k, 5), -2 + 4 * Unit(seed, k, 6)};
    double a = speed * t + phase;
    // The height runs at twice the angle, so it rises and falls twice per round and the path still
    // closes after one. With the centre between 0.8 and 1.4 it stays within 0.7 to 1.5.
    Vec3 p{center.x + radius * std::cos(a), center.y + 0.1 * std::sin(2 * a), center.z + 0.6 * radius * std::sin(a)};
    // The vertical part is at least 0.5, so the axis is never short enough to need the fallback in
    // AxisAngle.
    Vec3 axis{Unit(seed, k, 7) - 0.5, 0.5 + Unit(seed, k, 8), Unit(seed, k, 9) - 0.5};
    // The quaternion holds half the angle, so after a full round it returns with the opposite
    // sign, which is the same orientation.
    return AxisAngle(p, axis, a);
}

// Only the seven pose fields are written; id, mean error and params are left to the caller.
void StorePose(const Pose& pose, sRigidBodyData* rb) {
    rb->x = static_cast<float>(pose.p.x);
    rb->y = static_cast<float>(pose.p.y);
    rb->z = static_cast<float>(pose.p.z);
    rb->qx = static_cast<float>(pose.qx);
    rb->qy = static_cast<float>(pose.qy);
    rb->qz = static_cast<float>(pose.qz);
    rb->qw = static_cast<float>(pose.qw);
}

void StorePosition(Vec3 p, MarkerData m) {
    m[0] = static_cast<float>(p.x);
    m[1] = static_cast<float>(p.y);
    m[2] = static_cast<float>(p.z);
}

// The skeleton's shape: parent of each bone (-1 for the root) and its offset
// from the parent in metres.
struct BoneShape {
    const char* name;
    // An index into the same table, smaller than the bone's own in every row. ComposeSceneFrame
    // reads the parent's position before it computes the child's, so a reordered table must keep
    // this.
    int parent;
    // The root's offset counts from the floor, because ComposeSceneFrame starts the root at height
    // 0.
    float offset[3];
};
// The rest pose has the arms stretched sideways along x. Heights add up along a chain: the left
// toe ends at 0.95 - 0.42 - 0.41 - 0.05 = 0.07 m.
constexpr BoneShape kHuman[kHumanBones] = {
    {"Hip", -1, {0, 0.95f, 0}},           {"Ab", 0, {0, 0.08f, 0}},         {"Chest", 1, {0, 0.20f, 0}},
    {"Neck", 2, {0, 0.24f, 0}},           {"Head", 3, {0, 0.10f, 0}},       {"LShoulder", 2, {0.04f, 0.18f, 0}},
    {"LUArm", 5, {0.13f, 0, 0}},          {"LFArm", 6, {0.28f, 0, 0}},      {"LHand", 7, {0.24f, 0, 0}},
    {"RShoulder", 2, {-0.04f, 0.18f, 0}}, {"RUArm", 9, {-0.13f, 0, 0}},     {"RFArm", 10, {-0.28f, 0, 0}},
    {"RHand", 11, {-0.24f, 0, 0}},        {"LThigh", 0, {0.09f, 0, 0}},     {"LShin", 13, {0, -0.42f, 0}},
    {"LFoot", 14, {0, -0.41f, 0}},        {"RThigh", 0, {-0.09f, 0, 0}},    {"RShin", 16, {0, -0.42f, 0}},
    {"RFoot", 17, {0, -0.41f, 0}},        {"LToe", 15, {0, -0.05f, 0.14f}}, {"RToe", 18, {0, -0.05f, 0.14f}},
};

// Past the table each bone hangs on the one before it: bone 21 on bone 20 (RToe), bone 22 on bone
// 21. The parent's index therefore stays below the bone's here too.
int BoneParent(int bone) {
    return bone < kHumanBones ? kHuman[bone].parent : bone - 1;
}
Vec3 BoneOffset(int bone) {
    if (bone < kHumanBones) return {kHuman[bone].offset[0], kHuman[bone].offset[1], kHuman[bone].offset[2]};
    return {0, 0.05, 0};
}

// Analog samples: a few sines per channel, continuous from frame to frame.
float AnalogValue(uint32_t seed, int source, int channel, long long sample, double sampleRate) {
    // Each channel has a band of its own: channel 0 lies in 1 to 1.5 Hz, channel 1 in 2 to 2.5 Hz.
    // The high constant keeps these hash inputs apart from the salted path keys.
    double f = 1 + channel + 0.5 * Unit(seed, 0xA0000000u + source, channel);
    double amp = channel < 3 ? 400.0 : 40.0;
    // Time counts from sample 0 of the whole stream, not of the frame, which is what joins the
    // wave across frame boundaries.
    double t = sample / sampleRate;
    return static_cast<float>(amp * std::sin(2 * kPi * f * t) + 0.1 * amp * std::sin(2 * kPi * 7 * f * t));
}

// 30 timecode frames per second, starting at 01:00:00:00 for frame 0; the
// subframe counts scene frames inside one timecode frame.
void Timecode(int frameNumber, double frameRate, uint32_t* timecode, uint32_t* subframe) {
    long long n = frameNumber < 0 ? 0 : frameNumber;
    // At 120 frames per second, frame 7 gives 1.75: timecode frame 1, with 0.75 * 4 = 3 as its
    // subframe.
    double tcPosition = n * 30.0 / frameRate;
    // The small term keeps a position that rounding left just under a whole number from falling to
    // the timecode frame before.
    long long tcFrames = static_cast<long long>(std::floor(tcPosition + 1e-9));
    double perFrame = frameRate / 30.0;
    long long sub = static_cast<long long>(std::floor((tcPosition - tcFrames) * perFrame + 1e-6));
    long long seconds = tcFrames / 30;
    uint32_t ff = static_cast<uint32_t>(tcFrames % 30);
    uint32_t ss = static_cast<uint32_t>(seconds % 60);
    uint32_t mm = static_cast<uint32_t>(seconds / 60 % 60);
    // The hour starts at 1 and wraps after 23, so 23 hours into the stream it reads 0.
    uint32_t hh = static_cast<uint32_t>((1 + seconds / 3600) % 24);
    *timecode = hh << 24 | mm << 16 | ss << 8 | ff;
    *subframe = static_cast<uint32_t>(sub < 0 ? 0 : sub);
}

Vec3 MarkerOffset(uint32_t seed, int set, int marker) {
    // Set 2, marker 5 gives 0x03002005. Time is no input, so a marker keeps its offset in every
    // frame.
    uint32_t k = kMarkerSalt << 24 ^ static_cast<uint32_t>(set) << 12 ^ static_cast<uint32_t>(marker);
    return {0.1 * (Unit(seed, k, 1) - 0.5), 0.1 * (Unit(seed, k, 2) - 0.5), 0.1 * (Unit(seed, k, 3) - 0.5)};
}

// Every array comes from the C allocator, zeroed, as the decoders' do, so
// KestroHelper::FreeDescriptions releases a scene's descriptions and a frame's
// arrays never meet a mismatched release.
template <typename T>
T* NewZeroed(size_t count = 1) {
    // A zero count may make calloc return null, which would be taken for exhausted memory, so
    // callers ask for at least one element. No constructor runs; T must be a plain type.
    void* p = std::calloc(count, sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
}

// Text that is too long is cut and still terminated. It is passed as an argument, not as the
// format, so a percent sign in a name is copied as it is.
void CopyName(char* field, size_t width, const char* text) {
    std::snprintf(field, width, "%s", text);
}

// Expects a zeroed record: without markers the two array pointers are not touched and stay null.
void FillRigidBodyDescription(const SceneOptions& s, const char* name, int32_t id, int32_t parent, Vec3 offset,
                              int markerKey, sRigidBodyDescription* d) {
    CopyName(d->name, sizeof d->name, name);
    d->id = id;
    d->parentId = parent;
    d->offsetX = static_cast<float>(offset.x);
    d->offsetY = static_cast<float>(offset.y);
    d->offsetZ = static_cast<float>(offset.z);
    d->markerCount = s.rigidBodyMarkers;
    if (s.rigidBodyMarkers > 0) {
        d->markerPositions = NewZeroed<MarkerData>(static_cast<size_t>(s.rigidBodyMarkers));
        d->markerLabels = NewZeroed<int32_t>(static_cast<size_t>(s.rigidBodyMarkers));
        for (int k = 0; k < s.rigidBodyMarkers; ++k) {
            // Adding 0x800 moves these keys away from the plain set numbers that frames use. Rigid
            // body 0 uses 0x800; bone 0 of skeleton 0, whose markerKey is 0x400, uses 0xC00.
            StorePosition(MarkerOffset(s.seed, 0x800 + markerKey, k), d->markerPositions[k]);
            d->markerLabels[k] = k + 1;
        }
    }
}

}  // namespace

// Normalizing twice changes nothing more, so passing in a scene that is already normalized is
// fine. The caller's options are not modified.
SceneOptions NormalizedScene(const SceneOptions& in) {
    SceneOptions s = in;
    s.markerSets = Clamp(s.markerSets, 0, kMaxMarkerSets);
    s.markersPerSet = Clamp(s.markersPerSet, 0, kMaxHeapCount);
    s.unlabeledMarkers = Clamp(s.unlabeledMarkers, 0, kMaxHeapCount);
    s.rigidBodies = Clamp(s.rigidBodies, 0, kMaxRigidBodies);
    s.skeletons = Clamp(s.skeletons, 0, kMaxSkeletons);
    s.bonesPerSkeleton = Clamp(s.bonesPerSkeleton, 0, kMaxSkeletonRigidBodies);
    s.labeledMarkers = Clamp(s.labeledMarkers, 0, kMaxLabeledMarkers);
    s.forcePlates = Clamp(s.forcePlates, 0, kMaxForcePlates);
    s.devices = Clamp(s.devices, 0, frame_layout::kMaxFrameDevices);
    s.analogChannels = Clamp(s.analogChannels, 0, kMaxAnalogChannels);
    s.samplesPerChannel = Clamp(s.samplesPerChannel, 0, kMaxAnalogFrames);
    s.rigidBodyMarkers = Clamp(s.rigidBodyMarkers, 0, kMaxRigidBodyMarkers);
    // Written as a negation so that NaN, which fails every comparison, is caught as well. Every
    // frame time is divided by this rate.
    if (!(s.frameRate > 0) || !std::isfinite(s.frameRate)) s.frameRate = 120;
    return s;
}

// Visits every slot rather than the counted ones, so the arrays are released whatever the counts
// now say; slots never used must hold null. The pointers are cleared, so a second call does
// nothing and the record can be composed again. The record itself remains the caller's.
void FreeSceneFrame(sFrameOfMocapData* frame) {
    if (!frame) return;
    for (int i = 0; i < kMaxMarkerSets; ++i) {
        std::free(frame->markerSets[i].markers);
        frame->markerSets[i].markers = nullptr;
    }
    for (int i = 0; i < kMaxSkeletons; ++i) {
        std::free(frame->skeletons[i].rigidBodies);
        frame->skeletons[i].rigidBodies = nullptr;
    }
    std::free(frame->unlabeledMarkers);
    frame->unlabeledMarkers = nullptr;
}

void TestHost::BuildSceneFrame(const SceneOptions& options, int frameNumber, sFrameOfMocapData* out) {
    if (!out) return;
    // This clears the array pointers without releasing them, so a record that still holds a
    // frame's arrays must go through FreeSceneFrame first. The new arrays belong to the caller.
    std::memset(out, 0, sizeof *out);
    ComposeSceneFrame(NormalizedScene(options), frameNumber, out);
}

void ComposeSceneFrame(const SceneOptions& s, int frameNumber, sFrameOfMocapData* out) {
    // Seconds since frame 0: frame 60 at 120 frames per second is 0.5.
    const double t = frameNumber / s.frameRate;
    out->frameNumber = frameNumber;

    // Rigid bodies first: the marker sets are built around them.
    out->rigidBodyCount = s.rigidBodies;
    for (int i = 0; i < s.rigidBodies; ++i) {
        sRigidBodyData& rb = out->rigidBodies[i];
        rb.id = RigidBodyId(i);
        StorePose(PathPose(s.seed, kRigidSalt, static_cast<uint32_t>(i), t), &rb);
        rb.meanError = static_cast<float>(0.0002 + 0.0003 * (0.5 + 0.5 * std::sin(t + i)));
        rb.params = 0x01;  // tracked
        // The body is counted from 1, so 0 matches none. It disappears during odd seconds: at 120
        // frames per second, frames 120 to 239 are occluded.
        if (i + 1 == s.occludedBody && static_cast<long long>(std::floor(t)) % 2 == 1) {
            // The id stays, so the body is still listed. Marker sets built around it gather at the
            // origin while it is hidden.
            rb.x = rb.y = rb.z = rb.qx = rb.qy = rb.qz = rb.qw = 0;
            rb.params = 0;
        }
    }

    out->markerSetCount = s.markerSets;
    for (int m = 0; m < s.markerSets; ++m) {
        sMarkerSetData& set = out->markerSets[m];
        std::snprintf(set.name, sizeof set.name, "MarkerSet%d", m + 1);
        set.markerCount = s.markersPerSet;
        if (!set.markers)
            set.markers = NewZeroed<MarkerData>(static_cast<size_t>(s.markersPerSet > 0 ? s.markersPerSet : 1));
        // Sets share bodies when there are more sets than bodies: with 3 bodies, set index 4
        // follows body 1. Only the position is taken, so the markers do not turn with the body.
        Vec3 base = s.rigidBodies > 0
                        ? Vec3{out->rigidBodies[m % s.rigidBodies].x, out->rigidBodies[m % s.rigidBodies].y,
                               out->rigidBodies[m % s.rigidBodies].z}
                        : PathPose(s.seed, kMarkerSalt, static_cast<uint32_t>(m), t).p;
        for (int k = 0; k < s.markersPerSet; ++k) {
            Vec3 o = MarkerOffset(s.seed, m, k);
            StorePosition({base.x + o.x, base.y + o.y, base.z + o.z}, set.markers[k]);
        }
    }

    out->unlabeledMarkerCount = s.unlabeledMarkers;
    if (s.unlabeledMarkers > 0) {
        if (!out->unlabeledMarkers)
            out->unlabeledMarkers = NewZeroed<MarkerData>(static_cast<size_t>(s.unlabeledMarkers));
        for (int u = 0; u < s.unlabeledMarkers; ++u)
            StorePosition(PathPose(s.seed, kUnlabeledSalt, static_cast<uint32_t>(u), t).p, out->unlabeledMarkers[u]);
    }

    out->skeletonCount = s.skeletons;
    for (int sk = 0; sk < s.skeletons; ++sk) {
        sSkeletonData& skel = out->skeletons[sk];
        skel.id = SkeletonId(sk);
        skel.rigidBodyCount = s.bonesPerSkeleton;
        if (!skel.rigidBodies)
            skel.rigidBodies =
                NewZeroed<sRigidBodyData>(static_cast<size_t>(s.bonesPerSkeleton > 0 ? s.bonesPerSkeleton : 1));
        // Half the time makes skeletons travel at half pace. Only x and z of this pose are used;
        // the height comes from the bone table, which keeps the figure at floor level.
        Pose root = PathPose(s.seed, kSkeletonSalt, static_cast<uint32_t>(sk), t * 0.5);
        // World positions of the bones, parents before children.
        Vec3 world[kMaxSkeletonRigidBodies];
        // The world array has kMaxSkeletonRigidBodies entries, and only normalization keeps this
        // loop inside it.
        for (int b = 0; b < s.bonesPerSkeleton; ++b) {
            Vec3 o = BoneOffset(b);
            int parent = BoneParent(b);
            Vec3 from = parent < 0 ? Vec3{root.p.x, 0, root.p.z} : world[parent];
            // The parent's position already contains its own sway, so the motion adds up along a
            // chain: the left hand, seventh from the root, can move by up to 7 * 0.02 = 0.14 in x.
            double sway = 0.02 * std::sin(2 * t + b);
            world[b] = {from.x + o.x + sway, from.y + o.y, from.z + o.z + 0.5 * sway};
            sRigidBodyData& bone = skel.rigidBodies[b];
            bone.id = BoneId(sk, b);
            // The bone's turn is for show: it does not enter the positions of its children.
            StorePose(AxisAngle(world[b], {0, 1, 0}, 0.2 * std::sin(t + 0.3 * b)), &bone);
            bone.meanError = static_cast<float>(0.0004 + 0.0001 * (b % 4));
            bone.params = 0x01;
        }
    }

    out->labeledMarkerCount = s.labeledMarkers;
    for (int l = 0; l < s.labeledMarkers; ++l) {
        sLabeledMarkerData& lm = out->labeledMarkers[l];
        // Four markers to a model, both counted from 1: l = 5 gives model 2, member 2, or 0x20002.
        lm.id = ((l / 4 + 1) << 16) | (l % 4 + 1);
        Vec3 p = PathPose(s.seed, kLabeledSalt, static_cast<uint32_t>(l), t).p;
        lm.x = static_cast<float>(p.x);
        lm.y = static_cast<float>(p.y);
        lm.z = static_cast<float>(p.z);
        lm.size = 0.014f + 0.001f * static_cast<float>(l % 3);
        lm.params = static_cast<uint16_t>(l % 2 ? 0x02 : 0x00);
        lm.residual = static_cast<float>(0.0001 * (1 + l % 5));
    }

    // Analog sources deliver samplesPerChannel samples per scene frame.
    const double sampleRate = s.frameRate * (s.samplesPerChannel > 0 ? s.samplesPerChannel : 1);
    // Widened before multiplying, so large frame numbers do not overflow an int. With 10 samples
    // per frame, frame 12 covers samples 120 to 129 and frame 13 goes on at 130.
    const long long firstSample = static_cast<long long>(frameNumber) * s.samplesPerChannel;
    out->forcePlateCount = s.forcePlates;
    for (int p = 0; p < s.forcePlates; ++p) {
        sForcePlateData& fp = out->forcePlates[p];
        fp.id = ForcePlateId(p);
        fp.channelCount = s.analogChannels;
        for (int c = 0; c < s.analogChannels; ++c) {
            fp.channels[c].frameCount = s.samplesPerChannel;
            for (int k = 0; k < s.samplesPerChannel; ++k)
                fp.channels[c].values[k] = AnalogValue(s.seed, p, c, firstSample + k, sampleRate);
        }
    }
    out->deviceCount = s.devices;
    for (int d = 0; d < s.devices; ++d) {
        sDeviceData& dev = out->devices[d];
        dev.id = DeviceId(d);
        dev.channelCount = s.analogChannels;
        for (int c = 0; c < s.analogChannels; ++c) {
            dev.channels[c].frameCount = s.samplesPerChannel;
            // Sources from 100 up give devices waves of their own next to the plates, which count
            // from 0. The division brings an amplitude of 400 down to 4.
            for (int k = 0; k < s.samplesPerChannel; ++k)
                dev.channels[c].values[k] = AnalogValue(s.seed, 100 + d, c, firstSample + k, sampleRate) / 100.0f;
        }
    }

    Timecode(frameNumber, s.frameRate, &out->timecode, &out->timecodeSubframe);
    out->timestamp = t;
    out->params = 0;
}

namespace {

// Needs a zeroed list. Each record is attached to its entry right after allocation, so when a
// later allocation throws, the caller can still reach everything built so far through the list.
void FillDescriptions(const SceneOptions& s, sDataDescriptions* list) {
    // A list holds at most kMaxDescriptions entries; the scene's elements are
    // listed in the order marker sets, rigid bodies, skeletons, force plates,
    // devices, and whatever does not fit is left out.
    auto add = [list](int32_t type) -> sDataDescription* {
        if (list->descriptionCount >= kMaxDescriptions) return nullptr;
        // The entry counts before its record exists. If that allocation throws, the entry keeps
        // the null pointer it was zeroed to.
        sDataDescription* e = &list->descriptions[list->descriptionCount++];
        e->type = type;
        return e;
    };
    char name[kMaxNameLength];
    for (int m = 0; m < s.markerSets; ++m) {
        sDataDescription* e = add(DescriptionType_MarkerSet);
        if (!e) break;
        auto* d = NewZeroed<sMarkerSetDescription>();
        e->data.markerSetDescription = d;
        std::snprintf(d->name, sizeof d->name, "MarkerSet%d", m + 1);
        // The pointer array starts out as nulls, so if a name cannot be allocated, the names after
        // it are null and not stray pointers.
        d->markerNames = NewZeroed<char*>(static_cast<size_t>(s.markersPerSet > 0 ? s.markersPerSet : 1));
        d->markerCount = s.markersPerSet;
        for (int k = 0; k < s.markersPerSet; ++k) {
            d->markerNames[k] = NewZeroed<char>(kMaxNameLength);
            std::snprintf(d->markerNames[k], kMaxNameLength, "Marker%d", k + 1);
        }
    }
    for (int i = 0; i < s.rigidBodies; ++i) {
        sDataDescription* e = add(DescriptionType_RigidBody);
        if (!e) break;
        auto* d = NewZeroed<sRigidBodyDescription>();
        e->data.rigidBodyDescription = d;
        // Bodies beyond the supplied names get a numbered one: with two names given, the third
        // body becomes RigidBody3.
        if (static_cast<size_t>(i) < s.rigidBodyNames.size())
            std::snprintf(name, sizeof name, "%s", s.rigidBodyNames[static_cast<size_t>(i)].c_str());
        else
            std::snprintf(name, sizeof name, "RigidBody%d", i + 1);
        FillRigidBodyDescription(s, name, RigidBodyId(i), -1, {0, 0, 0}, i, d);
    }
    for (int sk = 0; sk < s.skeletons; ++sk) {
        sDataDescription* e = add(DescriptionType_Skeleton);
        if (!e) break;
        auto* d = NewZeroed<sSkeletonDescription>();
        e->data.skeletonDescription = d;
        std::snprintf(d->name, sizeof d->name, "Skeleton%d", sk + 1);
        d->id = SkeletonId(sk);
        d->rigidBodyCount = s.bonesPerSkeleton;
        for (int b = 0; b < s.bonesPerSkeleton; ++b) {
            if (b < kHumanBones)
                std::snprintf(name, sizeof name, "Skeleton%d_%s", sk + 1, kHuman[b].name);
            else
                std::snprintf(name, sizeof name, "Skeleton%d_Bone%d", sk + 1, b + 1);
            // Ids here are the table index plus one, and -1 still marks the root: Chest, index 2,
            // gets id 3 and parent 2. A frame's BoneId carries the same number in its low 16 bits,
            // with the skeleton's id above it.
            int parent = BoneParent(b);
            FillRigidBodyDescription(s, name, b + 1, parent < 0 ? -1 : parent + 1, BoneOffset(b),
                                     0x400 + sk * kMaxSkeletonRigidBodies + b, &d->rigidBodies[b]);
        }
    }
    static const char* const kPlateChannels[] = {"Fx", "Fy", "Fz", "Mx", "My", "Mz", "Cx", "Cz", "Tz"};
    for (int p = 0; p < s.forcePlates; ++p) {
        sDataDescription* e = add(DescriptionType_ForcePlate);
        if (!e) break;
        auto* d = NewZeroed<sForcePlateDescription>();
        e->data.forcePlateDescription = d;
        d->id = ForcePlateId(p);
        std::snprintf(d->serialNumber, sizeof d->serialNumber, "FP-%05d", p + 1);
        // The fourth value moves each plate along x by one plate width, as the corner points below
        // do, so plates lie edge to edge: plate 0 spans -0.3 to 0.3 and plate 1 spans 0.3 to 0.9.
        const float geometry[5] = {0.6f, 0.4f, 0.05f, 0.6f * static_cast<float>(p), 0};
        std::memcpy(d->plateGeometry, geometry, sizeof geometry);
        for (int r = 0; r < 12; ++r)
            for (int c = 0; c < 12; ++c)
                d->plateMatrix[r][c] = r == c ? 1.0f : 0.001f * static_cast<float>((r + c) % 5);
        // The corners run round the plate in order. The second value of each pair is stored as z,
        // since the plate lies flat at height 0.
        const float corners[4][2] = {{0.3f, 0.2f}, {-0.3f, 0.2f}, {-0.3f, -0.2f}, {0.3f, -0.2f}};
        for (int k = 0; k < 4; ++k) {
            d->platePoints[k][0] = corners[k][0] + 0.6f * static_cast<float>(p);
            d->platePoints[k][1] = 0;
            d->platePoints[k][2] = corners[k][1];
        }
        d->plateType = 2;
        d->channelDataType = 0;
        d->channelCount = s.analogChannels;
        for (int c = 0; c < s.analogChannels; ++c) {
            // The 9 is the length of kPlateChannels and must change with it; further channels are
            // numbered, starting with Channel10.
            if (c < 9)
                CopyName(d->channelNames[c], kMaxNameLength, kPlateChannels[c]);
            else
                std::snprintf(d->channelNames[c], kMaxNameLength, "Channel%d", c + 1);
        }
    }
    for (int i = 0; i < s.devices; ++i) {
        sDataDescription* e = add(DescriptionType_Device);
        if (!e) break;
        auto* d = NewZeroed<sDeviceDescription>();
        e->data.deviceDescription = d;
        d->id = DeviceId(i);
        std::snprintf(d->name, sizeof d->name, "Device%d", i + 1);
        std::snprintf(d->serialNumber, sizeof d->serialNumber, "DV-%05d", i + 1);
        d->deviceType = 1;
        d->channelDataType = 0;
        d->channelCount = s.analogChannels;
        for (int c = 0; c < s.analogChannels; ++c)
            std::snprintf(d->channelNames[c], kMaxNameLength, "AnalogIn%d", c + 1);
    }
}

}  // namespace

// The caller owns the result. Null means memory ran out, which TestHost::Start reports as
// descriptions that do not fit.
sDataDescriptions* TestHost::BuildSceneDescriptions(const SceneOptions& options) {
    sDataDescriptions* list = nullptr;
    try {
        list = NewZeroed<sDataDescriptions>();
        FillDescriptions(NormalizedScene(options), list);
    } catch (const std::bad_alloc&) {
        // Every count is set before its array, so a part-built list releases cleanly.
        KestroHelper::FreeDescriptions(list);
        return nullptr;
    }
    return list;
}

namespace {

// Encoded payload size of the scene's frame 0 in layout v; 0 when it does not fit.
size_t EncodedSize(const SceneOptions& s, ProtocolVersion v) {
    std::unique_ptr<char[]> buffer(new char[kMaxDatagramPayload]);
    // Value-initialized, so the array pointers start null and ComposeSceneFrame allocates them.
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    ComposeSceneFrame(s, 0, frame.get());
    ByteWriter w(buffer.get(), kMaxDatagramPayload);
    FrameEncodeOptions eo;
    eo.rigidBodyMarkers = s.rigidBodyMarkers;
    bool ok = EncodeFrameOfData(*frame, v, w, eo) && w.Ok();
    // The unique_ptr deletes the record but not the arrays it points to, so they are released here
    // on success and failure alike.
    FreeSceneFrame(frame.get());
    return ok ? w.Position() : 0;
}

// The largest n in [lo, hi] for which fits(n) holds, given that fits(lo) does.
template <typename Fits>
int LargestFitting(int lo, int hi, Fits fits) {
    // Throughout, lo is known to fit and everything above hi is known not to, which requires that
    // once a size fails, all larger ones fail. With bounds 0 and 7 and a limit of 5, it tries 4
    // (fits), 6 (fails) and 5 (fits).
    while (lo < hi) {
        // Rounds up: with lo = 3 and hi = 4, rounding down would try 3 again and again without
        // end.
        int mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

}  // namespace

SceneOptions TestHost::MaximalScene(ProtocolVersion v) {
    SceneOptions s = NormalizedScene(SceneOptions());
    // Grow rigid bodies and labeled markers together, then top up with
    // unlabeled markers (12 bytes each) to come within a few bytes of the limit.
    auto withBodies = [&](int n) {
        // The copy is not normalized again, so the search bounds must keep its counts within the
        // record's arrays.
        SceneOptions t = s;
        t.rigidBodies = n;
        t.labeledMarkers = n;
        return t;
    };
    int n = LargestFitting(0, kMaxRigidBodies, [&](int k) { return EncodedSize(withBodies(k), v) > 0; });
    s = withBodies(n);
    // The bound lies beyond reach: 6000 markers of 12 bytes are 72000 bytes, more than the 65503 a
    // payload holds. The search ends before the assignment, so each trial copies an unchanged s.
    s.unlabeledMarkers = LargestFitting(s.unlabeledMarkers, 6000, [&](int k) {
        SceneOptions t = s;
        t.unlabeledMarkers = k;
        return EncodedSize(t, v) > 0;
    });
    return s;
}

}  // namespace kestro::host
