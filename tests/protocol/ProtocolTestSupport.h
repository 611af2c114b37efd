// Shared helpers of the protocol tests: a capture of the library's log lines
// and heap-owned frame records (a frame is far too large for the stack).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "protocol/FrameDecoder.h"

namespace kestro::test {

struct LogLine {
    Verbosity level;
    std::string text;
};

// Installs itself as the process-wide log callback for its lifetime and keeps
// every line. Only one may exist at a time.
class LogCapture {
public:
    LogCapture() {
        Lines().clear();
        KestroHelper::SetErrorMsgHandlerFunc(&Record);
    }
    ~LogCapture() { KestroHelper::SetErrorMsgHandlerFunc(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<LogLine> out;
        out.swap(Lines());
        return out;
    }
    // Lines of exactly this level.
    std::vector<std::string> Take(Verbosity level) {
        std::vector<std::string> out;
        for (LogLine& line : Take())
            if (line.level == level) out.push_back(line.text);
        return out;
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<LogLine>& Lines() {
        static std::vector<LogLine> lines;
        return lines;
    }
    static void Record(Verbosity level, const char* message) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back({level, message});
    }
};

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
