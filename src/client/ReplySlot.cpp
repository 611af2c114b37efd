#include "client/ReplySlot.h"

#include <chrono>
#include <cstring>

#include "protocol/FrameDecoder.h"

namespace kestro {

ReplySlot::ReplySlot() {
    // The packet is large; only its header needs a defined start.
    replyPacket.messageId = replyPacket.nDataBytes = 0;
    std::memset(&requestedFrame, 0, sizeof(requestedFrame));
}

ReplySlot::~ReplySlot() {
    ReleaseDecodedFrame(&requestedFrame);
    KestroHelper::FreeDescriptions(descriptions);  // never handed to a caller
}

void ReplySlot::Arm() {
    std::lock_guard<std::mutex> lock(replyMutex);
    replyReceived.store(false);
    awaitingReply.store(true);
}

bool ReplySlot::Wait(int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(replyMutex);
    if (replyReceived.load()) return true;
    awaitingReply.store(true);
    replyCondition.wait_until(lock, deadline, [this] { return replyReceived.load(); });
    // Read at the end, so a reply that lands exactly at the deadline counts.
    return replyReceived.load();
}

void ReplySlot::Deliver(const sPacket& reply) {
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        if (awaitingReply.load()) {
            // Only the bytes that arrived carry meaning; the rest of the
            // buffer is never read.
            std::memcpy(&replyPacket, &reply, static_cast<size_t>(WireSize(reply)));
            awaitingReply.store(false);
        }
        replyReceived.store(true);
    }
    replyCondition.notify_all();
}

bool ReplySlot::FrameAwaited() {
    // Read together with the arming: Deliver clears awaitingReply under the
    // same lock, so a second frame after the first answer is never taken.
    std::lock_guard<std::mutex> lock(replyMutex);
    return expectingFrame.load() && awaitingReply.load();
}

void ReplySlot::StoreDescriptions(sDataDescriptions* list) {
    sDataDescriptions* unclaimed;
    {
        std::lock_guard<std::mutex> lock(replyMutex);
        unclaimed = descriptions;
        descriptions = list;
    }
    // A list no caller received would otherwise be lost here.
    KestroHelper::FreeDescriptions(unclaimed);
}

sDataDescriptions* ReplySlot::TakeDescriptions() {
    std::lock_guard<std::mutex> lock(replyMutex);
    sDataDescriptions* list = descriptions;
    descriptions = nullptr;
    return list;
}

void ReplySlot::ResetRequestedFrame() {
    ReleaseDecodedFrame(&requestedFrame);
    std::memset(&requestedFrame, 0, sizeof(requestedFrame));
}

}  // namespace kestro
