// One recording file: appends go through a buffer to the end of the file,
// fixed parts (a header, a frame count) are rewritten in place. It tracks
// where each record (a frame) ends, so that when a write fails part-way (a
// full disk, a file size limit) the file is cut back to its last whole record
// and the writer learns how many records it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestro::record {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or truncates the file.
    bool Open(const std::string& path, std::string* error);
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

    void Append(const void* data, size_t size);
    void Append(const std::string& text) { Append(text.data(), text.size()); }
    // printf-style text of any length.
    void AppendFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Marks the end of one record at the current end of the data.
    void EndRecord() { recordEnds_.push_back(End()); }
    // Bytes written so far, buffered ones included.
    uint64_t End() const { return written_ + buffer_.size(); }
    size_t Buffered() const { return buffer_.size(); }

    // Writes the buffer out. On failure the file is cut back to the end of
    // its last whole record; *records (when given) is reduced by the records
    // that were lost.
    bool Flush(uint64_t* records, std::string* error);
    // Rewrites bytes that are already in the file (never past End()).
    bool WriteAt(uint64_t offset, const void* data, size_t size, std::string* error);
    bool Close(std::string* error);

private:
    std::string Failure(const char* what, int err) const;

    int fd_ = -1;
    std::string path_;
    std::vector<char> buffer_;
    uint64_t written_ = 0;              // bytes in the file
    std::vector<uint64_t> recordEnds_;  // ends of the records still in the buffer
};

// A recording file of frames whose count (in a header) is rewritten in place
// at every sync, after the frames it counts are in the file. After a failed
// write the count still follows what the file holds.
class FrameFile {
public:
    // Writes the count of frames now in the file into its header.
    using Stamp = std::function<bool(OutputFile& file, uint64_t frames, std::string* error)>;

    bool Open(const std::string& path, Stamp stamp, std::string* error);
    OutputFile& File() { return file_; }
    // The frame appended since the last one is complete; syncs when much is buffered.
    bool EndFrame(std::string* error);
    bool Sync(std::string* error);
    // Sync, then close; keeps what the file holds after a failure too.
    bool End(std::string* error);
    uint64_t Frames() const { return frames_; }

private:
    OutputFile file_;
    Stamp stamp_;
    uint64_t frames_ = 0;
};

}  // namespace kestro::record
