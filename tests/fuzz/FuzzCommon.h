// Helpers shared by the fuzz targets: a check that aborts (so libFuzzer and
// the replay driver both report it), the protocol version taken from the
// input, and walks that touch every element a record claims to hold, so that
// a count larger than its array shows up as a sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KestroLib.h"
#include "protocol/WireFormat.h"

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

// Inputs start with the version the decoder is told the host speaks.
constexpr size_t kVersionBytes = 2;
inline kestro::ProtocolVersion VersionOf(const uint8_t* data) {
    return kestro::ProtocolVersion(data[0], data[1]);
}

// A decoder input: the version, then the payload. False for inputs too short
// to hold the version or larger than any datagram could be.
struct VersionedPayload {
    kestro::ProtocolVersion version;
    const char* payload = nullptr;
    int length = 0;
};
inline bool SplitVersioned(const uint8_t* data, size_t size, VersionedPayload* out) {
    if (size < kVersionBytes || size > 200000) return false;
    out->version = VersionOf(data);
    out->payload = reinterpret_cast<const char*>(data + kVersionBytes);
    out->length = static_cast<int>(size - kVersionBytes);
    return true;
}

// Reading every value keeps the compiler from dropping the loads.
inline float Touch(const float* v, size_t n) {
    volatile float sum = 0;
    for (size_t i = 0; i < n; ++i) sum = sum + v[i];
    return sum;
}

