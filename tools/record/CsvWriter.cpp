// CSV: a header row, then one row per rigid body per received frame (lost
// frames have no rows):
//   frame,timestamp,timecode,id,name,x,y,z,qx,qy,qz,qw,mean_error
// Floats with 9 significant digits and the timestamp with 17, so every value
// reads back exactly; a name with a comma, quote or line break is quoted.
#include <cstdio>

#include "OutputFile.h"
#include "Writer.h"

namespace kestro::record {

namespace {

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

class CsvWriter : public SingleFileWriter {
public:
    explicit CsvWriter(std::string path) : SingleFileWriter(std::move(path)) {}

    bool Begin(const Model& model, const TakeInfo&, std::string* error) override {
        model_ = &model;
        if (!file_.Open(path_, nullptr, error)) return false;
        file_.File().Append("frame,timestamp,timecode,id,name,x,y,z,qx,qy,qz,qw,mean_error\n");
        file_.File().EndRecord();
        return file_.File().Flush(nullptr, error);
    }

    bool Frame(const FrameData* f, const Sampled*, std::string* error) override {
        if (!f) return true;
        char tc[64];
        if (Kestro_TimecodeStringify(f->timecode, f->timecodeSubframe, tc, sizeof(tc)) != Result_Ok)
            std::snprintf(tc, sizeof(tc), "?");
        for (const sRigidBodyData& rb : f->rigidBodies)
            file_.File().AppendFormat("%d,%.17g,%s,%d,%s,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g\n", f->frameNumber,
                                      f->timestamp, tc, rb.id, CsvField(model_->RigidBodyName(rb.id)).c_str(), rb.x,
                                      rb.y, rb.z, rb.qx, rb.qy, rb.qz, rb.qw, rb.meanError);
        return file_.EndFrame(error);
    }

private:
    const Model* model_ = nullptr;
};

}  // namespace

std::unique_ptr<Writer> MakeCsvWriter(const std::string& path) {
    return std::make_unique<CsvWriter>(path);
}

}  // namespace kestro::record
