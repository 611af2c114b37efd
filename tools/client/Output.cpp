/*
 * Turns descriptions, frame snapshots and stream counters into text for people and into JSON. A
 * NameMap is built once from the host's descriptions and then looked up by id while the JSON and
 * per-frame lines are put together. The print functions write to the FILE they are given, while
 * the others return strings and leave the writing to the caller. Small helpers for timecode,
 * latency, rate and health cells are shared, so different outputs word the same value alike.
 */
#include "Output.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "Json.h"

namespace kestro_client {

// Variadic arguments carry no type, so each must match its conversion exactly: uint64_t goes with
// PRIu64, size_t with %zu, and a std::string has to be passed as c_str().
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

namespace {

// Copies up to the first NUL or `width` bytes, whichever comes first, so a field filled to its
// last byte without a terminator still gives a proper string. Callers pass sizeof of the array
// member itself; sizeof of a pointer would cut the name to a few bytes.
std::string SafeName(const char* raw, size_t width) {
    // Names from the host are NUL-terminated within their field; never read past it.
    return std::string(raw, strnlen(raw, width));
}

// The bone's own id: the lower half of a packed id, or a plain id itself.
int OwnBoneId(int id) {
    int own = 0;
    KestroHelper::DecodeID(id, nullptr, &own);
    return own;
}

}  // namespace

// Copies the names, so the map does not depend on `d` afterwards. Null descriptions leave it
// empty, and every lookup then gives an empty name. If an id occurs twice, the later description
// wins.
NameMap::NameMap(const sDataDescriptions* d) {
    if (d == nullptr) return;
    // The count is a field of the received data, so the loop is bounded by the array's capacity as
    // well; the bone loop below does the same.
    for (int i = 0; i < d->descriptionCount && i < kMaxDescriptions; ++i) {
        const sDataDescription& e = d->descriptions[i];
        // The type says which pointer in `data` applies, so it is tested before that pointer is
        // read.
        if (e.type == DescriptionType_RigidBody && e.data.rigidBodyDescription) {
            const sRigidBodyDescription* rb = e.data.rigidBodyDescription;
            rigidBodies_[rb->id] = SafeName(rb->name, sizeof(rb->name));
        } else if (e.type == DescriptionType_Skeleton && e.data.skeletonDescription) {
            const sSkeletonDescription* sk = e.data.skeletonDescription;
            for (int b = 0; b < sk->rigidBodyCount && b < kMaxSkeletonRigidBodies; ++b) {
                const sRigidBodyDescription& bone = sk->rigidBodies[b];
                // Bones are keyed by skeleton and bone id together, since two skeletons may both
                // have a bone 1. The id is reduced by OwnBoneId here and again in Bone, so that
                // packed and plain ids meet at the same key.
                bones_[{sk->id, OwnBoneId(bone.id)}] = SafeName(bone.name, sizeof(bone.name));
            }
        }
    }
}

// An unknown id gives an empty string, not null, so the result can go straight to %s or into a
// std::string. The pointer refers to text held by the map and is valid only as long as the NameMap
// lives.
const char* NameMap::RigidBody(int id) const {
    const auto it = rigidBodies_.find(id);
    return it == rigidBodies_.end() ? "" : it->second.c_str();
}

// Accepts a packed or a plain bone id, because it is reduced in the same way as when the map was
// filled. The pointer's lifetime is that of RigidBody's result.
const char* NameMap::Bone(int skeletonId, int boneId) const {
    const auto it = bones_.find({skeletonId, OwnBoneId(boneId)});
    return it == bones_.end() ? "" : it->second.c_str();
}

// A timecode the library cannot format becomes "?", so the callers can insert the result without a
// check of their own.
std::string TimecodeText(uint32_t timecode, uint32_t subframe) {
    char text[64];
    if (Kestro_TimecodeStringify(timecode, subframe, text, sizeof(text)) != Result_Ok) return "?";
    return text;
}

// Takes seconds and shows milliseconds: 0.0123 gives "12.30 ms". NaN and infinity both become
// "n/a".
std::string LatencyText(double seconds) {
    if (!std::isfinite(seconds)) return "n/a";
    return Format("%.2f ms", seconds * 1000.0);
}

void PrintServerDescription(FILE* out, const sServerDescription& d) {
    const uint8_t* a = d.hostComputerAddress;
    const uint8_t* v = d.hostAppVersion;
    const uint8_t* p = d.protocolVersion;
    // The computer name is optional: when its first byte is NUL, both parentheses are left out and
    // the line ends after the address.
    std::fprintf(out, "Host       %s %u.%u.%u.%u at %u.%u.%u.%u%s%s%s\n",
                 SafeName(d.hostApp, sizeof(d.hostApp)).c_str(), v[0], v[1], v[2], v[3], a[0], a[1], a[2], a[3],
                 d.hostComputerName[0] ? " (" : "", SafeName(d.hostComputerName, sizeof(d.hostComputerName)).c_str(),
                 d.hostComputerName[0] ? ")" : "");
    std::fprintf(out, "Protocol   %u.%u.%u.%u\n", p[0], p[1], p[2], p[3]);
    if (d.highResClockFrequency != 0) {
        std::fprintf(out, "Clock      %" PRIu64 " Hz\n", d.highResClockFrequency);
    } else {
        std::fprintf(out, "Clock      not reported (no latency estimate)\n");
    }
    // The stream fields are read only when the host marked them valid. The group address is
    // printed for multicast only; for unicast just the port is shown.
    if (d.connectionInfoValid) {
        const uint8_t* g = d.connectionMulticastAddress;
        if (d.connectionMulticast) {
            std::fprintf(out, "Streams    multicast to %u.%u.%u.%u port %u\n", g[0], g[1], g[2], g[3],
                         d.connectionDataPort);
        } else {
            std::fprintf(out, "Streams    unicast (data port %u)\n", d.connectionDataPort);
        }
    } else {
        std::fprintf(out, "Streams    not reported by the host\n");
    }
}

// The heading gives the reported count, while the listing stops at kMaxDescriptions. Null means
// that no descriptions arrived, which is printed differently from a count of 0.
void PrintDescriptions(FILE* out, const sDataDescriptions* d) {
    if (d == nullptr) {
        std::fprintf(out, "Descriptions: none received\n");
        return;
    }
    std::fprintf(out, "Descriptions: %d\n", d->descriptionCount);
    for (int i = 0; i < d->descriptionCount && i < kMaxDescriptions; ++i) {
        const sDataDescription& e = d->descriptions[i];
        switch (e.type) {
            case DescriptionType_MarkerSet:
                // The pointer is tested in the same statement that declares it, so an entry
                // without data is passed over silently. The other cases follow this pattern.
                if (const sMarkerSetDescription* m = e.data.markerSetDescription)
                    std::fprintf(out, "  marker set   %-24s %d markers\n", SafeName(m->name, sizeof(m->name)).c_str(),
                                 m->markerCount);
                break;
            case DescriptionType_RigidBody:
                if (const sRigidBodyDescription* r = e.data.rigidBodyDescription)
                    std::fprintf(out, "  rigid body   %-24s id %d parent %d, %d markers\n",
                                 SafeName(r->name, sizeof(r->name)).c_str(), r->id, r->parentId, r->markerCount);
                break;
            case DescriptionType_Skeleton:
                if (const sSkeletonDescription* s = e.data.skeletonDescription)
                    std::fprintf(out, "  skeleton     %-24s id %d, %d bones\n",
                                 SafeName(s->name, sizeof(s->name)).c_str(), s->id, s->rigidBodyCount);
                break;
            case DescriptionType_ForcePlate:
                if (const sForcePlateDescription* f = e.data.forcePlateDescription)
                    std::fprintf(out, "  force plate  %-24s id %d, %d channels\n",
                                 SafeName(f->serialNumber, sizeof(f->serialNumber)).c_str(), f->id, f->channelCount);
                break;
            case DescriptionType_Device:
                if (const sDeviceDescription* v = e.data.deviceDescription)
                    std::fprintf(out, "  device       %-24s id %d serial %s, %d channels\n",
                                 SafeName(v->name, sizeof(v->name)).c_str(), v->id,
                                 SafeName(v->serialNumber, sizeof(v->serialNumber)).c_str(), v->channelCount);
                break;
            default:
                // A type this switch does not know still gets a line with its number, so it is not
                // lost from the listing.
                std::fprintf(out, "  (unknown description type %d)\n", e.type);
        }
    }
}

namespace {

// `nameOf` names each body: a rigid body by its id, a bone by its skeleton too.
template <typename NameOf>
std::string JsonRigidBodies(const std::vector<sRigidBodyData>& bodies, NameOf nameOf) {
    std::string s = "[";
    bool first = true;
    for (const sRigidBodyData& rb : bodies) {
        // The comma goes before each element except the first, so an empty vector gives "[]" and
        // no trailing comma can occur.
        if (!first) s += ',';
        first = false;
        // The strings made by JsonString and JsonNumber are temporaries that live until the end of
        // this full expression, so their c_str() pointers hold while Format runs. Floats take that
        // route because JSON has no notation for NaN or infinity.
        s += Format(
            "{\"id\":%d,\"name\":%s,\"position\":[%s,%s,%s],\"quaternion\":[%s,%s,%s,%s],"
            "\"meanError\":%s,\"tracked\":%s}",
            rb.id, kestro_tools::JsonString(nameOf(rb.id)).c_str(), kestro_tools::JsonNumber(rb.x).c_str(),
            kestro_tools::JsonNumber(rb.y).c_str(), kestro_tools::JsonNumber(rb.z).c_str(),
            kestro_tools::JsonNumber(rb.qx).c_str(), kestro_tools::JsonNumber(rb.qy).c_str(),
            kestro_tools::JsonNumber(rb.qz).c_str(), kestro_tools::JsonNumber(rb.qw).c_str(),
            kestro_tools::JsonNumber(rb.meanError).c_str(), Tracked(rb) ? "true" : "false");
    }
    return s + "]";
}

}  // namespace

// The arguments follow the order of the keys, so a new field has to be inserted at the same place
// in both lists. "overCapacity" is the sum of three counters: names, channels and samples.
std::string JsonHealth(const sKestroStreamStats& h) {
    return Format(
        "{\"framesReceived\":%" PRIu64 ",\"framesDelivered\":%" PRIu64 ",\"framesLost\":%" PRIu64
        ",\"framesDuplicate\":%" PRIu64 ",\"framesOutOfOrder\":%" PRIu64 ",\"hostRestarts\":%" PRIu64
        ",\"framesRefused\":%" PRIu64 ",\"lastRefusal\":%d,\"datagramsShort\":%" PRIu64 ",\"datagramsForeign\":%" PRIu64
        ",\"lastForeignAddress\":%s,\"kernelDrops\":%" PRIu64 ",\"kernelDropSource\":%d,\"overCapacity\":%" PRIu64
        ",\"secondsSinceLastFrame\":%s,\"secondsSinceLastHeard\":%s,\"callbackMaxSeconds\":%s"
        ",\"callbackMeanSeconds\":%s,\"requestsSent\":%" PRIu64 ",\"requestsResent\":%" PRIu64
        ",\"requestsTimedOut\":%" PRIu64 ",\"framesStray\":%" PRIu64 ",\"framesOtherStream\":%" PRIu64 "}",
        h.framesReceived, h.framesDelivered, h.framesLost, h.framesDuplicate, h.framesOutOfOrder, h.hostRestarts,
        h.framesRefused, h.lastRefusal, h.datagramsShort, h.datagramsForeign,
        kestro_tools::JsonString(h.lastForeignAddress).c_str(), h.kernelDrops, h.kernelDropSource,
        h.overCapacityNames + h.overCapacityChannels + h.overCapacitySamples,
        kestro_tools::JsonNumber(h.secondsSinceLastFrame).c_str(),
        kestro_tools::JsonNumber(h.secondsSinceLastHeard).c_str(),
        kestro_tools::JsonNumber(h.callbackMaxSeconds).c_str(), kestro_tools::JsonNumber(h.callbackMeanSeconds).c_str(),
        h.requestsSent, h.requestsResent, h.requestsTimedOut, h.framesStray, h.framesOtherStream);
}

// Builds the object piece by piece without a final newline. The pieces depend on each other: the
// first ends in a comma and the second in the key "rigidBodies", whose array must come next. A
// null `health` leaves that key out altogether.
std::string JsonLine(const FrameSnapshot& f, const NameMap& names, const sKestroStreamStats* health) {
    std::string s = Format("{\"frame\":%d,\"timestamp\":%s,\"timecode\":%s,\"latency\":%s,", f.frameNumber,
                           kestro_tools::JsonNumber(f.timestamp).c_str(),
                           kestro_tools::JsonString(TimecodeText(f.timecode, f.timecodeSubframe).c_str()).c_str(),
                           kestro_tools::JsonNumber(f.latency).c_str());
    s += Format(
        "\"markerSets\":%d,\"unlabeledMarkers\":%d,\"skeletons\":%d,\"labeledMarkers\":%d,\"forcePlates\":%d,"
        "\"devices\":%d,\"rigidBodies\":",
        f.markerSets, f.unlabeledMarkers, f.skeletons, f.labeledMarkers, f.forcePlates, f.devices);
    s += JsonRigidBodies(f.rigidBodies, [&](int id) { return names.RigidBody(id); });
    s += ",\"skeletonBones\":[";
    for (size_t i = 0; i < f.skeletonBones.size(); ++i) {
        // The skeleton's id is kept for the lambda below, because a bone's id alone does not
        // identify its name.
        const int skeleton = f.skeletonBones[i].first;
        if (i > 0) s += ',';
        s += Format("{\"id\":%d,\"bones\":", skeleton);
        // Each bone's "id" is written as it was received, packed or not; only the name lookup
        // reduces it.
        s += JsonRigidBodies(f.skeletonBones[i].second, [&](int id) { return names.Bone(skeleton, id); }) + "}";
    }
    s += "]";
    if (health) s += ",\"health\":" + JsonHealth(*health);
    return s + "}";
}

// Lists rigid bodies only; skeleton bones are neither counted nor printed. A body named Wand with
// id 3 appears as "Wand#3 (0.100 1.200 0.300)", and one without a known name as "#3 (...)".
std::string PlainFrameLine(const FrameSnapshot& f, const NameMap& names) {
    std::string s = Format("frame %d  tc %s  t %.3f  latency %s  bodies %zu", f.frameNumber,
                           TimecodeText(f.timecode, f.timecodeSubframe).c_str(), f.timestamp,
                           LatencyText(f.latency).c_str(), f.rigidBodies.size());
    for (const sRigidBodyData& rb : f.rigidBodies) {
        const char* name = names.RigidBody(rb.id);
        s += Format("  %s#%d (%.3f %.3f %.3f)", name, rb.id, rb.x, rb.y, rb.z);
    }
    return s;
}

// Returns separate cells so that the live view can break lines between them, while PlainSecondLine
// joins them with two spaces.
std::vector<std::string> HealthCells(const sKestroStreamStats& h) {
    std::vector<std::string> cells = {Format("dup %" PRIu64, h.framesDuplicate),
                                      Format("out-of-order %" PRIu64, h.framesOutOfOrder),
                                      Format("restarts %" PRIu64, h.hostRestarts),
                                      Format("refused %" PRIu64, h.framesRefused),
                                      Format("foreign %" PRIu64, h.datagramsForeign),
                                      Format("kernel drops %" PRIu64, h.kernelDrops),
                                      Format("callback max %.1f ms", h.callbackMaxSeconds * 1e3)};
    // Index 4 is the "foreign" cell, so reordering the list above means changing this index. It
    // also has to run before the insertion below, which would shift that cell to index 5.
    if (h.datagramsForeign) cells[4] += Format(" (last %s)", h.lastForeignAddress);
    // First, so that a narrow view never cuts it.
    if (h.framesOtherStream) cells.insert(cells.begin(), Format("TWO STREAMS: %s", kTwoStreams));
    return cells;
}

// In the first second the rate is shown as "-- Hz"; from 1.0 seconds on, a rate of 59.94 reads
// "59.9 Hz".
std::string RateText(const LiveStats& st) {
    return st.secondsRunning < 1.0 ? "-- Hz" : Format("%.1f Hz", st.rate);
}

// `latest` may be null before the first frame; the counters are still printed, and a note takes
// the place of the frame details. The running time is rounded to whole seconds, so 2.6 shows as
// "3s".
std::string PlainSecondLine(const FrameSnapshot* latest, const LiveStats& st) {
    std::string s = Format("%.0fs  frames %" PRIu64 "  rate %s  lost %" PRIu64, st.secondsRunning, st.frames,
                           RateText(st).c_str(), st.health.framesLost);
    // Shown only when it is not zero, as in the live view, so an ordinary line stays shorter.
    if (st.overflow) s += Format("  skipped %" PRIu64, st.overflow);
    for (const std::string& cell : HealthCells(st.health)) s += "  " + cell;
    if (latest) {
        s += Format("  last frame %d  tc %s  latency %s  bodies %zu", latest->frameNumber,
                    TimecodeText(latest->timecode, latest->timecodeSubframe).c_str(),
                    LatencyText(latest->latency).c_str(), latest->rigidBodies.size());
    } else {
        s += "  (no frames yet)";
    }
    return s;
}

}  // namespace kestro_client