// Bit for bit the same, NaN payloads included: the decoders and encoders copy
// floats as bytes, never by value, since a float passed by value through the
// 32-bit x87 unit comes out quiet. Compared in place for the same reason.
inline bool SameFloats(const float* a, const float* b, size_t n) {
    return std::memcmp(a, b, n * sizeof(float)) == 0;
}
inline bool SameDouble(const double& a, const double& b) {
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// Every count within its record's capacity, every array as long as its count.
inline void CheckFrame(const sFrameOfMocapData& f) {
    FUZZ_CHECK(f.markerSetCount >= 0 && f.markerSetCount <= kMaxMarkerSets);
    for (int i = 0; i < f.markerSetCount; ++i) {
        const sMarkerSetData& s = f.markerSets[i];
        FUZZ_CHECK(s.markerCount >= 0);
        FUZZ_CHECK(s.markerCount == 0 || s.markers != nullptr);
        if (s.markerCount > 0) Touch(&s.markers[0][0], static_cast<size_t>(s.markerCount) * 3);
        bool terminated = false;
        for (size_t c = 0; c < sizeof(s.name) && !terminated; ++c) terminated = s.name[c] == '\0';
        FUZZ_CHECK(terminated);
    }
    if (f.unlabeledMarkerCount > 0) {
        FUZZ_CHECK(f.unlabeledMarkers != nullptr);
        Touch(&f.unlabeledMarkers[0][0], static_cast<size_t>(f.unlabeledMarkerCount) * 3);
    }
    FUZZ_CHECK(f.rigidBodyCount >= 0 && f.rigidBodyCount <= kMaxRigidBodies);
    FUZZ_CHECK(f.skeletonCount >= 0 && f.skeletonCount <= kMaxSkeletons);
    for (int i = 0; i < f.skeletonCount; ++i) {
        const sSkeletonData& s = f.skeletons[i];
        FUZZ_CHECK(s.rigidBodyCount >= 0);
        FUZZ_CHECK(s.rigidBodyCount == 0 || s.rigidBodies != nullptr);
        if (s.rigidBodyCount > 0) {
            volatile int32_t id = s.rigidBodies[s.rigidBodyCount - 1].id;
            (void)id;
        }
    }
    FUZZ_CHECK(f.labeledMarkerCount >= 0 && f.labeledMarkerCount <= kMaxLabeledMarkers);
    FUZZ_CHECK(f.forcePlateCount >= 0 && f.forcePlateCount <= kMaxForcePlates);
    FUZZ_CHECK(f.deviceCount >= 0 && f.deviceCount <= kMaxDevices);
    for (int i = 0; i < f.forcePlateCount; ++i) {
        FUZZ_CHECK(f.forcePlates[i].channelCount >= 0 && f.forcePlates[i].channelCount <= kMaxAnalogChannels);
        for (int c = 0; c < f.forcePlates[i].channelCount; ++c) {
            int n = f.forcePlates[i].channels[c].frameCount;
            FUZZ_CHECK(n >= 0 && n <= kMaxAnalogFrames);
        }
    }
    for (int i = 0; i < f.deviceCount; ++i) {
        FUZZ_CHECK(f.devices[i].channelCount >= 0 && f.devices[i].channelCount <= kMaxAnalogChannels);
        for (int c = 0; c < f.devices[i].channelCount; ++c) {
            int n = f.devices[i].channels[c].frameCount;
            FUZZ_CHECK(n >= 0 && n <= kMaxAnalogFrames);
        }
    }
}

inline void CheckTerminated(const char* s, size_t capacity) {
    bool terminated = false;
    for (size_t c = 0; c < capacity && !terminated; ++c) terminated = s[c] == '\0';
    FUZZ_CHECK(terminated);
}

inline void CheckRigidBodyDescription(const sRigidBodyDescription& b) {
    CheckTerminated(b.name, sizeof(b.name));
    FUZZ_CHECK(b.markerCount >= 0);
    if (b.markerCount > 0) {
        FUZZ_CHECK(b.markerPositions != nullptr && b.markerLabels != nullptr);
        Touch(&b.markerPositions[0][0], static_cast<size_t>(b.markerCount) * 3);
        volatile int32_t label = b.markerLabels[b.markerCount - 1];
        (void)label;
    }
}

// A returned list must be fully built: every known type has its record.
inline void CheckDescriptions(const sDataDescriptions& list) {
    FUZZ_CHECK(list.descriptionCount >= 0 && list.descriptionCount <= kMaxDescriptions);
    for (int i = 0; i < list.descriptionCount; ++i) {
        const sDataDescription& d = list.descriptions[i];
        switch (d.type) {
            case DescriptionType_MarkerSet: {
                const sMarkerSetDescription* m = d.data.markerSetDescription;
                FUZZ_CHECK(m != nullptr);
                CheckTerminated(m->name, sizeof(m->name));
                FUZZ_CHECK(m->markerCount >= 0);
                FUZZ_CHECK(m->markerCount == 0 || m->markerNames != nullptr);
                for (int k = 0; k < m->markerCount; ++k) CheckTerminated(m->markerNames[k], kMaxNameLength);
                break;
            }
            case DescriptionType_RigidBody:
                FUZZ_CHECK(d.data.rigidBodyDescription != nullptr);
                CheckRigidBodyDescription(*d.data.rigidBodyDescription);
                break;
            case DescriptionType_Skeleton: {
                const sSkeletonDescription* s = d.data.skeletonDescription;
                FUZZ_CHECK(s != nullptr);
                CheckTerminated(s->name, sizeof(s->name));
                FUZZ_CHECK(s->rigidBodyCount >= 0 && s->rigidBodyCount <= kMaxSkeletonRigidBodies);
                for (int k = 0; k < s->rigidBodyCount; ++k) CheckRigidBodyDescription(s->rigidBodies[k]);
                break;
            }
            case DescriptionType_ForcePlate: {
                const sForcePlateDescription* p = d.data.forcePlateDescription;
                FUZZ_CHECK(p != nullptr);
                CheckTerminated(p->serialNumber, sizeof(p->serialNumber));
                FUZZ_CHECK(p->channelCount >= 0 && p->channelCount <= kMaxAnalogChannels);
                for (int k = 0; k < p->channelCount; ++k) CheckTerminated(p->channelNames[k], kMaxNameLength);
                break;
            }
            case DescriptionType_Device: {
                const sDeviceDescription* p = d.data.deviceDescription;
                FUZZ_CHECK(p != nullptr);
                CheckTerminated(p->name, sizeof(p->name));
                CheckTerminated(p->serialNumber, sizeof(p->serialNumber));
                FUZZ_CHECK(p->channelCount >= 0 && p->channelCount <= kMaxAnalogChannels);
                for (int k = 0; k < p->channelCount; ++k) CheckTerminated(p->channelNames[k], kMaxNameLength);
                break;
            }
            default:
                FUZZ_CHECK(d.data.markerSetDescription == nullptr);
                break;
        }
    }
}

// Formats every log line (as an application's callback would receive it) and
// throws it away, so the formatting of hostile strings is exercised too.
inline void DiscardLog(Verbosity, const char* message) {
    volatile size_t n = 0;
    while (message[n]) n = n + 1;
}

}  // namespace fuzz
