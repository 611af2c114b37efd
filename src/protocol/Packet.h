// Packet record, message identifiers and the fixed payload layouts (identity,
// host info, command text, echo). Builders and parsers for the client engine,
// the discovery engine and the test host all live here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KestroLib.h"

namespace kestro {

constexpr int kMaxPacketPayload = 100000;
constexpr int kPacketHeaderBytes = 4;
// nDataBytes is 16 bits wide, so no payload on the wire exceeds this.
constexpr int kMaxWirePayload = 65535;

}  // namespace kestro

// One packet: used both as a send buffer and as a receive buffer.
struct sPacket {
    uint16_t messageId;
    uint16_t nDataBytes;
    char payload[kestro::kMaxPacketPayload];
};
static_assert(sizeof(sPacket) == 100004, "sPacket is a 4-byte header and 100000 payload bytes");

enum KestroMessageId : uint16_t {
    KST_CONNECT = 0,
    KST_HOST_INFO = 1,
    KST_COMMAND = 2,
    KST_COMMAND_REPLY = 3,
    KST_DESCRIPTIONS_REQUEST = 4,
    KST_DESCRIPTIONS = 5,
    KST_FRAME_REQUEST = 6,
    KST_FRAME = 7,
    KST_MESSAGESTRING = 8,
    KST_KEEP_ALIVE = 10,
    KST_ECHO_REQUEST = 12,
    KST_ECHO_REPLY = 13,
    KST_DISCOVERY = 14,
    KST_UNRECOGNIZED_REQUEST = 100
};

namespace kestro {

constexpr int kIdentityPayloadBytes = 264;
constexpr int kHostInfoBytes = 264;
constexpr int kHostInfoExtendedBytes = 279;
constexpr int kEchoRequestBytes = 8;
constexpr int kEchoReplyBytes = 16;
// Longest command text: its NUL must still fit the 16-bit length.
constexpr int kMaxCommandTextLength = kMaxWirePayload - 1;

// Identity payload of KST_CONNECT, KST_KEEP_ALIVE and KST_DISCOVERY.
struct IdentityPayload {
    char applicationName[256];
    uint8_t applicationVersion[4];
    uint8_t protocolVersion[4];
};

// Host info payload of KST_HOST_INFO; the connection fields only when extended.
struct HostInfoPayload {
    char hostApp[256];
    uint8_t hostAppVersion[4];
    uint8_t protocolVersion[4];
    bool extended = false;  // true when 279 bytes were sent
    uint64_t highResClockFrequency = 0;
    uint16_t dataPort = 0;
    uint8_t multicast = 0;
    uint8_t multicastAddress[4] = {0, 0, 0, 0};
};

struct EchoReply {
    uint64_t clientTimestamp;
    uint64_t hostTimestamp;
};

// Bytes a packet occupies on the wire: header plus nDataBytes.
inline int WireSize(const sPacket& p) {
    return kPacketHeaderBytes + p.nDataBytes;
}

// True when a datagram of `received` bytes holds the whole payload its header
// announces. Receivers drop anything else, so no decoder reads bytes the host
// did not send. Inline: every received datagram asks.
inline bool DatagramComplete(const sPacket& p, long received) {
    return received >= kPacketHeaderBytes && received - kPacketHeaderBytes >= static_cast<long>(p.nDataBytes);
}

// Builders: fill header and payload of `p`.
void BuildIdentity(sPacket& p, uint16_t messageId, const char* applicationName, const uint8_t appVersion[4],
                   const uint8_t protocolVersion[4]);
// The library's own identity: "KestroLib" and its version in both fields.
void BuildClientIdentity(sPacket& p, uint16_t messageId);
void BuildHostInfo(sPacket& p, const HostInfoPayload& info);
// False (and `p` untouched) when the text with its NUL does not fit the 16-bit length.
bool BuildCommand(sPacket& p, const char* text);
void BuildEmpty(sPacket& p, uint16_t messageId);
void BuildEchoRequest(sPacket& p, uint64_t clientTimestamp);
void BuildEchoReply(sPacket& p, uint64_t clientTimestamp, uint64_t hostTimestamp);
// Free text (KST_MESSAGESTRING or a command reply) cut to what fits.
void BuildText(sPacket& p, uint16_t messageId, const char* text);

// Parsers: false when the payload is shorter than the layout needs.
bool ParseIdentity(const sPacket& p, IdentityPayload* out);
bool ParseHostInfo(const sPacket& p, HostInfoPayload* out);
bool ParseEchoRequest(const sPacket& p, uint64_t* clientTimestamp);
bool ParseEchoReply(const sPacket& p, EchoReply* out);
// Copies the payload text up to its NUL, never past nDataBytes, into `out`
// (always terminated). Returns `out`.
const char* PayloadText(const sPacket& p, char* out, size_t capacity);

}  // namespace kestro
