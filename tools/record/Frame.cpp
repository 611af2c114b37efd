/*
 * Flattens a library frame into FrameData: variable-length lists go end to end into shared
 * vectors, and small records keep each list's start index and length. CopyFrame copies marker
 * sets, rigid bodies and skeletons itself and hands force plates and devices to CopyAnalog. Start
 * indexes are read from the vectors' sizes before the data is appended, so vectors filled by
 * appending must be cleared first.
 */
#include "Frame.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kestro::record {

namespace {

int Count(int n, int capacity) {
    return std::clamp(n, 0, capacity);
}

template <typename Source>
void CopyAnalog(const Source& s, bool plate, FrameData* out) {
    FrameData::Analog a;
    a.id = s.id;
    a.plate = plate;
    a.firstChannel = out->channelCount.size();
    a.channels = static_cast<size_t>(Count(s.channelCount, kMaxAnalogChannels));
    for (size_t c = 0; c < a.channels; ++c) {
        const sAnalogChannelData& ch = s.channels[c];
        const int n = Count(ch.frameCount, kMaxAnalogFrames);
        // With an empty `samples`, two channels of 10 values each get starts 0 and 10.
        out->channelFirst.push_back(out->samples.size());
        out->channelCount.push_back(static_cast<uint32_t>(n));
        out->samples.insert(out->samples.end(), ch.values, ch.values + n);
    }
    out->analog.push_back(a);
}

}  // namespace

void CopyFrame(const sFrameOfMocapData& f, FrameData* out) {
    out->frameNumber = f.frameNumber;
    out->timestamp = f.timestamp;
    out->timecode = f.timecode;
    out->timecodeSubframe = f.timecodeSubframe;
    out->received = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();

    out->markerSets.clear();
    out->markers.clear();
    const int sets = Count(f.markerSetCount, kMaxMarkerSets);
    for (int i = 0; i < sets; ++i) {
        const sMarkerSetData& s = f.markerSets[i];
        FrameData::MarkerSet m;
        // strnlen stops at the array's end, so a name that fills it without a terminator is still
        // read within bounds.
        m.name.assign(s.name, strnlen(s.name, sizeof(s.name)));
        m.first = out->markers.size() / 3;
        // A null array or a negative count gives no markers; a positive count is taken as it is,
        // so the array must hold that many.
        m.count = s.markers ? static_cast<size_t>(std::max(s.markerCount, 0)) : 0;
        const float* p = m.count ? &s.markers[0][0] : nullptr;
        out->markers.insert(out->markers.end(), p, p + 3 * m.count);
        out->markerSets.push_back(std::move(m));
    }

    const int bodies = Count(f.rigidBodyCount, kMaxRigidBodies);
    out->rigidBodies.assign(f.rigidBodies, f.rigidBodies + bodies);

    out->skeletons.clear();
    out->bones.clear();
    const int skeletons = Count(f.skeletonCount, kMaxSkeletons);
    for (int i = 0; i < skeletons; ++i) {
        const sSkeletonData& s = f.skeletons[i];
        FrameData::Skeleton k;
        k.id = s.id;
        k.first = out->bones.size();
        k.count = s.rigidBodies ? static_cast<size_t>(std::max(s.rigidBodyCount, 0)) : 0;
        out->bones.insert(out->bones.end(), s.rigidBodies, s.rigidBodies + k.count);
        out->skeletons.push_back(k);
    }

    // Plates and devices share these vectors, so they are cleared once, before either loop.
    out->analog.clear();
    out->channelFirst.clear();
    out->channelCount.clear();
    out->samples.clear();
    for (int i = 0; i < Count(f.forcePlateCount, kMaxForcePlates); ++i) CopyAnalog(f.forcePlates[i], true, out);
    for (int i = 0; i < Count(f.deviceCount, kMaxDevices); ++i) CopyAnalog(f.devices[i], false, out);
}

}  // namespace kestro::record
