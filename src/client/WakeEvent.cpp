#include "client/WakeEvent.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kestro {

bool WakeEvent::Open() {
    if (fd >= 0) return true;
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd >= 0;
}

void WakeEvent::Close() {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

void WakeEvent::Signal() {
    if (fd < 0) return;
    uint64_t one = 1;
    // A full counter already reads as signalled, so a failed write loses nothing.
    ssize_t n = write(fd, &one, sizeof(one));
    (void)n;
}

void WakeEvent::Reset() {
    if (fd < 0) return;
    uint64_t value = 0;
    ssize_t n = read(fd, &value, sizeof(value));
    (void)n;
}

WaitResult WaitReadable(int socket, const WakeEvent& wake, int timeoutMs) {
    // poll rather than select: descriptors above FD_SETSIZE must not overrun an fd_set.
    pollfd fds[2];
    fds[0].fd = socket;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = wake.Descriptor();  // a negative descriptor is ignored by poll
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    int n = poll(fds, 2, timeoutMs);
    if (n < 0) return errno == EINTR ? WaitResult::Timeout : WaitResult::Error;
    if (n == 0) return WaitResult::Timeout;
    if (fds[1].revents & POLLIN) return WaitResult::Woken;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) return WaitResult::Readable;
    if (fds[0].revents & POLLNVAL) {
        errno = EBADF;
        return WaitResult::Error;
    }
    return WaitResult::Timeout;
}

}  // namespace kestro
