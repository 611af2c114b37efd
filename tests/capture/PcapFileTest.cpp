// The libpcap side: what the writer writes, the reader reads back exactly;
// pcapng files, and the files it must refuse with a reason.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureTestSupport.h"
#include "capture/PcapFile.h"

using namespace capture_test;
using kestro::capture::PcapWriter;
using kestro::capture::ReadCapture;
using kestro::capture::ReadReport;
using kestro::capture::ReadStatus;
using kestro::capture::UdpDatagram;

namespace {

// Equality covers the time, both endpoints and the payload, so comparing two vectors also checks
// count and order. Addresses are in network byte order.
struct Record {
    uint64_t timeNs;
    uint32_t source, destination;
    uint16_t sourcePort, destinationPort;
    Bytes bytes;
    bool operator==(const Record& o) const {
        return timeNs == o.timeNs && source == o.source && destination == o.destination && sourcePort == o.sourcePort &&
               destinationPort == o.destinationPort && bytes == o.bytes;
    }
};

// The process id in the name keeps test processes running side by side from overwriting each
// other's files.
std::string TempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (std::to_string(getpid()) + "-" + name)).string();
}

// Appends to `out` without clearing it, so callers pass an empty vector. The payload is copied
// within the callback.
ReadReport ReadAll(const std::string& path, std::vector<Record>* out) {
    return ReadCapture(path, [&](const UdpDatagram& d) {
        out->push_back({d.timeNs, d.sourceAddress, d.destinationAddress, d.sourcePort, d.destinationPort,
                        Bytes(d.data, d.data + d.length)});
    });
}

// Payloads grow from 1 to 57001 bytes, still within one UDP datagram. The times end in digits
// below a microsecond, which a file with microsecond stamps would lose. Odd records go to the
// multicast address and even ones to loopback, and the byte pattern starts at i, so neighbouring
// records differ in content as well.
std::vector<Record> SomeRecords() {
    std::vector<Record> r;
    for (int i = 0; i < 20; ++i) {
        Bytes b(static_cast<size_t>(i * 3000 + 1));
        for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<uint8_t>(k * 31 + static_cast<size_t>(i));
        r.push_back({1700000000123456789ull + static_cast<uint64_t>(i) * 8333333, Ip("127.0.0.1"),
                     i % 2 ? Ip("239.255.42.99") : Ip("127.0.0.1"), static_cast<uint16_t>(40000 + i),
                     static_cast<uint16_t>(i % 2 ? 1511 : 50000), b});
    }
    return r;
}

}  // namespace

TEST(PcapFile, ReadsBackWhatTheWriterWroteWithNanosecondTimes) {
    const std::string path = TempPath("roundtrip.pcap");
    const std::vector<Record> written = SomeRecords();
    std::string error;
    {
        PcapWriter w;
        ASSERT_TRUE(w.Open(path, &error)) << error;
        for (const Record& r : written)
            w.Write(r.bytes.data(), r.bytes.size(), r.source, r.sourcePort, r.destination, r.destinationPort, r.timeNs);
        EXPECT_EQ(w.Written(), written.size());
        // The file is read only after Close has succeeded, since until then written data may still
        // sit in a buffer.
        ASSERT_TRUE(w.Close(&error)) << error;
        // The comparison with `written` below would show an extra record if this call had added
        // one.
        w.Write(written[0].bytes.data(), 1, 0, 0, 0, 0, 0);  // after Close: nothing
    }
    std::vector<Record> read;
    const ReadReport report = ReadAll(path, &read);
    EXPECT_EQ(report.status, ReadStatus::Ok) << report.error;
    EXPECT_EQ(report.link, kestro::capture::LinkType::RawIPv4);
    EXPECT_EQ(read, written);
    std::remove(path.c_str());
}

TEST(PcapFile, ReadsPcapngWithEthernetFramesSplitAtMtu1500) {
    const std::string path = TempPath("ethernet.pcapng");
    const std::vector<Record> written = SomeRecords();
    PcapngFile file(1 /* Ethernet */);
    // All records share one source address and just two destinations, so the id is what keeps the
    // fragments of different datagrams apart.
    uint16_t id = 100;
    for (const Record& r : written) {
        const Bytes ip = UdpPacket(r.source, r.sourcePort, r.destination, r.destinationPort, r.bytes, id++);
        // All fragments of a datagram carry the same time, so the expected stamp does not depend
        // on which of them the reader takes it from.
        for (const Bytes& f : Fragments(ip, 1500)) file.Add(Ethernet(f), r.timeNs);
    }
    ASSERT_TRUE(file.Save(path));
    std::vector<Record> read;
    const ReadReport report = ReadAll(path, &read);
    EXPECT_EQ(report.status, ReadStatus::Ok) << report.error;
    EXPECT_EQ(report.link, kestro::capture::LinkType::Ethernet);
    EXPECT_EQ(read, written);
    // Only the first record fits in one packet; the other 19 are split. The second, with 3001 + 8
    // bytes, already takes three fragments.
    EXPECT_GT(report.stats.reassembled, 10u);
    std::remove(path.c_str());
}

