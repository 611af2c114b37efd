// What a recording holds, as the host's descriptions define it: the points
// (marker-set markers, then rigid bodies), the analog channels (force plates,
// then devices) and the skeletons. Built once per take; every writer names
// and orders its columns from it, and Sample() finds each of them in a frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Frame.h"
#include "KestroLib.h"

namespace kestro::record {

struct ForcePlate {
    int32_t id = 0;
    int32_t type = 0;
    float corners[4][3] = {};
    size_t firstChannel = 0;  // index into Model::channels
    size_t channels = 0;
};

struct Bone {
    std::string name;
    int32_t id = 0;        // the bone's own id (the lower half of the id frames carry)
    int parent = -1;       // index into Skeleton::bones; -1 for a root
    float offset[3] = {};  // from the parent, in the host's units
};

struct Skeleton {
    std::string name;
    int32_t id = 0;
    std::vector<Bone> bones;  // in description order
};

// One frame's values of a model's points, channels and bones.
struct Sampled {
    struct Point {
        float x = 0, y = 0, z = 0;
        float residual = -1;  // the host's error estimate; negative when it gives none
        bool valid = false;   // false: not seen in this frame
    };
    std::vector<Point> points;
    struct Channel {
        const float* values = nullptr;  // into the sampled frame
        uint32_t count = 0;
    };
    std::vector<Channel> channels;
    // Per model skeleton, per bone: its pose in the frame, or null when absent.
    std::vector<std::vector<const sRigidBodyData*>> bones;
};

class Model {
public:
    Model() = default;
    // Null descriptions give an empty model.
    explicit Model(const sDataDescriptions* descriptions);

    struct Column {
        std::string label;        // "set:marker", the rigid body's name, "plate:channel", "device:channel"
        std::string description;  // what kind of thing it is
    };
    const std::vector<Column>& Points() const { return points_; }
    const std::vector<Column>& Channels() const { return channels_; }
    const std::vector<ForcePlate>& Plates() const { return plates_; }
    const std::vector<Skeleton>& Skeletons() const { return skeletons_; }
    // "" where the descriptions name no rigid body of this id.
    const std::string& RigidBodyName(int32_t id) const;

    // Finds every point, channel and bone of the model in `frame`. The result
    // points into `frame`, which must outlive its use.
    void Sample(const FrameData& frame, Sampled* out) const;

    // Same columns and skeletons: a recording may go on in the same file.
    bool SameLayout(const Model& other) const;

private:
    std::vector<Column> points_;
    std::vector<Column> channels_;
    std::vector<ForcePlate> plates_;
    std::vector<Skeleton> skeletons_;
    std::map<int32_t, std::string> rigidBodyNames_;

    // Lookups from what a frame carries to the model's indices.
    std::unordered_map<std::string, std::pair<size_t, size_t>> markerSets_;  // name -> first point, markers
    std::unordered_map<int32_t, size_t> rigidBodyPoints_;                    // id -> point
    std::map<std::pair<bool, int32_t>, std::pair<size_t, size_t>> analog_;   // (plate?, id) -> first channel, count
    std::unordered_map<int32_t, size_t> skeletonIndex_;                      // id -> index in skeletons_
    std::vector<std::unordered_map<int32_t, size_t>> boneIndex_;             // per skeleton: own id -> bone
};

}  // namespace kestro::record
