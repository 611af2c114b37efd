// C3D, floating-point form, Intel byte order. The whole layout lives here.
//
//   block 1           header: parameter block, 0x50, point count, analog
//                     values per frame, first and last frame, scale, data
//                     block, analog samples per frame, frame rate
//   blocks 2..1+P     parameter section: 4 bytes (0x01 0x50 P 84 = Intel),
//                     then groups and parameters, each record
//                       int8 name length, int8 group id (negative: a group)
//                       name, int16 offset to the next record (0: the last)
//                       group:     uint8 description length, description
//                       parameter: int8 type (-1 char, 2 int16, 4 float),
//                                  uint8 dimensions, uint8 sizes, data,
//                                  uint8 description length, description
//   blocks 2+P..      frames: per point x, y, z and a fourth float (below),
//                     then per analog sample of the frame every channel's value
//
// The fourth float of a point read as an integer holds the camera mask (high
// byte, 0: not reported) and the residual in units of |POINT:SCALE| (low
// byte, at least 1 for a measured point, 0 where the host gives none); -1
// marks a point not seen in that frame. Analog values are stored unscaled
// (SCALE 1, OFFSET 0, GEN_SCALE 1); a sample the frame did not bring is NaN.
//
// The header and parameters are rewritten in place at every sync with the
// frame count of the frames then in the file, so a file cut short by a crash
// or a full disk says how many frames it holds.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "OutputFile.h"
#include "Writer.h"

namespace kestro::record {

namespace {

constexpr size_t kBlock = 512;
constexpr uint8_t kPointFormat = 0x50;
constexpr uint8_t kIntel = 84;
// Positions in metres to 0.25 mm residual steps; a converter to the integer
// form gets a range of +-8 m.
constexpr float kPointScale = -0.00025f;
constexpr size_t kMaxArray = 255;  // entries in one parameter; more go to NAME2, NAME3, ...

enum Group : int8_t { kPoint = 1, kAnalog = 2, kTrial = 3, kForcePlatform = 4 };

// The parameter section as bytes, in Intel order.
class Parameters {
public:
    void GroupRecord(Group id, const char* name, const char* description) {
        const size_t at = Head(-id, name);
        Text(description);
        Link(at);
    }
    void Int16s(Group g, const char* name, const std::vector<int16_t>& values, std::vector<uint8_t> dims,
                const char* description) {
        const size_t at = Head(g, name);
        Shape(2, dims);
        for (int16_t v : values) Put16(static_cast<uint16_t>(v));
        Text(description);
        Link(at);
    }
    void Floats(Group g, const char* name, const std::vector<float>& values, std::vector<uint8_t> dims,
                const char* description) {
        const size_t at = Head(g, name);
        Shape(4, dims);
        for (float v : values) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            Put16(static_cast<uint16_t>(u & 0xFFFF));
            Put16(static_cast<uint16_t>(u >> 16));
        }
        Text(description);
        Link(at);
    }
    // Strings padded with spaces to one width (at least 1, at most 255).
    void Strings(Group g, const char* name, const std::vector<std::string>& values, const char* description) {
        size_t width = 1;
        for (const std::string& s : values) width = std::max(width, std::min(s.size(), kMaxArray));
        const size_t at = Head(g, name);
        Shape(-1, {static_cast<uint8_t>(width), static_cast<uint8_t>(values.size())});
        for (const std::string& s : values) {
            std::string field = s.substr(0, width);
            field.resize(width, ' ');
            bytes_.insert(bytes_.end(), field.begin(), field.end());
        }
        Text(description);
        Link(at);
    }
    void String(Group g, const char* name, const std::string& value, const char* description) {
        const size_t at = Head(g, name);
        const std::string v = value.substr(0, kMaxArray);
        Shape(-1, {static_cast<uint8_t>(v.size())});
        bytes_.insert(bytes_.end(), v.begin(), v.end());
        Text(description);
        Link(at);
    }
    // A list of any length as NAME, NAME2, NAME3, ... of at most 255 entries each.
    template <typename Put>
    static void Split(const char* name, size_t count, Put put) {
        for (size_t first = 0, part = 1; first < count || part == 1; first += kMaxArray, ++part) {
            const std::string n = part == 1 ? name : name + std::to_string(part);
            put(n.c_str(), first, std::min(count, first + kMaxArray));
            if (count == 0) break;
        }
    }
    // The section: its 4-byte header, the records (the last pointing
    // nowhere), zeros up to `blocks` blocks.
    std::vector<uint8_t> Section(size_t blocks) const {
        std::vector<uint8_t> out = {0x01, kPointFormat, static_cast<uint8_t>(blocks), kIntel};
        out.insert(out.end(), bytes_.begin(), bytes_.end());
        if (lastLink_ != kNone) out[4 + lastLink_] = out[4 + lastLink_ + 1] = 0;
        out.resize(blocks * kBlock, 0);
        return out;
    }
    size_t Size() const { return 4 + bytes_.size(); }

private:
    static constexpr size_t kNone = std::numeric_limits<size_t>::max();

