// Shared by the dispatch fuzz targets: an engine's parts that believe they are
// connected to a host at 127.0.0.1 (command port 1510), and the decoding of
// one input into the datagram and its sender.
//
// Input: protocol major, minor, one byte of flags, then the datagram as
// recvfrom would have received it (header and payload). Flags bit 0 picks the
// channel (target-specific), bit 1 makes the sender 127.0.0.2 instead of the
// host, bit 2 picks the sender port (host command port, or another).
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "FuzzCommon.h"
#include "protocol/Packet.h"
#include "support/EngineParts.h"

namespace fuzz {

constexpr size_t kDispatchHeader = 3;
constexpr uint16_t kHostCommandPort = 1510;
constexpr uint16_t kHostStreamPort = 1511;

struct Datagram {
    kestro::ProtocolVersion version;
    bool spoofed = false;
    int channel = 0;
    sockaddr_in from{};
    long received = 0;
};

// Copies the datagram into `packet` the way recvfrom would (cut to the
// buffer) and describes its sender. False when the input is too short.
inline bool ReadDatagram(const uint8_t* data, size_t size, sPacket* packet, Datagram* d) {
    if (size < kDispatchHeader) return false;
    d->version = VersionOf(data);
    const uint8_t flags = data[2];
    d->channel = flags & 1;
    d->spoofed = (flags & 2) != 0;
    d->from.sin_family = AF_INET;
    d->from.sin_addr.s_addr = htonl(d->spoofed ? 0x7F000002u : 0x7F000001u);
    d->from.sin_port = htons((flags & 4) ? kHostStreamPort : kHostCommandPort);
    size_t n = size - kDispatchHeader;
    if (n > sizeof(sPacket)) n = sizeof(sPacket);
    std::memcpy(packet, data + kDispatchHeader, n);
    d->received = static_cast<long>(n);
    return true;
}

// Counts deliveries so a target can tell which datagrams reached the application.
inline void CountFrame(sFrameOfMocapData* frame, void* context) {
    CheckFrame(*frame);
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// The parts of an engine (tests/support/EngineParts.h) in the state a
// finished handshake leaves: the host at 127.0.0.1, answering from its
// command port, with the input's protocol version.
class ConnectedParts : public kestro_test::EngineParts {
public:
    explicit ConnectedParts(kestro::Transport transport) : EngineParts(transport) {}
    void Connect(kestro::ProtocolVersion v) { EngineParts::Connect("127.0.0.1", kHostCommandPort, v); }
    // A host-info datagram starts the reverse lookup of the host's name; the
    // engine joins it only on the next lookup or on Exit. Join it after every
    // input, as Exit would, so each input is checked for leaks on its own
    // (the resolver's per-thread state is released when that thread ends).
    void FinishInput() { host.JoinNameLookup(); }
};

}  // namespace fuzz
