#include "Recording.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "protocol/ByteReader.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/FrameDecoder.h"

namespace kestro::host {

namespace {

// Versions whose layouts the library's decoders know.
constexpr uint8_t kOldestMajor = 1;
constexpr uint8_t kNewestMajor = 4;

std::string Dotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    return text;
}

std::string VersionText(ProtocolVersion v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

uint16_t MessageIdOf(const std::vector<char>& bytes) {
    uint16_t id = 0xFFFF;
    ByteReader r(bytes.data(), bytes.size());
    r.ReadU16(&id);
    return id;
}

// Signed nanoseconds in ticks of `hz`, whole seconds and the rest apart so
// that no product overflows for any rate below about 18 GHz.
int64_t Ticks(int64_t ns, uint64_t hz) {
    const uint64_t magnitude = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
    const uint64_t t = magnitude / 1000000000ull * hz + magnitude % 1000000000ull * hz / 1000000000ull;
    return ns < 0 ? -static_cast<int64_t>(t) : static_cast<int64_t>(t);
}

// An sPacket view of a kept datagram, for the library's payload parsers.
std::unique_ptr<sPacket> AsPacket(const std::vector<char>& bytes) {
    std::unique_ptr<sPacket> p(new sPacket());
    std::memcpy(p.get(), bytes.data(), std::min(bytes.size(), sizeof(sPacket)));
    return p;
}

}  // namespace

void RecordingBuilder::Add(uint64_t timeNs, uint32_t source, uint16_t sourcePort, const uint8_t* data, size_t length) {
    ++seen_;
    ByteReader r(data, length);
    uint16_t id = 0, payloadBytes = 0;
    // A datagram shorter than its header announces is dropped, as the
    // library's receivers drop it.
    if (!r.ReadU16(&id) || !r.ReadU16(&payloadBytes) || !r.Have(payloadBytes)) return;
    switch (id) {
        case KST_HOST_INFO:
        case KST_DESCRIPTIONS:
        case KST_FRAME:
        case KST_ECHO_REPLY:
        case KST_COMMAND_REPLY:
        case KST_UNRECOGNIZED_REQUEST:
            break;
        default:
            return;  // requests, keep-alives and discovery say nothing of the host's stream
    }
    const size_t keep = static_cast<size_t>(kPacketHeaderBytes) + payloadBytes;
    kept_.push_back({timeNs, source, sourcePort, std::vector<char>(data, data + keep)});
}

bool RecordingBuilder::Finish(Recording* out, std::string* error, std::vector<std::string>* notes) {
    *out = Recording();
    // The host is whoever answered with a host info; without one, whoever
    // sent the first frame.
    const Kept* info = nullptr;
    size_t frameCandidates = 0;
    for (const Kept& k : kept_) {
        const uint16_t id = MessageIdOf(k.bytes);
        if (id == KST_FRAME) ++frameCandidates;
        if (id == KST_HOST_INFO && !info && kestro::ParseHostInfo(*AsPacket(k.bytes), &out->hostInfo)) info = &k;
    }
    if (!info && frameCandidates == 0) {
        *error = "no datagram of this protocol in the capture (" + std::to_string(seen_) +
                 " UDP datagrams, none a host info or a frame); is it a capture of a motion-capture session "
                 "(command port 1510, data port 1511 unless set otherwise)?";
        return false;
    }
    if (info) {
        out->haveHostInfo = true;
        out->hostAddress = info->source;
        out->hostCommandPort = info->sourcePort;
        out->version = ProtocolVersion(out->hostInfo.protocolVersion[0], out->hostInfo.protocolVersion[1]);
        out->clockFrequency = out->hostInfo.highResClockFrequency;
        if (fallback_.Known() && (fallback_.major != out->version.major || fallback_.minor != out->version.minor))
            notes->push_back("the capture's host info says protocol " + VersionText(out->version) + "; --version " +
                             VersionText(fallback_) + " is not used");
        if (out->clockFrequency == 0)
            notes->push_back("the captured host info gives no clock rate: clients will show no latency");
    } else {
        if (!fallback_.Known()) {
            *error =
                "the capture holds no host info (KST_HOST_INFO, sent when a client connects), so the protocol "
                "version of its frames is unknown; give it with --version X.Y";
            return false;
        }
        out->version = fallback_;
        out->clockFrequency = fallbackHz_;
        for (const Kept& k : kept_)
            if (MessageIdOf(k.bytes) == KST_FRAME) {
                out->hostAddress = k.source;
                break;
            }
        notes->push_back("no host info in the capture: replaying the frames of " + Dotted(out->hostAddress) +
                         " as protocol " + VersionText(out->version));
    }
    if (out->version.major < kOldestMajor || out->version.major > kNewestMajor) {
        *error = "the host in the capture speaks protocol " + VersionText(out->version) +
                 ", which this library does not read (" + std::to_string(kOldestMajor) + ".x to " +
                 std::to_string(kNewestMajor) + ".x)";
        return false;
    }
    // Replies leave from the host's command port; in unicast, requested
    // frames do too, while streamed ones come from another port.
    if (out->hostCommandPort == 0) {
        for (const Kept& k : kept_) {
            const uint16_t id = MessageIdOf(k.bytes);
            if (k.source == out->hostAddress && id != KST_FRAME && id != KST_HOST_INFO) {
                out->hostCommandPort = k.sourcePort;
                break;
            }
        }
    }
    bool streamedSeen = false;
    for (const Kept& k : kept_)
        if (k.source == out->hostAddress && MessageIdOf(k.bytes) == KST_FRAME && k.sourcePort != out->hostCommandPort)
            streamedSeen = true;

    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    std::memset(frame.get(), 0, sizeof(*frame));
    size_t fromHost = 0, undecodable = 0, duplicates = 0;
    std::vector<std::pair<uint64_t, uint64_t>> clockSamples;  // capture time, host clock
    for (const Kept& k : kept_) {
        if (k.source != out->hostAddress) continue;
        const uint16_t id = MessageIdOf(k.bytes);
        if (id == KST_ECHO_REPLY) {
            kestro::EchoReply echo;
            if (kestro::ParseEchoReply(*AsPacket(k.bytes), &echo))
                clockSamples.push_back({k.timeNs, echo.hostTimestamp});
            continue;
        }
        if (id == KST_DESCRIPTIONS) {
            const char* payload = k.bytes.data() + kPacketHeaderBytes;
            const int length = static_cast<int>(k.bytes.size()) - kPacketHeaderBytes;
            sDataDescriptions* list = kestro::UnpackDataDescriptions(payload, length, out->version);
            if (list) {
                out->haveDescriptions = true;
                out->descriptions.assign(payload, payload + length);
                KestroHelper::FreeDescriptions(list);
            }
            continue;
        }
        if (id != KST_FRAME || (streamedSeen && k.sourcePort == out->hostCommandPort)) continue;
        ++fromHost;
        const char* payload = k.bytes.data() + kPacketHeaderBytes;
        const int length = static_cast<int>(k.bytes.size()) - kPacketHeaderBytes;
        const int decoded = kestro::UnpackFrameOfData(payload, length, frame.get(), out->version);
        if (decoded == 1) {
            ++undecodable;
            continue;
        }
        // A capture on an interface that sees each packet twice (loopback
        // under "any") holds every frame twice in a row.
        if (!out->frames.empty() && out->frames.back().datagram == k.bytes) {
            ++duplicates;
            continue;
        }
        RecordedFrame f;
        f.timeNs = k.timeNs;
        f.datagram = k.bytes;
        f.frameNumber = frame->frameNumber;
        if (frame_layout::HasHostClockTimestamps(out->version)) {
            const int at = decoded - frame_layout::kTrailerBytes - frame_layout::kHostClockBytes;
            uint64_t stamps[3] = {0, 0, 0};
            ByteReader r(payload, static_cast<size_t>(length));
            if (at >= 0 && r.Skip(static_cast<size_t>(at)) && r.ReadU64(&stamps[0]) && r.ReadU64(&stamps[1]) &&
                r.ReadU64(&stamps[2]) && std::memcmp(stamps, frame->hostClockTimestamps, sizeof(stamps)) == 0) {
                f.clockOffset = kPacketHeaderBytes + at;
                if (stamps[2] != 0) clockSamples.push_back({k.timeNs, stamps[2]});
            }
        }
        out->frames.push_back(std::move(f));
    }
    kestro::ReleaseDecodedFrame(frame.get());

    if (out->frames.empty()) {
        if (fromHost == 0)
            *error = "the capture holds no frames from the host at " + Dotted(out->hostAddress) +
                     " (a capture of the connection only?); capture while the host streams";
        else
            *error = "none of the " + std::to_string(fromHost) + " frames from " + Dotted(out->hostAddress) +
                     " decodes as protocol " + VersionText(out->version) +
                     (out->haveHostInfo ? "" : "; is --version right?");
        return false;
    }
    if (undecodable > 0)
        notes->push_back(std::to_string(undecodable) + " of " + std::to_string(fromHost) +
                         " frames do not decode as protocol " + VersionText(out->version) + " and are left out");
    if (duplicates > 0) notes->push_back(std::to_string(duplicates) + " repeated frames are left out");
    if (!out->haveDescriptions)
        notes->push_back("the capture holds no description list; description requests are answered as unknown");

    // The host stamped each sample before the capture saw it, so the sample
    // that arrived soonest after its stamp sits highest above the line of
    // the clock rate: that one places the clock.
    if (out->clockFrequency > 0 && !clockSamples.empty()) {
        const uint64_t first = out->frames.front().timeNs;
        int64_t best = 0;
        bool have = false;
        for (const auto& [t, h] : clockSamples) {
            const int64_t at = static_cast<int64_t>(h) - Ticks(static_cast<int64_t>(t - first), out->clockFrequency);
            if (!have || at > best) best = at, have = true;
        }
        out->clockAtFirstFrame = best;
    }
    return true;
}

}  // namespace kestro::host
