/*
 * Writes a stream of frames into one recording per take, with a writer chosen by format, and
 * begins a new take when frame numbers restart or the host's model changes. Start comes first and
 * opens a CSV file at once; for the other formats Write holds frames in pending_ until their rate
 * is known, when BeginTake opens the writer and passes them to Put. Later frames go to Put
 * directly, which drops late ones, fills gaps and detects restarts. Fail latches failed_, after
 * which Write refuses frames.
 */
#include "Recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace kestro::record {

namespace {

const struct {
    const char* name;
    Format format;
} kFormats[] = {{"csv", Format::Csv}, {"c3d", Format::C3d}, {"trc", Format::Trc}, {"bvh", Format::Bvh}};

// A frame more than this many numbers older than the newest one starts the
// stream again (the library's own rule for a host restart).
constexpr int32_t kRestartDistance = 128;

// Frames kept while the rate is not yet known from the timestamps; past
// them, the rate comes from the frames' arrival times.
constexpr size_t kMaxPending = 2000;

// A rate measured from a host's timestamps lands within rounding of a whole
// number when the host's rate is one.
double Tidy(double rate) {
    // 119.99995 differs from 120 by 0.00005, within the allowed 0.00012, and becomes 120; 59.94 is
    // 0.06 away from 60 and stays.
    const double whole = std::round(rate);
    return std::fabs(rate - whole) <= 1e-6 * rate ? whole : rate;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Can `path` be created or written? Leaves no file behind that was not there.
bool Writable(const std::string& path, std::string* error) {
    // O_EXCL makes this succeed only for a new file, which tells whether it must be removed again.
    // The second open has no O_TRUNC, so an existing recording keeps its content.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    if (created) ::unlink(path.c_str());
    return true;
}

}  // namespace

bool ParseFormat(const std::string& name, Format* out) {
    for (const auto& f : kFormats) {
        if (Lower(name) == f.name) {
            *out = f.format;
            return true;
        }
    }
    return false;
}

bool FormatFromPath(const std::string& path, Format* out) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // A dot before the last slash belongs to a directory: "takes.v2/run" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    return ParseFormat(path.substr(dot + 1), out);
}

const char* FormatName(Format format) {
    for (const auto& f : kFormats)
        if (f.format == format) return f.name;
    return "?";
}

std::string TakePath(const std::string& path, int take) {
    if (take <= 1) return path;
    const size_t slash = path.find_last_of('/');
    size_t dot = path.find_last_of('.');
    // A leading dot starts a hidden name, not an extension. Without a slash, npos + 1 wraps to 0,
    // so the last test covers ".csv" too. Take 2 of "run.csv" is "run-2.csv"; of ".csv" it is
    // ".csv-2".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) dot = path.size();
    return path.substr(0, dot) + "-" + std::to_string(take) + path.substr(dot);
}

Recorder::Recorder(std::string path, Format format) : path_(std::move(path)), format_(format) {}

// Errors are dropped here and frames still in pending_ are not written; call Close first to have
// both handled.
Recorder::~Recorder() {
    std::string ignored;
    if (writer_) writer_->End(&ignored);
}

bool Recorder::Start(const sDataDescriptions* descriptions, std::string* error) {
    model_ = std::make_unique<Model>(descriptions);
    if (format_ == Format::Bvh && model_->Skeletons().empty()) {
        *error = "cannot record " + path_ + ": BVH holds skeletons, and the host describes none; record C3D or TRC";
        return false;
    }
    // The other formats open their file only once frames have arrived, so a path that cannot be
    // written is reported here instead of in the middle of a take.
    if (format_ != Format::Csv) return Writable(path_, error);
    return BeginTake(error);
}

// Returns 0 while the rate cannot be told, which makes Write keep holding frames.
double Recorder::PendingRate() const {
    // Two frames with rising numbers and timestamps give the host's rate.
    for (size_t i = 1; i < pending_.size(); ++i) {
        const FrameData& a = pending_.front();
        const FrameData& b = pending_[i];
        if (b.frameNumber > a.frameNumber && b.timestamp > a.timestamp)
            return Tidy((b.frameNumber - a.frameNumber) / (b.timestamp - a.timestamp));
    }
    // A host without timestamps: the frames' spacing on arrival, over a second.
    if (pending_.size() >= 2) {
        const FrameData& a = pending_.front();
        const FrameData& b = pending_.back();
        const double span = b.received - a.received;
        // Over a short span, jitter in the arrival times would distort the rate, so this waits for
        // a second or for kMaxPending frames. A rise of 61 frame numbers in 1.02 s gives 59.8,
        // rounded to 60.
        if (b.frameNumber > a.frameNumber && (span >= 1.0 || pending_.size() >= kMaxPending))
            return std::max(1.0, std::round((b.frameNumber - a.frameNumber) / span));
    }
    return 0;
}

bool Recorder::BeginTake(std::string* error) {
    TakeInfo info;
    info.rate = PendingRate();
    if (!(info.rate > 0)) info.rate = 120;  // one frame alone tells no rate
    // Analog samples per frame: the most any channel brought in the frames so far.
    for (const FrameData& f : pending_)
        for (uint32_t n : f.channelCount) info.analogPerFrame = std::max(info.analogPerFrame, n);
    const std::string path = TakePath(path_, take_);
    switch (format_) {
        case Format::Csv:
            writer_ = MakeCsvWriter(path);
            break;
        case Format::C3d:
            writer_ = MakeC3dWriter(path);
            break;
        case Format::Trc:
            writer_ = MakeTrcWriter(path);
            break;
        case Format::Bvh:
            writer_ = MakeBvhWriter(path);
            break;
    }
    std::string why;
    if (!writer_->Begin(*model_, info, &why)) return Fail(why, error);
    std::vector<FrameData> pending;
    // Emptied before the loop, since Put can reach EndTake and Write, which both change pending_.
    pending.swap(pending_);
    for (const FrameData& f : pending)
        if (!Put(f, error)) return false;
    return true;
}

