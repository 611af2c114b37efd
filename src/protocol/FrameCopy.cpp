// Deep copy and release of frames, and release of description lists.
//
// Every heap array inside these records is made by the decoders or by
// CopyFrame (protocol/HeapArray.h) and given back with free here, so the
// owners never mix allocators.
#include <cstdlib>
#include <cstring>

#include "KestroLib.h"
#include "log/Log.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/HeapArray.h"

namespace {

// Counts of records that did not come from the decoder are not trusted to lie
// inside the inline arrays they index.
int Clamp(int32_t count, int capacity) {
    return count < 0 ? 0 : (count > capacity ? capacity : count);
}

// Called only for positive counts.
template <typename T>
T* Duplicate(const T* source, int32_t count) {
    return kestro::CopyArray(source, static_cast<size_t>(count));
}

}  // namespace

namespace kestro {

void ReleaseRigidBodyDescription(sRigidBodyDescription* body) {
    std::free(body->markerPositions);
    std::free(body->markerLabels);
    body->markerPositions = nullptr;
    body->markerLabels = nullptr;
}

void ReleaseDescription(sDataDescription* entry) {
    switch (entry->type) {
        case DescriptionType_MarkerSet:
            if (sMarkerSetDescription* set = entry->data.markerSetDescription) {
                if (set->markerNames)
                    for (int32_t i = 0; i < set->markerCount; ++i) std::free(set->markerNames[i]);
                std::free(set->markerNames);
                std::free(set);
            }
            break;
        case DescriptionType_RigidBody:
            if (sRigidBodyDescription* body = entry->data.rigidBodyDescription) {
                ReleaseRigidBodyDescription(body);
                std::free(body);
            }
            break;
        case DescriptionType_Skeleton:
            if (sSkeletonDescription* skeleton = entry->data.skeletonDescription) {
                int bones = Clamp(skeleton->rigidBodyCount, kMaxSkeletonRigidBodies);
                for (int i = 0; i < bones; ++i) ReleaseRigidBodyDescription(&skeleton->rigidBodies[i]);
                std::free(skeleton);
            }
            break;
        case DescriptionType_ForcePlate:
            std::free(entry->data.forcePlateDescription);
            break;
        case DescriptionType_Device:
            std::free(entry->data.deviceDescription);
            break;
        default:
            // An unknown type never carries a record of ours.
            return;
    }
    entry->data.markerSetDescription = nullptr;
}

}  // namespace kestro

namespace KestroHelper {

void CopyFrame(const sFrameOfMocapData* source, sFrameOfMocapData* target) {
    // Copying a record onto itself would hand the source's arrays to nobody.
    if (!source || !target || source == target) return;
    std::memcpy(target, source, sizeof(sFrameOfMocapData));

    // Lists with a positive count get arrays of their own. When one cannot be
    // made, that list of the copy is emptied rather than left pointing at the
    // source's array, which the copy does not own and must never release.
    const int sets = Clamp(source->markerSetCount, kMaxMarkerSets);
    for (int i = 0; i < sets; ++i) {
        const sMarkerSetData& from = source->markerSets[i];
        sMarkerSetData& to = target->markerSets[i];
        if (from.markerCount <= 0) continue;
        to.markers = Duplicate(from.markers, from.markerCount);
        if (!to.markers) {
            to.markerCount = 0;
            KLOG_ERROR("[HELPER] CopyFrame: no memory for the %d markers of marker set %d; the copy holds none.",
                       from.markerCount, i);
        }
    }
    const int skeletons = Clamp(source->skeletonCount, kMaxSkeletons);
    for (int i = 0; i < skeletons; ++i) {
        const sSkeletonData& from = source->skeletons[i];
        sSkeletonData& to = target->skeletons[i];
        if (from.rigidBodyCount <= 0) continue;
        to.rigidBodies = Duplicate(from.rigidBodies, from.rigidBodyCount);
        if (!to.rigidBodies) {
            to.rigidBodyCount = 0;
            KLOG_ERROR("[HELPER] CopyFrame: no memory for the %d bones of skeleton %d; the copy holds none.",
                       from.rigidBodyCount, from.id);
        }
    }
    if (source->unlabeledMarkerCount > 0) {
        target->unlabeledMarkers = Duplicate(source->unlabeledMarkers, source->unlabeledMarkerCount);
        if (!target->unlabeledMarkers) {
            target->unlabeledMarkerCount = 0;
            KLOG_ERROR("[HELPER] CopyFrame: no memory for %d unlabeled markers; the copy holds none.",
                       source->unlabeledMarkerCount);
        }
    }
}

void FreeFrame(sFrameOfMocapData* frame) {
    if (!frame) return;
    // Only lists with a positive count own an array, in a copy as in a frame
    // decoded for a puller (the decoder gives an empty list none); a copy's
    // empty lists share the source's pointer. Released pointers become null, so a record
    // released twice, or released and then refilled by WaitForFrame, is
    // never freed twice.
    const int sets = Clamp(frame->markerSetCount, kMaxMarkerSets);
    for (int i = 0; i < sets; ++i)
        if (frame->markerSets[i].markerCount > 0 && frame->markerSets[i].markers) {
            std::free(frame->markerSets[i].markers);
            frame->markerSets[i].markers = nullptr;
        }
    const int skeletons = Clamp(frame->skeletonCount, kMaxSkeletons);
    for (int i = 0; i < skeletons; ++i)
        if (frame->skeletons[i].rigidBodyCount > 0 && frame->skeletons[i].rigidBodies) {
            std::free(frame->skeletons[i].rigidBodies);
            frame->skeletons[i].rigidBodies = nullptr;
        }
    if (frame->unlabeledMarkerCount > 0) {
        std::free(frame->unlabeledMarkers);
        frame->unlabeledMarkers = nullptr;
    }
}

ResultCode FreeDescriptions(sDataDescriptions* descriptions) {
    if (!descriptions) return Result_Ok;
    const int count = Clamp(descriptions->descriptionCount, kMaxDescriptions);
    for (int i = 0; i < count; ++i) kestro::ReleaseDescription(&descriptions->descriptions[i]);
    std::free(descriptions);
    return Result_Ok;
}

}  // namespace KestroHelper
