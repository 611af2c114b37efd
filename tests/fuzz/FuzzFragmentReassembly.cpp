// The IPv4 fragment reassembler on hostile fragment sequences. Input: fragments,
// each a 6-byte head (id, flags with bit 0 "more fragments", offset in 8-byte
// blocks as 16 bits, length as 16 bits, little-endian) and then up to that
// many payload bytes from the input. Whatever arrives, the reassembler holds
// no more than its bound and hands out only payloads an IPv4 packet can carry.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzCommon.h"
#include "capture/PacketDecode.h"
#include "protocol/ByteReader.h"

using kestro::capture::IPv4Fragment;
using kestro::capture::Reassembler;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxDatagrams = 4;
    Reassembler r(kMaxDatagrams, 50);
    kestro::ByteReader in(data, size);
    uint64_t time = 0;
    uint8_t id = 0, flags = 0;
    uint16_t blocks = 0, length = 0;
    while (in.ReadU8(&id) && in.ReadU8(&flags) && in.ReadU16(&blocks) && in.ReadU16(&length)) {
        const size_t n = length < in.Remaining() ? length : in.Remaining();
        std::vector<uint8_t> payload(n);
        in.ReadBytes(payload.data(), n);
        IPv4Fragment f;
        f.source = 0x0100007f;
        f.destination = 0x6300ffef;
        f.protocol = 17;
        f.id = id % 8;  // few ids, so fragments meet
        f.offset = static_cast<uint32_t>(blocks) * 8;
        f.moreFragments = (flags & 1) != 0;
        time += flags >> 4;  // lets datagrams expire now and then
        const std::vector<uint8_t>* done = nullptr;
        if (r.Add(f, payload.data(), payload.size(), time, &done)) {
            FUZZ_CHECK(done && done->size() <= Reassembler::kMaxPayload);
            volatile uint8_t sum = 0;
            for (uint8_t b : *done) sum = static_cast<uint8_t>(sum + b);
        }
        FUZZ_CHECK(r.PendingCount() <= kMaxDatagrams);
        FUZZ_CHECK(r.BytesHeld() <= kMaxDatagrams * Reassembler::kMaxPayload);
    }
    return 0;
}
