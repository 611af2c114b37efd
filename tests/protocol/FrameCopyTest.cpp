// Deep copy and release of frames and release of description lists: which
// arrays a copy owns, which pointers it shares, and that releasing a copy
// never touches its source (AddressSanitizer reports any double free or
// use after free; LeakSanitizer any array left behind).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "encode/Encoders.h"
#include "protocol/DescriptionDecoder.h"

namespace kestro::test {
namespace {

const ProtocolVersion kV30{3, 0};

// A frame decoded as a client core holds one: the decoder owns its arrays.
// Marker sets of 3 and 0 markers, skeletons of 2 and 0 bones, `unlabeled`
// unlabeled markers.
void DecodeInto(sFrameOfMocapData* target, int unlabeled) {
    OwnedFramePtr f(static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData))));
    f->frameNumber = 12;
    f->markerSetCount = 2;
    std::strcpy(f->markerSets[0].name, "A");
    f->markerSets[0].markerCount = 3;
    f->markerSets[0].markers = static_cast<MarkerData*>(std::calloc(3, sizeof(MarkerData)));
    for (int i = 0; i < 3; ++i) f->markerSets[0].markers[i][1] = static_cast<float>(i) + 0.5f;
    std::strcpy(f->markerSets[1].name, "Empty");
    f->unlabeledMarkerCount = unlabeled;
    if (unlabeled > 0) {
        f->unlabeledMarkers = static_cast<MarkerData*>(std::calloc(static_cast<size_t>(unlabeled), sizeof(MarkerData)));
        f->unlabeledMarkers[0][0] = 9;
    }
    f->rigidBodyCount = 1;
    f->rigidBodies[0].id = 5;
    f->rigidBodies[0].qw = 1;
    f->skeletonCount = 2;
    f->skeletons[0].id = 1;
    f->skeletons[0].rigidBodyCount = 2;
    f->skeletons[0].rigidBodies = static_cast<sRigidBodyData*>(std::calloc(2, sizeof(sRigidBodyData)));
    f->skeletons[0].rigidBodies[1].id = 0x10002;
    f->skeletons[1].id = 2;
    f->labeledMarkerCount = 1;
    f->labeledMarkers[0].id = 77;
    f->timestamp = 3.5;
    std::vector<char> bytes(10000);
    ByteWriter w(bytes.data(), bytes.size());
    ASSERT_TRUE(EncodeFrameOfData(*f, kV30, w));
    ASSERT_EQ(static_cast<int>(w.Position()),
              UnpackFrameOfData(bytes.data(), static_cast<int>(w.Position()), target, kV30));
}

struct CopyDeleter {
    void operator()(sFrameOfMocapData* frame) const {
        KestroHelper::FreeFrame(frame);
        std::free(frame);
    }
};
using CopyPtr = std::unique_ptr<sFrameOfMocapData, CopyDeleter>;
CopyPtr NewCopyTarget() {
    return CopyPtr(static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData))));
}

