// PacketTap: the application's view of every datagram as it enters, before
// the engine decides anything about it.
//
// Any thread installs a tap; every receiving thread shows it each datagram it
// receives. Without a tap, Show costs one relaxed load, so the receive path
// pays nothing for the feature. The pair is a CallbackPair; its Installed()
// flag lets receivers without a tap skip reading it and the clock.
#pragma once

#include <netinet/in.h>

#include "KestroLib.h"
#include "client/CallbackPair.h"
#include "protocol/Packet.h"

namespace kestro {

class PacketTap {
public:
    void Set(KestroPacketTap tap, void* context) { pair_.Set(tap, context); }
    void Get(KestroPacketTap* tap, void** context) const { pair_.Get(tap, context); }

    // `received` bytes arrived in `buffer` from `from` on `channel`
    // (PacketChannel_Command or PacketChannel_Data).
    void Show(const sPacket& buffer, long received, const sockaddr_in& from, int channel) const {
        if (pair_.Installed()) Call(buffer, received, from, channel);
    }

private:
    void Call(const sPacket& buffer, long received, const sockaddr_in& from, int channel) const;

    CallbackPair<KestroPacketTap> pair_;
};

}  // namespace kestro
