// Waiting for datagrams in a way that can be cut short.
//
// A WakeEvent is an eventfd watched in the same poll set as the sockets, so
// that stopping a worker takes effect at once instead of after its wait's
// time-out. A PollSet is the set a receiving thread waits on: its sockets and
// (when open) its wake event, built once before the thread's loop.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include "net/OwnedDescriptor.h"

namespace kestro {

class WakeEvent {
public:
    // Opens the descriptor if it is not open yet; false on failure (errno set).
    bool Open();
    void Close() { fd_.Reset(); }
    bool IsOpen() const { return fd_.Valid(); }
    // Makes every later wait return Woken until Reset. Any thread.
    void Signal();
    void Reset();
    int Descriptor() const { return fd_.Get(); }

private:
    OwnedDescriptor fd_;
};

enum class WaitResult { Readable, Timeout, Woken, Error };

class PollSet {
public:
    // `sockets` in the order Readable(i) refers to them. A wake event that is
    // not open is not watched.
    PollSet(const std::vector<int>& sockets, const WakeEvent& wake);
    // Waits up to timeoutMs. Readable: at least one socket has a datagram or
    // an error to collect (see Readable). An interrupted wait reads as a
    // time-out. Error leaves errno set.
    WaitResult Wait(int timeoutMs);
    // After Readable: whether socket i has something to receive.
    bool Readable(size_t i) const;

private:
    std::vector<pollfd> fds_;  // the sockets, then the wake event (if any)
    size_t socketCount_;
};

}  // namespace kestro
