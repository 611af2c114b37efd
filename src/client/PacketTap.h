// PacketTap: the application's view of every datagram as it enters, before
// the engine decides anything about it.
//
// Any thread installs a tap; every receiving thread shows it each datagram it
// receives. Without a tap, Show costs one relaxed load, so the receive path
// pays nothing for the feature. The pair is a CallbackPair; the flag only says
// whether one may be installed, so receivers without one never take its lock.
#pragma once

#include <netinet/in.h>

#include <atomic>

#include "KestroLib.h"
#include "client/CallbackPair.h"
#include "protocol/Packet.h"

namespace kestro {

class PacketTap {
public:
    void Set(KestroPacketTap tap, void* context) {
        pair_.Set(tap, context);
        installed_.store(tap != nullptr, std::memory_order_relaxed);
    }
    void Get(KestroPacketTap* tap, void** context) const { pair_.Get(tap, context); }

    // `received` bytes arrived in `buffer` from `from` on `channel`
    // (PacketChannel_Command or PacketChannel_Data).
    void Show(const sPacket& buffer, long received, const sockaddr_in& from, int channel) const {
        if (installed_.load(std::memory_order_relaxed)) Call(buffer, received, from, channel);
    }

private:
    void Call(const sPacket& buffer, long received, const sockaddr_in& from, int channel) const;

    CallbackPair<KestroPacketTap> pair_;
    std::atomic<bool> installed_{false};
};

}  // namespace kestro
