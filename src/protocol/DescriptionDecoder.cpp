// Data-description decoder. The payload is copied into a working buffer and
// read through one ByteReader; each description is built into a zeroed record
// of its own and joins the list only once it is complete, so a failure can
// release everything through the same routines FreeDescriptions uses.
#include "protocol/DescriptionDecoder.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log/Log.h"
#include "protocol/HeapArray.h"

namespace kestro {

using namespace description_layout;

namespace {

// The attribute makes the compiler check each call's arguments against its format string: the
// format is argument 1 and the values start at argument 2.
int DescriptionError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs at error level and hands back -1, so a decoding step can report and fail in a single return
// statement. The failure is logged where its cause is known; callers further up only pass the
// negative result on.
int DescriptionError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    KestroHelper::LogMessageV(Verbosity_Error, format, args);
    va_end(args);
    return -1;
}

int Truncated(const char* what) {
    return DescriptionError("[Client] Description data ended inside the %s.", what);
}

// Reads a name into a field of `capacity` bytes; an over-long one is cut and
// terminated, and the cursor still moves past all of it.
bool ReadName(ByteReader& in, char* out, size_t capacity, const char* what) {
    size_t length = 0;
    if (!in.ReadString(out, capacity, &length)) {
        DescriptionError("[Client] The %s is not terminated inside the description data.", what);
        return false;
    }
    // A null `out` marks a name that is skipped on purpose, so it gets no warning; its capacity is
    // 0, and `capacity - 1` would wrap around. For a real field the NUL needs a place too: with 8
    // bytes, a length of 7 fits and a length of 8 is cut to 7.
    if (out && length >= capacity)
        KLOG_WARNING("[Client] The %s is %zu bytes long; keeping its first %zu.", what, length, capacity - 1);
    return true;
}

// The smallest rigid body block of this version: id, parent, offset, and the
// name's NUL and the marker count where those are sent.
size_t MinRigidBodyBytes(ProtocolVersion v) {
    // Comes to 20 bytes for the fixed fields, 21 with an empty name and 25 with a marker count as
    // well. It has to stay a lower bound: if it were larger than a real block, valid skeletons
    // would be refused.
    size_t n = 4 + 4 + 3 * 4;
    if (RigidBodyHasName(v)) n += 1;
    if (RigidBodyHasMarkers(v)) n += 4;
    return n;
}

// Every part of a description list starts zeroed and is released with free
// (FreeDescriptions).
void* AllocateZeroed(size_t count, size_t size) {
    return AllocateZeroedArray(count, size);
}

}  // namespace

// Returns the number of bytes consumed, or -1 after logging. On failure the names allocated so far
// stay in `set`; the caller releases them with the whole description.
int DescriptionDecoder::UnpackMarkerSetDescription(ByteReader& in, sMarkerSetDescription* set) {
    const size_t start = in.Position();
    if (!ReadName(in, set->name, sizeof(set->name), "marker set name")) return -1;
    int32_t count = 0;
    if (!in.ReadI32(&count)) return Truncated("marker set description");
    // Every marker name takes at least its NUL.
    if (count < 0 || !in.HaveElements(static_cast<size_t>(count), 1))
        return DescriptionError(
            "[Client] Marker set \"%s\" declares %d marker names, which the %zu bytes left "
            "cannot hold.",
            set->name, count, in.Remaining());
    set->markerNames = static_cast<char**>(AllocateZeroed(static_cast<size_t>(count), sizeof(char*)));
    if (!set->markerNames)
        return DescriptionError("[Client] Out of memory for %d marker names of marker set \"%s\".", count, set->name);
    // Unfilled slots are null, so the release routine is safe at every step.
    set->markerCount = count;
    // The check on the count only proved one byte per name, so a longer name can still run past
    // the end of the data; each read is therefore tested again.
    for (int32_t i = 0; i < count; ++i) {
        // A zeroed buffer leaves every byte after the name NUL.
        set->markerNames[i] = static_cast<char*>(AllocateZeroed(kMaxNameLength, 1));
        if (!set->markerNames[i])
            return DescriptionError("[Client] Out of memory for the marker names of marker set \"%s\".", set->name);
        if (!ReadName(in, set->markerNames[i], kMaxNameLength, "marker name")) return -1;
    }
    return static_cast<int>(in.Position() - start);
}

