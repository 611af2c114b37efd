/*
 * Builds the tables that lead from the ids in a frame to names usable in ROS. FromDescriptions
 * copies what it needs out of the host's list, so the list can be freed afterwards: it reads the
 * fixed-width names, reduces them to tokens, makes them unique and links bones to their parents.
 * Entries live in vectors in description order, and maps from id to position serve the lookups.
 * SameNames compares two finished models, and Table prints one for people to read.
 */
#include "Model.h"

#include <cstdio>
#include <set>

namespace kestro_bridge {

namespace {

// Spelled out as ASCII ranges, so the result does not depend on the locale and bytes of accented
// letters do not pass.
bool IsAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Names handed out so far; a clash gets the first free "_N" suffix.
class UniqueNames {
public:
    // Suffixed names are recorded too, so a later name cannot collide with one: "a", "a", "a_2"
    // give "a", "a_2", "a_2_2".
    std::string Take(const std::string& base) {
        std::string name = base;
        for (int n = 2; used_.count(name); ++n) name = base + "_" + std::to_string(n);
        used_.insert(name);
        return name;
    }

private:
    std::set<std::string> used_;
};

// Reads up to the first NUL or the full width, whichever comes first, so a name that fills its
// array needs no terminator.
std::string FixedName(const char* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n]) ++n;
    return std::string(field, n);
}

}  // namespace