TEST(CopyFrame, CopyOwnsArraysOfNonEmptyListsAndSharesTheRest) {
    FramePtr source = NewFrame();
    DecodeInto(source.get(), 4);
    CopyPtr copy = NewCopyTarget();
    KestroHelper::CopyFrame(source.get(), copy.get());

    EXPECT_EQ(12, copy->frameNumber);
    EXPECT_EQ(3.5, copy->timestamp);
    EXPECT_EQ(77, copy->labeledMarkers[0].id);
    EXPECT_EQ(0, std::memcmp(source->rigidBodies, copy->rigidBodies, sizeof(sRigidBodyData)));
    // Lists with a positive count: new arrays with the same contents.
    EXPECT_NE(source->markerSets[0].markers, copy->markerSets[0].markers);
    EXPECT_EQ(0, std::memcmp(source->markerSets[0].markers, copy->markerSets[0].markers, 3 * sizeof(MarkerData)));
    EXPECT_NE(source->skeletons[0].rigidBodies, copy->skeletons[0].rigidBodies);
    EXPECT_EQ(0x10002, copy->skeletons[0].rigidBodies[1].id);
    EXPECT_NE(source->unlabeledMarkers, copy->unlabeledMarkers);
    EXPECT_EQ(9.0f, copy->unlabeledMarkers[0][0]);
    // Empty lists keep the source's pointer, which the copy does not own (a
    // decoded empty marker set or skeleton has none).
    EXPECT_EQ(nullptr, source->markerSets[1].markers);
    EXPECT_EQ(source->markerSets[1].markers, copy->markerSets[1].markers);
    EXPECT_EQ(source->skeletons[1].rigidBodies, copy->skeletons[1].rigidBodies);

    // Releasing the copy leaves every array of the source usable.
    copy.reset();  // FreeFrame, then the record itself
    EXPECT_EQ(1.5f, source->markerSets[0].markers[1][1]);
    EXPECT_EQ(0x10002, source->skeletons[0].rigidBodies[1].id);
    EXPECT_EQ(9.0f, source->unlabeledMarkers[0][0]);
}

TEST(CopyFrame, EmptyUnlabeledListKeepsTheSourcePointerAndIsNotReleased) {
    FramePtr source = NewFrame();
    DecodeInto(source.get(), 2);
    DecodeInto(source.get(), 0);  // the array of the first frame stays in place
    ASSERT_EQ(0, source->unlabeledMarkerCount);
    ASSERT_NE(nullptr, source->unlabeledMarkers);
    CopyPtr copy = NewCopyTarget();
    KestroHelper::CopyFrame(source.get(), copy.get());
    EXPECT_EQ(source->unlabeledMarkers, copy->unlabeledMarkers);
    copy.reset();  // FreeFrame: a release of the shared array would show as a double free below
    EXPECT_EQ(9.0f, source->unlabeledMarkers[0][0]);
}

TEST(CopyFrame, TargetCanBeReleasedAndReused) {
    FramePtr source = NewFrame();
    DecodeInto(source.get(), 3);
    CopyPtr copy = NewCopyTarget();
    for (int round = 0; round < 3; ++round) {
        KestroHelper::CopyFrame(source.get(), copy.get());
        EXPECT_EQ(1.5f, copy->markerSets[0].markers[1][1]);
        KestroHelper::FreeFrame(copy.get());
    }
    std::memset(copy.get(), 0, sizeof(sFrameOfMocapData));
}

TEST(CopyFrame, NullAndSelfArgumentsDoNothing) {
    FramePtr source = NewFrame();
    DecodeInto(source.get(), 1);
    const MarkerData* before = source->markerSets[0].markers;
    KestroHelper::CopyFrame(nullptr, source.get());
    KestroHelper::CopyFrame(source.get(), nullptr);
    KestroHelper::FreeFrame(nullptr);
    // A copy onto itself would swap the owner's arrays for unowned ones.
    KestroHelper::CopyFrame(source.get(), source.get());
    EXPECT_EQ(before, source->markerSets[0].markers);
    EXPECT_EQ(12, source->frameNumber);
}

TEST(CopyFrame, CountsBeyondTheRecordAreNotFollowed) {
    // A record not made by the decoder: its counts claim more entries than the
    // inline arrays have. Copy and release stay inside the record.
    CopyPtr source = NewCopyTarget();
    source->markerSetCount = kMaxMarkerSets + 50;
    source->skeletonCount = kMaxSkeletons + 50;
    CopyPtr copy = NewCopyTarget();
    KestroHelper::CopyFrame(source.get(), copy.get());
    EXPECT_EQ(kMaxSkeletons + 50, copy->skeletonCount);
    KestroHelper::FreeFrame(copy.get());
    std::memset(copy.get(), 0, sizeof(sFrameOfMocapData));
    std::memset(source.get(), 0, sizeof(sFrameOfMocapData));
}

