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
    uint64_t timeNs = 0;         // capture time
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
    // The captured host clock as a function of capture time t (nanoseconds):
    // clockAtFirstFrame + (t - frames[0].timeNs) in ticks of clockFrequency.
    uint64_t clockFrequency = 0;  // 0: the host did not say
    int64_t clockAtFirstFrame = 1;
};

// Collects the datagrams of one capture, then makes the recording of the
// host found in them.
class RecordingBuilder {
public:
    // One UDP datagram of the capture; addresses in network byte order.
    void Add(uint64_t timeNs, uint32_t source, uint16_t sourcePort, const uint8_t* data, size_t length);

    // Version to use when the capture holds no host info (major 0: none given).
    void SetFallbackVersion(ProtocolVersion v) { fallback_ = v; }
    void SetFallbackClockFrequency(uint64_t hz) { fallbackHz_ = hz; }

    // False with a message for the user when there is nothing to replay: no
    // datagram of this protocol, no host info and no fallback version, an
    // unknown version, or no frame that decodes. `notes` receives what the
    // user should know about a recording that was made all the same.
    bool Finish(Recording* out, std::string* error, std::vector<std::string>* notes);

    size_t DatagramsSeen() const { return seen_; }

private:
    struct Kept {
        uint64_t timeNs;
        uint32_t source;
        uint16_t sourcePort;
        std::vector<char> bytes;  // exactly the header and nDataBytes of payload
    };
    std::vector<Kept> kept_;
    size_t seen_ = 0;
    ProtocolVersion fallback_;
    uint64_t fallbackHz_ = 0;
};

}  // namespace kestro::host
