/*
 * Turns the stream's records into the messages of the browser view: one encoder writes a frame as
 * little-endian binary, the others build JSON text. The functions keep no state between calls;
 * each assembles a string and returns it. For a frame, the section counts are settled first and
 * then serve both as header fields and as loop bounds, so the header agrees with the records that
 * follow it. JSON is joined by hand from formatted pieces, with names and free text passed through
 * JsonString.
 */
#include "web/ViewMessages.h"

#include "Json.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kestro_web {

namespace {

// Appends little-endian fields to a message.
class Bytes {
public:
    // Keeps only the pointer, so the string must outlive this object.
    explicit Bytes(std::string* out) : out_(out) {}
    void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
    // Shifts put the low byte first whatever the machine's own byte order: 0x1234 goes out as 34
    // 12. The wider writers are built on this one.
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    // The bit pattern is copied, not converted, so NaN survives as a value the page can test for.
    // 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
    void F32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        U32(bits);
    }
    void F64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        U32(static_cast<uint32_t>(bits));
        U32(static_cast<uint32_t>(bits >> 32));
    }

private:
    std::string* out_;
};

// A count from a record, cut into 0..capacity (entries past the capacity are
// not there to read).
uint16_t Count(int32_t n, int capacity) {
    // The 0xffff bound keeps the cast from wrapping: -1 gives 0, and 70000 with a capacity of
    // 0xffff gives 65535, not 4464.
    return static_cast<uint16_t>(std::clamp<int32_t>(n, 0, std::min(capacity, 0xffff)));
}

// Always 28 bytes, position before quaternion. Rigid bodies and skeleton bones share it, so a
// change here moves the fields of both.
void Pose(Bytes& b, const sRigidBodyData& rb) {
    b.F32(rb.x);
    b.F32(rb.y);
    b.F32(rb.z);
    b.F32(rb.qx);
    b.F32(rb.qy);
    b.F32(rb.qz);
    b.F32(rb.qw);
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second fills a string of that length. Measuring
// uses up args, hence the copy made beforehand. A formatting error (negative n) gives an empty
// string.
std::string Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

// A fixed-size name field, which a sender may have filled to the end.
std::string Name(const char* field, size_t size) {
    // JsonString supplies the surrounding quotes, so callers add none.
    return kestro_tools::JsonString(std::string(field, strnlen(field, size)));
}

std::string Version(const uint8_t v[4]) {
    return Printf("\"%u.%u.%u.%u\"", v[0], v[1], v[2], v[3]);
}

std::string BodyJson(const sRigidBodyDescription& rb) {
    return Printf("{\"id\":%d,\"parent\":%d,\"name\":", rb.id, rb.parentId) + Name(rb.name, sizeof rb.name) + "}";
}

}  // namespace

