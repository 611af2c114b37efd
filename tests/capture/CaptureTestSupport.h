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
    Bytes p(28, 0);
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
    p.insert(p.end(), payload.begin(), payload.end());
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
    Bytes b = header;
    b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

// Ethernet II, IPv4, made-up MAC addresses.
inline Bytes Ethernet(const Bytes& ip) {
    return WithHeader({0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00}, ip);
}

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
    void Add(const Bytes& record, uint64_t timeNs) {
        Bytes epb;
        AppendLE(epb, 0, 4);  // interface 0
        AppendLE(epb, timeNs >> 32, 4);
        AppendLE(epb, timeNs & 0xFFFFFFFFu, 4);
        AppendLE(epb, record.size(), 4);
        AppendLE(epb, record.size(), 4);
        epb.insert(epb.end(), record.begin(), record.end());
        while (epb.size() % 4) epb.push_back(0);
        Block(6, epb);
    }
    bool Save(const std::string& path) const {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        const bool ok = std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
        return std::fclose(f) == 0 && ok;
    }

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
