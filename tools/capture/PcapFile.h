// Capture files through libpcap: a writer of received datagrams as raw IPv4
// packets, and a reader of pcap and pcapng files of every link type that
// PacketDecode.h knows. For the tools only; the library never links libpcap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "capture/PacketDecode.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace kestro::capture {

// Writes datagrams to a pcap file (raw IPv4 link type, nanosecond
// timestamps), each behind an IPv4 and a UDP header made from its addresses
// and ports. Write may be called from several threads at once.
class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (or truncates) the file and writes its header.
    bool Open(const std::string& path, std::string* error);
    // Addresses in network byte order, ports in host byte order, the time in
    // nanoseconds since 1970-01-01 UTC. Does nothing once closed.
    void Write(const uint8_t* datagram, size_t length, uint32_t source, uint16_t sourcePort, uint32_t destination,
               uint16_t destinationPort, uint64_t timeNs);
    // Pushes what is buffered to the file; false (with a reason) once a write failed.
    bool Flush(std::string* error);
    // Flushes and closes; the file is complete afterwards.
    bool Close(std::string* error);
    uint64_t Written() const;

private:
    mutable std::mutex mutex_;  // guards everything below
    pcap_t* dead_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    std::string path_;
    int writeErrno_ = 0;  // errno of the first write that failed; 0: none failed, or it set none
    bool writeFailed_ = false;
    std::vector<uint8_t> packet_;  // one packet being assembled
    uint16_t nextId_ = 1;
    uint64_t written_ = 0;
};

enum class ReadStatus {
    Ok,
    CannotOpen,       // missing, unreadable, or not a capture file at all
    UnknownLinkType,  // a link layer that PacketDecode.h does not read
    Truncated,        // the file ends inside a record
    Damaged,          // a pcap record header makes no sense; nothing after it can be found
};

// Records left out while the rest of the file was read: how many, and the
// first of them in words (with its place in the file).
struct SkippedRecords {
    uint64_t count = 0;
    std::string first;
};

struct ReadReport {
    ReadStatus status = ReadStatus::Ok;
    // CannotOpen, UnknownLinkType: why nothing was read. Truncated, Damaged:
    // where reading stopped; every datagram before that point was delivered.
    std::string error;
    LinkType link = LinkType::RawIPv4;
    DecodeStats stats;
    SkippedRecords badBlocks;  // pcapng blocks libpcap refused (an unknown interface, ...), stepped over
    SkippedRecords badTimes;   // records whose fraction of a second is out of range
};

// Reads every record of a pcap or pcapng file and hands each UDP datagram to
// `sink`, in file order. A pcapng block that libpcap refuses is stepped over
// (the blocks say their own length); a record whose time stamp cannot be a
// time is left out; both are counted. Reading stops at the end of the file,
// inside a record (Truncated), or at a pcap record header that makes no sense
// (Damaged, as a pcap file has no way to find the next record).
ReadReport ReadCapture(const std::string& path, const CaptureDecoder::Sink& sink);

}  // namespace kestro::capture
