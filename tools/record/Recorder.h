// Recording a stream of frames to a file in one of four formats: CSV (one row
// per rigid body per frame), C3D, TRC and BVH. The recorder keeps time: C3D,
// TRC and BVH get one frame per host frame number in the recording's range,
// lost frames written as missing. A host restart (frame numbers starting
// again) or a model that changed ends the take; the next one goes to
// take-2.ext, take-3.ext, and so on.
//
// Every call comes from one thread; frames are taken as copies (Frame.h),
// which any thread may make.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Frame.h"
#include "KestroLib.h"
#include "Model.h"
#include "Writer.h"

namespace kestro::record {

enum class Format { Csv, C3d, Trc, Bvh };

// "csv", "c3d", "trc", "bvh" (any case).
bool ParseFormat(const std::string& name, Format* out);
// By the file name's extension; false when it names no format.
bool FormatFromPath(const std::string& path, Format* out);
const char* FormatName(Format format);

// take.c3d, take-2.c3d, ... for take 1, 2, ...
std::string TakePath(const std::string& path, int take);

class Recorder {
public:
    using Notice = std::function<void(const std::string&)>;
    // Asks the host for its model again; null when it gave none.
    using ModelSource = std::function<std::unique_ptr<Model>()>;

    Recorder(std::string path, Format format);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void SetNotice(Notice notice) { notice_ = std::move(notice); }
    void SetModelSource(ModelSource source) { modelSource_ = std::move(source); }

    // Takes the model and, for CSV, opens the file at once. C3D, TRC and BVH
    // open theirs when the frame rate is known (from the first two frames'
    // timestamps). False with a reason when the format cannot record this
    // model (BVH without a skeleton) or the file cannot be written.
    bool Start(const sDataDescriptions* descriptions, std::string* error);
    // One frame as it arrived. False once the recording failed; it has
    // stopped then, and what the file holds is readable.
    bool Write(const FrameData& frame, std::string* error);
    // Once a second: frames to the file and the frame count updated.
    bool Tick(std::string* error);
    // The host may have restarted: ends the take if its model changed.
    bool CheckModel(std::string* error);
    bool Close(std::string* error);

    uint64_t Frames() const;                       // in the current take
    uint64_t FramesWritten() const;                // in every take, lost ones included
    uint64_t FramesLate() const { return late_; }  // arrived after a newer one, not written
    std::vector<std::string> Paths() const;        // every file written so far
    int Take() const { return take_; }

private:
    bool BeginTake(std::string* error);
    bool EndTake(std::string* error);
    bool Put(const FrameData& frame, std::string* error);
    bool Fail(const std::string& what, std::string* error);
    double PendingRate() const;

    std::string path_;
    Format format_;
    Notice notice_;
    ModelSource modelSource_;
    std::unique_ptr<Model> model_;
    std::unique_ptr<Writer> writer_;  // null until the take begins
    std::vector<FrameData> pending_;  // frames before the take began
    Sampled sampled_;
    int take_ = 1;
    bool failed_ = false;
    bool haveLast_ = false;
    int32_t last_ = 0;  // newest host frame number written
    uint64_t late_ = 0;
    uint64_t earlierTakes_ = 0;       // frames in finished takes
    std::vector<std::string> paths_;  // of finished takes
};

}  // namespace kestro::record
