// Packets and capture files made by hand for the capture tests: IPv4 + UDP
// packets, their fragments at a given MTU, link headers, and a small pcapng
// writer (libpcap writes only pcap).
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace capture_test {

using Bytes = std::vector<uint8_t>;

// A dotted address in network byte order.
inline uint32_t Ip(const char* dotted) {
    uint32_t a = 0;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

inline void PutBE16(Bytes& b, size_t at, uint16_t v) {
    b.at(at) = static_cast<uint8_t>(v >> 8);
    b.at(at + 1) = static_cast<uint8_t>(v);
}

inline void AppendLE(Bytes& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One unfragmented IPv4 packet carrying a UDP datagram; addresses in network
// byte order, as the library keeps them.
inline Bytes UdpPacket(uint32_t source, uint16_t sourcePort, uint32_t destination, uint16_t destinationPort,
                       const Bytes& payload, uint16_t id = 1) {
    // Sized once and copied into: GCC 12 at -O3 misreads an insert behind a
    // small vector as an out-of-bounds copy (-Warray-bounds).
    Bytes p(28 + payload.size(), 0);
    p[0] = 0x45;
    PutBE16(p, 2, static_cast<uint16_t>(28 + payload.size()));
    PutBE16(p, 4, id);
    p[8] = 64;
    p[9] = 17;
    std::copy(reinterpret_cast<const uint8_t*>(&source), reinterpret_cast<const uint8_t*>(&source) + 4, p.begin() + 12);
    std::copy(reinterpret_cast<const uint8_t*>(&destination), reinterpret_cast<const uint8_t*>(&destination) + 4,
              p.begin() + 16);
    PutBE16(p, 20, sourcePort);
    PutBE16(p, 22, destinationPort);
    PutBE16(p, 24, static_cast<uint16_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

// Splits an IPv4 packet (20-byte header) as a sender with this MTU would:
// every fragment but the last carries a multiple of 8 payload bytes.
inline std::vector<Bytes> Fragments(const Bytes& packet, size_t mtu) {
    const size_t perFragment = (mtu - 20) / 8 * 8;
    const Bytes payload(packet.begin() + 20, packet.end());
    std::vector<Bytes> out;
    for (size_t offset = 0; offset < payload.size(); offset += perFragment) {
        const size_t n = std::min(perFragment, payload.size() - offset);
        Bytes f(packet.begin(), packet.begin() + 20);
        PutBE16(f, 2, static_cast<uint16_t>(20 + n));
        const bool more = offset + n < payload.size();
        PutBE16(f, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
        f.insert(f.end(), payload.begin() + static_cast<long>(offset), payload.begin() + static_cast<long>(offset + n));
        out.push_back(f);
    }
    return out;
}

inline Bytes WithHeader(const Bytes& header, const Bytes& packet) {
    Bytes b(header.size() + packet.size());
    std::copy(header.begin(), header.end(), b.begin());
    std::copy(packet.begin(), packet.end(), b.begin() + static_cast<long>(header.size()));
    return b;
}

// Ethernet II, IPv4, made-up MAC addresses.
inline Bytes Ethernet(const Bytes& ip) {
    return WithHeader({0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00}, ip);
}

inline bool SaveBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A classic pcap file made byte by byte, so that a record header can say
// anything: microsecond or nanosecond stamps, little-endian.
class PcapBytes {
public:
    static constexpr uint32_t kRawIPv4 = 101;  // LINKTYPE_RAW

    explicit PcapBytes(bool nanoseconds = true, uint32_t linkType = kRawIPv4) : nano_(nanoseconds) {
        AppendLE(bytes_, nanoseconds ? 0xA1B23C4Du : 0xA1B2C3D4u, 4);
        AppendLE(bytes_, 2, 2);  // version 2.4
        AppendLE(bytes_, 4, 2);
        AppendLE(bytes_, 0, 8);       // time zone, accuracy
        AppendLE(bytes_, 262144, 4);  // snap length
        AppendLE(bytes_, linkType, 4);
    }
    // A record whose header says exactly these fields.
    void Raw(uint32_t seconds, uint32_t fraction, uint32_t captured, uint32_t wire, const Bytes& data) {
        AppendLE(bytes_, seconds, 4);
        AppendLE(bytes_, fraction, 4);
        AppendLE(bytes_, captured, 4);
        AppendLE(bytes_, wire, 4);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    // A whole record at `timeNs`, or the first `keep` bytes of a packet
    // that had data.size() on the wire (a snap length).
    void Add(const Bytes& data, uint64_t timeNs, size_t keep = SIZE_MAX) {
        const uint64_t fraction = nano_ ? timeNs % 1000000000u : timeNs % 1000000000u / 1000;
        const size_t n = std::min(keep, data.size());
        Raw(static_cast<uint32_t>(timeNs / 1000000000u), static_cast<uint32_t>(fraction), static_cast<uint32_t>(n),
            static_cast<uint32_t>(data.size()), Bytes(data.begin(), data.begin() + static_cast<long>(n)));
    }
    const Bytes& Contents() const { return bytes_; }
    bool Save(const std::string& path) const { return SaveBytes(path, bytes_); }

private:
    bool nano_;
    Bytes bytes_;
};

// pcapng with one interface of `linkType` and nanosecond timestamps.
class PcapngFile {
public:
    explicit PcapngFile(uint16_t linkType) {
        Bytes shb;
        AppendLE(shb, 0x1A2B3C4D, 4);  // byte-order magic
        AppendLE(shb, 1, 2);           // version 1.0
        AppendLE(shb, 0, 2);
        AppendLE(shb, 0xFFFFFFFFFFFFFFFFull, 8);  // section length unknown
        Block(0x0A0D0D0A, shb);
        Bytes idb;
        AppendLE(idb, linkType, 2);
        AppendLE(idb, 0, 2);
        AppendLE(idb, 262144, 4);  // snap length
        AppendLE(idb, 9, 2);       // if_tsresol: 10^-9 s
        AppendLE(idb, 1, 2);
        idb.insert(idb.end(), {9, 0, 0, 0});
        AppendLE(idb, 0, 4);  // end of options
        Block(1, idb);
    }
    // An enhanced packet block on `interfaceId` (the file describes interface 0 only).
    void Add(const Bytes& record, uint64_t timeNs, uint32_t interfaceId = 0) {
        Bytes epb;
        AppendLE(epb, interfaceId, 4);
        AppendLE(epb, timeNs >> 32, 4);
        AppendLE(epb, timeNs & 0xFFFFFFFFu, 4);
        AppendLE(epb, record.size(), 4);
        AppendLE(epb, record.size(), 4);
        epb.insert(epb.end(), record.begin(), record.end());
        while (epb.size() % 4) epb.push_back(0);
        Block(6, epb);
    }
    const Bytes& Contents() const { return bytes_; }
    bool Save(const std::string& path) const { return SaveBytes(path, bytes_); }

private:
    void Block(uint32_t type, const Bytes& body) {
        const uint32_t total = static_cast<uint32_t>(12 + body.size());
        AppendLE(bytes_, type, 4);
        AppendLE(bytes_, total, 4);
        bytes_.insert(bytes_.end(), body.begin(), body.end());
        AppendLE(bytes_, total, 4);
    }
    Bytes bytes_;
};

}  // namespace capture_test
