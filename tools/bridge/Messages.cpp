/*
 * Turns one captured frame into ROS 2 message records, reusing the same buffers from frame to
 * frame. Build takes the stamp from the chosen clock, looks the frame's ids up in the model,
 * leaves out what is not tracked, and packs the markers into one byte buffer. Bone poses that
 * arrive in world coordinates pass through the quaternion helpers to become relative to their
 * parent bone. The records borrow their strings, from the settings as well as the model, so both
 * must stay alive and unchanged while the records are in use.
 */
#include "Messages.h"

#include <cmath>
#include <cstring>

namespace kestro_bridge {

namespace {

// PointField datatypes.
constexpr uint8_t kUint8 = 2, kInt32 = 5, kFloat32 = 7;

// The pointer holds only while the string lives and is not modified.
char* Text(const std::string& s) {
    // The records' strings are char*; the writer only reads them.
    return const_cast<char*>(s.c_str());
}

// Bit 0 of params is the tracking flag: 0x03 counts as tracked, 0x02 does not. With flags false
// the bit is ignored and the answer is true.
bool IsTracked(const sRigidBodyData& rb, bool flags) {
    return !flags || (rb.params & 0x01) != 0;
}

// Quaternion product a * b in x, y, z, w order; as a rotation it applies b first, then a. The
// inputs are still read after out[0] is written, so out must not be the same array as a or b.
void Multiply(const double a[4], const double b[4], double out[4]) {
    out[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    out[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    out[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    out[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
}

// Rotates v by the unit quaternion q.
void Rotate(const double q[4], const double v[3], double out[3]) {
    const double p[4] = {v[0], v[1], v[2], 0};
    // The conjugate equals the inverse only for a unit quaternion; another length would scale the
    // result by its square. A quarter turn about z, q = (0, 0, 0.707, 0.707), takes v = (1, 0, 0)
    // to (0, 1, 0).
    const double c[4] = {-q[0], -q[1], -q[2], q[3]};
    double t[4], r[4];
    Multiply(q, p, t);
    Multiply(t, c, r);
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

void SetTransform(const Pose& p, geometry_msgs_msg_Transform* t) {
    t->translation.x = p.p[0];
    t->translation.y = p.p[1];
    t->translation.z = p.p[2];
    t->rotation.x = p.q[0];
    t->rotation.y = p.q[1];
    t->rotation.z = p.q[2];
    t->rotation.w = p.q[3];
}

}  // namespace

builtin_interfaces_msg_Time TimeFromNs(int64_t ns) {
    builtin_interfaces_msg_Time t;
    int64_t sec = ns / 1000000000;
    int64_t rest = ns % 1000000000;
    // Division truncates toward zero, but nanosec is unsigned and has to lie in 0 to 999999999, so
    // a negative rest borrows one second: -1 ns becomes sec -1, nanosec 999999999.
    if (rest < 0) {
        rest += 1000000000;
        --sec;
    }
    t.sec = static_cast<int32_t>(sec);
    t.nanosec = static_cast<uint32_t>(rest);
    return t;
}

builtin_interfaces_msg_Time TimeFromSeconds(double seconds) {
    // llround has no defined result for NaN or infinity, so such a time becomes the zero stamp.
    if (!std::isfinite(seconds)) seconds = 0;
    return TimeFromNs(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

builtin_interfaces_msg_Time StampOf(const FrameCopy& f, StampPolicy policy) {
    switch (policy) {
        case StampPolicy::Receive:
            return TimeFromNs(f.receivedNs);
        case StampPolicy::Host:
            return TimeFromSeconds(f.hostSeconds);
        case StampPolicy::Capture:
            // Leaves the switch for the return below, which also serves a value outside the enum.
            break;
    }
    return TimeFromNs(f.capturedNs);
}

Pose PoseOf(const sRigidBodyData& rb) {
    return Pose{{rb.x, rb.y, rb.z}, {rb.qx, rb.qy, rb.qz, rb.qw}};
}

// A parent at (1, 0, 0) turned a quarter about z and a child at (1, 2, 0) differ by (0, 2, 0);
// turned back, the offset is (2, 0, 0).
Pose Relative(const Pose& parent, const Pose& child) {
    // inverse(parent) * child: the rotation is conj(qp) * qc, the offset the
    // difference of the positions turned back by qp. The parent's quaternion
    // is normalised first, so a host's rounding does not scale the offset.
    double qp[4] = {parent.q[0], parent.q[1], parent.q[2], parent.q[3]};
    const double n = std::sqrt(qp[0] * qp[0] + qp[1] * qp[1] + qp[2] * qp[2] + qp[3] * qp[3]);
    if (n > 0) {
        for (double& v : qp) v /= n;
    } else {
        // An all-zero quaternion cannot be normalised; w = 1 makes it the identity, so the offset
        // stays unrotated and nothing is divided by zero.
        qp[3] = 1;
    }
    const double inv[4] = {-qp[0], -qp[1], -qp[2], qp[3]};
    const double d[3] = {child.p[0] - parent.p[0], child.p[1] - parent.p[1], child.p[2] - parent.p[2]};
    Pose r;
    Rotate(inv, d, r.p);
    Multiply(inv, child.q, r.q);
    return r;
}

// Sets up what stays the same for all frames; Build fills in the rest. The records point into this
// object's own vectors, which is why the class cannot be copied.
FrameMessages::FrameMessages() {
    std::memset(&tf_, 0, sizeof tf_);
    std::memset(&cloud_, 0, sizeof cloud_);
    // These offsets have to match the bytes Build writes for each marker, and the last field has
    // to end within kPointStep.
    static const struct {
        const char* name;
        uint32_t offset;
        uint8_t type;
    } kFields[] = {
        {"x", 0, kFloat32}, {"y", 4, kFloat32}, {"z", 8, kFloat32}, {"id", 12, kInt32}, {"labeled", 16, kUint8}};
    for (const auto& f : kFields) {
        sensor_msgs_msg_PointField p;
        p.name = const_cast<char*>(f.name);
        p.offset = f.offset;
        p.datatype = f.type;
        p.count = 1;
        fields_.push_back(p);
    }
    // Taken after the loop, because push_back may move the storage; fields_ must not grow
    // afterwards.
    cloud_.fields._buffer = fields_.data();
    cloud_.fields._length = cloud_.fields._maximum = static_cast<uint32_t>(fields_.size());
    cloud_.height = 1;
    cloud_.point_step = kPointStep;
    // Build copies the numbers in the machine's own byte order, so the flag follows the platform.
    cloud_.is_bigendian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    cloud_.is_dense = true;
}

void FrameMessages::Build(const FrameCopy& f, const Model& model, const MessageSettings& s) {
    const builtin_interfaces_msg_Time stamp = StampOf(f, s.stamp);
    std_msgs_msg_Header header;
    header.stamp = stamp;
    header.frame_id = Text(s.frameId);
    unknown_ = 0;

    // Clearing keeps the capacity for the next frame but ends the validity of the records handed
    // out before.
    poses_.clear();
    transforms_.clear();
    for (const sRigidBodyData& rb : f.bodies) {
        // The lookup precedes the tracking test, so an undescribed body is counted even while it
        // is occluded.
        const Body* body = model.FindBody(rb.id);
        if (!body) {
            ++unknown_;
            continue;
        }
        // An occluded body publishes nothing: no pose, no transform.
        if (!IsTracked(rb, s.trackingFlags)) continue;
        BodyPose bp;
        bp.body = body;
        bp.message.header = header;
        bp.message.pose.position = {rb.x, rb.y, rb.z};
        bp.message.pose.orientation = {rb.qx, rb.qy, rb.qz, rb.qw};
        poses_.push_back(bp);
        if (s.tf) {
            geometry_msgs_msg_TransformStamped t;
            t.header = header;
            t.child_frame_id = Text(body->rosName);
            SetTransform(PoseOf(rb), &t.transform);
            transforms_.push_back(t);
        }
    }

    for (const SkeletonPose& sp : f.skeletons) {
        const Skeleton* sk = model.FindSkeleton(sp.id);
        if (!sk) {
            ++unknown_;
            continue;
        }
        // Skeletons yield only transforms, so nothing remains to do without tf; the lookup above
        // still counts unknown ones.
        if (!s.tf) continue;
        // Both arrays run parallel to sk->bones and are reset here, so no pose of the previous
        // skeleton or frame shows through.
        boneWorld_.assign(sk->bones.size(), Pose{});
        boneSeen_.assign(sk->bones.size(), 0);
        for (const sRigidBodyData& rb : sp.bones) {
            int index = -1;
            int skeletonPart = 0, bonePart = 0;
            Kestro_DecodeID(rb.id, &skeletonPart, &bonePart);
            // index is set only when FindBone succeeds, so that test comes first. Undescribed
            // bones are skipped without adding to unknown_.
            if (!sk->FindBone(bonePart, &index) || !IsTracked(rb, s.trackingFlags)) continue;
            boneWorld_[static_cast<size_t>(index)] = PoseOf(rb);
            boneSeen_[static_cast<size_t>(index)] = 1;
        }
        // A second pass, because a child may come before its parent in the frame and needs the
        // parent's pose already stored.
        for (size_t i = 0; i < sk->bones.size(); ++i) {
            if (!boneSeen_[i]) continue;
            const Bone& b = sk->bones[i];
            geometry_msgs_msg_TransformStamped t;
            t.header = header;
            t.child_frame_id = Text(b.frame);
            if (b.parent >= 0) {
                // A bone whose parent is not tracked in this frame has no
                // transform to give.
                if (!boneSeen_[static_cast<size_t>(b.parent)]) continue;
                t.header.frame_id = Text(sk->bones[static_cast<size_t>(b.parent)].frame);
            }
            // Only a non-root bone given in world coordinates needs converting. In Parent mode the
            // pose is already relative, and a root keeps its pose and the settings' frame in both
            // modes.
            const Pose pose = (s.boneFrame == BoneFrame::World && b.parent >= 0)
                                  ? Relative(boneWorld_[static_cast<size_t>(b.parent)], boneWorld_[i])
                                  : boneWorld_[i];
            SetTransform(pose, &t.transform);
            transforms_.push_back(t);
        }
    }
    // Set once the list is complete, since growing it may move the storage.
    tf_.transforms._buffer = transforms_.data();
    tf_.transforms._length = tf_.transforms._maximum = static_cast<uint32_t>(transforms_.size());

    cloud_.header = header;
    cloud_.width = static_cast<uint32_t>(f.markers.size());
    // The cloud is a single row: 3 markers give width 3 and row_step 60.
    cloud_.row_step = kPointStep * cloud_.width;
    // Zero fill gives the padding bytes 17 to 19 of each point a defined value.
    cloudData_.assign(static_cast<size_t>(cloud_.row_step), 0);
    uint8_t* out = cloudData_.data();
    for (const MarkerPoint& m : f.markers) {
        std::memcpy(out + 0, &m.x, 4);
        std::memcpy(out + 4, &m.y, 4);
        std::memcpy(out + 8, &m.z, 4);
        std::memcpy(out + 12, &m.id, 4);
        out[16] = m.labeled;
        out += kPointStep;
    }
    // Refreshed on each Build, because assign may have moved the buffer.
    cloud_.data._buffer = cloudData_.data();
    cloud_.data._length = cloud_.data._maximum = static_cast<uint32_t>(cloudData_.size());
}

}  // namespace kestro_bridge
