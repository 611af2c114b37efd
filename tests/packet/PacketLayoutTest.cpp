// Packet layouts byte for byte. The expected bytes are written out by hand
// here, not produced by the builders, so a builder and its parser cannot
// agree on a wrong layout unnoticed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Packet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What goes on the wire: the header and nDataBytes of payload.
Bytes Wire(const sPacket& p) {
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&p);
    return Bytes(raw, raw + kestro::WireSize(p));
}

std::unique_ptr<sPacket> NewPacket() {
    auto p = std::make_unique<sPacket>();
    std::memset(p.get(), 0xCC, sizeof(sPacket));  // stale bytes a builder must not leave in its layout
    return p;
}

void Append(Bytes& b, std::initializer_list<uint8_t> bytes) {
    b.insert(b.end(), bytes);
}

// A name field: the text, zero-padded to `width` bytes. Written into a sized
// vector because GCC 12 at -O3 misreads an insert of a char range behind a
// vector built from a braced list as an out-of-bounds copy (-Warray-bounds).
void AppendName(Bytes& b, const char* name, size_t width) {
    size_t at = b.size();
    b.resize(at + width, 0);
    std::memcpy(b.data() + at, name, std::strlen(name));
}

Bytes IdentityBytes(uint8_t id) {
    Bytes b = {id, 0x00, 0x08, 0x01};  // nDataBytes 264
    AppendName(b, "KestroLib", 256);
    Append(b, {3, 0, 0, 0, 3, 0, 0, 0});
    return b;
}

TEST(PacketLayout, IdentityPacketsAre268Bytes) {
    for (uint16_t id : {KST_CONNECT, KST_KEEP_ALIVE, KST_DISCOVERY}) {
        auto p = NewPacket();
        kestro::BuildClientIdentity(*p, id);
        EXPECT_EQ(kestro::WireSize(*p), 268);
        EXPECT_EQ(Wire(*p), IdentityBytes(static_cast<uint8_t>(id))) << "message " << id;

        kestro::IdentityPayload parsed;
        ASSERT_TRUE(kestro::ParseIdentity(*p, &parsed));
        EXPECT_STREQ(parsed.applicationName, "KestroLib");
    }
}

