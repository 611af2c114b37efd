// FrameLists: the arrays behind a frame record's heap lists (each marker
// set's markers, each skeleton's bones, the unlabeled markers), kept from one
// frame to the next, so that decoding a frame no larger than those before
// allocates nothing.
//
// Each slot holds an array and the number of elements it has room for. The
// decoder asks for room for a list's count and points the record's list at
// the array while the count is positive (an empty list still shows a null
// pointer). An array is replaced only when a frame needs more room; one that
// has had to grow grows by half again, so a count that wanders up and down
// settles after a few frames.
//
// Two uses. A receiving thread keeps one beside the record it decodes into,
// for the connection's lifetime: the record never owns the arrays. A pull
// takes over the arrays of the caller's record (Adopt), decodes, and hands
// the arrays in use back to the record (HandOver), which then owns them as a
// copy does, for FreeFrame. Either way one thread at a time uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KestroLib.h"

namespace kestro {

// Calls `visit(list, index, array)` for each array a record owns by the rule
// FreeFrame follows: a list whose count is positive and whose pointer is not
// null, among the marker sets and skeletons the record's counts name
// (counts of a caller's record are not trusted to lie inside the inline
// arrays). `array` is the record's pointer, by reference; `list` says whose.
enum class FrameList { MarkerSet, Skeleton, Unlabeled };
template <class Visit>
void ForEachOwnedArray(sFrameOfMocapData* frame, Visit&& visit) {
    auto clamp = [](int32_t count, int capacity) { return count < 0 ? 0 : (count > capacity ? capacity : count); };
    const int sets = clamp(frame->markerSetCount, kMaxMarkerSets);
    for (int i = 0; i < sets; ++i)
        if (frame->markerSets[i].markerCount > 0 && frame->markerSets[i].markers)
            visit(FrameList::MarkerSet, i, frame->markerSets[i].markers);
    const int skeletons = clamp(frame->skeletonCount, kMaxSkeletons);
    for (int i = 0; i < skeletons; ++i)
        if (frame->skeletons[i].rigidBodyCount > 0 && frame->skeletons[i].rigidBodies)
            visit(FrameList::Skeleton, i, frame->skeletons[i].rigidBodies);
    if (frame->unlabeledMarkerCount > 0 && frame->unlabeledMarkers)
        visit(FrameList::Unlabeled, 0, frame->unlabeledMarkers);
}

class FrameLists {
public:
    FrameLists() = default;
    ~FrameLists() { Release(); }
    FrameLists(const FrameLists&) = delete;
    FrameLists& operator=(const FrameLists&) = delete;

    // Room for `count` (> 0) elements of `list`'s slot `index` (0 for the
    // unlabeled markers); T is that list's element type (MarkerData, or
    // sRigidBodyData for a skeleton's bones). The old contents are not kept
    // when the array has to grow. Null when memory runs out (the slot then
    // holds none).
    template <typename T>
    T* Room(FrameList list, int index, int32_t count) {
        Slot& slot = SlotOf(list, index);
        // The steady state, inline: the array already has the room.
        if (static_cast<size_t>(count) <= slot.capacity) return static_cast<T*>(slot.array);
        return Reserve<T>(slot, count);
    }

    // Takes over the arrays `frame` owns, by FreeFrame's rule (a list with a
    // positive count and an array, within the record's counts), with the
    // room each really has; every list pointer of the record is then null and
    // its three list counts 0, so it shares nothing with anyone. What this
    // held before is released first.
    void Adopt(sFrameOfMocapData* frame);
    // After a decode into `frame`: the record owns the arrays its lists point
    // to from here (released with FreeFrame); the others are released.
    void HandOver(sFrameOfMocapData* frame);
    // Releases every array.
    void Release();

private:
    struct Slot {
        void* array = nullptr;
        size_t capacity = 0;  // elements
    };
    template <typename T>
    T* Reserve(Slot& slot, int32_t count);
    Slot& SlotOf(FrameList list, int index) {
        return list == FrameList::MarkerSet  ? sets_[index]
               : list == FrameList::Skeleton ? skeletons_[index]
                                             : unlabeled_;
    }

    Slot sets_[kMaxMarkerSets];
    Slot skeletons_[kMaxSkeletons];
    Slot unlabeled_;
};

// Clears every list pointer of `frame` and its marker set, skeleton and
// unlabeled marker counts, releasing nothing: for a record whose arrays
// belong to someone else.
void ForgetLists(sFrameOfMocapData* frame);

}  // namespace kestro
