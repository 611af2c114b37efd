// TRC, the tab-separated marker file OpenSim reads. The whole layout:
//
//   PathFileType  4  (X/Y/Z)  <file name>
//   DataRate  CameraRate  NumFrames  NumMarkers  Units  OrigDataRate  OrigDataStartFrame  OrigNumFrames
//   <rate>    <rate>      <count>    <markers>   m      <rate>        1                   <count>
//   Frame#  Time  <name 1>  (two empty)  <name 2>  ...
//           (empty)  X1  Y1  Z1  X2  Y2  Z2 ...
//   (an empty line)
//   1  0  x y z of every marker ...    one line per frame, Frame# from 1,
//                                      Time from 0 in steps of 1 / rate
//
// The markers are the model's points (marker-set markers, then rigid bodies).
// A marker not seen in a frame has three empty fields. Both counts are ten
// zero-padded digits, rewritten in place at every sync.
#include <cinttypes>
#include <cstdio>

#include "OutputFile.h"
#include "Writer.h"

namespace kestro::record {

namespace {

constexpr int kCountDigits = 10;

// Names go between tabs: no tab or line break of their own.
std::string Field(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

std::string Count(uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0*" PRIu64, kCountDigits, n);
    return text;
}

class TrcWriter : public SingleFileWriter {
public:
    explicit TrcWriter(std::string path) : SingleFileWriter(std::move(path)) {}

    bool Begin(const Model& model, const TakeInfo& take, std::string* error) override {
        model_ = &model;
        rate_ = take.rate;
        auto stamp = [this](OutputFile& file, uint64_t frames, std::string* why) {
            const std::string count = Count(frames);
            return file.WriteAt(countAt_[0], count.data(), count.size(), why) &&
                   file.WriteAt(countAt_[1], count.data(), count.size(), why);
        };
        if (!file_.Open(path_, stamp, error)) return false;
        const size_t slash = path_.find_last_of('/');
        const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        const auto& points = model.Points();
        std::string head = "PathFileType\t4\t(X/Y/Z)\t" + Field(name) + "\n";
        head += "DataRate\tCameraRate\tNumFrames\tNumMarkers\tUnits\tOrigDataRate\tOrigDataStartFrame\tOrigNumFrames\n";
        char rate[64];
        std::snprintf(rate, sizeof(rate), "%.9g", take.rate);
        head += std::string(rate) + "\t" + rate + "\t";
        countAt_[0] = head.size();
        head += Count(0) + "\t" + std::to_string(points.size()) + "\tm\t" + rate + "\t1\t";
        countAt_[1] = head.size();
        head += Count(0) + "\n";
        head += "Frame#\tTime";
        for (const auto& p : points) head += "\t" + Field(p.label) + "\t\t";
        head += "\n\t";
        for (size_t i = 1; i <= points.size(); ++i) {
            const std::string n = std::to_string(i);
            head += "\tX" + n + "\tY" + n + "\tZ" + n;
        }
        head += "\n\n";
        file_.File().Append(head);
        return file_.File().Flush(nullptr, error);
    }

    bool Frame(const FrameData*, const Sampled* s, std::string* error) override {
        OutputFile& out = file_.File();
        const uint64_t n = file_.Frames();
        out.AppendFormat("%" PRIu64 "\t%.9g", n + 1, static_cast<double>(n) / rate_);
        const size_t points = model_->Points().size();
        for (size_t i = 0; i < points; ++i) {
            const Sampled::Point* p = s ? &s->points[i] : nullptr;
            if (p && p->valid)
                out.AppendFormat("\t%.9g\t%.9g\t%.9g", p->x, p->y, p->z);
            else
                out.Append("\t\t\t", 3);
        }
        out.Append("\n", 1);
        return file_.EndFrame(error);
    }

private:
    const Model* model_ = nullptr;
    double rate_ = 0;
    size_t countAt_[2] = {0, 0};  // NumFrames and OrigNumFrames
};

}  // namespace

std::unique_ptr<Writer> MakeTrcWriter(const std::string& path) {
    return std::make_unique<TrcWriter>(path);
}

}  // namespace kestro::record
