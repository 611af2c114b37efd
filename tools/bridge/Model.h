// What the host's descriptions define, under names that are valid ROS 2
// names: the rigid bodies and the skeletons with their bones, found by the ids
// the frames carry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "KestroLib.h"

namespace kestro_bridge {

// A valid ROS name token for any text: letters, digits and underscores, no
// leading digit, no repeated or trailing underscore. Every other character
// (or run of them) becomes one underscore; a leading digit gets an
// underscore before it; text with nothing usable gives `fallback`.
std::string RosToken(const std::string& text, const std::string& fallback);

// A namespace of ROS name tokens separated by single slashes, without a
// leading or trailing slash ("kestro", "lab/kestro").
bool ValidRosNamespace(const std::string& ns);

struct Body {
    int32_t id = 0;
    std::string hostName;
    std::string rosName;  // unique among the bodies
};

struct Bone {
    int32_t id = 0;   // the bone's own id (the lower half of the id in the frames)
    int parent = -1;  // index of the parent bone in the skeleton, -1 for a root
    std::string hostName;
    std::string frame;  // tf frame: "<skeleton>/<bone>", unique within the skeleton
};

struct Skeleton {
    int32_t id = 0;
    std::string hostName;
    std::string rosName;  // unique among the skeletons
    std::vector<Bone> bones;
    std::map<int32_t, int> boneIndex;  // bone id -> index in bones

    const Bone* FindBone(int32_t boneId, int* index) const;
};

class Model {
public:
    // From the host's descriptions (null: an empty model). Names keep the
    // descriptions' order: of two that map to the same name, the first keeps
    // it and the second gets "_2" (then "_3", ...).
    static Model FromDescriptions(const sDataDescriptions* descriptions);

    const Body* FindBody(int32_t id) const;
    // A bone by the id a frame gives it within skeleton `skeletonId`.
    const Skeleton* FindSkeleton(int32_t id) const;

    const std::vector<Body>& Bodies() const { return bodies_; }
    const std::vector<Skeleton>& Skeletons() const { return skeletons_; }

    // The same names for the same ids (what decides whether topics change).
    bool SameNames(const Model& other) const;

    // The name table: one line per rigid body, skeleton and bone, host name
    // beside ROS name.
    std::string Table() const;

private:
    std::vector<Body> bodies_;
    std::vector<Skeleton> skeletons_;
    std::map<int32_t, size_t> bodyIndex_, skeletonIndex_;
};

}  // namespace kestro_bridge