TEST(PacketLayout, FixedSizeRequests) {
    auto p = NewPacket();
    kestro::BuildCommand(*p, "abc");
    EXPECT_EQ(Wire(*p), (Bytes{2, 0, 4, 0, 'a', 'b', 'c', 0}));

    kestro::BuildEmpty(*p, KST_DESCRIPTIONS_REQUEST);
    EXPECT_EQ(Wire(*p), (Bytes{4, 0, 0, 0}));
    kestro::BuildEmpty(*p, KST_FRAME_REQUEST);
    EXPECT_EQ(Wire(*p), (Bytes{6, 0, 0, 0}));

    kestro::BuildEchoRequest(*p, 0x0102030405060708ull);
    EXPECT_EQ(Wire(*p), (Bytes{12, 0, 8, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
    uint64_t t = 0;
    ASSERT_TRUE(kestro::ParseEchoRequest(*p, &t));
    EXPECT_EQ(t, 0x0102030405060708ull);
}

TEST(PacketLayout, EchoReply) {
    auto p = NewPacket();
    kestro::BuildEchoReply(*p, 0x1122334455667788ull, 0x99aabbccddeeff00ull);
    EXPECT_EQ(Wire(*p), (Bytes{13,   0,    16,   0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                               0x22, 0x11, 0x00, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99}));
    kestro::EchoReply r;
    ASSERT_TRUE(kestro::ParseEchoReply(*p, &r));
    EXPECT_EQ(r.clientTimestamp, 0x1122334455667788ull);
    EXPECT_EQ(r.hostTimestamp, 0x99aabbccddeeff00ull);
    p->nDataBytes = 15;  // one byte short of the host timestamp
    EXPECT_FALSE(kestro::ParseEchoReply(*p, &r));
}

kestro::HostInfoPayload SampleHostInfo(bool extended) {
    kestro::HostInfoPayload info;
    std::memset(info.hostApp, 0, sizeof(info.hostApp));
    std::strcpy(info.hostApp, "Tracker");
    const uint8_t appVersion[4] = {4, 1, 2, 3};
    const uint8_t protocol[4] = {3, 1, 0, 0};
    std::memcpy(info.hostAppVersion, appVersion, 4);
    std::memcpy(info.protocolVersion, protocol, 4);
    info.extended = extended;
    info.highResClockFrequency = 10000000;  // 0x989680
    info.dataPort = 1511;                   // 0x05e7
    info.multicast = 1;
    const uint8_t group[4] = {239, 255, 42, 99};
    std::memcpy(info.multicastAddress, group, 4);
    return info;
}

TEST(PacketLayout, HostInfoShortAndExtended) {
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "279 bytes" : "264 bytes");
        auto p = NewPacket();
        kestro::BuildHostInfo(*p, SampleHostInfo(extended));
        Bytes expected = {1, 0};
        Append(expected,
               extended ? std::initializer_list<uint8_t>{0x17, 0x01} : std::initializer_list<uint8_t>{0x08, 0x01});
        AppendName(expected, "Tracker", 256);
        Append(expected, {4, 1, 2, 3, 3, 1, 0, 0});
        if (extended) {
            Append(expected, {0x80, 0x96, 0x98, 0, 0, 0, 0, 0});  // clock frequency at 264
            Append(expected, {0xe7, 0x05});                       // data port at 272
            Append(expected, {1});                                // multicast flag at 274
            Append(expected, {239, 255, 42, 99});                 // group at 275
        }
        EXPECT_EQ(Wire(*p), expected);

        kestro::HostInfoPayload parsed;
        ASSERT_TRUE(kestro::ParseHostInfo(*p, &parsed));
        EXPECT_STREQ(parsed.hostApp, "Tracker");
        EXPECT_EQ(parsed.protocolVersion[0], 3);
        EXPECT_EQ(parsed.protocolVersion[1], 1);
        EXPECT_EQ(parsed.extended, extended);
        EXPECT_EQ(parsed.highResClockFrequency, extended ? 10000000u : 0u);
        EXPECT_EQ(parsed.dataPort, extended ? 1511 : 0);
        EXPECT_EQ(parsed.multicast, extended ? 1 : 0);
        EXPECT_EQ(parsed.multicastAddress[0], extended ? 239 : 0);
    }
}

TEST(PacketLayout, HostInfoLengthsOtherThan279) {
    // Only exactly 279 bytes carry the connection fields; below 264 the name
    // and versions themselves are missing and the packet is refused.
    const struct {
        uint16_t length;
        bool parses;
        bool extended;
    } cases[] = {{0, false, false},  {263, false, false}, {264, true, false},
                 {278, true, false}, {279, true, true},   {280, true, false}};
    for (const auto& c : cases) {
        auto p = NewPacket();
        kestro::BuildHostInfo(*p, SampleHostInfo(true));
        p->nDataBytes = c.length;
        kestro::HostInfoPayload parsed;
        EXPECT_EQ(kestro::ParseHostInfo(*p, &parsed), c.parses) << c.length;
        if (c.parses) {
            EXPECT_EQ(parsed.extended, c.extended) << c.length;
            EXPECT_EQ(parsed.highResClockFrequency, c.extended ? 10000000u : 0u) << c.length;
        }
    }
}

TEST(PacketLayout, HostNameFieldIsAlwaysTerminated) {
    auto p = NewPacket();
    kestro::BuildHostInfo(*p, SampleHostInfo(false));
    std::memset(p->payload, 'x', 256);  // a host that fills the name field without a NUL
    kestro::HostInfoPayload parsed;
    ASSERT_TRUE(kestro::ParseHostInfo(*p, &parsed));
    EXPECT_EQ(std::strlen(parsed.hostApp), 255u);
}

TEST(PacketLayout, CommandLengthLimit) {
    auto p = NewPacket();
    const std::string longest(65534, 'c');
    ASSERT_TRUE(kestro::BuildCommand(*p, longest.c_str()));
    EXPECT_EQ(p->messageId, KST_COMMAND);
    EXPECT_EQ(p->nDataBytes, 65535);
    EXPECT_EQ(kestro::WireSize(*p), 65539);
    EXPECT_EQ(p->payload[65533], 'c');
    EXPECT_EQ(p->payload[65534], '\0');

    // One more character and the NUL no longer fits the 16-bit length.
    auto q = NewPacket();
    const std::string tooLong(65535, 'c');
    EXPECT_FALSE(kestro::BuildCommand(*q, tooLong.c_str()));
    EXPECT_EQ(q->messageId, 0xCCCC) << "a refused command leaves the packet untouched";
    EXPECT_EQ(q->nDataBytes, 0xCCCC);
    EXPECT_EQ(static_cast<uint8_t>(q->payload[0]), 0xCC);
}

TEST(PacketLayout, DatagramCompleteness) {
    auto p = NewPacket();
    p->nDataBytes = 10;
    const struct {
        long received;
        bool complete;
    } cases[] = {{-1, false}, {0, false}, {3, false}, {4, false}, {13, false}, {14, true}, {100, true}};
    for (const auto& c : cases) EXPECT_EQ(kestro::DatagramComplete(*p, c.received), c.complete) << c.received;
    p->nDataBytes = 0;
    EXPECT_TRUE(kestro::DatagramComplete(*p, 4));
    EXPECT_FALSE(kestro::DatagramComplete(*p, 3));
}

TEST(PacketLayout, PayloadTextStaysInsideLengthAndCapacity) {
    auto p = NewPacket();
    kestro::BuildText(*p, KST_MESSAGESTRING, "hello");
    EXPECT_EQ(Wire(*p), (Bytes{8, 0, 6, 0, 'h', 'e', 'l', 'l', 'o', 0}));
    char out[16];
    EXPECT_STREQ(kestro::PayloadText(*p, out, sizeof(out)), "hello");
    EXPECT_STREQ(kestro::PayloadText(*p, out, 3), "he");

    // No NUL inside nDataBytes: the text ends where the payload does.
    std::memcpy(p->payload, "abcdefgh", 8);
    p->nDataBytes = 4;
    EXPECT_STREQ(kestro::PayloadText(*p, out, sizeof(out)), "abcd");
}

}  // namespace
