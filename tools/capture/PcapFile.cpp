#include "capture/PcapFile.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestro::capture {

namespace {

constexpr size_t kIPv4HeaderBytes = 20;
constexpr size_t kUdpHeaderBytes = 8;
// The largest UDP payload one IPv4 packet can carry.
constexpr size_t kMaxUdpPayload = 65535 - kIPv4HeaderBytes - kUdpHeaderBytes;
constexpr int kSnapLength = 65535;

void PutBE16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v >> 8);
    at[1] = static_cast<uint8_t>(v);
}

uint16_t HeaderChecksum(const uint8_t* header, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool LinkTypeFromDlt(int dlt, LinkType* out) {
    switch (dlt) {
        case DLT_EN10MB:
            *out = LinkType::Ethernet;
            return true;
        case DLT_LINUX_SLL:
            *out = LinkType::LinuxCooked;
            return true;
#ifdef DLT_LINUX_SLL2
        case DLT_LINUX_SLL2:
            *out = LinkType::LinuxCooked2;
            return true;
#endif
        case DLT_RAW:
#ifdef DLT_IPV4
        case DLT_IPV4:
#endif
            *out = LinkType::RawIPv4;
            return true;
        case DLT_NULL:
            *out = LinkType::BsdLoopback;
            return true;
#ifdef DLT_LOOP
        case DLT_LOOP:
            *out = LinkType::BsdLoopbackNetwork;
            return true;
#endif
        default:
            return false;
    }
}

}  // namespace

PcapWriter::~PcapWriter() {
    std::string ignored;
    Close(&ignored);
}

bool PcapWriter::Open(const std::string& path, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dumper_) {
        *error = "the capture file " + path_ + " is already open";
        return false;
    }
    dead_ = pcap_open_dead_with_tstamp_precision(DLT_RAW, kSnapLength, PCAP_TSTAMP_PRECISION_NANO);
    if (!dead_) {
        *error = "libpcap could not set up a capture file (out of memory?)";
        return false;
    }
    dumper_ = pcap_dump_open(dead_, path.c_str());
    if (!dumper_) {
        *error = "cannot write the capture file " + path + ": " + pcap_geterr(dead_);
        pcap_close(dead_);
        dead_ = nullptr;
        return false;
    }
    path_ = path;
    writeFailed_ = false;
    writeErrno_ = 0;
    packet_.assign(kIPv4HeaderBytes + kUdpHeaderBytes + kMaxUdpPayload, 0);
    return true;
}

void PcapWriter::Write(const uint8_t* datagram, size_t length, uint32_t source, uint16_t sourcePort,
                       uint32_t destination, uint16_t destinationPort, uint64_t timeNs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dumper_ || (!datagram && length > 0)) return;
    // No socket delivers more than one IPv4 packet holds; cut rather than
    // write a header that cannot state the length.
    if (length > kMaxUdpPayload) length = kMaxUdpPayload;
    const size_t total = kIPv4HeaderBytes + kUdpHeaderBytes + length;
    uint8_t* ip = packet_.data();
    std::memset(ip, 0, kIPv4HeaderBytes + kUdpHeaderBytes);
    ip[0] = 0x45;  // version 4, five header words
    PutBE16(ip + 2, static_cast<uint16_t>(total));
    PutBE16(ip + 4, nextId_++);
    ip[8] = 64;  // time to live
    ip[9] = 17;  // UDP
    std::memcpy(ip + 12, &source, 4);
    std::memcpy(ip + 16, &destination, 4);
    PutBE16(ip + 10, HeaderChecksum(ip, kIPv4HeaderBytes));
    uint8_t* udp = ip + kIPv4HeaderBytes;
    PutBE16(udp, sourcePort);
    PutBE16(udp + 2, destinationPort);
    PutBE16(udp + 4, static_cast<uint16_t>(kUdpHeaderBytes + length));
    // A UDP checksum of 0 means "none", which IPv4 allows.
    if (length) std::memcpy(udp + kUdpHeaderBytes, datagram, length);

    pcap_pkthdr header;
    std::memset(&header, 0, sizeof(header));
    header.ts.tv_sec = static_cast<time_t>(timeNs / 1000000000ull);
    // With nanosecond precision libpcap takes this field as nanoseconds.
    header.ts.tv_usec = static_cast<suseconds_t>(timeNs % 1000000000ull);
    header.caplen = static_cast<bpf_u_int32>(total);
    header.len = static_cast<bpf_u_int32>(total);
    errno = 0;
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, packet_.data());
    // pcap_dump says nothing; the stream's error flag and errno do. The
    // reason is taken now: by the next flush errno means something else.
    if (!writeFailed_ && std::ferror(pcap_dump_file(dumper_))) {
        writeFailed_ = true;
        writeErrno_ = errno;
    }
    ++written_;
}

bool PcapWriter::Flush(std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dumper_) return true;
    errno = 0;
    if (pcap_dump_flush(dumper_) != 0 && !writeFailed_) {
        writeFailed_ = true;
        writeErrno_ = errno;
    }
    if (!writeFailed_) return true;
    *error = "writing the capture file " + path_ + " failed: " +
             (writeErrno_ ? std::string(std::strerror(writeErrno_))
                          : std::string("the disk is full or the file cannot grow"));
    return false;
}