// When an array of the copy cannot be had, that list of the copy is emptied
// (never left pointing at the source's array) and an error is logged. On a
// 32-bit build a huge count makes the array's size overflow, which takes the
// same path as running out of memory; a 64-bit build would really try it.
TEST(CopyFrame, ArrayThatCannotBeMadeLeavesTheCopySafeToRelease) {
    if (sizeof(void*) != 4) GTEST_SKIP() << "needs a size that overflows 32 bits";
    FramePtr source = NewFrame();
    DecodeInto(source.get(), 1);
    const int32_t realCount = source->markerSets[0].markerCount;
    source->markerSets[0].markerCount = 0x7FFFFFFF;
    CopyPtr copy = NewCopyTarget();
    LogCapture log;
    KestroHelper::CopyFrame(source.get(), copy.get());
    source->markerSets[0].markerCount = realCount;
    EXPECT_EQ(0, copy->markerSets[0].markerCount);
    EXPECT_EQ(nullptr, copy->markerSets[0].markers);
    EXPECT_NE(source->skeletons[0].rigidBodies, copy->skeletons[0].rigidBodies);  // the rest is still copied
    std::vector<std::string> errors = log.Take(Verbosity_Error);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("[HELPER] CopyFrame: no memory for the 2147483647 markers"));
}

// One list per kind, each decoded and then released; LeakSanitizer checks
// that nothing (name buffers, bone marker arrays) is left behind.
TEST(FreeDescriptions, ListsOfEveryKindReleaseEverything) {
    EXPECT_EQ(Result_Ok, KestroHelper::FreeDescriptions(nullptr));
    std::vector<std::vector<char>> payloads;
    auto start = [&](int type) {
        payloads.emplace_back(4096);
        return type;
    };
    for (int type = 0; type <= 5; ++type) {
        start(type);
        ByteWriter w(payloads.back().data(), payloads.back().size());
        w.WriteI32(2);
        for (int n = 0; n < 2; ++n) {
            w.WriteI32(type == 5 ? 99 : type);
            switch (type) {
                case DescriptionType_MarkerSet:
                    w.WriteString("Set");
                    w.WriteI32(2);
                    w.WriteString("m1");
                    w.WriteString("m2");
                    break;
                case DescriptionType_RigidBody:
                case DescriptionType_Skeleton: {
                    if (type == DescriptionType_Skeleton) {
                        w.WriteString("Skel");
                        w.WriteI32(1);
                        w.WriteI32(2);
                    }
                    for (int b = 0; b < (type == DescriptionType_Skeleton ? 2 : 1); ++b) {
                        w.WriteString("Body");
                        w.WriteI32(b);
                        w.WriteI32(-1);
                        w.WriteZeros(12);
                        w.WriteI32(2);
                        w.WriteZeros(2 * 16);
                    }
                    break;
                }
                case DescriptionType_ForcePlate:
                    w.WriteI32(1);
                    w.WriteString("FP");
                    w.WriteZeros(161 * 4 + 8);
                    w.WriteI32(1);
                    w.WriteString("Fz");
                    break;
                case DescriptionType_Device:
                    w.WriteI32(1);
                    w.WriteString("Dev");
                    w.WriteString("SN");
                    w.WriteZeros(8);
                    w.WriteI32(0);
                    break;
                default:
                    break;
            }
        }
        ASSERT_TRUE(w.Ok());
        sDataDescriptions* list = UnpackDataDescriptions(payloads.back().data(), static_cast<int>(w.Position()), kV30);
        ASSERT_NE(nullptr, list) << "type " << type;
        EXPECT_EQ(2, list->descriptionCount);
        if (type == DescriptionType_Skeleton) {
            EXPECT_EQ(2, list->descriptions[1].data.skeletonDescription->rigidBodies[1].markerCount);
        }
        if (type == 5) {
            EXPECT_EQ(nullptr, list->descriptions[0].data.markerSetDescription);
        }
        EXPECT_EQ(Result_Ok, KestroHelper::FreeDescriptions(list));
    }
}

}  // namespace
}  // namespace kestro::test
