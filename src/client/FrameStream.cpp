#include "client/FrameStream.h"

#include <cstring>

namespace kestro {

FrameStream::FrameStream() {
    std::memset(&frame_, 0, sizeof(frame_));
}

FrameStream::~FrameStream() {
    ReleaseDecodedFrame(&frame_);
}

void FrameStream::Deliver() {
    KestroFrameCallback callback;
    void* context;
    callback_.Get(&callback, &context);
    if (callback) callback(&frame_, context);
}

void FrameStream::Reset() {
    ReleaseDecodedFrame(&frame_);
    std::memset(&frame_, 0, sizeof(frame_));
    overCapacity_ = OverCapacityCounts();
}

}  // namespace kestro
