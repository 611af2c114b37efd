// Description encoder: writes an sDataDescriptions list in the wire layout of
// a protocol version, asking the same layout predicates as the decoder.
#include <cstring>

#include "encode/Encoders.h"

namespace kestro {

using namespace description_layout;

namespace {

// Writes the count, then that many terminated names. The force plate and device cases both end
// their bodies with this list. Each row of `names` is a fixed array of kMaxNameLength bytes, which
// is why that constant is the width given to WriteName.
bool WriteChannelNames(ByteWriter& out, int32_t count, const char (*names)[kMaxNameLength]) {
    // Checked before the count goes out and before a row is read: a larger count would run the
    // loop past the record's channel rows. Zero is valid and writes the count alone.
    if (count < 0 || count > kMaxAnalogChannels) return out.Fail();
    if (!out.WriteI32(count)) return false;
    for (int32_t c = 0; c < count; ++c)
        if (!WriteName(out, names[c], kMaxNameLength)) return false;
    return true;
}

}  // namespace

// Writes one rigid body block, for a standalone body as well as for each bone of a skeleton. The
// order is name, id, parent id, three offsets, then the marker block; the version decides whether
// the name and the marker block are present.
bool EncodeRigidBodyDescription(const sRigidBodyDescription& body, ProtocolVersion version, ByteWriter& out) {
    if (RigidBodyHasName(version) && !WriteName(out, body.name, sizeof(body.name))) return false;
    // Written from the record itself, never copied as values (see WriteFloat).
    if (!out.WriteI32(body.id) || !out.WriteI32(body.parentId) || !out.WriteFloat(body.offsetX) ||
        !out.WriteFloat(body.offsetY) || !out.WriteFloat(body.offsetZ))
        return false;
    // The block ends here for versions without markers, so the marker count and arrays are not
    // even looked at and may hold anything.
    if (!RigidBodyHasMarkers(version)) return true;
    // Null arrays are accepted with a count of zero; a positive count needs both positions and
    // labels.
    if (body.markerCount < 0 || (body.markerCount > 0 && (!body.markerPositions || !body.markerLabels)))
        return out.Fail();
    if (!out.WriteI32(body.markerCount)) return false;
    // The zero has been written, and returning now keeps possibly null arrays away from the writes
    // below.
    if (body.markerCount == 0) return true;
    // Takes the positions as one flat run of three floats per marker, so the element type must
    // stay three packed floats. The cast comes before the multiplication because this count has no
    // upper limit here and the product could overflow 32 bits.
    if (!out.WriteFloats(reinterpret_cast<const float*>(body.markerPositions),
                         static_cast<size_t>(body.markerCount) * 3))
        return false;
    // Labels follow as a block of their own, not interleaved: two markers give the count 2, six
    // floats, then two labels.
    for (int32_t i = 0; i < body.markerCount; ++i)
        if (!out.WriteI32(body.markerLabels[i])) return false;
    return true;
}

// Picks the pointer in `entry.data` that matches the type, rejects null, and writes the body. The
// type value itself is the caller's to write first. The version matters just to the rigid body
// layout, directly or through a skeleton's bones.
bool EncodeDataDescription(const sDataDescription& entry, ProtocolVersion version, ByteWriter& out) {
    switch (entry.type) {
        case DescriptionType_MarkerSet: {
            const sMarkerSetDescription* set = entry.data.markerSetDescription;
            if (!set || set->markerCount < 0 || (set->markerCount > 0 && !set->markerNames)) return out.Fail();
            if (!WriteName(out, set->name, sizeof(set->name)) || !out.WriteI32(set->markerCount)) return false;
            // The names are separate pointers, so each is checked as it is reached, after the
            // count and the earlier names were written.
            for (int32_t i = 0; i < set->markerCount; ++i)
                if (!set->markerNames[i] || !WriteName(out, set->markerNames[i], kMaxNameLength)) return out.Fail();
            return true;
        }
        case DescriptionType_RigidBody:
            if (!entry.data.rigidBodyDescription) return out.Fail();
            return EncodeRigidBodyDescription(*entry.data.rigidBodyDescription, version, out);
        case DescriptionType_Skeleton: {
            const sSkeletonDescription* skeleton = entry.data.skeletonDescription;
            // The upper limit keeps the bone loop inside the record's capacity.
            if (!skeleton || skeleton->rigidBodyCount < 0 || skeleton->rigidBodyCount > kMaxSkeletonRigidBodies)
                return out.Fail();
            if (!WriteName(out, skeleton->name, sizeof(skeleton->name)) || !out.WriteI32(skeleton->id) ||
                !out.WriteI32(skeleton->rigidBodyCount))
                return false;
            for (int32_t b = 0; b < skeleton->rigidBodyCount; ++b)
                if (!EncodeRigidBodyDescription(skeleton->rigidBodies[b], version, out)) return false;
            return true;
        }
        case DescriptionType_ForcePlate: {
            const sForcePlateDescription* plate = entry.data.forcePlateDescription;
            if (!plate) return out.Fail();
            // The && chain fixes the field order and stops at the first failed write. The
            // two-dimensional arrays go out as flat runs from their first element, so the body
            // carries 5 + 144 + 12 = 161 floats before the plate type.
            return out.WriteI32(plate->id) && WriteName(out, plate->serialNumber, sizeof(plate->serialNumber)) &&
                   out.WriteFloats(plate->plateGeometry, 5) && out.WriteFloats(&plate->plateMatrix[0][0], 144) &&
                   out.WriteFloats(&plate->platePoints[0][0], 12) && out.WriteI32(plate->plateType) &&
                   out.WriteI32(plate->channelDataType) &&
                   WriteChannelNames(out, plate->channelCount, plate->channelNames);
        }
        case DescriptionType_Device: {
            const sDeviceDescription* device = entry.data.deviceDescription;
            if (!device) return out.Fail();
            return out.WriteI32(device->id) && WriteName(out, device->name, sizeof(device->name)) &&
                   WriteName(out, device->serialNumber, sizeof(device->serialNumber)) &&
                   out.WriteI32(device->deviceType) && out.WriteI32(device->channelDataType) &&
                   WriteChannelNames(out, device->channelCount, device->channelNames);
        }
        // Returning true lets the list encoder go on to the entries after this one.
        default:
            // A type the protocol does not define has no body to write.
            return true;
    }
}

// Writes the count, then a type and a body for each entry, stopping at the first failure. No entry
// length is written, so a reader can find the next entry only by parsing the current body in the
// same version's layout.
bool EncodeDataDescriptions(const sDataDescriptions& list, ProtocolVersion version, ByteWriter& out) {
    if (list.descriptionCount < 0 || list.descriptionCount > kMaxDescriptions) return out.Fail();
    if (!out.WriteI32(list.descriptionCount)) return false;
    for (int32_t i = 0; i < list.descriptionCount; ++i) {
        const sDataDescription& entry = list.descriptions[i];
        if (!out.WriteI32(entry.type) || !EncodeDataDescription(entry, version, out)) return false;
    }
    return true;
}

}  // namespace kestro
