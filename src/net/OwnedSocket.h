// One owned socket descriptor, closed with KestroHelper::CloseSocket when its
// owner goes. A socket held this way from the moment it is made cannot leak on
// any way out, an exception from a later step included.
#pragma once

#include "KestroLib.h"

namespace kestro {

class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(int socket) noexcept : socket_(socket) {}
    ~OwnedSocket() { Reset(); }
    OwnedSocket(OwnedSocket&& other) noexcept : socket_(other.Release()) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept {
        if (this != &other) {
            Reset();
            socket_ = other.Release();
        }
        return *this;
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    int Get() const noexcept { return socket_; }
    int Release() noexcept {
        const int socket = socket_;
        socket_ = -1;
        return socket;
    }
    void Reset() noexcept {
        if (KestroHelper::IsSocketValid(socket_)) KestroHelper::CloseSocket(socket_);
        socket_ = -1;
    }

private:
    int socket_ = -1;
};

}  // namespace kestro
