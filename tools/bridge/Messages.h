// One frame as the messages of the ROS 2 topics: a PoseStamped per tracked
// rigid body, the TFMessage of the bodies and bones, the PointCloud2 of the
// markers. The records are the C types idlc makes from idl/; their strings
// and arrays point into the model and into buffers kept here, so a record is
// valid until the next Build or until the model changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Inbox.h"
#include "Model.h"
#include "geometry_msgs/msg/PoseStamped.h"
#include "sensor_msgs/msg/PointCloud2.h"
#include "tf2_msgs/msg/TFMessage.h"

namespace kestro_bridge {

// Which time a message's header carries (see docs/BRIDGE.md for the
// trade-offs).
enum class StampPolicy {
    Capture,  // when the frame was captured, on this machine's clock
    Receive,  // when the frame arrived here
    Host      // the host's own frame time, as it gives it
};

// How the host gives skeleton bone poses.
enum class BoneFrame {
    World,  // in the world frame, as the rigid bodies
    Parent  // relative to the parent bone (a root bone: to the world)
};

struct MessageSettings {
    std::string frameId = "world";
    StampPolicy stamp = StampPolicy::Capture;
    BoneFrame boneFrame = BoneFrame::World;
    bool tf = true;
    // Whether the frames carry tracking flags (protocol 2.6 and later). A
    // host before that gives none, so every body counts as tracked.
    bool trackingFlags = true;
};

builtin_interfaces_msg_Time TimeFromNs(int64_t ns);
builtin_interfaces_msg_Time TimeFromSeconds(double seconds);
builtin_interfaces_msg_Time StampOf(const FrameCopy& f, StampPolicy policy);

struct Pose {
    double p[3];  // x, y, z
    double q[4];  // x, y, z, w
};
Pose PoseOf(const sRigidBodyData& rb);
// `child` in the frame of `parent`, both given in one common frame.
Pose Relative(const Pose& parent, const Pose& child);

// The layout of one marker in the point cloud.
constexpr uint32_t kPointStep = 20;  // x, y, z float32; id int32; labeled uint8; 3 bytes padding

class FrameMessages {
public:
    FrameMessages();
    FrameMessages(const FrameMessages&) = delete;
    FrameMessages& operator=(const FrameMessages&) = delete;

    void Build(const FrameCopy& frame, const Model& model, const MessageSettings& settings);

    struct BodyPose {
        const Body* body;
        geometry_msgs_msg_PoseStamped message;
    };
    const std::vector<BodyPose>& Poses() const { return poses_; }
    const tf2_msgs_msg_TFMessage& Tf() const { return tf_; }
    const sensor_msgs_msg_PointCloud2& Markers() const { return cloud_; }
    // Bodies and skeletons in the frame that the model does not describe.
    int Unknown() const { return unknown_; }

private:
    std::vector<BodyPose> poses_;
    std::vector<geometry_msgs_msg_TransformStamped> transforms_;
    tf2_msgs_msg_TFMessage tf_;
    std::vector<sensor_msgs_msg_PointField> fields_;
    std::vector<uint8_t> cloudData_;
    sensor_msgs_msg_PointCloud2 cloud_;
    std::vector<Pose> boneWorld_;  // per bone of the skeleton at hand
    std::vector<char> boneSeen_;
    int unknown_ = 0;
};

}  // namespace kestro_bridge