// Decodes both a description of its own and a single bone of a skeleton. `body` must arrive
// zeroed, because fields this version does not send are left untouched. Returns the bytes consumed
// or -1, and never frees what it attached to `body`.
int DescriptionDecoder::UnpackRigidBodyDescription(ByteReader& in, sRigidBodyDescription* body) {
    const size_t start = in.Position();
    if (RigidBodyHasName(version_) && !ReadName(in, body->name, sizeof(body->name), "rigid body name")) return -1;
    // Read straight into the fields: a float copied by value through the
    // 32-bit x87 unit can lose its bit pattern.
    if (!in.ReadI32(&body->id) || !in.ReadI32(&body->parentId) || !in.ReadFloat(&body->offsetX) ||
        !in.ReadFloat(&body->offsetY) || !in.ReadFloat(&body->offsetZ))
        return Truncated("rigid body description");
    if (RigidBodyHasMarkers(version_)) {
        int32_t count = 0;
        if (!in.ReadI32(&count)) return Truncated("rigid body description");
        // A marker takes 12 bytes of position and 4 of label, 16 in all. With 47 bytes left, 47 /
        // 16 gives 2, so a count of 3 is refused before anything is allocated for it.
        const size_t perMarker = 3 * sizeof(float) + sizeof(int32_t);
        if (count < 0 || !in.HaveElements(static_cast<size_t>(count), perMarker))
            return DescriptionError("[Client] Rigid body %d declares %d markers, which the %zu bytes left cannot hold.",
                                    body->id, count, in.Remaining());
        // Without markers both pointers stay null and the count stays 0, as the zeroed record had
        // them.
        if (count > 0) {
            body->markerPositions =
                static_cast<MarkerData*>(AllocateZeroed(static_cast<size_t>(count), sizeof(MarkerData)));
            body->markerLabels = static_cast<int32_t*>(AllocateZeroed(static_cast<size_t>(count), sizeof(int32_t)));
            // If just one of the two allocations succeeded, it stays attached to the body, where
            // the caller's release finds it.
            if (!body->markerPositions || !body->markerLabels)
                return DescriptionError("[Client] Out of memory for %d markers of rigid body %d.", count, body->id);
            body->markerCount = count;
            // All positions come first, then all labels: two markers are 24 bytes of floats
            // followed by 8 bytes of labels. The results need no test because the check above
            // covered 16 bytes per marker. The cast relies on MarkerData being exactly three
            // floats without padding.
            in.ReadFloats(reinterpret_cast<float*>(body->markerPositions), static_cast<size_t>(count) * 3);
            for (int32_t i = 0; i < count; ++i) in.ReadI32(&body->markerLabels[i]);
        }
    }
    return static_cast<int>(in.Position() - start);
}

// Bones follow the header in the same form as standalone rigid bodies, so the version decides here
// too whether they carry names and markers.
int DescriptionDecoder::UnpackSkeletonDescription(ByteReader& in, sSkeletonDescription* skeleton) {
    const size_t start = in.Position();
    if (!ReadName(in, skeleton->name, sizeof(skeleton->name), "skeleton name")) return -1;
    int32_t count = 0;
    if (!in.ReadI32(&skeleton->id) || !in.ReadI32(&count)) return Truncated("skeleton description");
    // Bones vary in length, so this is only a first bound that keeps a corrupt count from driving
    // the loop. At 25 bytes a bone, 60 bytes left can hold two at most, and a count of 3 is
    // refused.
    if (count < 0 || !in.HaveElements(static_cast<size_t>(count), MinRigidBodyBytes(version_)))
        return DescriptionError("[Client] Skeleton \"%s\" declares %d bones, which the %zu bytes left cannot hold.",
                                skeleton->name, count, in.Remaining());
    const int32_t kept = count < kMaxSkeletonRigidBodies ? count : kMaxSkeletonRigidBodies;
    if (count > kept)
        KLOG_WARNING("[Client] Skeleton \"%s\" has %d bones; keeping the first %d.", skeleton->name, count, kept);
    for (int32_t b = 0; b < count; ++b) {
        if (b < kept) {
            // Counted before it is read, so a failing bone's arrays are released with the skeleton.
            skeleton->rigidBodyCount = b + 1;
            if (UnpackRigidBodyDescription(in, &skeleton->rigidBodies[b]) < 0) return -1;
        } else {
            // A bone beyond the limit must still be decoded, since its length is known only by
            // reading it and the next description starts after the last bone.
            sRigidBodyDescription extra;
            // Zeroed so that the release below finds null pointers if decoding stops before the
            // marker arrays are allocated.
            std::memset(&extra, 0, sizeof(extra));
            int result = UnpackRigidBodyDescription(in, &extra);
            // Released before the result is looked at, so a bone that failed halfway does not leak
            // its arrays.
            ReleaseRigidBodyDescription(&extra);
            if (result < 0) return -1;
        }
    }
    return static_cast<int>(in.Position() - start);
}