    size_t Head(int id, const char* name) {
        const size_t n = std::strlen(name);
        bytes_.push_back(static_cast<uint8_t>(n));
        bytes_.push_back(static_cast<uint8_t>(static_cast<int8_t>(id)));
        bytes_.insert(bytes_.end(), name, name + n);
        const size_t at = bytes_.size();
        Put16(0);  // the offset, set by Link
        return at;
    }
    void Shape(int8_t type, const std::vector<uint8_t>& dims) {
        bytes_.push_back(static_cast<uint8_t>(type));
        bytes_.push_back(static_cast<uint8_t>(dims.size()));
        bytes_.insert(bytes_.end(), dims.begin(), dims.end());
    }
    void Text(const char* s) {
        const size_t n = std::min(std::strlen(s), kMaxArray);
        bytes_.push_back(static_cast<uint8_t>(n));
        bytes_.insert(bytes_.end(), s, s + n);
    }
    // The offset field at `at` points from itself to the end of the record.
    void Link(size_t at) {
        const size_t offset = bytes_.size() - at;
        bytes_[at] = static_cast<uint8_t>(offset & 0xFF);
        bytes_[at + 1] = static_cast<uint8_t>(offset >> 8);
        lastLink_ = at;
    }
    void Put16(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v & 0xFF));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }

    std::vector<uint8_t> bytes_;
    size_t lastLink_ = kNone;
};

void Store16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void StoreFloat(uint8_t* p, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    Store16(p, static_cast<uint16_t>(u & 0xFFFF));
    Store16(p + 2, static_cast<uint16_t>(u >> 16));
}

template <typename T>
std::vector<T> Slice(const std::vector<T>& v, size_t first, size_t end) {
    return std::vector<T>(v.begin() + static_cast<std::ptrdiff_t>(first), v.begin() + static_cast<std::ptrdiff_t>(end));
}

class C3dWriter : public SingleFileWriter {
public:
    explicit C3dWriter(std::string path) : SingleFileWriter(std::move(path)) {}

    bool Begin(const Model& model, const TakeInfo& take, std::string* error) override {
        model_ = &model;
        take_ = take;
        if (model.Points().size() > 65535 || model.Channels().size() * take.analogPerFrame > 65535) {
            *error = "cannot record " + path_ + ": C3D holds at most 65535 points and analog values per frame";
            return false;
        }
        // Room for the parameters at their largest (a float frame count).
        const size_t size = BuildParameters(std::numeric_limits<uint64_t>::max()).Size();
        paramBlocks_ = (size + kBlock - 1) / kBlock;
        if (paramBlocks_ > 255) {
            *error = "cannot record " + path_ + ": the model's " + std::to_string(model.Points().size()) +
                     " points and " + std::to_string(model.Channels().size()) +
                     " channels need more parameter space than one C3D file has";
            return false;
        }
        auto stamp = [this](OutputFile& file, uint64_t frames, std::string* why) {
            const std::vector<uint8_t> start = HeaderAndParameters(frames);
            return file.WriteAt(0, start.data(), start.size(), why);
        };
        if (!file_.Open(path_, stamp, error)) return false;
        const std::vector<uint8_t> start = HeaderAndParameters(0);
        file_.File().Append(start.data(), start.size());
        return file_.File().Flush(nullptr, error);
    }

