#include "protocol/FrameLists.h"

#include <malloc.h>

#include <cstdlib>

#include "protocol/HeapArray.h"

namespace kestro {

template <typename T>
T* FrameLists::Reserve(Slot& slot, int32_t count) {
    // Only called when the slot lacks the room (Room checks inline).
    const size_t needed = static_cast<size_t>(count);
    // A slot that grows once is likely to grow again; the first array is
    // exact, since most lists keep their length.
    size_t room = slot.capacity == 0 ? needed : slot.capacity + slot.capacity / 2;
    if (room < needed) room = needed;
    std::free(slot.array);
    slot.array = AllocateArray(room, sizeof(T));
    if (!slot.array && room > needed) {
        room = needed;
        slot.array = AllocateArray(room, sizeof(T));
    }
    slot.capacity = slot.array ? room : 0;
    return static_cast<T*>(slot.array);
}

template MarkerData* FrameLists::Reserve<MarkerData>(Slot&, int32_t);
template sRigidBodyData* FrameLists::Reserve<sRigidBodyData>(Slot&, int32_t);

void FrameLists::Adopt(sFrameOfMocapData* frame) {
    Release();
    ForEachOwnedArray(frame, [this](FrameList list, int index, auto*& array) {
        Slot& slot = SlotOf(list, index);
        // The block's real size: an array this class made with room to
        // spare, or one of exactly its count (CopyFrame's), both from malloc.
        slot.array = array;
        slot.capacity = malloc_usable_size(array) / sizeof(*array);
    });
    ForgetLists(frame);
}

void FrameLists::HandOver(sFrameOfMocapData* frame) {
    ForEachOwnedArray(frame, [this](FrameList list, int index, auto*& array) {
        Slot& slot = SlotOf(list, index);
        // The decoder points a list only at its own slot's array.
        if (slot.array == array) slot = Slot();
    });
    Release();
}

void FrameLists::Release() {
    for (Slot& slot : sets_) {
        std::free(slot.array);
        slot = Slot();
    }
    for (Slot& slot : skeletons_) {
        std::free(slot.array);
        slot = Slot();
    }
    std::free(unlabeled_.array);
    unlabeled_ = Slot();
}

void ForgetLists(sFrameOfMocapData* frame) {
    for (sMarkerSetData& set : frame->markerSets) set.markers = nullptr;
    for (sSkeletonData& skeleton : frame->skeletons) skeleton.rigidBodies = nullptr;
    frame->unlabeledMarkers = nullptr;
    frame->markerSetCount = frame->skeletonCount = frame->unlabeledMarkerCount = 0;
}

}  // namespace kestro
