// The synthetic scene of the test host: frames and descriptions computed from
// the scene options, the seed and the frame number alone, so that the host and
// a test that predicts its frames always agree.
#pragma once

#include "KestroLib.h"
#include "TestHost.h"

namespace kestro::host {

// The largest payload one IPv4 UDP datagram carries: 65535 bytes less the IP
// and UDP headers and the packet header. The 16-bit length field could state
// more, but such a packet can never be sent.
constexpr int kMaxDatagramPayload = 65535 - 20 - 8 - 4;

// The options with every count cut into what the records and the wire allow
// (and a positive frame rate). The host and BuildSceneFrame both work on this.
SceneOptions NormalizedScene(const SceneOptions& scene);

// Writes every field of frame `frameNumber` that the scene's counts cover
// (host clock timestamps aside). The marker set, skeleton and unlabeled marker
// arrays are allocated where null and reused otherwise, so a record composed
// again must have been composed before from the same scene. `scene` must be
// normalized. Release the arrays with FreeSceneFrame.
void ComposeSceneFrame(const SceneOptions& scene, int frameNumber, sFrameOfMocapData* out);

// Bones of the built-in skeleton shape; skeletons with more bones continue the
// last chain.
constexpr int kHumanBones = 21;

// Ids of scene elements, shared by frames and descriptions. Bone and labeled
// marker ids are packed as (model << 16) | member.
inline int32_t RigidBodyId(int index) {
    return index + 1;
}
inline int32_t SkeletonId(int index) {
    return index + 1;
}
inline int32_t BoneId(int skeleton, int bone) {
    return (SkeletonId(skeleton) << 16) | (bone + 1);
}
inline int32_t ForcePlateId(int index) {
    return index + 1;
}
inline int32_t DeviceId(int index) {
    return index + 1;
}

}  // namespace kestro::host
