#include "capture/PacketDecode.h"

#include <algorithm>

#include "protocol/ByteReader.h"

namespace kestro::capture {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint32_t kBsdFamilyInet = 2;
constexpr uint8_t kProtocolUdp = 17;
constexpr size_t kUdpHeaderBytes = 8;

// Network headers are big-endian; ByteReader reads little-endian words, so
// these assemble them from single checked bytes.
bool ReadBE16(ByteReader& r, uint16_t* v) {
    uint8_t b[2];
    if (!r.ReadBytes(b, 2)) return false;
    *v = static_cast<uint16_t>(b[0] << 8 | b[1]);
    return true;
}

// Addresses stay in network byte order: the bytes as they stand.
bool ReadAddress(ByteReader& r, uint32_t* v) {
    return r.ReadBytes(v, 4);
}

}  // namespace

const char* LinkTypeName(LinkType link) {
    switch (link) {
        case LinkType::Ethernet:
            return "Ethernet";
        case LinkType::LinuxCooked:
            return "Linux cooked";
        case LinkType::LinuxCooked2:
            return "Linux cooked v2";
        case LinkType::RawIPv4:
            return "raw IPv4";
        case LinkType::BsdLoopback:
        case LinkType::BsdLoopbackNetwork:
            return "BSD loopback";
    }
    return "?";
}

// ---------------------------------------------------------------------------
// Reassembler

Reassembler::Reassembler(size_t maxDatagrams, uint64_t timeoutNs)
    : maxDatagrams_(maxDatagrams > 0 ? maxDatagrams : 1), timeoutNs_(timeoutNs) {}

size_t Reassembler::BytesHeld() const {
    size_t n = 0;
    for (const Entry& p : pending_) n += p.data.size();
    return n;
}

void Reassembler::Drop(size_t index) {
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    ++dropped_;
}

void Reassembler::Expire(uint64_t nowNs) {
    for (size_t i = pending_.size(); i-- > 0;) {
        // Capture time can step back (merged files); only a forward gap expires.
        if (nowNs > pending_[i].firstNs && nowNs - pending_[i].firstNs > timeoutNs_) Drop(i);
    }
}

bool Reassembler::Add(const IPv4Fragment& f, const uint8_t* payload, size_t length, uint64_t timeNs,
                      const std::vector<uint8_t>** complete) {
    Expire(timeNs);
    // Every fragment but the last carries a whole number of 8-byte blocks, and
    // no fragment reaches past what one IPv4 payload can hold.
    const bool lengthValid = (f.moreFragments ? length % 8 == 0 && length > 0 : true) && f.offset % 8 == 0 &&
                             f.offset <= kMaxPayload && length <= kMaxPayload - f.offset;

    size_t index = pending_.size();
    for (size_t i = 0; i < pending_.size(); ++i) {
        const Entry& p = pending_[i];
        if (p.id == f.id && p.source == f.source && p.destination == f.destination && p.protocol == f.protocol) {
            index = i;
            break;
        }
    }
    if (!lengthValid) {
        if (index < pending_.size())
            Drop(index);
        else
            ++dropped_;
        return false;
    }
    if (index == pending_.size()) {
        if (pending_.size() >= maxDatagrams_) Drop(0);  // the oldest makes room
        Entry fresh;
        fresh.source = f.source;
        fresh.destination = f.destination;
        fresh.id = f.id;
        fresh.protocol = f.protocol;
        fresh.firstNs = timeNs;
        pending_.push_back(std::move(fresh));
        index = pending_.size() - 1;
    }
    Entry& p = pending_[index];
    const size_t end = f.offset + length;
    if (!f.moreFragments) {
        if ((p.totalKnown && p.total != end) || (!p.totalKnown && p.data.size() > end)) {
            Drop(index);  // two different ends, or data already past this end
            return false;
        }
        p.total = end;
        p.totalKnown = true;
    } else if (p.totalKnown && end > p.total) {
        Drop(index);
        return false;
    }
    // Where this fragment overlaps what came before, the bytes must agree:
    // two fragments that say different things leave no way to know which
    // datagram was sent.
    for (size_t block = f.offset / 8; block < (end + 7) / 8; ++block) {
        if (!p.covered.test(block)) continue;
        const size_t from = std::max<size_t>(block * 8, f.offset);
        const size_t to = std::min({block * 8 + 8, end, p.data.size()});
        if (from < to && !std::equal(p.data.begin() + static_cast<std::ptrdiff_t>(from),
                                     p.data.begin() + static_cast<std::ptrdiff_t>(to), payload + (from - f.offset))) {
            Drop(index);
            ++contradicted_;
            return false;
        }
    }
    if (p.data.size() < end) p.data.resize(end);
    std::copy(payload, payload + length, p.data.begin() + static_cast<std::ptrdiff_t>(f.offset));
    for (size_t block = f.offset / 8; block < (end + 7) / 8; ++block) {
        if (!p.covered.test(block)) {
            p.covered.set(block);
            ++p.blocksCovered;
        }
    }
    if (!p.totalKnown || p.blocksCovered != (p.total + 7) / 8) return false;
    done_ = std::move(p.data);
    done_.resize(p.total);
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    *complete = &done_;
    return true;
}