std::string EncodeFrame(const sFrameOfMocapData& f, double latency) {
    const uint16_t bodies = Count(f.rigidBodyCount, kMaxRigidBodies);
    const uint16_t labeled = Count(f.labeledMarkerCount, kMaxLabeledMarkers);
    // These markers sit behind a pointer that may be null, which counts as none. The only upper
    // limit is what the u16 header field can hold.
    const uint16_t unlabeled = f.unlabeledMarkers ? Count(f.unlabeledMarkerCount, 0xffff) : 0;
    const uint16_t skeletons = Count(f.skeletonCount, kMaxSkeletons);
    const uint16_t plates = Count(f.forcePlateCount, kMaxForcePlates);

    std::string out;
    // Only an estimate to save reallocations: skeletons are left out and a plate is taken as 64
    // bytes. The string still grows when a frame needs more.
    out.reserve(kFrameHeaderBytes + bodies * 40u + labeled * 20u + unlabeled * 12u + plates * 64u);
    Bytes b(&out);
    // The field order is the wire layout. The sizes add up to kFrameHeaderBytes: 1+1+2+4+8+4, five
    // counts of 2, and 2 of padding make 32.
    b.U8(kFrameKind);
    b.U8(kFrameLayout);
    b.U16(f.params);
    b.I32(f.frameNumber);
    b.F64(f.timestamp);
    b.F32(static_cast<float>(latency));
    b.U16(bodies);
    b.U16(labeled);
    b.U16(unlabeled);
    b.U16(skeletons);
    b.U16(plates);
    b.U16(0);
    for (int i = 0; i < bodies; ++i) {
        const sRigidBodyData& rb = f.rigidBodies[i];
        b.I32(rb.id);
        Pose(b, rb);
        b.F32(rb.meanError);
        b.U16(rb.params);
        // Padding that fills the record to 40 bytes: 4 + 28 + 4 + 2 + 2.
        b.U16(0);
    }
    for (int i = 0; i < labeled; ++i) {
        const sLabeledMarkerData& m = f.labeledMarkers[i];
        b.I32(m.id);
        b.F32(m.x);
        b.F32(m.y);
        b.F32(m.z);
        b.U16(m.params);
        b.U16(0);
    }
    for (int i = 0; i < unlabeled; ++i) {
        b.F32(f.unlabeledMarkers[i][0]);
        b.F32(f.unlabeledMarkers[i][1]);
        b.F32(f.unlabeledMarkers[i][2]);
    }
    for (int i = 0; i < skeletons; ++i) {
        const sSkeletonData& sk = f.skeletons[i];
        // A null array or a count of zero or less gives no bones, but the skeleton still gets its
        // 8-byte head, because the header has already counted it. With 21 bones an entry takes 8 +
        // 21 x 32 = 680 bytes.
        const uint32_t bones = sk.rigidBodies && sk.rigidBodyCount > 0 ? static_cast<uint32_t>(sk.rigidBodyCount) : 0;
        b.I32(sk.id);
        b.U32(bones);
        for (uint32_t k = 0; k < bones; ++k) {
            b.I32(sk.rigidBodies[k].id);
            Pose(b, sk.rigidBodies[k]);
        }
    }
    for (int i = 0; i < plates; ++i) {
        const sForcePlateData& p = f.forcePlates[i];
        const uint16_t channels = Count(p.channelCount, kMaxAnalogChannels);
        b.I32(p.id);
        b.U32(channels);
        for (int c = 0; c < channels; ++c) {
            const sAnalogChannelData& ch = p.channels[c];
            const int n = std::clamp<int32_t>(ch.frameCount, 0, kMaxAnalogFrames);
            // Of 10 samples, values[9] is sent. An empty channel still takes its four bytes as
            // NaN, so the channels after it keep their places.
            b.F32(n > 0 ? ch.values[n - 1] : std::numeric_limits<float>::quiet_NaN());
        }
    }
    return out;
}

