// Data-description decoder: turns one KST_DESCRIPTIONS payload into a new
// sDataDescriptions list that the caller owns (KestroHelper::FreeDescriptions).
//
// Only the host's major version changes the layout (rigid body names from 2,
// marker arrays from 3). Input that holds more than a record can (over 200
// descriptions or bones, over 32 channel names, over-long names) keeps what
// fits and walks past the rest; input that contradicts itself (negative or
// impossible counts, a read past the end, a string without its NUL) fails the
// whole decode: the result is null and everything built so far is freed. A
// returned list is therefore always fully built.
#pragma once

#include "KestroLib.h"
#include "protocol/ByteReader.h"
#include "protocol/WireFormat.h"

namespace kestro {

// A new list owned by the caller, or null when the payload is inconsistent or
// memory runs out.
sDataDescriptions* UnpackDataDescriptions(const char* payload, int length, ProtocolVersion version);

// Releases the record `entry` points to (and all it owns) and sets its data
// to null; the shared release path of FreeDescriptions and the decoder.
void ReleaseDescription(sDataDescription* entry);
// Releases the two marker arrays of a rigid body description (also a bone).
void ReleaseRigidBodyDescription(sRigidBodyDescription* body);

// The per-description decoders. Each reads from `in` (advancing it) into a
// zeroed record and returns the bytes consumed, or -1 on inconsistent input
// or lack of memory (logged); on -1 the record may hold partial arrays, which
// the matching release routine frees.
class DescriptionDecoder {
public:
    explicit DescriptionDecoder(ProtocolVersion version) : version_(version) {}

    // Reads the type and the body into a newly allocated record stored in
    // `entry->data`. An unknown type sets `entry->type` and leaves data null
    // and returns 0 (the body cannot be found); returns -1 on failure, with
    // `entry->data` null and nothing leaked.
    int UnpackDataDescription(ByteReader& in, sDataDescription* entry);
    int UnpackMarkerSetDescription(ByteReader& in, sMarkerSetDescription* set);
    int UnpackRigidBodyDescription(ByteReader& in, sRigidBodyDescription* body);
    int UnpackSkeletonDescription(ByteReader& in, sSkeletonDescription* skeleton);
    int UnpackForcePlateDescription(ByteReader& in, sForcePlateDescription* plate);
    int UnpackDeviceDescription(ByteReader& in, sDeviceDescription* device);

private:
    int ReadChannelNames(ByteReader& in, const char* kind, int32_t id, int32_t* channelCount,
                         char (*names)[kMaxNameLength]);

    ProtocolVersion version_;
};

}  // namespace kestro
