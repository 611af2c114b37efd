// What kestro-host --replay does with the records of a capture file: link
// headers, IPv4 (with reassembly) and UDP, then the search for the host and
// its frames with the library's parsers. Input: one byte for the link type,
// one for the protocol version to fall back on (0: none), then records, each
// a 16-bit little-endian length and that many bytes. Every datagram must lie
// inside what was fed, and every frame of the recording must decode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzCommon.h"
#include "Recording.h"
#include "capture/PacketDecode.h"
#include "protocol/ByteReader.h"
#include "protocol/FrameDecoder.h"

using kestro::capture::CaptureDecoder;
using kestro::capture::LinkType;
using kestro::capture::UdpDatagram;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LinkType kLinks[] = {LinkType::Ethernet, LinkType::LinuxCooked, LinkType::LinuxCooked2,
                                      LinkType::RawIPv4,  LinkType::BsdLoopback, LinkType::BsdLoopbackNetwork};
    kestro::ByteReader in(data, size);
    uint8_t link = 0, version = 0;
    if (!in.ReadU8(&link) || !in.ReadU8(&version)) return 0;
    CaptureDecoder decoder(kLinks[link % 6]);
    kestro::host::RecordingOptions options;
    if (version) options.fallbackVersion = kestro::ProtocolVersion(version >> 4, version & 0x0F);
    kestro::host::RecordingBuilder builder(options);
    uint64_t time = 1000;
    uint16_t length = 0;
    while (in.ReadU16(&length)) {
        const size_t n = length < in.Remaining() ? length : in.Remaining();
        // A copy of exactly the record, so the sanitizer sees any read past it.
        std::unique_ptr<uint8_t[]> record(new uint8_t[n ? n : 1]);
        in.ReadBytes(record.get(), n);
        decoder.Feed(record.get(), n, length, time, [&](const UdpDatagram& d) {
            FUZZ_CHECK(d.length <= kestro::capture::Reassembler::kMaxPayload);
            builder.Add(d.timeNs, d.sourceAddress, d.sourcePort, d.data, d.length);
        });
        time += 8333333;
    }
    kestro::host::Recording recording;
    std::string error;
    std::vector<std::string> notes;
    if (!builder.Finish(&recording, &error, &notes)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    std::memset(frame.get(), 0, sizeof(*frame));
    for (const kestro::host::RecordedFrame& f : recording.frames) {
        FUZZ_CHECK(f.datagram.size() >= 4);
        FUZZ_CHECK(f.clockOffset < 0 || static_cast<size_t>(f.clockOffset) + 24 <= f.datagram.size());
        FUZZ_CHECK(kestro::UnpackFrameOfData(f.datagram.data() + 4, static_cast<int>(f.datagram.size() - 4),
                                             frame.get(), recording.version) != 1);
    }
    kestro::ReleaseDecodedFrame(frame.get());
    return 0;
}