// Shared by force plates and devices; `kind` and `id` serve only the messages. Returns 0 on
// success rather than a byte count, as the callers measure their whole block from the reader's
// position. `channelCount` receives the number kept, not the number sent.
int DescriptionDecoder::ReadChannelNames(ByteReader& in, const char* kind, int32_t id, int32_t* channelCount,
                                         char (*names)[kMaxNameLength]) {
    int32_t count = 0;
    if (!in.ReadI32(&count)) return Truncated("channel count");
    if (count < 0 || !in.HaveElements(static_cast<size_t>(count), 1))
        return DescriptionError("[Client] %s %d declares %d channel names, which the %zu bytes left cannot hold.", kind,
                                id, count, in.Remaining());
    const int32_t kept = count < kMaxAnalogChannels ? count : kMaxAnalogChannels;
    if (count > kept) KLOG_WARNING("[Client] %s %d has %d channels; keeping the first %d.", kind, id, count, kept);
    *channelCount = kept;
    for (int32_t c = 0; c < count; ++c) {
        // Names past the limit are read with a null buffer of capacity 0: nothing is stored, but
        // the cursor still moves past each one to whatever follows the description.
        if (!ReadName(in, c < kept ? names[c] : nullptr, c < kept ? kMaxNameLength : 0, "channel name")) return -1;
    }
    return 0;
}

int DescriptionDecoder::UnpackForcePlateDescription(ByteReader& in, sForcePlateDescription* plate) {
    const size_t start = in.Position();
    if (!in.ReadI32(&plate->id)) return Truncated("force plate description");
    if (!ReadName(in, plate->serialNumber, sizeof(plate->serialNumber), "force plate serial number")) return -1;
    // Ties the three arrays to the size of the float block. The reads below take 5 + 144 + 12 =
    // 161 floats, 644 bytes, and must change together with the arrays.
    static_assert(sizeof(plate->plateGeometry) + sizeof(plate->plateMatrix) + sizeof(plate->platePoints) ==
                      kForcePlateFloats * sizeof(float),
                  "the float block of a force plate");
    // The two-dimensional arrays are filled as one contiguous run, row by row. The order of the
    // calls is the order on the wire.
    if (!in.ReadFloats(plate->plateGeometry, 5) || !in.ReadFloats(&plate->plateMatrix[0][0], 144) ||
        !in.ReadFloats(&plate->platePoints[0][0], 12) || !in.ReadI32(&plate->plateType) ||
        !in.ReadI32(&plate->channelDataType))
        return Truncated("force plate description");
    if (ReadChannelNames(in, "Force plate", plate->id, &plate->channelCount, plate->channelNames) < 0) return -1;
    return static_cast<int>(in.Position() - start);
}

// Differs from a force plate in having a name before the serial number and no float block; the
// channel names end both.
int DescriptionDecoder::UnpackDeviceDescription(ByteReader& in, sDeviceDescription* device) {
    const size_t start = in.Position();
    if (!in.ReadI32(&device->id)) return Truncated("device description");
    if (!ReadName(in, device->name, sizeof(device->name), "device name") ||
        !ReadName(in, device->serialNumber, sizeof(device->serialNumber), "device serial number"))
        return -1;
    if (!in.ReadI32(&device->deviceType) || !in.ReadI32(&device->channelDataType))
        return Truncated("device description");
    if (ReadChannelNames(in, "Device", device->id, &device->channelCount, device->channelNames) < 0) return -1;
    return static_cast<int>(in.Position() - start);
}

// The result has three meanings: negative for a failure, with nothing left for the caller to
// release; 0 for an unknown type; otherwise the bytes consumed, including the type.
int DescriptionDecoder::UnpackDataDescription(ByteReader& in, sDataDescription* entry) {
    int32_t type = 0;
    // The entry may be an uninitialised local of the caller, so the pointer is set before the
    // first step that can fail.
    entry->data.markerSetDescription = nullptr;
    if (!in.ReadI32(&type)) return Truncated("description list");
    entry->type = type;
    int result = -1;
    // Tells a failed allocation, which has not been logged yet, from a failed decode, which has;
    // `result` is -1 in both cases.
    bool allocated = false;
    switch (type) {
        case DescriptionType_MarkerSet: {
            auto* set = static_cast<sMarkerSetDescription*>(AllocateZeroed(1, sizeof(sMarkerSetDescription)));
            // Attached to the entry before decoding, so that a failure partway through can be
            // released through the entry. The other cases do the same.
            entry->data.markerSetDescription = set;
            allocated = set != nullptr;
            if (set) result = UnpackMarkerSetDescription(in, set);
            break;
        }
        case DescriptionType_RigidBody: {
            auto* body = static_cast<sRigidBodyDescription*>(AllocateZeroed(1, sizeof(sRigidBodyDescription)));
            entry->data.rigidBodyDescription = body;
            allocated = body != nullptr;
            if (body) result = UnpackRigidBodyDescription(in, body);
            break;
        }
        case DescriptionType_Skeleton: {
            auto* skeleton = static_cast<sSkeletonDescription*>(AllocateZeroed(1, sizeof(sSkeletonDescription)));
            entry->data.skeletonDescription = skeleton;
            allocated = skeleton != nullptr;
            if (skeleton) result = UnpackSkeletonDescription(in, skeleton);
            break;
        }
        case DescriptionType_ForcePlate: {
            auto* plate = static_cast<sForcePlateDescription*>(AllocateZeroed(1, sizeof(sForcePlateDescription)));
            entry->data.forcePlateDescription = plate;
            allocated = plate != nullptr;
            if (plate) result = UnpackForcePlateDescription(in, plate);
            break;
        }
        case DescriptionType_Device: {
            auto* device = static_cast<sDeviceDescription*>(AllocateZeroed(1, sizeof(sDeviceDescription)));
            entry->data.deviceDescription = device;
            allocated = device != nullptr;
            if (device) result = UnpackDeviceDescription(in, device);
            break;
        }
        default:
            // The body's length is unknown, so nothing past the type can be found.
            return 0;
    }
    if (!allocated) return DescriptionError("[Client] Out of memory for a description of type %d.", type);
    if (result < 0) {
        ReleaseDescription(entry);
        return -1;
    }
    // The 4 is the type field. A marker set "A" with one marker "B" takes 2 + 4 + 2 = 8 bytes and
    // gives 12. A decoded entry thus never yields 0, which is reserved for the unknown type.
    return 4 + result;
}

