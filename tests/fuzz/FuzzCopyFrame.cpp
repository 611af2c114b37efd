// Deep copy and release of decoded frames. Input: protocol major, minor, then
// a KST_FRAME payload. A copy must hold the same values in arrays of its own:
// releasing it (FreeFrame) must never touch the source's arrays, and the leak
// checker sees any array the release misses.
#include <cstring>

#include "FuzzCommon.h"
#include "protocol/FrameDecoder.h"

namespace {
sFrameOfMocapData* source = nullptr;
sFrameOfMocapData* copy = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KestroHelper::SetErrorMsgHandlerFunc(fuzz::DiscardLog);
    source = new sFrameOfMocapData();
    copy = new sFrameOfMocapData();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::VersionedPayload in;
    if (!fuzz::SplitVersioned(data, size, &in)) return 0;
    const kestro::ProtocolVersion version = in.version;
    const char* payload = in.payload;
    const int length = in.length;

    // Only decoded frames reach an application, so only they are copied.
    if (kestro::UnpackFrameOfData(payload, length, source, version) != 1) {
        KestroHelper::CopyFrame(source, copy);
        fuzz::CheckFrame(*copy);
        FUZZ_CHECK(copy->markerSetCount == source->markerSetCount);
        for (int i = 0; i < source->markerSetCount; ++i) {
            const sMarkerSetData& s = source->markerSets[i];
            const sMarkerSetData& c = copy->markerSets[i];
            FUZZ_CHECK(c.markerCount == s.markerCount);
            if (s.markerCount > 0) {
                FUZZ_CHECK(c.markers != s.markers);
                FUZZ_CHECK(std::memcmp(c.markers, s.markers, sizeof(MarkerData) * s.markerCount) == 0);
            }
        }
        for (int i = 0; i < source->skeletonCount; ++i) {
            const sSkeletonData& s = source->skeletons[i];
            const sSkeletonData& c = copy->skeletons[i];
            FUZZ_CHECK(c.rigidBodyCount == s.rigidBodyCount);
            if (s.rigidBodyCount > 0) {
                FUZZ_CHECK(c.rigidBodies != s.rigidBodies);
                // Field by field: the records' padding bytes hold nothing defined.
                for (int k = 0; k < s.rigidBodyCount; ++k) {
                    const sRigidBodyData& a = s.rigidBodies[k];
                    const sRigidBodyData& b = c.rigidBodies[k];
                    FUZZ_CHECK(a.id == b.id && a.params == b.params);
                    FUZZ_CHECK(std::memcmp(&a.x, &b.x, 8 * sizeof(float)) == 0);
                }
            }
        }
        if (source->unlabeledMarkerCount > 0) {
            FUZZ_CHECK(copy->unlabeledMarkers != source->unlabeledMarkers);
            FUZZ_CHECK(std::memcmp(copy->unlabeledMarkers, source->unlabeledMarkers,
                                   sizeof(MarkerData) * source->unlabeledMarkerCount) == 0);
        }
        KestroHelper::FreeFrame(copy);
        // The source is still whole after its copy is gone.
        fuzz::CheckFrame(*source);
    }
    kestro::ReleaseDecodedFrame(source);
    return 0;
}