TEST(PcapFile, RefusesWhatItCannotReadWithAReason) {
    const std::string good = TempPath("good.pcap");
    std::string error;
    {
        PcapWriter w;
        ASSERT_TRUE(w.Open(good, &error)) << error;
        for (const Record& r : SomeRecords())
            w.Write(r.bytes.data(), r.bytes.size(), r.source, r.sourcePort, r.destination, r.destinationPort, r.timeNs);
        ASSERT_TRUE(w.Close(&error)) << error;
    }
    const std::string truncated = TempPath("truncated.pcap");
    std::filesystem::copy_file(good, truncated, std::filesystem::copy_options::overwrite_existing);
    // The last datagram has 57001 payload bytes, so losing 1000 at the end cuts into that one and
    // leaves the 19 before it whole.
    std::filesystem::resize_file(truncated, std::filesystem::file_size(good) - 1000);

    const std::string wireless = TempPath("wireless.pcap");
    {
        // A dead handle belongs to no device and merely gives the dump its link type. The file
        // holds a header and no records, so the refusal has to come from the header alone.
        pcap_t* dead = pcap_open_dead(DLT_IEEE802_11, 65535);
        pcap_dumper_t* d = pcap_dump_open(dead, wireless.c_str());
        ASSERT_NE(d, nullptr);
        pcap_dump_close(d);
        pcap_close(dead);
    }
    const std::string text = TempPath("text.pcap");
    {
        FILE* f = std::fopen(text.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Plain text does not start with the magic number of a capture file, so opening it must
        // already fail.
        std::fputs("frame,timestamp\n1,0.0\n", f);
        std::fclose(f);
    }
    // `says` is a part of the expected message, which leaves the rest of the wording free.
    const struct {
        std::string path;
        ReadStatus status;
        const char* says;
    } cases[] = {
        {truncated, ReadStatus::Truncated, "truncated"},
        {wireless, ReadStatus::UnknownLinkType, "link type 105"},
        {text, ReadStatus::CannotOpen, "cannot read"},
        {TempPath("missing.pcap"), ReadStatus::CannotOpen, "No such file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<Record> read;
        const ReadReport report = ReadAll(c.path, &read);
        EXPECT_EQ(report.status, c.status);
        EXPECT_NE(report.error.find(c.says), std::string::npos) << report.error;
    }
    // What came before the truncation was still delivered.
    std::vector<Record> read;
    ReadAll(truncated, &read);
    EXPECT_GT(read.size(), 10u);
    for (const std::string& p : {good, truncated, wireless, text}) std::remove(p.c_str());
}

// A write that fails says why: the disk is full (here /dev/full, which is
// always full), not "Success". The failure shows in the flush, or already in
// a write of the receiving thread, whose errno the flushing thread never sees.
TEST(PcapFile, AFailedWriteSaysWhy) {
    // 100 bytes fit in the output buffer, so the device first refuses them at the flush. 50
    // records of 60000 bytes make 3 million, far more than a buffer holds, so a write fails while
    // the receiver thread is still running.
    const struct {
        const char* name;
        int records;
        size_t bytes;
    } cases[] = {
        {"found by the flush", 1, 100},
        {"found while writing, on another thread", 50, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PcapWriter w;
        std::string error;
        // Opening /dev/full works; it is writing to it that fails with ENOSPC.
        ASSERT_TRUE(w.Open("/dev/full", &error)) << error;
        const Bytes b(c.bytes, 7);
        // errno belongs to each thread, so the writer has to keep the error itself for Flush to
        // report it from another thread.
        std::thread receiver([&] {
            for (int i = 0; i < c.records; ++i) w.Write(b.data(), b.size(), Ip("127.0.0.1"), 1, Ip("127.0.0.1"), 2, 1);
        });
        // Joined first, so that Flush runs after the last Write and sees any failure it left.
        receiver.join();
        // A leftover ENOSPC here could otherwise make the message right by chance.
        errno = 0;  // this thread has written nothing
        EXPECT_FALSE(w.Flush(&error));
        std::string closing;
        // Close must report the failure again even though Flush already has, so a caller that only
        // closes also learns of it.
        EXPECT_FALSE(w.Close(&closing));
        for (const std::string& e : {error, closing}) {
            EXPECT_NE(e.find(std::string("failed: ") + std::strerror(ENOSPC)), std::string::npos) << e;
            // The text for errno 0 is "Success", which would appear if the message were built from
            // this thread's cleared errno.
            EXPECT_EQ(e.find("Success"), std::string::npos) << e;
        }
    }
}