bool Recorder::Fail(const std::string& what, std::string* error) {
    failed_ = true;
    std::string ignored;
    uint64_t frames = 0;
    std::vector<std::string> paths;
    if (writer_) {
        writer_->End(&ignored);
        // Read after End, whose final sync may lower the count. writer_ is kept, so Frames() and
        // Paths() still report this file.
        frames = writer_->Frames();
        paths = writer_->Paths();
    }
    *error = "the recording stopped: " + what;
    if (!paths.empty())
        *error += "; " + paths.front() + " holds the " + std::to_string(frames) + " frames written before";
    return false;
}

bool Recorder::Put(const FrameData& f, std::string* error) {
    std::string why;
    if (haveLast_ && f.frameNumber <= last_) {
        // With last_ at 500, frame 372 is dropped as late, while 371 starts a new take.
        if (f.frameNumber >= last_ - kRestartDistance) {
            ++late_;  // a duplicate or a straggler; its place is written already
            return true;
        }
        // The host started its frame numbers again: a new take keeps time right.
        const std::string closed = writer_ ? writer_->Paths().front() : TakePath(path_, take_);
        const uint64_t frames = Frames();
        if (!EndTake(error)) return false;
        std::unique_ptr<Model> next = modelSource_ ? modelSource_() : nullptr;
        const bool changed = next && !next->SameLayout(*model_);
        // The old model may go only now: a writer such as CsvWriter keeps a pointer to it, and
        // EndTake has just destroyed the writer.
        if (next) model_ = std::move(next);
        if (notice_)
            notice_("the host restarted" + std::string(changed ? " with another model" : "") + "; " + closed +
                    " holds " + std::to_string(frames) + " frames, the recording goes on in " + TakePath(path_, take_));
        // No writer exists at this point, so Write holds the frame until the new take's rate is
        // known.
        return Write(f, error);
    }
    if (haveLast_) {
        // Missing numbers are passed as null frames, so each format decides what to do with them:
        // after 10, frame 13 first sends nulls for 11 and 12. CsvWriter writes nothing for them.
        for (int32_t n = last_ + 1; n < f.frameNumber; ++n)
            if (!writer_->Frame(nullptr, nullptr, &why)) return Fail(why, error);
    }
    model_->Sample(f, &sampled_);
    if (!writer_->Frame(&f, &sampled_, &why)) return Fail(why, error);
    haveLast_ = true;
    last_ = f.frameNumber;
    return true;
}

bool Recorder::EndTake(std::string* error) {
    if (writer_) {
        std::string why;
        const bool ok = writer_->End(&why);
        earlierTakes_ += writer_->Frames();
        for (const std::string& p : writer_->Paths()) paths_.push_back(p);
        // Reset before Fail, which would otherwise end this writer a second time.
        writer_.reset();
        if (!ok) return Fail(why, error);
    }
    ++take_;
    // The next take may begin at any number, and no gap is filled before its first frame.
    haveLast_ = false;
    pending_.clear();
    return true;
}

bool Recorder::Write(const FrameData& f, std::string* error) {
    if (failed_) {
        *error = "the recording has stopped";
        return false;
    }
    if (writer_) return Put(f, error);
    pending_.push_back(f);
    if (PendingRate() > 0) return BeginTake(error);
    return true;
}

bool Recorder::Tick(std::string* error) {
    if (failed_ || !writer_) return !failed_;
    std::string why;
    return writer_->Sync(&why) || Fail(why, error);
}

bool Recorder::CheckModel(std::string* error) {
    if (failed_ || !modelSource_) return !failed_;
    std::unique_ptr<Model> next = modelSource_();
    if (!next || next->SameLayout(*model_)) return true;
    const std::string closed = TakePath(path_, take_);
    const uint64_t frames = Frames();
    if (!EndTake(error)) return false;
    model_ = std::move(next);
    if (format_ == Format::Bvh && model_->Skeletons().empty())
        return Fail("the host's new model has no skeleton for BVH", error);
    if (notice_)
        notice_("the host's model changed; " + closed + " holds " + std::to_string(frames) +
                " frames, the recording goes on in " + TakePath(path_, take_));
    // CsvWriter ignores TakeInfo, so its file can open without waiting for a rate; the other
    // formats begin their take from Write.
    if (format_ == Format::Csv) return BeginTake(error);
    return true;
}

bool Recorder::Close(std::string* error) {
    if (failed_) return true;  // the failure was reported when it happened
    // A take too short to tell its rate is still written, at BeginTake's fallback of 120.
    if (!writer_ && !pending_.empty() && !BeginTake(error)) return false;
    if (!writer_) return true;
    std::string why;
    const bool ok = writer_->End(&why);
    earlierTakes_ += writer_->Frames();
    for (const std::string& p : writer_->Paths()) paths_.push_back(p);
    writer_.reset();
    return ok || Fail(why, error);
}

uint64_t Recorder::Frames() const {
    return writer_ ? writer_->Frames() : 0;
}

uint64_t Recorder::FramesWritten() const {
    // No take counts twice: EndTake and Close reset the writer once its total is in earlierTakes_.
    return earlierTakes_ + Frames();
}

std::vector<std::string> Recorder::Paths() const {
    std::vector<std::string> out = paths_;
    if (writer_)
        for (const std::string& p : writer_->Paths()) out.push_back(p);
    return out;
}

}  // namespace kestro::record