// "Left Arm #2" becomes "Left_Arm_2": the space and the # form one run and give one underscore. An
// underscore in the input is treated like any other separator.
std::string RosToken(const std::string& text, const std::string& fallback) {
    std::string out;
    for (char c : text) {
        if (IsAlnum(c)) {
            out += c;
        } else if (!out.empty() && out.back() != '_') {
            // Reached only after a letter or digit, which drops leading separators and collapses
            // runs.
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty()) return fallback;
    // Done last, so that the underscore put in front is not taken for a separator: "2nd" becomes
    // "_2nd".
    if (out[0] >= '0' && out[0] <= '9') out.insert(out.begin(), '_');
    return out;
}

// Checks one token per round, from start up to the next slash or the end.
bool ValidRosNamespace(const std::string& ns) {
    if (ns.empty()) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = ns.find('/', start);
        const std::string token = ns.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // An empty token reveals a leading, doubled or trailing slash: "lab/" leaves an empty
        // token after the slash and fails.
        if (token.empty() || (token[0] >= '0' && token[0] <= '9')) return false;
        for (char c : token)
            if (!IsAlnum(c) && c != '_') return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// On a miss index is left untouched, so callers must test the result first. The pointer refers
// into bones and ends with any change to that vector.
const Bone* Skeleton::FindBone(int32_t boneId, int* index) const {
    const auto it = boneIndex.find(boneId);
    if (it == boneIndex.end()) return nullptr;
    if (index) *index = it->second;
    return &bones[static_cast<size_t>(it->second)];
}

Model Model::FromDescriptions(const sDataDescriptions* d) {
    Model m;
    if (!d) return m;
    UniqueNames bodyNames, skeletonNames;
    // Brings the reported count into the range 0 to kMaxDescriptions before it is used as a loop
    // bound; -1 reads nothing.
    const int count = d->descriptionCount < 0 ? 0 : std::min<int>(d->descriptionCount, kMaxDescriptions);
    for (int i = 0; i < count; ++i) {
        const sDataDescription& e = d->descriptions[i];
        // An entry of another type, or one whose description pointer is null, matches neither
        // branch and is passed over.
        if (e.type == DescriptionType_RigidBody && e.data.rigidBodyDescription) {
            const sRigidBodyDescription& rb = *e.data.rigidBodyDescription;
            if (m.bodyIndex_.count(rb.id)) continue;  // the first description of an id counts
            Body b;
            b.id = rb.id;
            b.hostName = FixedName(rb.name, sizeof rb.name);
            // The fallback carries the id, so a name without any letter or digit still gives a
            // recognisable topic name.
            b.rosName = bodyNames.Take(RosToken(b.hostName, "rigid_body_" + std::to_string(rb.id)));
            // The size before push_back is the position the body is about to take, so this line
            // must come first. Positions, unlike pointers, stay right when the vector grows or the
            // model is moved.
            m.bodyIndex_[b.id] = m.bodies_.size();
            m.bodies_.push_back(std::move(b));
        } else if (e.type == DescriptionType_Skeleton && e.data.skeletonDescription) {
            const sSkeletonDescription& sd = *e.data.skeletonDescription;
            if (m.skeletonIndex_.count(sd.id)) continue;
            Skeleton s;
            s.id = sd.id;
            s.hostName = FixedName(sd.name, sizeof sd.name);
            s.rosName = skeletonNames.Take(RosToken(s.hostName, "skeleton_" + std::to_string(sd.id)));
            // Fresh for each skeleton: two skeletons may both have a bone "Hip", and the unique
            // skeleton name in front keeps the frames apart.
            UniqueNames boneNames;
            // Bounds the count as above, so a negative one gives a skeleton without bones.
            const int bones = std::max(0, std::min<int>(sd.rigidBodyCount, kMaxSkeletonRigidBodies));
            for (int k = 0; k < bones; ++k) {
                const sRigidBodyDescription& bd = sd.rigidBodies[k];
                if (s.boneIndex.count(bd.id)) continue;
                Bone b;
                b.id = bd.id;
                b.hostName = FixedName(bd.name, sizeof bd.name);
                // A bone "Hip" of skeleton "Suit 1" gets the frame "Suit_1/Hip". The slash is
                // added after cleaning, as RosToken would turn it into an underscore.
                b.frame = s.rosName + "/" + boneNames.Take(RosToken(b.hostName, "bone_" + std::to_string(bd.id)));
                s.boneIndex[b.id] = static_cast<int>(s.bones.size());
                s.bones.push_back(std::move(b));
            }
            // Parents by id, once every bone is known; a parent that is not
            // in the skeleton (or the bone itself) makes the bone a root.
            for (int k = 0; k < bones && k < static_cast<int>(s.bones.size()); ++k) {
                const int32_t parentId = sd.rigidBodies[k].parentId;
                const auto it = s.boneIndex.find(parentId);
                Bone& b = s.bones[s.boneIndex[sd.rigidBodies[k].id]];
                if (it != s.boneIndex.end() && it->second != s.boneIndex[b.id]) b.parent = it->second;
            }
            // A chain of parents that loops has no root: cut it at the bone
            // where it closes, so every walk up the tree ends.
            for (size_t k = 0; k < s.bones.size(); ++k) {
                // The starting bone counts as visited, so a walk that comes back to it is
                // recognised.
                std::set<int> seen{static_cast<int>(k)};
                for (int p = s.bones[k].parent; p >= 0; p = s.bones[static_cast<size_t>(p)].parent) {
                    // insert reports false for a bone already visited. With 0 under 1 and 1 under
                    // 0, the walk from 0 goes to 1 and back to 0, so bone 0 becomes a root and
                    // bone 1 stays its child.
                    if (!seen.insert(p).second) {
                        s.bones[k].parent = -1;
                        break;
                    }
                }
            }
            m.skeletonIndex_[s.id] = m.skeletons_.size();
            m.skeletons_.push_back(std::move(s));
        }
    }
    return m;
}

// Gives null for an unknown id. The pointer refers into this model's vector, so it must not be
// used once the model is replaced or destroyed.
const Body* Model::FindBody(int32_t id) const {
    const auto it = bodyIndex_.find(id);
    return it == bodyIndex_.end() ? nullptr : &bodies_[it->second];
}

const Skeleton* Model::FindSkeleton(int32_t id) const {
    const auto it = skeletonIndex_.find(id);
    return it == skeletonIndex_.end() ? nullptr : &skeletons_[it->second];
}

// Compares position by position, so the same entries in another order count as different. Host
// names are not compared: a renamed body whose ROS name stays the same makes no difference.
bool Model::SameNames(const Model& o) const {
    if (bodies_.size() != o.bodies_.size() || skeletons_.size() != o.skeletons_.size()) return false;
    for (size_t i = 0; i < bodies_.size(); ++i)
        if (bodies_[i].id != o.bodies_[i].id || bodies_[i].rosName != o.bodies_[i].rosName) return false;
    for (size_t i = 0; i < skeletons_.size(); ++i) {
        const Skeleton &a = skeletons_[i], &b = o.skeletons_[i];
        // The bone counts are compared first, since the loop below indexes both lists with the
        // same k.
        if (a.id != b.id || a.rosName != b.rosName || a.bones.size() != b.bones.size()) return false;
        for (size_t k = 0; k < a.bones.size(); ++k)
            if (a.bones[k].id != b.bones[k].id || a.bones[k].frame != b.bones[k].frame ||
                a.bones[k].parent != b.bones[k].parent)
                return false;
    }
    return true;
}

std::string Model::Table() const {
    std::string s;
    char line[700];
    auto row = [&](const char* kind, int32_t id, const std::string& host, const std::string& ros) {
        // The widths are minimums, so a longer host name pushes the arrow to the right instead of
        // being cut to its column. The heading below is spaced to match this format; change both
        // together.
        std::snprintf(line, sizeof line, "  %-10s %6d  %-28s -> %s\n", kind, id, ("\"" + host + "\"").c_str(),
                      ros.c_str());
        s += line;
    };
    s += "  kind           id  host name                       ROS name\n";
    for (const Body& b : bodies_) row("rigid body", b.id, b.hostName, b.rosName);
    for (const Skeleton& sk : skeletons_) {
        row("skeleton", sk.id, sk.hostName, sk.rosName);
        for (const Bone& b : sk.bones) {
            // parent is a position in the same skeleton's bones, not an id, and a negative one
            // marks a root.
            const std::string parent = b.parent < 0 ? "(root)" : sk.bones[static_cast<size_t>(b.parent)].frame;
            row("bone", b.id, b.hostName, b.frame + "  parent " + parent);
        }
    }
    if (bodies_.empty() && skeletons_.empty()) s += "  (the host describes no rigid body or skeleton)\n";
    return s;
}

}  // namespace kestro_bridge
