/*
 * Builds and parses the fixed payload layouts of a packet. Builders fill the payload and then set
 * messageId and nDataBytes; the rest of the large payload buffer keeps its old bytes, so
 * nDataBytes alone says what counts. Parsers and PayloadText take nDataBytes as their limit, which
 * relies on the receiver having checked that the datagram was complete.
 */
#include "protocol/Packet.h"

#include <cstring>

#include "protocol/ByteReader.h"

namespace kestro {

void BuildIdentity(sPacket& p, uint16_t messageId, const char* applicationName, const uint8_t appVersion[4],
                   const uint8_t protocolVersion[4]) {
    ByteWriter w(p.payload, sizeof(p.payload));
    w.WriteFixedString(applicationName, 256);
    w.WriteBytes(appVersion, 4);
    w.WriteBytes(protocolVersion, 4);
    p.messageId = messageId;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

void BuildClientIdentity(sPacket& p, uint16_t messageId) {
    unsigned char version[4];
    KestroHelper::KestroVersion(version);
    BuildIdentity(p, messageId, "KestroLib", version, version);
}

void BuildHostInfo(sPacket& p, const HostInfoPayload& info) {
    ByteWriter w(p.payload, sizeof(p.payload));
    w.WriteFixedString(info.hostApp, 256);
    w.WriteBytes(info.hostAppVersion, 4);
    w.WriteBytes(info.protocolVersion, 4);
    // The connection fields add 8 + 2 + 1 + 4 = 15 bytes to the 264 before them. The total of 279
    // is how ParseHostInfo recognizes the extended form.
    if (info.extended) {
        w.WriteU64(info.highResClockFrequency);
        w.WriteU16(info.dataPort);
        w.WriteU8(info.multicast);
        w.WriteBytes(info.multicastAddress, 4);
    }
    p.messageId = KST_HOST_INFO;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

bool BuildCommand(sPacket& p, const char* text) {
    size_t len = std::strlen(text);
    // Checked before anything is written. A text of 65534 characters gives nDataBytes 65535; one
    // more would wrap the 16-bit length to 0.
    if (len > static_cast<size_t>(kMaxCommandTextLength)) return false;
    std::memcpy(p.payload, text, len + 1);
    p.messageId = KST_COMMAND;
    p.nDataBytes = static_cast<uint16_t>(len + 1);
    return true;
}

void BuildEmpty(sPacket& p, uint16_t messageId) {
    p.messageId = messageId;
    p.nDataBytes = 0;
}

void BuildEchoRequest(sPacket& p, uint64_t clientTimestamp) {
    ByteWriter w(p.payload, sizeof(p.payload));
    w.WriteU64(clientTimestamp);
    p.messageId = KST_ECHO_REQUEST;
    p.nDataBytes = kEchoRequestBytes;
}

void BuildEchoReply(sPacket& p, uint64_t clientTimestamp, uint64_t hostTimestamp) {
    ByteWriter w(p.payload, sizeof(p.payload));
    w.WriteU64(clientTimestamp);
    w.WriteU64(hostTimestamp);
    p.messageId = KST_ECHO_REPLY;
    p.nDataBytes = kEchoReplyBytes;
}

void BuildText(sPacket& p, uint16_t messageId, const char* text) {
    size_t len = std::strlen(text);
    // Cuts where BuildCommand refuses: a text of 70000 characters is sent as its first 65534 and a
    // NUL.
    if (len > static_cast<size_t>(kMaxCommandTextLength)) len = kMaxCommandTextLength;
    std::memcpy(p.payload, text, len);
    p.payload[len] = '\0';
    p.messageId = messageId;
    p.nDataBytes = static_cast<uint16_t>(len + 1);
}

bool ParseIdentity(const sPacket& p, IdentityPayload* out) {
    ByteReader r(p.payload, p.nDataBytes);
    if (!r.ReadBytes(out->applicationName, 256) || !r.ReadBytes(out->applicationVersion, 4) ||
        !r.ReadBytes(out->protocolVersion, 4))
        return false;
    // The sender may have filled all 256 bytes without a NUL, so the last one is given up for it.
    // After a false return this has not run, and the name may be unterminated.
    out->applicationName[255] = '\0';
    return true;
}

bool ParseHostInfo(const sPacket& p, HostInfoPayload* out) {
    ByteReader r(p.payload, p.nDataBytes);
    if (!r.ReadBytes(out->hostApp, 256) || !r.ReadBytes(out->hostAppVersion, 4) ||
        !r.ReadBytes(out->protocolVersion, 4))
        return false;
    out->hostApp[255] = '\0';
    // Only the exact length counts as extended; a payload of 270 or 280 bytes is read as the plain
    // form and its further bytes are ignored.
    out->extended = p.nDataBytes == kHostInfoExtendedBytes;
    // A reused record must not keep the connection fields of an earlier answer.
    out->highResClockFrequency = 0;
    out->dataPort = 0;
    out->multicast = 0;
    std::memset(out->multicastAddress, 0, sizeof(out->multicastAddress));
    if (out->extended) {
        r.ReadU64(&out->highResClockFrequency);
        r.ReadU16(&out->dataPort);
        r.ReadU8(&out->multicast);
        r.ReadBytes(out->multicastAddress, 4);
    }
    return r.Ok();
}

bool ParseEchoRequest(const sPacket& p, uint64_t* clientTimestamp) {
    ByteReader r(p.payload, p.nDataBytes);
    return r.ReadU64(clientTimestamp);
}

bool ParseEchoReply(const sPacket& p, EchoReply* out) {
    ByteReader r(p.payload, p.nDataBytes);
    return r.ReadU64(&out->clientTimestamp) && r.ReadU64(&out->hostTimestamp);
}

const char* PayloadText(const sPacket& p, char* out, size_t capacity) {
    // There is no room even for the NUL, and capacity - 1 below would wrap to a huge value.
    if (capacity == 0) return out;
    size_t n = p.nDataBytes;  // at most 65535, inside the 100000-byte payload
    const void* nul = std::memchr(p.payload, 0, n);
    // Without a NUL the text is the whole payload. The capacity limit comes after: 10 characters
    // into a capacity of 8 leave 7 and the NUL.
    size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p.payload) : n;
    if (len > capacity - 1) len = capacity - 1;
    std::memcpy(out, p.payload, len);
    out[len] = '\0';
    return out;
}

}  // namespace kestro