// ---------------------------------------------------------------------------
// CaptureDecoder

CaptureDecoder::Link CaptureDecoder::SkipLinkHeader(const uint8_t* bytes, size_t captured, size_t* offset) const {
    ByteReader r(bytes, captured);
    uint16_t etherType = 0;
    switch (link_) {
        case LinkType::RawIPv4:
            *offset = 0;
            return Link::IPv4;
        case LinkType::Ethernet: {
            if (!r.Skip(12) || !ReadBE16(r, &etherType)) return Link::Short;
            // Up to two VLAN tags (802.1Q, 802.1ad) before the payload's type.
            for (int tags = 0; tags < 2 && (etherType == kEtherTypeVlan || etherType == kEtherTypeQinQ); ++tags)
                if (!r.Skip(2) || !ReadBE16(r, &etherType)) return Link::Short;
            break;
        }
        case LinkType::LinuxCooked:
            // Packet type, link type, address length, 8 address bytes, protocol.
            if (!r.Skip(14) || !ReadBE16(r, &etherType)) return Link::Short;
            break;
        case LinkType::LinuxCooked2:
            // Protocol first, then reserved, interface, link type, packet type,
            // address length and 8 address bytes.
            if (!ReadBE16(r, &etherType) || !r.Skip(18)) return Link::Short;
            break;
        case LinkType::BsdLoopback:
        case LinkType::BsdLoopbackNetwork: {
            uint8_t b[4];
            if (!r.ReadBytes(b, 4)) return Link::Short;
            const uint32_t little = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
            const uint32_t big = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
            // The family is in the byte order of the machine that wrote it,
            // which the file does not say; AF_INET is 2 on every BSD.
            const bool inet = link_ == LinkType::BsdLoopbackNetwork ? big == kBsdFamilyInet
                                                                    : little == kBsdFamilyInet || big == kBsdFamilyInet;
            etherType = inet ? kEtherTypeIPv4 : 0;
            break;
        }
    }
    *offset = r.Position();
    return etherType == kEtherTypeIPv4 ? Link::IPv4 : Link::Other;
}

DecodeStats CaptureDecoder::Stats() const {
    DecodeStats s = stats_;
    s.contradicting = reassembler_.Contradicted();
    // Every fragmented datagram given up for another reason, or still waiting
    // at the end, lacked some of its fragments.
    s.unfinished = reassembler_.Dropped() - reassembler_.Contradicted() + reassembler_.PendingCount();
    return s;
}

