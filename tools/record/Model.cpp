/*
 * Turns the host's descriptions into a fixed list of columns, then finds each column's value in
 * later frames. The constructor walks the descriptions once per kind, appending points, channels
 * and skeletons, and notes in lookup maps which index each name or id received. Sample uses those
 * maps to put a frame's data, whatever its order, at the model's indices; entries the model does
 * not know are dropped, and columns the frame lacks keep their empty defaults. SameLayout compares
 * the resulting columns and skeletons of two models.
 */
#include "Model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestro::record {

namespace {

std::string Text(const char* field, size_t width) {
    return std::string(field, strnlen(field, width));
}

// The constructor and Sample both reduce bone ids with this, so a description and a frame match on
// the lower half even where their upper halves differ.
int32_t OwnBoneId(int32_t id) {
    int upper = 0, lower = 0;
    Kestro_DecodeID(id, &upper, &lower);
    return lower;
}

std::string OrDefault(std::string s, const std::string& fallback) {
    return s.empty() ? fallback : s;
}

}  // namespace

Model::Model(const sDataDescriptions* d) {
    if (d == nullptr) return;
    const int count = std::clamp(d->descriptionCount, 0, static_cast<int>(kMaxDescriptions));
    // Points: every marker set's markers first, then the rigid bodies; the
    // description's own order within each.
    for (int i = 0; i < count; ++i) {
        const sDataDescription& e = d->descriptions[i];
        const sMarkerSetDescription* m = e.type == DescriptionType_MarkerSet ? e.data.markerSetDescription : nullptr;
        if (!m) continue;
        const std::string set = Text(m->name, sizeof(m->name));
        const size_t markers = m->markerNames ? static_cast<size_t>(std::max(m->markerCount, 0)) : 0;
        // Stores where this set's markers start and how many there are, before any is added: a set
        // of 3 after 5 earlier points gets (5, 3). Frames are matched by this name; if it repeats,
        // emplace keeps the first entry.
        markerSets_.emplace(set, std::make_pair(points_.size(), markers));
        for (size_t k = 0; k < markers; ++k) {
            const char* name = m->markerNames[k];
            const std::string marker = name ? Text(name, kMaxNameLength) : "";
            // An unnamed marker is numbered from 1 within its set: the second one in "Arm" becomes
            // "Arm:Marker2".
            points_.push_back({set + ":" + OrDefault(marker, "Marker" + std::to_string(k + 1)), "marker"});
        }
    }
    for (int i = 0; i < count; ++i) {
        const sDataDescription& e = d->descriptions[i];
        const sRigidBodyDescription* r = e.type == DescriptionType_RigidBody ? e.data.rigidBodyDescription : nullptr;
        if (!r) continue;
        const std::string name = Text(r->name, sizeof(r->name));
        // The name is kept even when empty, so RigidBodyName returns "" for such a body while its
        // column shows the fallback with the id.
        rigidBodyNames_[r->id] = name;
        rigidBodyPoints_.emplace(r->id, points_.size());
        points_.push_back({OrDefault(name, "RigidBody" + std::to_string(r->id)), "rigid body"});
    }
    // Channels: the force plates', then the devices'.
    for (int i = 0; i < count; ++i) {
        const sDataDescription& e = d->descriptions[i];
        const sForcePlateDescription* p = e.type == DescriptionType_ForcePlate ? e.data.forcePlateDescription : nullptr;
        if (!p) continue;
        ForcePlate plate;
        plate.id = p->id;
        plate.type = p->plateType;
        // Copies raw bytes, so platePoints must have the same layout as `corners`: four points of
        // three floats.
        std::memcpy(plate.corners, p->platePoints, sizeof(plate.corners));
        plate.firstChannel = channels_.size();
        plate.channels = static_cast<size_t>(std::clamp(p->channelCount, 0, static_cast<int>(kMaxAnalogChannels)));
        const std::string source =
            OrDefault(Text(p->serialNumber, sizeof(p->serialNumber)), "Plate" + std::to_string(p->id));
        for (size_t c = 0; c < plate.channels; ++c) {
            const std::string channel = Text(p->channelNames[c], kMaxNameLength);
            channels_.push_back({source + ":" + OrDefault(channel, "Channel" + std::to_string(c + 1)),
                                 "force plate " + std::to_string(p->id)});
        }
        // The flag in the key keeps a plate and a device with the same id apart.
        analog_[{true, p->id}] = {plate.firstChannel, plate.channels};
        plates_.push_back(plate);
    }
    for (int i = 0; i < count; ++i) {
        const sDataDescription& e = d->descriptions[i];
        const sDeviceDescription* v = e.type == DescriptionType_Device ? e.data.deviceDescription : nullptr;
        if (!v) continue;
        const size_t first = channels_.size();
        const size_t n = static_cast<size_t>(std::clamp(v->channelCount, 0, static_cast<int>(kMaxAnalogChannels)));
        const std::string source = OrDefault(Text(v->name, sizeof(v->name)), "Device" + std::to_string(v->id));
        for (size_t c = 0; c < n; ++c) {
            const std::string channel = Text(v->channelNames[c], kMaxNameLength);
            channels_.push_back({source + ":" + OrDefault(channel, "Channel" + std::to_string(c + 1)),
                                 "device " + std::to_string(v->id)});
        }
        analog_[{false, v->id}] = {first, n};
    }
    for (int i = 0; i < count; ++i) {
        const sDataDescription& e = d->descriptions[i];
        const sSkeletonDescription* s = e.type == DescriptionType_Skeleton ? e.data.skeletonDescription : nullptr;
        if (!s) continue;
        Skeleton sk;
        sk.name = OrDefault(Text(s->name, sizeof(s->name)), "Skeleton" + std::to_string(s->id));
        sk.id = s->id;
        std::unordered_map<int32_t, size_t> byId;
        const int bones = std::clamp(s->rigidBodyCount, 0, static_cast<int>(kMaxSkeletonRigidBodies));
        for (int b = 0; b < bones; ++b) {
            const sRigidBodyDescription& r = s->rigidBodies[b];
            Bone bone;
            bone.name = OrDefault(Text(r.name, sizeof(r.name)), "Bone" + std::to_string(OwnBoneId(r.id)));
            bone.id = OwnBoneId(r.id);
            bone.offset[0] = r.offsetX;
            bone.offset[1] = r.offsetY;
            bone.offset[2] = r.offsetZ;
            // Maps the own id to the index the bone is about to take; on a repeated id the first
            // bone stays the one found.
            byId.emplace(bone.id, sk.bones.size());
            sk.bones.push_back(bone);
        }
        // Parents by id, once every bone is known; a parent that is not a
        // bone of this skeleton (or the bone itself) makes a root.
        for (int b = 0; b < bones; ++b) {
            const auto it = byId.find(OwnBoneId(s->rigidBodies[b].parentId));
            // The sign is tested on the raw parentId, so a negative one makes a root whatever its
            // decoded half would match. `it->second` is an index into bones, not an id: if the
            // bone with own id 7 was listed third, its children get parent 2.
            if (s->rigidBodies[b].parentId >= 0 && it != byId.end() && it->second != static_cast<size_t>(b))
                sk.bones[static_cast<size_t>(b)].parent = static_cast<int>(it->second);
        }
        // skeletons_ and boneIndex_ grow together, so the index stored here serves both; Sample
        // relies on this.
        skeletonIndex_.emplace(sk.id, skeletons_.size());
        boneIndex_.push_back(std::move(byId));
        skeletons_.push_back(std::move(sk));
    }
}

