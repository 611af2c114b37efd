// The interface of one recording format. The recorder hands a writer one call
// per host frame number in the take's range, lost ones included, in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Frame.h"
#include "Model.h"
#include "OutputFile.h"

namespace kestro::record {

struct TakeInfo {
    double rate = 0;              // host frames per second
    uint32_t analogPerFrame = 0;  // analog samples per channel per frame
};

class Writer {
public:
    virtual ~Writer() = default;
    // Opens the take's files and writes what precedes the frames, with a
    // frame count of 0, so the file is readable from the start.
    virtual bool Begin(const Model& model, const TakeInfo& take, std::string* error) = 0;
    // One host frame; both null for a frame that was lost.
    virtual bool Frame(const FrameData* frame, const Sampled* sampled, std::string* error) = 0;
    // Puts every frame so far into the file and its frame count.
    virtual bool Sync(std::string* error) = 0;
    // Sync, then close. Safe to call after a failure: it keeps what the file holds.
    virtual bool End(std::string* error) = 0;
    virtual uint64_t Frames() const = 0;
    virtual std::vector<std::string> Paths() const = 0;
};

// A writer of one file, synced, ended and counted through its FrameFile.
class SingleFileWriter : public Writer {
public:
    explicit SingleFileWriter(std::string path) : path_(std::move(path)) {}
    bool Sync(std::string* error) override { return file_.Sync(error); }
    bool End(std::string* error) override { return file_.End(error); }
    uint64_t Frames() const override { return file_.Frames(); }
    std::vector<std::string> Paths() const override { return {path_}; }

protected:
    std::string path_;
    FrameFile file_;
};

// `path` is the take's file name; BVH derives one name per skeleton from it.
std::unique_ptr<Writer> MakeCsvWriter(const std::string& path);
std::unique_ptr<Writer> MakeC3dWriter(const std::string& path);
std::unique_ptr<Writer> MakeTrcWriter(const std::string& path);
std::unique_ptr<Writer> MakeBvhWriter(const std::string& path);

}  // namespace kestro::record