void CaptureDecoder::Feed(const uint8_t* bytes, size_t captured, size_t wireLength, uint64_t timeNs, const Sink& sink) {
    ++stats_.records;
    if (!bytes) captured = 0;
    const bool recordCut = wireLength > captured;
    size_t offset = 0;
    switch (SkipLinkHeader(bytes, captured, &offset)) {
        case Link::Short:
            ++(recordCut ? stats_.cut : stats_.malformed);
            return;
        case Link::Other:
            ++stats_.notIPv4;
            return;
        case Link::IPv4:
            break;
    }
    ByteReader r(bytes + offset, captured - offset);
    uint8_t versionAndLength = 0, tos = 0, ttl = 0, protocol = 0;
    uint16_t totalLength = 0, id = 0, flagsAndOffset = 0, checksum = 0;
    IPv4Fragment ip;
    if (!r.ReadU8(&versionAndLength) || !r.ReadU8(&tos) || !ReadBE16(r, &totalLength) || !ReadBE16(r, &id) ||
        !ReadBE16(r, &flagsAndOffset) || !r.ReadU8(&ttl) || !r.ReadU8(&protocol) || !ReadBE16(r, &checksum) ||
        !ReadAddress(r, &ip.source) || !ReadAddress(r, &ip.destination)) {
        ++(recordCut ? stats_.cut : stats_.malformed);
        return;
    }
    if (versionAndLength >> 4 != 4) {
        ++stats_.notIPv4;
        return;
    }
    const size_t headerBytes = static_cast<size_t>(versionAndLength & 0x0F) * 4;
    // The checksum is not verified: captures taken on the sending machine
    // often hold packets before the interface filled it in.
    if (headerBytes < 20 || totalLength < headerBytes || !r.Skip(headerBytes - 20)) {
        ++(recordCut && headerBytes >= 20 ? stats_.cut : stats_.malformed);
        return;
    }
    const size_t payloadBytes = totalLength - headerBytes;
    // Ethernet pads short frames, so the record may hold more than the packet.
    if (!r.Have(payloadBytes)) {
        ++(recordCut ? stats_.cut : stats_.malformed);
        return;
    }
    if (protocol != kProtocolUdp) {
        ++stats_.notUdp;
        return;
    }
    ip.id = id;
    ip.protocol = protocol;
    ip.offset = static_cast<uint32_t>(flagsAndOffset & 0x1FFF) * 8;
    ip.moreFragments = (flagsAndOffset & 0x2000) != 0;
    const uint8_t* payload = bytes + offset + r.Position();
    if (ip.offset == 0 && !ip.moreFragments) {
        DeliverUdp(payload, payloadBytes, ip, timeNs, sink);
        return;
    }
    ++stats_.fragments;
    const std::vector<uint8_t>* whole = nullptr;
    if (!reassembler_.Add(ip, payload, payloadBytes, timeNs, &whole)) return;
    ++stats_.reassembled;
    DeliverUdp(whole->data(), whole->size(), ip, timeNs, sink);
}

void CaptureDecoder::DeliverUdp(const uint8_t* payload, size_t length, const IPv4Fragment& ip, uint64_t timeNs,
                                const Sink& sink) {
    ByteReader r(payload, length);
    UdpDatagram d;
    uint16_t udpLength = 0, checksum = 0;
    if (!ReadBE16(r, &d.sourcePort) || !ReadBE16(r, &d.destinationPort) || !ReadBE16(r, &udpLength) ||
        !ReadBE16(r, &checksum) || udpLength < kUdpHeaderBytes || !r.Have(udpLength - kUdpHeaderBytes)) {
        ++stats_.malformed;
        return;
    }
    d.timeNs = timeNs;
    d.sourceAddress = ip.source;
    d.destinationAddress = ip.destination;
    d.data = payload + kUdpHeaderBytes;
    d.length = udpLength - kUdpHeaderBytes;
    ++stats_.datagrams;
    sink(d);
}

}  // namespace kestro::capture
