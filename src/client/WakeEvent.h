// A stop signal that a blocking socket wait can see: an eventfd waited on in
// the same poll set as the socket, so stopping a worker takes effect at once
// instead of after the wait's time-out.
#pragma once

namespace kestro {

class WakeEvent {
public:
    WakeEvent() = default;
    ~WakeEvent() { Close(); }
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Opens the descriptor if it is not open yet; false on failure.
    bool Open();
    void Close();
    bool IsOpen() const { return fd >= 0; }
    // Makes every later wait return Woken until Reset.
    void Signal();
    void Reset();
    int Descriptor() const { return fd; }

private:
    int fd = -1;
};

enum class WaitResult { Readable, Timeout, Woken, Error };

// Waits up to timeoutMs for `socket` to become readable or `wake` to be
// signalled. A closed `wake` is simply not watched. Error leaves errno set.
WaitResult WaitReadable(int socket, const WakeEvent& wake, int timeoutMs);

}  // namespace kestro
