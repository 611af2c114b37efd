// A recorded session for kestro-host --replay: what the host of a capture
// said about itself, its description list and its frames with their times,
// taken from the datagrams of the capture with the library's own parsers.
//
// Nothing here reads files: the datagrams come from tools/capture, so the
// test host builds without libpcap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Packet.h"
#include "protocol/WireFormat.h"

namespace kestro::host {

struct RecordedFrame {
    uint64_t timeNs = 0;  // capture time, as the file stamps it
    // When the frame goes out, in nanoseconds after the first frame at speed
    // 1: the captured gaps between neighbouring frames, none below 0 and none
    // above the builder's longest gap, so that a capture whose clock stepped
    // (or two takes merged in the wrong order) still plays through.
    uint64_t replayNs = 0;
    // Ticks added to the frame's host clock stamps so that they agree with
    // the replay's host clock after a gap the schedule changed; 0 before any.
    int64_t clockShift = 0;
    std::vector<char> datagram;  // packet header and payload, as the host sent it
    int32_t frameNumber = 0;
    // Byte offset in `datagram` of the three host clock timestamps, or -1
    // when the frame carries none.
    int clockOffset = -1;
};

struct Recording {
    bool haveHostInfo = false;
    HostInfoPayload hostInfo;      // as captured; the connection fields are not served
    ProtocolVersion version;       // the layout of the frames and descriptions
    uint32_t hostAddress = 0;      // network byte order
    uint16_t hostCommandPort = 0;  // 0 when the capture does not show it
    bool haveDescriptions = false;
    std::vector<char> descriptions;     // payload of the last description list
    std::vector<RecordedFrame> frames;  // in capture order, each decodable
    // The replay's host clock as a function of replay time r (nanoseconds at
    // speed 1, as RecordedFrame::replayNs): clockAtFirstFrame + r in ticks of
    // clockFrequency, which with the frames' clock shifts is the captured
    // host clock wherever the schedule kept the captured gaps.
    uint64_t clockFrequency = 0;  // 0: the host did not say
    int64_t clockAtFirstFrame = 1;
    // Gaps between neighbouring frames that the schedule changed.
    uint64_t gapsBackwards = 0;  // the later frame stamped earlier: it follows at once
    uint64_t gapsShortened = 0;  // longer than the longest gap: shortened to it
};

// How a capture becomes a recording.
struct RecordingOptions {
    // Version to use when the capture holds no host info (major 0: none given).
    ProtocolVersion fallbackVersion;
    uint64_t fallbackClockHz = 0;
    // The host to replay, network byte order; 0: the sender of the most
    // frames, which is the host that streams (a discovery answer of another
    // host may come first).
    uint32_t host = 0;
    // The longest gap between two frames the replay keeps (0 counts as 1 ns).
    uint64_t maxGapNs = 1000000000ull;
};

// Collects the datagrams of one capture, then makes the recording of the
// host found in them.
class RecordingBuilder {
public:
    explicit RecordingBuilder(const RecordingOptions& options = RecordingOptions()) : options_(options) {}

    // Why Finish found nothing to replay.
    enum class Refusal {
        None,
        NoProtocol,      // neither a host info nor a frame from anyone
        UnknownHost,     // nothing from the host the options name
        NoVersion,       // frames without a host info, and no fallback version
        UnknownVersion,  // a protocol version the library does not read
        NoFrames,        // the host sent no frames
        Undecodable,     // none of its frames decodes in its version
    };

    // One UDP datagram of the capture; addresses in network byte order.
    void Add(uint64_t timeNs, uint32_t source, uint16_t sourcePort, const uint8_t* data, size_t length);

    // False with a message for the user when there is nothing to replay: no
    // datagram of this protocol, no host info and no fallback version, an
    // unknown version, or no frame that decodes. `notes` receives what the
    // user should know about a recording that was made all the same. The
    // frames move into the recording: call it once.
    bool Finish(Recording* out, std::string* error, std::vector<std::string>* notes);

    Refusal LastRefusal() const { return refusal_; }
    size_t DatagramsSeen() const { return seen_; }
    // Datagrams left out because their header states more payload than they carry.
    size_t Oversized() const { return oversized_; }

private:
    struct Kept {
        uint64_t timeNs;
        uint32_t source;
        uint16_t sourcePort;
        std::vector<char> bytes;  // exactly the header and nDataBytes of payload
    };
    std::vector<Kept> kept_;
    size_t seen_ = 0;
    size_t oversized_ = 0;
    const RecordingOptions options_;
    Refusal refusal_ = Refusal::None;
};

}  // namespace kestro::host
