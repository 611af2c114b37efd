#include "Recording.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
    // Negated unsigned: a rate from a damaged file may make t anything.
    return static_cast<int64_t>(ns < 0 ? 0 - t : t);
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
    if (!r.ReadU16(&id) || !r.ReadU16(&payloadBytes)) return;
    // A datagram shorter than its header announces is dropped, as the
    // library's receivers drop it.
    if (!r.Have(payloadBytes)) {
        ++oversized_;
        return;
    }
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

namespace {

std::string SecondsText(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ns) / 1e9);
    return text;
}

// a - b in nanoseconds, signed, held to what int64_t holds.
int64_t SignedGap(uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    if (a >= b) return a - b > kMax ? INT64_MAX : static_cast<int64_t>(a - b);
    return b - a > kMax ? -INT64_MAX : -static_cast<int64_t>(b - a);
}

// A stretch of frames whose capture times rise by no more than the longest
// gap; the schedule changed the gap before each one but the first.
struct Segment {
    uint64_t firstTimeNs;  // capture time of its first frame
    uint64_t replayNs;     // replay time of its first frame
    bool placed = false;   // a clock sample fell in it
    int64_t clockAtFirst = 0;
};

}  // namespace

bool RecordingBuilder::Finish(Recording* out, std::string* error, std::vector<std::string>* notes) {
    *out = Recording();
    refusal_ = Refusal::None;
    // Who sent what. The host is the sender of the most frames, the one that
    // streams; a discovery answer of another host may well come first.
    struct Sender {
        uint32_t address;
        size_t frames = 0;
        const Kept* info = nullptr;  // its first host info that parses
    };
    auto senderText = [](const Sender& s) {
        return Dotted(s.address) + " (" + std::to_string(s.frames) + " frames" + (s.info ? ", a host info" : "") + ")";
    };
    std::vector<Sender> senders;
    for (const Kept& k : kept_) {
        auto s = std::find_if(senders.begin(), senders.end(), [&](const Sender& x) { return x.address == k.source; });
        if (s == senders.end()) s = senders.insert(senders.end(), Sender{k.source});
        const uint16_t id = MessageIdOf(k.bytes);
        if (id == KST_FRAME) ++s->frames;
        HostInfoPayload info;
        if (id == KST_HOST_INFO && !s->info && kestro::ParseHostInfo(*AsPacket(k.bytes), &info)) s->info = &k;
    }
    auto hostsBut = [&](const Sender* but) {  // every other sender of a host info or a frame
        std::string list;
        for (const Sender& s : senders)
            if (&s != but && (s.frames > 0 || s.info)) list += (list.empty() ? "" : ", ") + senderText(s);
        return list;
    };
    const Sender* host = nullptr;
    for (const Sender& s : senders) {
        if (options_.host != 0) {
            if (s.address == options_.host) host = &s;
        } else if (s.frames > 0 || s.info) {
            // Most frames wins; among equals (none at all, say), a host info.
            if (!host || s.frames > host->frames || (s.frames == host->frames && s.info && !host->info)) host = &s;
        }
    }
    if (options_.host != 0 && (!host || (host->frames == 0 && !host->info))) {
        refusal_ = Refusal::UnknownHost;
        const std::string hosts = hostsBut(nullptr);
        *error = "the capture holds no host info and no frame from " + Dotted(options_.host) +
                 (hosts.empty() ? std::string(" (nor from any other host)") : "; its hosts: " + hosts);
        return false;
    }
    if (!host) {
        refusal_ = Refusal::NoProtocol;
        *error = "no datagram of this protocol in the capture: neither a host info nor a frame";
        return false;
    }
    const std::string others = hostsBut(host);
    if (options_.host == 0 && !others.empty())
        notes->push_back("replaying the host " + senderText(*host) + "; the capture also holds " + others +
                         " (--replay-host ADDRESS chooses another)");
    out->hostAddress = host->address;
    if (host->info) {
        const Kept& info = *host->info;
        kestro::ParseHostInfo(*AsPacket(info.bytes), &out->hostInfo);
        out->haveHostInfo = true;
        out->hostCommandPort = info.sourcePort;
        out->version = ProtocolVersion(out->hostInfo.protocolVersion[0], out->hostInfo.protocolVersion[1]);
        out->clockFrequency = out->hostInfo.highResClockFrequency;
        if (options_.fallbackVersion.Known() && (options_.fallbackVersion.major != out->version.major ||
                                                 options_.fallbackVersion.minor != out->version.minor))
            notes->push_back("the capture's host info says protocol " + VersionText(out->version) + "; --version " +
                             VersionText(options_.fallbackVersion) + " is not used");
        if (out->clockFrequency == 0)
            notes->push_back("the captured host info gives no clock rate: clients will show no latency");
    } else {
        if (!options_.fallbackVersion.Known()) {
            refusal_ = Refusal::NoVersion;
            *error = "the capture holds no host info from " + Dotted(host->address) +
                     " (KST_HOST_INFO, sent when a client connects), so the protocol version of its frames is "
                     "unknown; give it with --version X.Y";
            return false;
        }
        out->version = options_.fallbackVersion;
        out->clockFrequency = options_.fallbackClockHz;
        notes->push_back("no host info in the capture: replaying the frames of " + Dotted(out->hostAddress) +
                         " as protocol " + VersionText(out->version));
    }
    if (out->version.major < kOldestMajor || out->version.major > kNewestMajor) {
        refusal_ = Refusal::UnknownVersion;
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
    const uint64_t maxGap = std::max<uint64_t>(options_.maxGapNs, 1);
    uint64_t furthestBack = 0, longestGap = 0;
    std::vector<Segment> segments;
    std::vector<size_t> segmentOf;  // by frame
    struct ClockSample {
        size_t segment;
        uint64_t timeNs, host;
    };
    std::vector<ClockSample> clockSamples;  // capture time and host clock, in file order
    for (Kept& k : kept_) {
        if (k.source != out->hostAddress) continue;
        const uint16_t id = MessageIdOf(k.bytes);
        const size_t segment = segments.empty() ? 0 : segments.size() - 1;
        if (id == KST_ECHO_REPLY) {
            kestro::EchoReply echo;
            if (kestro::ParseEchoReply(*AsPacket(k.bytes), &echo))
                clockSamples.push_back({segment, k.timeNs, echo.hostTimestamp});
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
        f.frameNumber = frame->frameNumber;
        // Scheduled by the gap to the frame before, whatever the stamps of the
        // rest: a stamp that jumps moves this frame only, and a new segment
        // starts behind the changed gap.
        if (out->frames.empty()) {
            segments.push_back({k.timeNs, 0});
        } else {
            const RecordedFrame& before = out->frames.back();
            uint64_t gap = k.timeNs - before.timeNs;
            bool changed = true;
            if (k.timeNs < before.timeNs) {
                ++out->gapsBackwards;
                furthestBack = std::max(furthestBack, before.timeNs - k.timeNs);
                gap = 0;
            } else if (gap > maxGap) {
                ++out->gapsShortened;
                longestGap = std::max(longestGap, gap);
                gap = maxGap;
            } else {
                changed = false;
            }
            f.replayNs = before.replayNs + gap;
            if (changed) segments.push_back({k.timeNs, f.replayNs});
        }
        if (frame_layout::HasHostClockTimestamps(out->version)) {
            const int at = decoded - frame_layout::kTrailerBytes - frame_layout::kHostClockBytes;
            uint64_t stamps[3] = {0, 0, 0};
            ByteReader r(payload, static_cast<size_t>(length));
            if (at >= 0 && r.Skip(static_cast<size_t>(at)) && r.ReadU64(&stamps[0]) && r.ReadU64(&stamps[1]) &&
                r.ReadU64(&stamps[2]) && std::memcmp(stamps, frame->hostClockTimestamps, sizeof(stamps)) == 0) {
                f.clockOffset = kPacketHeaderBytes + at;
                if (stamps[2] != 0) clockSamples.push_back({segments.size() - 1, k.timeNs, stamps[2]});
            }
        }
        // The datagram moves: a recording holds one copy of each frame.
        f.datagram = std::move(k.bytes);
        out->frames.push_back(std::move(f));
        segmentOf.push_back(segments.size() - 1);
    }
    kestro::ReleaseDecodedFrame(frame.get());

    if (out->frames.empty()) {
        refusal_ = fromHost == 0 ? Refusal::NoFrames : Refusal::Undecodable;
        if (fromHost == 0)
            *error = "the capture holds no frames from the host at " + Dotted(out->hostAddress);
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
    if (out->gapsBackwards + out->gapsShortened > 0) {
        std::string what;
        if (out->gapsBackwards > 0)
            what = std::to_string(out->gapsBackwards) + " where the time stamps step back (by up to " +
                   SecondsText(furthestBack) + "), sent at once";
        if (out->gapsShortened > 0)
            what += (what.empty() ? "" : "; ") + std::to_string(out->gapsShortened) + " longer than " +
                    SecondsText(maxGap) + " (up to " + SecondsText(longestGap) + "), shortened to " +
                    SecondsText(maxGap) + " (--max-gap)";
        notes->push_back("gaps between frames not replayed as captured: " + what);
    }

    // The host stamped each sample before the capture saw it, so the sample
    // that arrived soonest after its stamp sits highest above the line of
    // the clock rate: that one places the clock, segment by segment.
    if (out->clockFrequency > 0) {
        for (const ClockSample& c : clockSamples) {
            Segment& s = segments[c.segment];
            // Unsigned arithmetic: stamps from a damaged file may be anything.
            const int64_t at = static_cast<int64_t>(
                c.host - static_cast<uint64_t>(Ticks(SignedGap(c.timeNs, s.firstTimeNs), out->clockFrequency)));
            if (!s.placed || at > s.clockAtFirst) s.clockAtFirst = at, s.placed = true;
        }
        if (segments[0].placed) out->clockAtFirstFrame = segments[0].clockAtFirst;
        // Behind a changed gap the replay's clock runs on from the replay's
        // time, and the frames' stamps move to meet it. A segment without a
        // sample has no stamps to move.
        std::vector<int64_t> shifts(segments.size(), 0);
        for (size_t i = 1; i < segments.size(); ++i) {
            const Segment& s = segments[i];
            const uint64_t replayClock = static_cast<uint64_t>(out->clockAtFirstFrame) +
                                         static_cast<uint64_t>(Ticks(SignedGap(s.replayNs, 0), out->clockFrequency));
            shifts[i] =
                s.placed ? static_cast<int64_t>(replayClock - static_cast<uint64_t>(s.clockAtFirst)) : shifts[i - 1];
        }
        for (size_t i = 0; i < out->frames.size(); ++i) out->frames[i].clockShift = shifts[segmentOf[i]];
    }
    return true;
}

}  // namespace kestro::host
