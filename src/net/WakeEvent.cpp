#include "net/WakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestro {

bool WakeEvent::Open() {
    if (fd_.Valid()) return true;
    fd_ = OwnedDescriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd_.Valid();
}

void WakeEvent::Signal() {
    if (!fd_.Valid()) return;
    uint64_t one = 1;
    // A full counter already reads as signalled, so a failed write loses nothing.
    ssize_t n = write(fd_.Get(), &one, sizeof(one));
    (void)n;
}

void WakeEvent::Reset() {
    if (!fd_.Valid()) return;
    uint64_t value = 0;
    // Non-blocking: an event that was never signalled leaves nothing to read.
    ssize_t n = read(fd_.Get(), &value, sizeof(value));
    (void)n;
}

PollSet::PollSet(const std::vector<int>& sockets, const WakeEvent& wake) : socketCount_(sockets.size()) {
    // poll rather than select: descriptor numbers above FD_SETSIZE are common
    // in large applications and would overrun an fd_set.
    fds_.reserve(sockets.size() + 1);
    for (int socket : sockets) fds_.push_back({socket, POLLIN, 0});
    if (wake.IsOpen()) fds_.push_back({wake.Descriptor(), POLLIN, 0});
}

WaitResult PollSet::Wait(int timeoutMs) {
    for (pollfd& p : fds_) p.revents = 0;
    const int n = poll(fds_.data(), fds_.size(), timeoutMs);
    if (n < 0) return errno == EINTR ? WaitResult::Timeout : WaitResult::Error;
    if (n == 0) return WaitResult::Timeout;
    if (fds_.size() > socketCount_ && (fds_.back().revents & POLLIN)) return WaitResult::Woken;
    bool readable = false;
    for (size_t i = 0; i < socketCount_; ++i) {
        if (fds_[i].revents & POLLNVAL) {
            errno = EBADF;
            return WaitResult::Error;
        }
        readable = readable || Readable(i);
    }
    return readable ? WaitResult::Readable : WaitResult::Timeout;
}

bool PollSet::Readable(size_t i) const {
    return i < socketCount_ && (fds_[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

}  // namespace kestro
