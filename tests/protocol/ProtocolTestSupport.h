// Shared helpers of the protocol tests: heap-owned frame records (a frame is
// far too large for the stack) and version names.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "protocol/FrameDecoder.h"
#include "support/LogCapture.h"

namespace kestro::test {

// The library's log lines (tests/support/LogCapture.h).
using kestro_test::LogCapture;
using kestro_test::LogLine;

// A zeroed frame record on the heap, as a client core starts one. Whatever the
// decoder allocates in it is released with it.
struct FrameDeleter {
    void operator()(sFrameOfMocapData* frame) const {
        ReleaseDecodedFrame(frame);
        std::free(frame);
    }
};
using FramePtr = std::unique_ptr<sFrameOfMocapData, FrameDeleter>;
inline FramePtr NewFrame() {
    return FramePtr(static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData))));
}

// A frame whose arrays were malloc'ed by the test itself.
struct OwnedFrameDeleter {
    void operator()(sFrameOfMocapData* frame) const {
        for (sMarkerSetData& set : frame->markerSets) std::free(set.markers);
        for (sSkeletonData& skeleton : frame->skeletons) std::free(skeleton.rigidBodies);
        std::free(frame->unlabeledMarkers);
        std::free(frame);
    }
};
using OwnedFramePtr = std::unique_ptr<sFrameOfMocapData, OwnedFrameDeleter>;

inline const char* VersionName(ProtocolVersion v) {
    static thread_local char text[16];
    std::snprintf(text, sizeof(text), "%u.%u", v.major, v.minor);
    return text;
}

}  // namespace kestro::test