const std::string& Model::RigidBodyName(int32_t id) const {
    // The result is a reference, so the empty string needs static lifetime.
    static const std::string kNone;
    const auto it = rigidBodyNames_.find(id);
    return it == rigidBodyNames_.end() ? kNone : it->second;
}

void Model::Sample(const FrameData& f, Sampled* out) const {
    // Resets the points first, as `out` may hold the previous frame's values; a point with no
    // match below stays invalid with residual -1.
    out->points.assign(points_.size(), Sampled::Point{});
    for (const FrameData::MarkerSet& set : f.markerSets) {
        const auto it = markerSets_.find(set.name);
        if (it == markerSets_.end()) continue;
        // The frame may carry more markers than were described; without this limit the surplus
        // would run into the next columns.
        const size_t n = std::min(set.count, it->second.second);
        for (size_t k = 0; k < n; ++k) {
            // Positions are three floats each: with set.first 4 and k 1, p points at float 15.
            const float* p = &f.markers[3 * (set.first + k)];
            Sampled::Point& s = out->points[it->second.first + k];
            s.x = p[0], s.y = p[1], s.z = p[2];
            s.valid = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
        }
    }
    for (const sRigidBodyData& rb : f.rigidBodies) {
        const auto it = rigidBodyPoints_.find(rb.id);
        if (it == rigidBodyPoints_.end()) continue;
        Sampled::Point& s = out->points[it->second];
        s.x = rb.x, s.y = rb.y, s.z = rb.z;
        s.residual = rb.meanError;
        // An untracked rigid body's pose is the host's last guess, not a measurement.
        s.valid = (rb.params & 0x01) != 0 && std::isfinite(rb.x) && std::isfinite(rb.y) && std::isfinite(rb.z);
    }
    out->channels.assign(channels_.size(), Sampled::Channel{});
    for (const FrameData::Analog& a : f.analog) {
        const auto it = analog_.find({a.plate, a.id});
        if (it == analog_.end()) continue;
        const size_t n = std::min(a.channels, it->second.second);
        for (size_t c = 0; c < n; ++c) {
            const size_t src = a.firstChannel + c;
            // Channels are matched by position within their plate or device, since FrameData
            // carries no channel names.
            out->channels[it->second.first + c] = {f.samples.data() + f.channelFirst[src], f.channelCount[src]};
        }
    }
    out->bones.resize(skeletons_.size());
    // Null marks a bone as absent until the loop below finds it; this also drops pointers into the
    // previous frame.
    for (size_t s = 0; s < skeletons_.size(); ++s) out->bones[s].assign(skeletons_[s].bones.size(), nullptr);
    for (const FrameData::Skeleton& sk : f.skeletons) {
        const auto it = skeletonIndex_.find(sk.id);
        if (it == skeletonIndex_.end()) continue;
        const auto& byId = boneIndex_[it->second];
        for (size_t b = 0; b < sk.count; ++b) {
            const sRigidBodyData& bone = f.bones[sk.first + b];
            const auto found = byId.find(OwnBoneId(bone.id));
            if (found != byId.end()) out->bones[it->second][found->second] = &bone;
        }
    }
}

bool Model::SameLayout(const Model& o) const {
    auto sameColumns = [](const std::vector<Column>& a, const std::vector<Column>& b) {
        // The comparison covers order and length, so the same columns in another order count as
        // different.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Column& x, const Column& y) {
            return x.label == y.label && x.description == y.description;
        });
    };
    auto sameSkeleton = [](const Skeleton& a, const Skeleton& b) {
        return a.name == b.name && a.id == b.id &&
               std::equal(a.bones.begin(), a.bones.end(), b.bones.begin(), b.bones.end(),
                          [](const Bone& x, const Bone& y) {
                              // memcmp compares the offsets bit by bit, so 0 and -0 differ, while
                              // a NaN equals an identical one.
                              return x.name == y.name && x.id == y.id && x.parent == y.parent &&
                                     std::memcmp(x.offset, y.offset, sizeof(x.offset)) == 0;
                          });
    };
    return sameColumns(points_, o.points_) && sameColumns(channels_, o.channels_) &&
           std::equal(skeletons_.begin(), skeletons_.end(), o.skeletons_.begin(), o.skeletons_.end(), sameSkeleton);
}

}  // namespace kestro::record
