// A frame as the recorders keep it: a compact copy of the parts of a library
// frame that any recording format writes, made on the receiving thread and
// written out on another. It holds only the valid entries of each list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KestroLib.h"

namespace kestro::record {

struct FrameData {
    int32_t frameNumber = 0;
    double timestamp = 0;  // the host's, in seconds
    uint32_t timecode = 0;
    uint32_t timecodeSubframe = 0;
    double received = 0;  // the local steady clock when it was copied, in seconds

    struct MarkerSet {
        std::string name;
        size_t first = 0;  // index of its first position in `markers`
        size_t count = 0;
    };
    std::vector<MarkerSet> markerSets;
    std::vector<float> markers;  // x, y, z of every marker set's markers in turn

    std::vector<sRigidBodyData> rigidBodies;

    struct Skeleton {
        int32_t id = 0;
        size_t first = 0;  // index of its first bone in `bones`
        size_t count = 0;
    };
    std::vector<Skeleton> skeletons;
    std::vector<sRigidBodyData> bones;

    // Force plates and devices alike: each channel's samples of this frame.
    struct Analog {
        int32_t id = 0;
        bool plate = false;       // a force plate (else a device)
        size_t firstChannel = 0;  // index into channelFirst and channelCount
        size_t channels = 0;
    };
    std::vector<Analog> analog;
    std::vector<size_t> channelFirst;    // index of the channel's first sample in `samples`
    std::vector<uint32_t> channelCount;  // the channel's samples in this frame
    std::vector<float> samples;
};

// Fills `out` from the library's frame, reusing its storage. Counts outside
// their capacities are cut to them; null arrays count as empty.
void CopyFrame(const sFrameOfMocapData& frame, FrameData* out);

}  // namespace kestro::record