    bool Frame(const FrameData*, const Sampled* s, std::string* error) override {
        const size_t points = model_->Points().size();
        const size_t channels = model_->Channels().size();
        frame_.assign(16 * points + 4 * channels * take_.analogPerFrame, 0);
        uint8_t* p = frame_.data();
        for (size_t i = 0; i < points; ++i, p += 16) {
            const Sampled::Point* pt = s ? &s->points[i] : nullptr;
            if (!pt || !pt->valid) {
                StoreFloat(p + 12, -1.0f);
                continue;
            }
            StoreFloat(p, pt->x);
            StoreFloat(p + 4, pt->y);
            StoreFloat(p + 8, pt->z);
            StoreFloat(p + 12, static_cast<float>(ResidualByte(pt->residual)));
        }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (uint32_t k = 0; k < take_.analogPerFrame; ++k) {
            for (size_t c = 0; c < channels; ++c, p += 4) {
                const Sampled::Channel* ch = s ? &s->channels[c] : nullptr;
                StoreFloat(p, ch && k < ch->count ? ch->values[k] : nan);
            }
        }
        file_.File().Append(frame_.data(), frame_.size());
        return file_.EndFrame(error);
    }

private:
    static int ResidualByte(float residual) {
        if (!(residual >= 0) || !std::isfinite(residual)) return 0;
        const double steps = std::round(residual / std::fabs(static_cast<double>(kPointScale)));
        return static_cast<int>(std::clamp(steps, 1.0, 255.0));
    }

    // The header block and the parameter section for `frames` frames.
    std::vector<uint8_t> HeaderAndParameters(uint64_t frames) const {
        std::vector<uint8_t> out(kBlock, 0);
        const uint16_t last = static_cast<uint16_t>(std::min<uint64_t>(frames, 65535));
        const size_t channels = model_->Channels().size();
        out[0] = 2;  // the parameter section's first block
        out[1] = kPointFormat;
        Store16(&out[2], static_cast<uint16_t>(model_->Points().size()));
        Store16(&out[4], static_cast<uint16_t>(channels * take_.analogPerFrame));
        Store16(&out[6], 1);
        Store16(&out[8], last);
        Store16(&out[10], 0);  // no interpolation gap
        StoreFloat(&out[12], kPointScale);
        Store16(&out[16], static_cast<uint16_t>(DataBlock()));
        Store16(&out[18], static_cast<uint16_t>(take_.analogPerFrame));
        StoreFloat(&out[20], static_cast<float>(take_.rate));
        const std::vector<uint8_t> section = BuildParameters(frames).Section(paramBlocks_);
        out.insert(out.end(), section.begin(), section.end());
        return out;
    }

    size_t DataBlock() const { return 2 + paramBlocks_; }

