// BVH: one file per skeleton (take.bvh; with several skeletons
// take_<skeleton>.bvh). The whole layout:
//
//   HIERARCHY
//   ROOT <bone>                        the skeleton's root bone
//   {
//     OFFSET 0 0 0                     the root moves by its channels alone
//     CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation
//     JOINT <bone>                     every child, depth first
//     {
//       OFFSET x y z                   the description's offset from its parent
//       CHANNELS 3 Zrotation Xrotation Yrotation
//       End Site { OFFSET 0 0 0 }      below each bone without children
//     }
//   }
//   MOTION
//   Frames: <count>                    ten zero-padded digits, rewritten at every sync
//   Frame Time: <1 / rate>
//   <root x y z, then per bone its three angles in degrees>, one line per frame
//
// Bone poses in frames are taken as world poses (as the host streams them);
// each joint's rotation is its parent's inverse times its own, as Euler angles
// in the channels' order (rotating axes Z, X, Y) from the library's helper.
// A bone missing from a frame, and a frame that was lost, keep the last pose.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "OutputFile.h"
#include "Writer.h"

namespace kestro::record {

namespace {

constexpr int kCountDigits = 10;
constexpr KestroEulerOrder kOrder = EulerOrder_ZXYr;  // the order of the channel names below
constexpr const char* kRotationChannels = "Zrotation Xrotation Yrotation";
constexpr double kDegrees = 57.295779513082320876798;

struct Quaternion {
    double x = 0, y = 0, z = 0, w = 1;
};

// conj(a) * b: b's rotation seen from a's frame.
Quaternion Relative(const Quaternion& a, const Quaternion& b) {
    const double ax = -a.x, ay = -a.y, az = -a.z, aw = a.w;
    return {aw * b.x + ax * b.w + ay * b.z - az * b.y, aw * b.y - ax * b.z + ay * b.w + az * b.x,
            aw * b.z + ax * b.y - ay * b.x + az * b.w, aw * b.w - ax * b.x - ay * b.y - az * b.z};
}

// BVH names are single words.
std::string Word(const std::string& s) {
    std::string out = s.empty() ? "Bone" : s;
    for (char& c : out)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '{' || c == '}') c = '_';
    return out;
}

std::string Count(uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0*" PRIu64, kCountDigits, n);
    return text;
}

// One skeleton's file.
class SkeletonFile {
public:
    bool Begin(const std::string& path, const Skeleton& sk, size_t index, double rate, std::string* error) {
        skeleton_ = &sk;
        index_ = index;
        const size_t n = sk.bones.size();
        std::vector<std::vector<size_t>> children(n);
        int root = -1;
        for (size_t b = 0; b < n; ++b) {
            if (sk.bones[b].parent >= 0) {
                children[static_cast<size_t>(sk.bones[b].parent)].push_back(b);
            } else if (root >= 0) {
                *error = "cannot record " + path + ": skeleton " + sk.name +
                         " has more than one root bone, and a BVH file holds one";
                return false;
            } else {
                root = static_cast<int>(b);
            }
        }
        if (root < 0) {
            *error = "cannot record " + path + ": skeleton " + sk.name + " has no root bone";
            return false;
        }
        std::string text = "HIERARCHY\n";
        Node(static_cast<size_t>(root), children, 0, &text);
        text += "MOTION\nFrames: ";
        const size_t countAt = text.size();
        text += Count(0);
        char frameTime[64];
        std::snprintf(frameTime, sizeof(frameTime), "\nFrame Time: %.9g\n", 1.0 / rate);
        text += frameTime;
        if (order_.size() != n) {
            *error = "cannot record " + path + ": skeleton " + sk.name + " has bones outside its hierarchy";
            return false;
        }
        world_.assign(n, Quaternion{});
        values_.assign(3 + 3 * n, 0.0f);
        auto stamp = [countAt](OutputFile& file, uint64_t frames, std::string* why) {
            const std::string count = Count(frames);
            return file.WriteAt(countAt, count.data(), count.size(), why);
        };
        if (!file_.Open(path, stamp, error)) return false;
        file_.File().Append(text);
        return file_.File().Flush(nullptr, error);
    }

    bool Frame(const Sampled* s, std::string* error) {
        if (s) Update(s->bones[index_]);
        OutputFile& out = file_.File();
        for (size_t i = 0; i < values_.size(); ++i) out.AppendFormat(i ? " %.9g" : "%.9g", values_[i]);
        out.Append("\n", 1);
        return file_.EndFrame(error);
    }