bool PcapWriter::Close(std::string* error) {
    bool ok = Flush(error);
    std::lock_guard<std::mutex> lock(mutex_);
    if (dumper_) {
        pcap_dump_close(dumper_);  // flushes and closes the file
        dumper_ = nullptr;
    }
    if (dead_) {
        pcap_close(dead_);
        dead_ = nullptr;
    }
    return ok;
}

uint64_t PcapWriter::Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

ReadReport ReadCapture(const std::string& path, const CaptureDecoder::Sink& sink) {
    ReadReport report;
    // Opened here rather than by libpcap, so that the reader knows where in
    // the file it is (to tell a cut record from a damaged one, and to make
    // sure every step over a bad block moves on) and which format it reads.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        report.status = ReadStatus::CannotOpen;
        report.error = "cannot read " + path + " as a capture file: " + std::strerror(errno);
        return report;
    }
    uint32_t magic = 0;
    const bool haveMagic = std::fread(&magic, sizeof magic, 1, file) == 1;
    std::rewind(file);
    // The pcapng section header reads the same in either byte order.
    const bool pcapng = haveMagic && magic == 0x0A0D0D0Au;
    // A classic pcap file of microseconds (the other magic is nanoseconds).
    const bool micro = haveMagic && (magic == 0xA1B2C3D4u || magic == 0xD4C3B2A1u);
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    // Both pcap and pcapng, with every timestamp scaled to nanoseconds. The
    // handle owns the file once it is open.
    pcap_t* p = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (!p) {
        std::fclose(file);
        report.status = ReadStatus::CannotOpen;
        report.error = "cannot read " + path + " as a capture file: " + errbuf;
        return report;
    }
    const int dlt = pcap_datalink(p);
    if (!LinkTypeFromDlt(dlt, &report.link)) {
        const char* name = pcap_datalink_val_to_name(dlt);
        report.status = ReadStatus::UnknownLinkType;
        report.error = path + " has link type " + std::to_string(dlt) + " (" + (name ? name : "unknown") +
                       "); readable are Ethernet, Linux cooked (v1, v2), raw IPv4 and BSD loopback";
        pcap_close(p);
        return report;
    }
    CaptureDecoder decoder(report.link);
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    uint64_t records = 0;  // read, whether delivered or left out
    for (;;) {
        const long before = std::ftell(file);
        const int rc = pcap_next_ex(p, &header, &bytes);
        if (rc == 1) {
            ++records;
            // libpcap scaled microseconds to nanoseconds; a fraction of a
            // second of a second or more is no time at all. Seconds past what
            // 64 bits of nanoseconds hold (the year 2554) neither.
            const long long fraction = static_cast<long long>(header->ts.tv_usec);
            const long long seconds = static_cast<long long>(header->ts.tv_sec);
            if (fraction < 0 || fraction >= 1000000000LL || seconds < 0 || seconds > 18446744072LL) {
                if (report.badTimes.count++ == 0) {
                    // libpcap reads the field as signed; the file holds it unsigned.
                    const uint32_t field = static_cast<uint32_t>(micro ? fraction / 1000 : fraction);
                    report.badTimes.first =
                        "record " + std::to_string(records) + " is stamped " + std::to_string(seconds) + " s + " +
                        std::to_string(field) + (micro ? " us" : " ns") +
                        (fraction < 0 || fraction >= 1000000000LL ? ", a fraction of a second of more than a second"
                                                                  : ", past the year 2554");
                }
                continue;
            }
            const uint64_t ns = static_cast<uint64_t>(seconds) * 1000000000ull + static_cast<uint64_t>(fraction);
            decoder.Feed(bytes, header->caplen, header->len, ns, sink);
            continue;
        }
        if (rc != PCAP_ERROR) break;  // the end of the file
        const long after = std::ftell(file);
        const std::string why = pcap_geterr(p);
        if (std::feof(file)) {
            // libpcap reports a file that ends inside a record as an error.
            const long cut = after >= before && before >= 0 ? after - before : 0;
            report.status = ReadStatus::Truncated;
            report.error = "the capture is truncated: it ends inside record " + std::to_string(records + 1) +
                           ", whose " + std::to_string(cut) + " bytes are not a whole record (" + why + ")";
            break;
        }
        if (!pcapng || after <= before) {
            report.status = ReadStatus::Damaged;
            report.error = "the capture is damaged after record " + std::to_string(records) + ", at byte " +
                           std::to_string(before) + " (" + why + "); nothing after it can be read";
            break;
        }
        // A pcapng block is read whole before libpcap looks inside, so the
        // next one starts where this one ended.
        if (report.badBlocks.count++ == 0)
            report.badBlocks.first = "the block after record " + std::to_string(records) + ", at byte " +
                                     std::to_string(before) + ": " + why;
    }
    report.stats = decoder.Stats();
    pcap_close(p);
    return report;
}

}  // namespace kestro::capture