    Parameters BuildParameters(uint64_t frames) const {
        Parameters p;
        const auto& points = model_->Points();
        const auto& channels = model_->Channels();
        std::vector<std::string> labels, descriptions;

        p.GroupRecord(kPoint, "POINT", "3D points: marker-set markers, then rigid bodies");
        p.Int16s(kPoint, "USED", {static_cast<int16_t>(static_cast<uint16_t>(points.size()))}, {}, "points per frame");
        p.Floats(kPoint, "SCALE", {kPointScale}, {}, "negative: floating-point data; residual step");
        p.Floats(kPoint, "RATE", {static_cast<float>(take_.rate)}, {}, "frames per second");
        p.Int16s(kPoint, "DATA_START", {static_cast<int16_t>(static_cast<uint16_t>(DataBlock()))}, {},
                 "first block of the frames");
        // Up to 65534 frames as an unsigned integer, more as a float.
        if (frames < 65535)
            p.Int16s(kPoint, "FRAMES", {static_cast<int16_t>(static_cast<uint16_t>(frames))}, {}, "frames in the file");
        else
            p.Floats(kPoint, "FRAMES", {static_cast<float>(frames)}, {}, "frames in the file");
        for (const auto& c : points) labels.push_back(c.label), descriptions.push_back(c.description);
        Parameters::Split("LABELS", labels.size(), [&](const char* name, size_t a, size_t b) {
            p.Strings(kPoint, name, Slice(labels, a, b), "point names");
        });
        Parameters::Split("DESCRIPTIONS", descriptions.size(), [&](const char* name, size_t a, size_t b) {
            p.Strings(kPoint, name, Slice(descriptions, a, b), "what each point is");
        });
        p.String(kPoint, "UNITS", "m", "position units");

        labels.clear();
        descriptions.clear();
        for (const auto& c : channels) labels.push_back(c.label), descriptions.push_back(c.description);
        p.GroupRecord(kAnalog, "ANALOG", "analog channels: force plates, then devices");
        p.Int16s(kAnalog, "USED", {static_cast<int16_t>(static_cast<uint16_t>(channels.size()))}, {},
                 "analog channels");
        Parameters::Split("LABELS", labels.size(), [&](const char* name, size_t a, size_t b) {
            p.Strings(kAnalog, name, Slice(labels, a, b), "channel names");
        });
        Parameters::Split("DESCRIPTIONS", descriptions.size(), [&](const char* name, size_t a, size_t b) {
            p.Strings(kAnalog, name, Slice(descriptions, a, b), "where each channel comes from");
        });
        p.Floats(kAnalog, "GEN_SCALE", {1.0f}, {}, "scale of every channel");
        Parameters::Split("SCALE", channels.size(), [&](const char* name, size_t a, size_t b) {
            p.Floats(kAnalog, name, std::vector<float>(b - a, 1.0f), {static_cast<uint8_t>(b - a)},
                     "values are stored unscaled");
        });
        Parameters::Split("OFFSET", channels.size(), [&](const char* name, size_t a, size_t b) {
            p.Int16s(kAnalog, name, std::vector<int16_t>(b - a, 0), {static_cast<uint8_t>(b - a)}, "no offset");
        });
        Parameters::Split("UNITS", channels.size(), [&](const char* name, size_t a, size_t b) {
            p.Strings(kAnalog, name, std::vector<std::string>(b - a, ""), "as the host sends them");
        });
        p.Floats(kAnalog, "RATE", {static_cast<float>(take_.rate * take_.analogPerFrame)}, {},
                 "analog samples per second");

        // The frame range as two 16-bit halves of a 32-bit number, low half first.
        const uint64_t count = std::min<uint64_t>(frames, 0xFFFFFFFFu);
        p.GroupRecord(kTrial, "TRIAL", "frame range");
        p.Int16s(kTrial, "ACTUAL_START_FIELD", {1, 0}, {2}, "first frame");
        p.Int16s(kTrial, "ACTUAL_END_FIELD",
                 {static_cast<int16_t>(static_cast<uint16_t>(count & 0xFFFF)),
                  static_cast<int16_t>(static_cast<uint16_t>(count >> 16))},
                 {2}, "last frame");

        const auto& plates = model_->Plates();
        if (!plates.empty()) {
            size_t most = 1;
            for (const ForcePlate& f : plates) most = std::max(most, f.channels);
            std::vector<int16_t> types, channel;
            std::vector<float> corners, origin(3 * plates.size(), 0.0f);
            for (const ForcePlate& f : plates) {
                types.push_back(static_cast<int16_t>(f.type));
                for (const auto& corner : f.corners) corners.insert(corners.end(), corner, corner + 3);
                for (size_t c = 0; c < most; ++c)
                    channel.push_back(c < f.channels ? static_cast<int16_t>(f.firstChannel + c + 1) : 0);
            }
            const uint8_t n = static_cast<uint8_t>(plates.size());
            p.GroupRecord(kForcePlatform, "FORCE_PLATFORM", "force plates");
            p.Int16s(kForcePlatform, "USED", {static_cast<int16_t>(n)}, {}, "force plates");
            p.Int16s(kForcePlatform, "TYPE", types, {n}, "plate type as the host gives it");
            p.Int16s(kForcePlatform, "ZERO", {0, 0}, {2}, "no baseline frames");
            p.Floats(kForcePlatform, "CORNERS", corners, {3, 4, n}, "corners, in metres");
            p.Floats(kForcePlatform, "ORIGIN", origin, {3, n}, "not given by the host");
            p.Int16s(kForcePlatform, "CHANNEL", channel, {static_cast<uint8_t>(most), n},
                     "each plate's analog channels, from 1");
        }
        return p;
    }

    const Model* model_ = nullptr;
    TakeInfo take_;
    size_t paramBlocks_ = 0;
    std::vector<uint8_t> frame_;
};

}  // namespace

std::unique_ptr<Writer> MakeC3dWriter(const std::string& path) {
    return std::make_unique<C3dWriter>(path);
}

}  // namespace kestro::record