std::string DescriptionJson(const sServerDescription& server, const sDataDescriptions* d, unsigned sequence,
                            bool commandsAllowed) {
    std::string s = Printf("{\"type\":\"description\",\"sequence\":%u,\"commands\":%s,\"host\":{\"present\":%s,",
                           sequence, commandsAllowed ? "true" : "false", server.hostPresent ? "true" : "false");
    s += "\"app\":" + Name(server.hostApp, sizeof server.hostApp);
    s += ",\"appVersion\":" + Version(server.hostAppVersion);
    s += ",\"protocol\":" + Version(server.protocolVersion);
    s += ",\"computer\":" + Name(server.hostComputerName, sizeof server.hostComputerName);
    s += Printf(",\"address\":\"%u.%u.%u.%u\"}", server.hostComputerAddress[0], server.hostComputerAddress[1],
                server.hostComputerAddress[2], server.hostComputerAddress[3]);

    // Descriptions may arrive with their types mixed, so each kind gathers in its own list and
    // keeps its arrival order there.
    std::string markerSets, bodies, skeletons, plates, devices;
    // Puts a comma before each item except the first, which it recognizes by the list still being
    // empty. This relies on items never being empty strings; even a missing name is passed as a
    // pair of quotes.
    auto add = [](std::string* list, const std::string& item) {
        if (!list->empty()) *list += ',';
        *list += item;
    };
    // Null descriptions give zero turns of the loop, so the message carries the host and five
    // empty arrays.
    const int n = d ? std::clamp<int32_t>(d->descriptionCount, 0, kMaxDescriptions) : 0;
    for (int i = 0; i < n; ++i) {
        const sDataDescription& e = d->descriptions[i];
        if (!e.data.markerSetDescription) continue;  // a type the library does not know
        switch (e.type) {
            case DescriptionType_MarkerSet: {
                const sMarkerSetDescription& m = *e.data.markerSetDescription;
                std::string names;
                // A null name array gives no names, while a null entry becomes an empty JSON
                // string, so later markers keep their index.
                for (int k = 0; k < m.markerCount && m.markerNames; ++k)
                    add(&names, m.markerNames[k] ? Name(m.markerNames[k], 256) : "\"\"");
                add(&markerSets, "{\"name\":" + Name(m.name, sizeof m.name) + ",\"markers\":[" + names + "]}");
                break;
            }
            case DescriptionType_RigidBody:
                add(&bodies, BodyJson(*e.data.rigidBodyDescription));
                break;
            case DescriptionType_Skeleton: {
                const sSkeletonDescription& sk = *e.data.skeletonDescription;
                std::string bones;
                // The clamp keeps the loop within the bone array; a negative count gives an empty
                // list.
                const int count = std::clamp<int32_t>(sk.rigidBodyCount, 0, kMaxSkeletonRigidBodies);
                for (int k = 0; k < count; ++k) add(&bones, BodyJson(sk.rigidBodies[k]));
                add(&skeletons, Printf("{\"id\":%d,\"name\":", sk.id) + Name(sk.name, sizeof sk.name) + ",\"bones\":[" +
                                    bones + "]}");
                break;
            }
            case DescriptionType_ForcePlate: {
                const sForcePlateDescription& p = *e.data.forcePlateDescription;
                std::string corners, channels;
                for (const auto& c : p.platePoints)
                    add(&corners, "[" + kestro_tools::JsonNumber(c[0]) + "," + kestro_tools::JsonNumber(c[1]) + "," +
                                      kestro_tools::JsonNumber(c[2]) + "]");
                const int count = std::clamp<int32_t>(p.channelCount, 0, kMaxAnalogChannels);
                for (int k = 0; k < count; ++k) add(&channels, Name(p.channelNames[k], sizeof p.channelNames[k]));
                add(&plates, Printf("{\"id\":%d,\"serial\":", p.id) + Name(p.serialNumber, sizeof p.serialNumber) +
                                 ",\"corners\":[" + corners + "],\"channels\":[" + channels + "]}");
                break;
            }
            case DescriptionType_Device: {
                const sDeviceDescription& v = *e.data.deviceDescription;
                add(&devices, Printf("{\"id\":%d,\"name\":", v.id) + Name(v.name, sizeof v.name) + "}");
                break;
            }
            default:
                break;
        }
    }
    // All five arrays are written even when empty, so a reader finds each key in every
    // description.
    s += ",\"markerSets\":[" + markerSets + "],\"rigidBodies\":[" + bodies + "],\"skeletons\":[" + skeletons +
         "],\"forcePlates\":[" + plates + "],\"devices\":[" + devices + "]}";
    return s;
}

// The three doubles are turned into text by JsonNumber first and enter through %s. Those temporary
// strings live until the full expression ends, so the c_str() pointers stay valid throughout
// Printf.
std::string StatusJson(const sKestroStreamStats& h, double framesPerSecond, double latency) {
    return Printf(
        "{\"type\":\"status\",\"rate\":%s,\"latency\":%s,\"framesReceived\":%" PRIu64 ",\"framesLost\":%" PRIu64
        ",\"kernelDrops\":%" PRIu64 ",\"hostRestarts\":%" PRIu64 ",\"secondsSinceLastFrame\":%s}",
        kestro_tools::JsonNumber(framesPerSecond).c_str(), kestro_tools::JsonNumber(latency).c_str(), h.framesReceived,
        h.framesLost, h.kernelDrops, h.hostRestarts, kestro_tools::JsonNumber(h.secondsSinceLastFrame).c_str());
}

std::string ReplyJson(const std::string& command, bool ok, const std::string& text) {
    // The std::string around the conditional is needed: two character pointers cannot be joined
    // with +. Command and text may hold quotes or backslashes, which JsonString must escape.
    return "{\"type\":\"reply\",\"ok\":" + std::string(ok ? "true" : "false") +
           ",\"command\":" + kestro_tools::JsonString(command) + ",\"text\":" + kestro_tools::JsonString(text) + "}";
}

}  // namespace kestro_web