    FrameFile& File() { return file_; }
    uint64_t Frames() const { return file_.Frames(); }

private:
    void Node(size_t b, const std::vector<std::vector<size_t>>& children, int depth, std::string* text) {
        order_.push_back(b);
        const std::string indent(static_cast<size_t>(depth), '\t');
        const Bone& bone = skeleton_->bones[b];
        char line[160];
        *text += indent + (depth == 0 ? "ROOT " : "JOINT ") + Word(bone.name) + "\n" + indent + "{\n";
        if (depth == 0) {
            *text += indent + "\tOFFSET 0 0 0\n" + indent + "\tCHANNELS 6 Xposition Yposition Zposition " +
                     kRotationChannels + "\n";
        } else {
            std::snprintf(line, sizeof(line), "\tOFFSET %.9g %.9g %.9g\n", bone.offset[0], bone.offset[1],
                          bone.offset[2]);
            *text += indent + line + indent + "\tCHANNELS 3 " + kRotationChannels + "\n";
        }
        for (size_t c : children[b]) Node(c, children, depth + 1, text);
        if (children[b].empty())
            *text += indent + "\tEnd Site\n" + indent + "\t{\n" + indent + "\t\tOFFSET 0 0 0\n" + indent + "\t}\n";
        *text += indent + "}\n";
    }

    // The values of the bones this frame carries; the others keep theirs.
    void Update(const std::vector<const sRigidBodyData*>& poses) {
        for (size_t b = 0; b < poses.size(); ++b)
            if (poses[b]) world_[b] = {poses[b]->qx, poses[b]->qy, poses[b]->qz, poses[b]->qw};
        for (size_t i = 0; i < order_.size(); ++i) {
            const size_t b = order_[i];
            const sRigidBodyData* pose = poses[b];
            if (!pose) continue;
            const int parent = skeleton_->bones[b].parent;
            const Quaternion local = parent < 0 ? world_[b] : Relative(world_[static_cast<size_t>(parent)], world_[b]);
            const float q[4] = {static_cast<float>(local.x), static_cast<float>(local.y), static_cast<float>(local.z),
                                static_cast<float>(local.w)};
            float a1 = 0, a2 = 0, a3 = 0;
            KestroHelper::QuatToEuler(q, kOrder, a1, a2, a3);
            float* v = &values_[3 + 3 * i];
            v[0] = static_cast<float>(a1 * kDegrees);
            v[1] = static_cast<float>(a2 * kDegrees);
            v[2] = static_cast<float>(a3 * kDegrees);
            if (parent < 0) {
                values_[0] = pose->x;
                values_[1] = pose->y;
                values_[2] = pose->z;
            }
        }
    }

    const Skeleton* skeleton_ = nullptr;
    size_t index_ = 0;               // in the model's skeletons
    std::vector<size_t> order_;      // bones depth first, as the hierarchy lists them
    std::vector<Quaternion> world_;  // each bone's last world rotation
    std::vector<float> values_;      // the last frame's line
    FrameFile file_;
};

class BvhWriter : public Writer {
public:
    explicit BvhWriter(std::string path) : path_(std::move(path)) {}

    bool Begin(const Model& model, const TakeInfo& take, std::string* error) override {
        const auto& skeletons = model.Skeletons();
        files_ = std::vector<SkeletonFile>(skeletons.size());
        for (size_t i = 0; i < skeletons.size(); ++i) {
            paths_.push_back(skeletons.size() == 1 ? path_ : SkeletonPath(Word(skeletons[i].name)));
            if (!files_[i].Begin(paths_.back(), skeletons[i], i, take.rate, error)) return false;
        }
        return true;
    }

    bool Frame(const FrameData*, const Sampled* s, std::string* error) override {
        for (SkeletonFile& f : files_)
            if (!f.Frame(s, error)) return false;
        return true;
    }

    bool Sync(std::string* error) override {
        for (SkeletonFile& f : files_)
            if (!f.File().Sync(error)) return false;
        return true;
    }

    bool End(std::string* error) override {
        bool ok = true;
        for (SkeletonFile& f : files_) ok = f.File().End(ok ? error : &ignored_) && ok;
        return ok;
    }

    uint64_t Frames() const override {
        uint64_t least = 0;
        for (size_t i = 0; i < files_.size(); ++i)
            least = i == 0 ? files_[i].Frames() : std::min(least, files_[i].Frames());
        return least;
    }
    std::vector<std::string> Paths() const override { return paths_; }

private:
    // take.bvh -> take_<name>.bvh
    std::string SkeletonPath(const std::string& name) const {
        const size_t slash = path_.find_last_of('/');
        size_t dot = path_.find_last_of('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = path_.size();
        return path_.substr(0, dot) + "_" + name + path_.substr(dot);
    }

    std::string path_;
    std::vector<std::string> paths_;
    std::vector<SkeletonFile> files_;
    std::string ignored_;
};

}  // namespace

std::unique_ptr<Writer> MakeBvhWriter(const std::string& path) {
    return std::make_unique<BvhWriter>(path);
}

}  // namespace kestro::record
