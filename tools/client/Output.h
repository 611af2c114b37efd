// What kestro-client keeps of a frame, and the ways it prints one.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KestroLib.h"

namespace kestro::record {
struct FrameData;
}

namespace kestro_client {

// printf into a string (up to 511 characters).
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The frame callback's copy of one frame: only what the outputs use, so the
// library's thread spends little time in the callback.
struct FrameSnapshot {
    int32_t frameNumber = 0;
    double timestamp = 0;
    uint32_t timecode = 0;
    uint32_t timecodeSubframe = 0;
    double latency = 0;  // seconds; NaN when there is no estimate
    int markerSets = 0, unlabeledMarkers = 0, skeletons = 0, labeledMarkers = 0, forcePlates = 0, devices = 0;
    std::vector<sRigidBodyData> rigidBodies;
    // Skeleton ids and their bone poses; filled only when the output prints them.
    std::vector<std::pair<int32_t, std::vector<sRigidBodyData>>> skeletonBones;
    // What a recording writes of the frame; made only while recording.
    std::shared_ptr<const kestro::record::FrameData> recorded;
};

// The names the data descriptions give, for every output: rigid bodies by
// their ids, bones by their skeleton and the id frames carry.
class NameMap {
public:
    NameMap() = default;
    explicit NameMap(const sDataDescriptions* descriptions);
    // "" where the descriptions name nothing.
    const char* RigidBody(int id) const;
    // A frame's bone id packs its skeleton's id above the bone's own
    // (description) id; a description's bone id is the bone's own alone.
    // Both are split by the library's helper, so either form finds the bone.
    const char* Bone(int skeletonId, int boneId) const;

private:
    std::map<int, std::string> rigidBodies_;
    std::map<std::pair<int, int>, std::string> bones_;  // (skeleton id, bone's own id)
};

std::string TimecodeText(uint32_t timecode, uint32_t subframe);
std::string LatencyText(double seconds);
// Tracking flag of a rigid body: bit 0 of its flags.
inline bool Tracked(const sRigidBodyData& rb) {
    return (rb.params & 0x01) != 0;
}

void PrintServerDescription(FILE* out, const sServerDescription& d);
void PrintDescriptions(FILE* out, const sDataDescriptions* descriptions);

// `health`, when given, adds the client's stream counters as "health".
std::string JsonLine(const FrameSnapshot& f, const NameMap& names, const sKestroStreamStats* health = nullptr);
// The stream counters as one JSON object.
std::string JsonHealth(const sKestroStreamStats& h);
std::string PlainFrameLine(const FrameSnapshot& f, const NameMap& names);

// What the health line, the warning and the "why no data?" report say when
// the counters show a second stream on the client's group and port.
constexpr const char* kTwoStreams = "two streams seem to share this group and port; give each host its own";

struct LiveStats {
    uint64_t frames = 0;
    uint64_t overflow = 0;  // frames the tool could not keep up with
    double rate = 0;        // frames per second over the last second
    double secondsRunning = 0;
    sKestroStreamStats health{};  // the library's stream counters, read with the frames
};

std::string PlainSecondLine(const FrameSnapshot* latest, const LiveStats& stats);
// The stream counters that explain missing frames, one short text each.
std::vector<std::string> HealthCells(const sKestroStreamStats& h);
// The rate is measured over whole seconds; before the first one it is unknown.
std::string RateText(const LiveStats& stats);

}  // namespace kestro_client
