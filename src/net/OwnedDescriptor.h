// The one owner of a descriptor: a socket, or the eventfd of a wake event. It
// closes what it holds when it goes, so a descriptor held this way from the
// moment it is made cannot leak on any way out, an exception from a later
// step included. Engines and discovery hold every descriptor through it.
#pragma once

#include "KestroLib.h"

namespace kestro {

class OwnedDescriptor {
public:
    OwnedDescriptor() = default;
    explicit OwnedDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    ~OwnedDescriptor() { Reset(); }
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(other.Release()) {}
    OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            descriptor_ = other.Release();
        }
        return *this;
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

    int Get() const noexcept { return descriptor_; }
    bool Valid() const noexcept { return KestroHelper::IsSocketValid(descriptor_); }
    int Release() noexcept {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    // Closes quietly: for descriptors that were never in use, and for the
    // ways out of a failure, where the failure itself has been reported.
    void Reset() noexcept {
        if (Valid()) KestroHelper::CloseSocket(descriptor_);
        descriptor_ = -1;
    }
    // Shuts a socket down and closes it, reporting what fails
    // (KestroHelper::ShutdownSocket): the end of a socket that was in use.
    void Shutdown() { KestroHelper::ShutdownSocket(&descriptor_); }

private:
    int descriptor_ = -1;
};

}  // namespace kestro
