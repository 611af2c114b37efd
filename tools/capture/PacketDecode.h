// From captured link-layer records to the UDP datagrams they carry: the link
// headers a capture of this protocol meets (Ethernet, Linux cooked v1 and v2,
// raw IPv4, BSD loopback), IPv4 with fragment reassembly, and UDP.
//
// Records come from files of unknown origin, so every header is read through
// the bounds-checked kestro::ByteReader, and the reassembler holds a bounded
// number of bytes whatever the input. No libpcap here: the file side lives in
// PcapFile.h, so this part also builds where libpcap does not (32-bit) and
// under the fuzzers.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestro::capture {

// Link layers read, by what the record starts with.
enum class LinkType {
    Ethernet,           // 14-byte Ethernet header, optionally VLAN tags
    LinuxCooked,        // 16-byte Linux cooked header (tcpdump -i any)
    LinuxCooked2,       // 20-byte Linux cooked header, version 2
    RawIPv4,            // the IP header comes first
    BsdLoopback,        // 4-byte address family in the writer's byte order
    BsdLoopbackNetwork  // the same family field in network byte order (OpenBSD "loop")
};

const char* LinkTypeName(LinkType link);

// One UDP datagram found in a capture. `data` points into the decoder's
// buffers and is valid only during the callback that receives it.
struct UdpDatagram {
    uint64_t timeNs = 0;         // capture timestamp of the record that completed it
    uint32_t sourceAddress = 0;  // network byte order
    uint32_t destinationAddress = 0;
    uint16_t sourcePort = 0;  // host byte order
    uint16_t destinationPort = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

// What the decoder skipped, by reason.
struct DecodeStats {
    uint64_t records = 0;
    uint64_t notIPv4 = 0;        // another link protocol or IP version
    uint64_t notUdp = 0;         // IPv4, but not UDP
    uint64_t cut = 0;            // the capture kept fewer bytes than the packet had (snap length)
    uint64_t malformed = 0;      // headers that contradict themselves or the record
    uint64_t fragments = 0;      // IPv4 fragments handed to the reassembler
    uint64_t reassembled = 0;    // datagrams completed from fragments
    uint64_t unfinished = 0;     // fragmented datagrams of which some fragments never came
    uint64_t contradicting = 0;  // fragmented datagrams dropped: two fragments overlap with different bytes
    uint64_t datagrams = 0;      // UDP datagrams delivered
};

// The fixed part of an IPv4 header, as the reassembler needs it.
struct IPv4Fragment {
    uint32_t source = 0, destination = 0;  // network byte order
    uint16_t id = 0;
    uint8_t protocol = 0;
    uint32_t offset = 0;  // in bytes
    bool moreFragments = false;
};

// Puts fragmented IPv4 payloads back together. Memory is bounded: at most
// `maxDatagrams` datagrams are pending at once (the oldest goes when another
// starts), each at most the 65,515 bytes an IPv4 payload can hold, and a
// datagram whose fragments stop arriving is dropped after `timeoutNs` of
// capture time. Fragments that contradict each other (two ends, data past the
// end, overlapping bytes that differ) drop their datagram.
class Reassembler {
public:
    static constexpr size_t kMaxPayload = 65535 - 20;
    static constexpr size_t kDefaultMaxDatagrams = 64;
    static constexpr uint64_t kDefaultTimeoutNs = 30ull * 1000000000ull;

    explicit Reassembler(size_t maxDatagrams = kDefaultMaxDatagrams, uint64_t timeoutNs = kDefaultTimeoutNs);

    // Adds one fragment's payload. True when it completed its datagram: the
    // whole payload is then in `*complete` (owned by the reassembler, valid
    // until the next call) and the datagram is forgotten.
    bool Add(const IPv4Fragment& fragment, const uint8_t* payload, size_t length, uint64_t timeNs,
             const std::vector<uint8_t>** complete);

    size_t PendingCount() const { return pending_.size(); }
    // Payload bytes held by the pending datagrams.
    size_t BytesHeld() const;
    // Datagrams given up, and fragments refused before any datagram held them.
    uint64_t Dropped() const { return dropped_; }
    // Of those, datagrams given up because two fragments overlap with different bytes.
    uint64_t Contradicted() const { return contradicted_; }

private:
    static constexpr size_t kBlocks = (kMaxPayload + 7) / 8;
    struct Entry {
        uint32_t source, destination;
        uint16_t id;
        uint8_t protocol;
        uint64_t firstNs;
        size_t total = 0;  // payload length, known once the last fragment came
        bool totalKnown = false;
        size_t blocksCovered = 0;
        std::bitset<kBlocks> covered;  // 8-byte blocks received
        std::vector<uint8_t> data;
    };
    void Expire(uint64_t nowNs);
    void Drop(size_t index);

    size_t maxDatagrams_;
    uint64_t timeoutNs_;
    std::vector<Entry> pending_;
    std::vector<uint8_t> done_;
    uint64_t dropped_ = 0;
    uint64_t contradicted_ = 0;
};

// Decodes the records of one capture, in order.
class CaptureDecoder {
public:
    using Sink = std::function<void(const UdpDatagram&)>;

    explicit CaptureDecoder(LinkType link) : link_(link) {}

    // One record: `captured` bytes kept of a packet that had `wireLength` on
    // the wire. Calls `sink` for the UDP datagram it carries or completes.
    void Feed(const uint8_t* bytes, size_t captured, size_t wireLength, uint64_t timeNs, const Sink& sink);

    // The counts so far; `unfinished` counts the datagrams still waiting for
    // fragments, so read it after the last record.
    DecodeStats Stats() const;
    const Reassembler& Fragments() const { return reassembler_; }

private:
    enum class Link { IPv4, Other, Short };
    // Finds where the network header starts; Short when the link header is cut.
    Link SkipLinkHeader(const uint8_t* bytes, size_t captured, size_t* offset) const;
    void DeliverUdp(const uint8_t* payload, size_t length, const IPv4Fragment& ip, uint64_t timeNs, const Sink& sink);

    LinkType link_;
    Reassembler reassembler_;
    DecodeStats stats_;
};

}  // namespace kestro::capture
