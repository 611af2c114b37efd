// Captured records to UDP datagrams: every link type read, IPv4 reassembly
// and its bounds, and records that are cut or contradict themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "capture/CaptureTestSupport.h"
#include "capture/PacketDecode.h"

using namespace capture_test;
using kestro::capture::CaptureDecoder;
using kestro::capture::IPv4Fragment;
using kestro::capture::LinkType;
using kestro::capture::Reassembler;
using kestro::capture::UdpDatagram;

namespace {

// Byte i is seed + 7 * i modulo 256. The pattern repeats only every 256 bytes, and 1480, the
// payload of a full fragment at MTU 1500, is not a multiple of 256, so fragments joined in the
// wrong order give different bytes.
Bytes Payload(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// The left operand is taken by value, so appending leaves the caller's packet as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The payload is copied inside the callback; the tests compare `bytes` and do not follow the data
// pointer that `meta` still holds.
struct Seen {
    UdpDatagram meta;
    Bytes bytes;
};

// Feeds `records` (all with capture time `t0 + i`) and collects the datagrams.
std::vector<Seen> Decode(CaptureDecoder& d, const std::vector<Bytes>& records, uint64_t t0 = 1000) {
    std::vector<Seen> out;
    uint64_t t = t0;
    // The record's size is passed both as captured and as wire length, so nothing fed from here
    // counts as cut; the check of a cut record calls Feed itself.
    for (const Bytes& r : records)
        d.Feed(r.data(), r.size(), r.size(), t++, [&](const UdpDatagram& u) {
            out.push_back({u, Bytes(u.data, u.data + u.length)});
        });
    return out;
}

}  // namespace

TEST(CaptureDecoder, ReadsEveryLinkType) {
    const Bytes payload = Payload(100, 3);
    const Bytes ip = UdpPacket(Ip("10.1.2.3"), 1510, Ip("239.255.42.99"), 1511, payload);
    // The protocol, 0x0800 for IPv4, ends the 16-byte cooked header but opens the 20-byte v2
    // header.
    const Bytes sll = {0, 0, 0x03, 0x04, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0, 0x08, 0x00};
    const Bytes sll2 = {0x08, 0x00, 0, 0, 0, 0, 0, 2, 0x03, 0x04, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
    // The padded record has 18 extra bytes behind a 128-byte packet. They must not reach the
    // payload, so its length has to come from the packet's own headers and not from the record.
    // BSD loopback stores the address family, 2, in the byte order of the writing machine, hence
    // both forms.
    const struct {
        const char* name;
        LinkType link;
        Bytes record;
    } cases[] = {
        {"ethernet", LinkType::Ethernet, Ethernet(ip)},
        {"ethernet, two vlan tags", LinkType::Ethernet,
         WithHeader({2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x88, 0xA8, 0, 5, 0x81, 0x00, 0, 7, 0x08, 0x00}, ip)},
        {"ethernet, padded past the packet", LinkType::Ethernet, Ethernet(ip) + Bytes(18, 0xEE)},
        {"linux cooked", LinkType::LinuxCooked, WithHeader(sll, ip)},
        {"linux cooked v2", LinkType::LinuxCooked2, WithHeader(sll2, ip)},
        {"raw ipv4", LinkType::RawIPv4, ip},
        {"bsd loopback, little-endian writer", LinkType::BsdLoopback, WithHeader({2, 0, 0, 0}, ip)},
        {"bsd loopback, big-endian writer", LinkType::BsdLoopback, WithHeader({0, 0, 0, 2}, ip)},
        {"openbsd loop", LinkType::BsdLoopbackNetwork, WithHeader({0, 0, 0, 2}, ip)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureDecoder d(c.link);
        const std::vector<Seen> seen = Decode(d, {c.record});
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].bytes, payload);
        EXPECT_EQ(seen[0].meta.sourceAddress, Ip("10.1.2.3"));
        EXPECT_EQ(seen[0].meta.destinationAddress, Ip("239.255.42.99"));
        EXPECT_EQ(seen[0].meta.sourcePort, 1510);
        EXPECT_EQ(seen[0].meta.destinationPort, 1511);
        // The first record gets Decode's default t0 as its time.
        EXPECT_EQ(seen[0].meta.timeNs, 1000u);
    }
}

TEST(CaptureDecoder, SkipsWhatIsNotUdpOverIPv4AndCountsWhy) {
    const Bytes ip = UdpPacket(Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2, Payload(40, 1));
    Bytes arp = Ethernet(ip);
    arp[12] = 0x08, arp[13] = 0x06;
    Bytes tcp = ip;
    tcp[9] = 6;
    // The EtherType still says IPv4; the version nibble alone says 6 and must be enough to count
    // the packet as not IPv4.
    Bytes ipv6 = ip;
    ipv6[0] = 0x60;
    // A header length of 4 words is 16 bytes, below the 20 that an IPv4 header needs.
    Bytes badHeaderLength = ip;
    badHeaderLength[0] = 0x44;
    // The UDP length claims 200 bytes where the packet has 8 + 40 = 48.
    Bytes udpTooLong = ip;
    PutBE16(udpTooLong, 24, 200);
    // The total length claims 400 bytes where 68 follow the Ethernet header.
    Bytes totalTooLong = ip;
    PutBE16(totalTooLong, 2, 400);

    CaptureDecoder d(LinkType::Ethernet);
    EXPECT_TRUE(Decode(d, {arp, Ethernet(tcp), Ethernet(ipv6), Ethernet(badHeaderLength), Ethernet(udpTooLong),
                           Ethernet(totalTooLong), Bytes{1, 2, 3}, Bytes{}})
                    .empty());
    // Each record falls under one reason: 2 not IPv4 (ARP and version 6), 1 not UDP, and 5
    // malformed (the three with false lengths, the 3-byte record, which is shorter than an
    // Ethernet header, and the empty one). 2 + 1 + 5 = 8.
    EXPECT_EQ(d.Stats().records, 8u);
    EXPECT_EQ(d.Stats().notIPv4, 2u);
    EXPECT_EQ(d.Stats().notUdp, 1u);
    EXPECT_EQ(d.Stats().malformed, 5u);
    EXPECT_EQ(d.Stats().datagrams, 0u);

    // A record the capture cut short (snap length) is counted as cut, not malformed.
    CaptureDecoder cut(LinkType::RawIPv4);
    // With 30 of 68 bytes both headers are whole and 2 payload bytes follow. The captured length
    // being below the wire length is what sets this apart from a packet with a false length.
    cut.Feed(ip.data(), 30, ip.size(), 1, [](const UdpDatagram&) { ADD_FAILURE() << "a cut record was delivered"; });
    EXPECT_EQ(cut.Stats().cut, 1u);
    EXPECT_EQ(cut.Stats().malformed, 0u);

    // Of a datagram in fragments only the first was captured (a filter on
    // ports keeps no more): unfinished.
    CaptureDecoder firstOnly(LinkType::RawIPv4);
    // The 3008 bytes of UDP header and payload split into 1480, 1480 and 48. No further record
    // arrives to settle the datagram, so the count has to include one that is still waiting.
    EXPECT_TRUE(
        Decode(firstOnly, {Fragments(UdpPacket(Ip("10.0.0.1"), 1, Ip("10.0.0.2"), 2, Payload(3000, 1)), 1500).front()})
            .empty());
    EXPECT_EQ(firstOnly.Stats().unfinished, 1u);
}

TEST(CaptureDecoder, ReassemblesFragmentsInAnyOrderAndAmongOtherTraffic) {
    const Bytes frame = Payload(6000, 9);  // five fragments at MTU 1500
    const Bytes whole = UdpPacket(Ip("192.0.2.1"), 40000, Ip("239.255.42.99"), 1511, frame, 77);
    // UDP header and payload make 6008 bytes: four fragments of 1480 and a last one of 88.
    std::vector<Bytes> fragments = Fragments(whole, 1500);
    ASSERT_EQ(fragments.size(), 5u);
    const Bytes other = UdpPacket(Ip("192.0.2.1"), 1510, Ip("192.0.2.9"), 5000, Payload(20, 4), 78);

    // The fixed seed repeats the same orders on every run, so a failing order can be found again
    // by its trace number.
    std::mt19937 rng(5);
    for (int order = 0; order < 20; ++order) {
        SCOPED_TRACE(order);
        std::vector<Bytes> records = fragments;
        std::shuffle(records.begin(), records.end(), rng);
        // The other packet lands third, so records[1] is still a fragment, and its repeat lands
        // fifth with two new fragments to come. The repeat thus meets an unfinished datagram;
        // after completion it could be left waiting and upset the pending count below.
        records.insert(records.begin() + 2, other);
        records.insert(records.begin() + 4, records[1]);  // a fragment seen twice
        CaptureDecoder d(LinkType::RawIPv4);
        const std::vector<Seen> seen = Decode(d, records);
        ASSERT_EQ(seen.size(), 2u);
        // Chosen by size, so that the check does not depend on which datagram is delivered first.
        const Seen& big = seen[0].bytes.size() == frame.size() ? seen[0] : seen[1];
        EXPECT_EQ(big.bytes, frame);
        EXPECT_EQ(big.meta.sourcePort, 40000);
        // The unfragmented packet is delivered too but does not count as reassembled.
        EXPECT_EQ(d.Stats().reassembled, 1u);
        EXPECT_EQ(d.Fragments().PendingCount(), 0u);
    }
}

TEST(Reassembler, DropsDatagramsWhoseFragmentsContradictEachOther) {
    const Bytes data = Payload(4000, 2);
    IPv4Fragment f;
    f.source = Ip("192.0.2.1");
    f.destination = Ip("192.0.2.2");
    f.protocol = 17;
    f.id = 9;
    // Every fragment arrives at time 1, so a drop here cannot come from age.
    auto add = [&](Reassembler& r, uint32_t offset, size_t length, bool more) {
        IPv4Fragment g = f;
        g.offset = offset;
        g.moreFragments = more;
        const std::vector<uint8_t>* done = nullptr;
        return r.Add(g, data.data() + offset, length, 1, &done);
    };
    struct Case {
        const char* name;
        std::function<void(Reassembler&)> feed;
    };
    const std::vector<Case> cases = {
        {"two different ends",
         [&](Reassembler& r) {
             // The first last-fragment puts the end at 2000, the second at 2080.
             add(r, 1480, 520, false);
             add(r, 1480, 600, false);
             add(r, 0, 1480, true);
         }},
        {"data past the end",
         [&](Reassembler& r) {
             // Data already reaches 3064 when the last fragment sets the end at 2000. 104 is a
             // multiple of 8, so the first fragment is valid by itself.
             add(r, 2960, 104, true);
             add(r, 1480, 520, false);
             add(r, 0, 1480, true);
         }},
        {"a middle fragment of no whole blocks",
         [&](Reassembler& r) {
             // Offsets count in units of 8 bytes, so no fragment could continue at 1477.
             add(r, 0, 1477, true);
             add(r, 1480, 520, false);
         }},
        {"past the largest IPv4 payload",
         [&](Reassembler& r) {
             add(r, 65528, 8, false);
             add(r, 0, 1480, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembler r;
        c.feed(r);
        EXPECT_GE(r.Dropped(), 1u);
        // A contradiction discards what was held, so the next fragment with the same id starts a
        // new entry that never completes.
        EXPECT_EQ(r.PendingCount(), 1u) << "only the fragment after the contradiction may wait";
    }
}

// Fragments may overlap (a resent fragment, another split): where they agree
// the datagram completes; where they say different things it is dropped and
// counted, since no one can tell which bytes were sent.
TEST(CaptureDecoder, OverlappingFragmentsMustAgree) {
    const Bytes frame = Payload(4000, 5);
    const Bytes whole = UdpPacket(Ip("192.0.2.1"), 40000, Ip("239.255.42.99"), 1511, frame, 31);
    const std::vector<Bytes> parts = Fragments(whole, 1500);  // payload at 0, 1480 and 2960
    ASSERT_EQ(parts.size(), 3u);
    // A fragment of the same datagram at `offset` carrying `length` bytes
    // of the whole payload, the byte at `flip` (if inside) changed.
    auto overlapping = [&](size_t offset, size_t length, size_t flip) {
        // The header is copied from the whole packet, so id and addresses match and the fragment
        // joins the same datagram.
        Bytes f(whole.begin(), whole.begin() + 20);
        PutBE16(f, 2, static_cast<uint16_t>(20 + length));
        PutBE16(f, 6, static_cast<uint16_t>(0x2000 | offset / 8));
        f.insert(f.end(), whole.begin() + 20 + static_cast<long>(offset),
                 whole.begin() + 20 + static_cast<long>(offset + length));
        // `flip` counts from the start of this fragment, behind its 20-byte header: offset 1000
        // with flip 480 changes payload byte 1480. SIZE_MAX changes nothing.
        if (flip < length) f[20 + flip] ^= 0x5A;
        return f;
    };
    // The overlap covers bytes 1000 to 1999, across the border at 1480. With byte 1480 changed it
    // still agrees with parts[0], so the conflict shows only once parts[1] arrives. With byte 1999
    // changed it conflicts at once with parts[1], which comes first there.
    const struct {
        const char* name;
        std::vector<Bytes> records;
        bool delivered;
    } cases[] = {
        {"the middle fragment twice", {parts[0], parts[1], parts[1], parts[2]}, true},
        {"an overlap that agrees", {parts[0], overlapping(1000, 1000, SIZE_MAX), parts[1], parts[2]}, true},
        {"an overlap that differs where the next fragment starts",
         {parts[0], overlapping(1000, 1000, 480), parts[1], parts[2]},
         false},
        {"an overlap that differs in its last byte",
         {parts[1], overlapping(1000, 1000, 999), parts[0], parts[2]},
         false},
        {"the middle fragment again with one byte changed",
         {parts[0], parts[1], overlapping(1480, 1480, 7), parts[2]},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureDecoder d(LinkType::RawIPv4);
        const std::vector<Seen> seen = Decode(d, c.records);
        ASSERT_EQ(seen.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(seen[0].bytes, frame);
        }
        // Fragments arriving after the drop cannot complete the datagram and must not count as a
        // second contradiction.
        EXPECT_EQ(d.Stats().contradicting, c.delivered ? 0u : 1u);
    }
}

TEST(Reassembler, HoldsABoundedNumberOfDatagramsAndExpiresStaleOnes) {
    // At most 8 datagrams may wait, each for up to 1000 in the unit of the times given to Add.
    Reassembler r(8, 1000);
    const Bytes block = Payload(1480, 1);
    const std::vector<uint8_t>* done = nullptr;
    IPv4Fragment f;
    f.protocol = 17;
    f.moreFragments = true;
    // A flood of first fragments that never complete: the oldest make room.
    for (uint16_t id = 0; id < 1000; ++id) {
        // A new id makes each fragment the start of another datagram.
        f.id = id;
        EXPECT_FALSE(r.Add(f, block.data(), block.size(), 10, &done));
        ASSERT_LE(r.PendingCount(), 8u);
    }
    EXPECT_EQ(r.BytesHeld(), 8u * block.size());
    // Ids 992 to 999 remain; the 992 before them were pushed out.
    EXPECT_EQ(r.Dropped(), 992u);
    // The newest still completes...
    IPv4Fragment last = f;
    last.id = 999;
    last.offset = 1480;
    last.moreFragments = false;
    // 1480 bytes held plus these 100 give the 1580 checked below.
    ASSERT_TRUE(r.Add(last, block.data(), 100, 20, &done));
    EXPECT_EQ(done->size(), 1580u);
    // ...and once more than the time-out has passed, the rest are gone.
    f.id = 5000;
    // At 2000 the seven left from time 10 are 1990 old. This fragment is the one still waiting
    // afterwards.
    r.Add(f, block.data(), block.size(), 2000, &done);
    EXPECT_EQ(r.PendingCount(), 1u);
}
