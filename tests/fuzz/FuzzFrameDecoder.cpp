// Frame decoder under hostile input. Input: protocol major, minor, then the
// KST_FRAME payload. Beyond "no fault", every decode must leave the record
// consistent (counts within capacity, arrays as long as their counts), and a
// frame that decoded must survive being encoded and decoded again unchanged,
// which catches the encoder and decoder reading a layout differently.
#include <cstring>
#include <vector>

#include "FuzzCommon.h"
#include "encode/Encoders.h"
#include "protocol/FrameDecoder.h"

namespace {

// Records are large (the fixed-capacity arrays); two reused ones, as a core
// reuses its own, so every input also exercises replacing arrays.
sFrameOfMocapData* first = nullptr;
sFrameOfMocapData* second = nullptr;

void SameFrame(const sFrameOfMocapData& a, const sFrameOfMocapData& b, kestro::ProtocolVersion v) {
    namespace fl = kestro::frame_layout;
    FUZZ_CHECK(a.frameNumber == b.frameNumber);
    FUZZ_CHECK(a.markerSetCount == b.markerSetCount);
    for (int i = 0; i < a.markerSetCount; ++i) {
        FUZZ_CHECK(std::strcmp(a.markerSets[i].name, b.markerSets[i].name) == 0);
        FUZZ_CHECK(a.markerSets[i].markerCount == b.markerSets[i].markerCount);
        if (a.markerSets[i].markerCount > 0)
            FUZZ_CHECK(fuzz::SameFloats(&a.markerSets[i].markers[0][0], &b.markerSets[i].markers[0][0],
                                        3 * static_cast<size_t>(a.markerSets[i].markerCount)));
    }
    FUZZ_CHECK(a.rigidBodyCount == b.rigidBodyCount);
    for (int i = 0; i < a.rigidBodyCount; ++i) {
        FUZZ_CHECK(a.rigidBodies[i].id == b.rigidBodies[i].id);
        FUZZ_CHECK(fuzz::SameFloats(&a.rigidBodies[i].x, &b.rigidBodies[i].x, 8));
    }
    if (fl::HasSkeletons(v)) {
        FUZZ_CHECK(a.skeletonCount == b.skeletonCount);
        for (int i = 0; i < a.skeletonCount; ++i) {
            FUZZ_CHECK(a.skeletons[i].id == b.skeletons[i].id);
            FUZZ_CHECK(a.skeletons[i].rigidBodyCount == b.skeletons[i].rigidBodyCount);
        }
    }
    if (fl::HasLabeledMarkers(v)) {
        FUZZ_CHECK(a.labeledMarkerCount == b.labeledMarkerCount);
        for (int i = 0; i < a.labeledMarkerCount; ++i) FUZZ_CHECK(a.labeledMarkers[i].id == b.labeledMarkers[i].id);
    }
    if (fl::HasForcePlates(v)) FUZZ_CHECK(a.forcePlateCount == b.forcePlateCount);
    if (fl::HasDevices(v)) FUZZ_CHECK(a.deviceCount == b.deviceCount);
    FUZZ_CHECK(a.timecode == b.timecode && a.timecodeSubframe == b.timecodeSubframe);
    FUZZ_CHECK(a.params == b.params);
    if (fl::HasDoubleTimestamp(v)) FUZZ_CHECK(fuzz::SameDouble(a.timestamp, b.timestamp));
    if (fl::HasHostClockTimestamps(v))
        FUZZ_CHECK(std::memcmp(a.hostClockTimestamps, b.hostClockTimestamps, sizeof(a.hostClockTimestamps)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KestroHelper::SetErrorMsgHandlerFunc(fuzz::DiscardLog);
    first = new sFrameOfMocapData();
    second = new sFrameOfMocapData();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::VersionedPayload in;
    if (!fuzz::SplitVersioned(data, size, &in)) return 0;
    const kestro::ProtocolVersion version = in.version;
    const char* payload = in.payload;
    const int length = in.length;

    int result = kestro::UnpackFrameOfData(payload, length, first, version);
    fuzz::CheckFrame(*first);
    if (result != 1) {
        // Every byte counted was read, except the four closing bytes.
        FUZZ_CHECK(result >= 38 && result - 4 <= length);
        std::vector<char> encoded(static_cast<size_t>(length) + 1024);
        kestro::ByteWriter out(encoded.data(), encoded.size());
        if (kestro::EncodeFrameOfData(*first, version, out)) {
            int again = kestro::UnpackFrameOfData(encoded.data(), static_cast<int>(out.Position()), second, version);
            FUZZ_CHECK(again != 1);
            fuzz::CheckFrame(*second);
            SameFrame(*first, *second, version);
        }
    }
    kestro::ReleaseDecodedFrame(first);
    kestro::ReleaseDecodedFrame(second);
    return 0;
}
