/*
 * Buffers appended data and writes it to a file descriptor, keeping the file's contents and its
 * frame count in step. Callers append a frame and call EndFrame, which counts it and syncs once
 * enough is buffered; Sync flushes the buffer and then runs the Stamp, if there is one, to rewrite
 * the count in place. When a write fails, Flush lowers the frame count by the records it lost
 * before the Stamp sees it.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kestro::record {

namespace {

// Buffered bytes above which frames go to the file between syncs.
constexpr size_t kSyncBytes = 4 << 20;

}  // namespace

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OutputFile::Failure(const char* what, int err) const {
    std::string hint;
    if (err == ENOSPC || err == EDQUOT) hint = "; free some space, or record elsewhere";
    if (err == EFBIG) hint = "; the file reached the size this process may write (ulimit -f)";
    return std::string(what) + " " + path_ + ": " + std::strerror(err) + hint;
}

bool OutputFile::Open(const std::string& path, std::string* error) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        *error = Failure("cannot write", errno);
        return false;
    }
    return true;
}

void OutputFile::Append(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), p, p + size);
}

void OutputFile::AppendFormat(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof(text)) {
        Append(text, static_cast<size_t>(n));
        return;
    }
    // The text did not fit, so it is formatted again straight into the buffer, with room for the
    // NUL that vsnprintf adds: 600 characters take 601 bytes, then one is dropped. The first pass
    // used up the argument list, hence the second va_start.
    const size_t at = buffer_.size();
    buffer_.resize(at + static_cast<size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(buffer_.data() + at, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    buffer_.pop_back();  // the terminating NUL
}

bool OutputFile::Flush(uint64_t* records, std::string* error) {
    if (fd_ < 0) return false;
    size_t done = 0;
    int err = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes no bytes without failing sets no errno; it is reported as a full
            // disk.
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    const uint64_t reached = written_ + done;
    buffer_.clear();
    if (err == 0) {
        written_ = reached;
        recordEnds_.clear();
        return true;
    }
    // Keep the records that made it whole; cut the rest off.
    const auto whole = std::upper_bound(recordEnds_.begin(), recordEnds_.end(), reached);
    // A record survives if it ends at or before `reached`: with written_ 100, ends at 150, 200 and
    // 250, and 120 bytes written, reached is 220, so one record is lost and the cut is at 200.
    const uint64_t lost = static_cast<uint64_t>(recordEnds_.end() - whole);
    const uint64_t keep = whole == recordEnds_.begin() ? written_ : *(whole - 1);
    if (records) *records -= std::min(*records, lost);
    recordEnds_.clear();
    if (::ftruncate(fd_, static_cast<off_t>(keep)) == 0) written_ = keep;
    ::lseek(fd_, static_cast<off_t>(written_), SEEK_SET);
    *error = Failure("writing", err);
    return false;
}

bool OutputFile::WriteAt(uint64_t offset, const void* data, size_t size, std::string* error) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        // pwrite leaves the file offset alone, so later appends still go to the end.
        const ssize_t n = ::pwrite(fd_, p + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = Failure("updating", n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::Close(std::string* error) {
    if (fd_ < 0) return true;
    const int fd = fd_;
    // Cleared before close() so that, even if closing fails, the destructor does not close the
    // descriptor again.
    fd_ = -1;
    if (::close(fd) != 0) {
        *error = Failure("closing", errno);
        return false;
    }
    return true;
}

bool FrameFile::Open(const std::string& path, Stamp stamp, std::string* error) {
    stamp_ = std::move(stamp);
    return file_.Open(path, error);
}

bool FrameFile::EndFrame(std::string* error) {
    file_.EndRecord();
    ++frames_;
    return file_.Buffered() < kSyncBytes || Sync(error);
}

bool FrameFile::Sync(std::string* error) {
    if (!file_.IsOpen()) return true;
    std::string why;
    const bool flushed = file_.Flush(&frames_, &why);
    std::string stamping;
    // Runs after a failed flush too, as the header must follow the reduced count.
    const bool stamped = !stamp_ || stamp_(file_, frames_, &stamping);
    if (!flushed) *error = why;
    if (flushed && !stamped) *error = stamping;
    return flushed && stamped;
}

bool FrameFile::End(std::string* error) {
    if (!file_.IsOpen()) return true;
    const bool ok = Sync(error);
    std::string closing;
    // Closes even if the sync failed; a closing error then goes to a spare string, so the first
    // error is the one reported.
    const bool closed = file_.Close(ok ? error : &closing);
    return ok && closed;
}

}  // namespace kestro::record