// Returns a list the caller owns and releases with FreeDescriptions, or null. It is all or
// nothing: one broken description discards those decoded before it.
sDataDescriptions* UnpackDataDescriptions(const char* payload, int length, ProtocolVersion version) {
    // A null payload of length 0 passes this test but still ends in null, because there is no
    // count to read.
    if (length < 0 || (!payload && length > 0)) {
        DescriptionError("[Client] Description payload of length %d is invalid; no list is returned.", length);
        return nullptr;
    }
    auto* list = static_cast<sDataDescriptions*>(AllocateZeroed(1, sizeof(sDataDescriptions)));
    if (!list) return nullptr;
    // Decoding reads only this private copy of the payload.
    char* copy = static_cast<char*>(AllocateArray(static_cast<size_t>(length), 1));
    if (!copy) {
        std::free(list);
        return nullptr;
    }
    if (length) std::memcpy(copy, payload, static_cast<size_t>(length));
    ByteReader in(copy, static_cast<size_t>(length));
    DescriptionDecoder decoder(version);

    bool ok = true;
    int32_t failedAt = -1;
    int32_t count = 0;
    if (!in.ReadI32(&count)) {
        ok = false;
        Truncated("description count");
    } else if (count < 0) {
        ok = false;
        DescriptionError("[Client] Description count %d is negative.", count);
    }
    const int32_t kept = ok && count > kMaxDescriptions ? kMaxDescriptions : count;
    if (ok && count > kept)
        KLOG_WARNING("[Client] The host sends %d descriptions; keeping the first %d.", count, kMaxDescriptions);
    for (int32_t i = 0; ok && i < count; ++i) {
        sDataDescription extra;
        // Entries beyond the limit are decoded into a local and dropped. They are still checked,
        // so a broken one fails the whole list.
        sDataDescription* entry = i < kept ? &list->descriptions[i] : &extra;
        int result = decoder.UnpackDataDescription(in, entry);
        // The decoder has already released the failing entry, and descriptionCount does not
        // include it yet, so it is not freed a second time below.
        if (result < 0) {
            failedAt = i;
            ok = false;
            break;
        }
        if (i < kept) {
            // Raised only once the entry is complete, so at every step the count covers finished
            // entries alone.
            list->descriptionCount = i + 1;
        } else {
            ReleaseDescription(&extra);
        }
        if (result == 0) {
            // An unknown type: every later entry would read the same type
            // again, so the rest of the list is that type without data.
            for (int32_t k = i + 1; k < kept; ++k) {
                // With five entries and an unknown type at index 2, entries 3 and 4 get the same
                // type and a null pointer, and the count becomes 5.
                list->descriptions[k].type = entry->type;
                list->descriptions[k].data.markerSetDescription = nullptr;
            }
            if (i < kept) list->descriptionCount = kept;
            break;
        }
    }
    // The reader points into this copy, so it can go only after the last read. Bytes left over
    // after the final description are ignored.
    std::free(copy);
    if (!ok) {
        // Still -1 when the count itself was missing or negative, in which case there is no entry
        // to name.
        if (failedAt >= 0)
            DescriptionError("[Client] Description %d could not be decoded; no list is returned.", failedAt);
        else
            DescriptionError("[Client] The description list could not be decoded; no list is returned.");
        KestroHelper::FreeDescriptions(list);
        return nullptr;
    }
    return list;
}

}  // namespace kestro
