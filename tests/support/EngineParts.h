// The parts an engine wires together, on their own: a dispatcher over a host
// record, a reply slot, a host clock and a frame stream. Tests, fuzz targets
// and benchmarks drive what a datagram means with it, without sockets or
// threads.
#pragma once

#include <cstdint>
#include <cstring>

#include "client/Dispatcher.h"
#include "client/FrameStream.h"
#include "client/HostClock.h"
#include "client/HostRecord.h"
#include "client/ReplySlot.h"
#include "protocol/Packet.h"
#include "support/Net.h"

namespace kestro_test {

// A host info as a host of `version` sends it: 279 bytes (clock rate,
// connection fields) unless `extended` is false.
inline kestro::HostInfoPayload HostInfo(kestro::ProtocolVersion version, uint64_t clockFrequency = 10000000,
                                        bool extended = true) {
    kestro::HostInfoPayload info;
    std::memset(info.hostApp, 0, sizeof(info.hostApp));
    std::strcpy(info.hostApp, "UnitHost");
    const uint8_t appVersion[4] = {4, 3, 2, 1};
    std::memcpy(info.hostAppVersion, appVersion, 4);
    const uint8_t protocol[4] = {version.major, version.minor, 0, 0};
    std::memcpy(info.protocolVersion, protocol, 4);
    info.extended = extended;
    if (extended) {
        info.highResClockFrequency = clockFrequency;
        info.dataPort = 4242;
        info.multicast = 1;
        const uint8_t group[4] = {239, 1, 2, 3};
        std::memcpy(info.multicastAddress, group, 4);
    }
    return info;
}

struct EngineParts {
    explicit EngineParts(kestro::Transport transport = kestro::Transport::Multicast)
        : dispatcher(transport, host, replies, clock, stream) {}

    // The state a finished handshake leaves: the host at `address`, whose
    // answer came from `commandPort`, speaking `version`.
    void Connect(const char* address, uint16_t commandPort, kestro::ProtocolVersion version,
                 uint64_t clockFrequency = 10000000) {
        in_addr a;
        a.s_addr = Ip(address);
        host.Reset(a, commandPort);
        host.Accept(HostInfo(version, clockFrequency), Address(address, commandPort));
    }
    void Dispatch(const sPacket& packet, const sockaddr_in& from, long received,
                  kestro::Socket socket = kestro::Socket::Command) {
        dispatcher.Dispatch(packet, from, received, socket);
    }
    // The whole datagram, as a receive reports it.
    void Dispatch(const sPacket& packet, const sockaddr_in& from, kestro::Socket socket = kestro::Socket::Command) {
        dispatcher.Dispatch(packet, from, kestro::WireSize(packet), socket);
    }

    kestro::HostRecord host;
    kestro::ReplySlot replies;
    kestro::HostClock clock;
    kestro::FrameStream stream;
    kestro::Dispatcher dispatcher;
};

}  // namespace kestro_test
