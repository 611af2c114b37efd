// The pullers' mailbox on its own: hand-over, time-outs, and the wake-up of
// a waiting puller by Close and by destruction.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <memory>
#include <thread>

#include "EngineTestSupport.h"
#include "client/FrameMailbox.h"
#include "encode/Encoders.h"
#include "support/Timing.h"

using enginetest::WaitUntil;
using kestro::FrameMailbox;
using kestro_test::kHangMs;

namespace {

// A frame payload numbered `n` with `bodies` rigid bodies, in the 3.1 layout.
struct Payload {
    std::unique_ptr<sPacket> packet{new sPacket()};
    explicit Payload(int n, int bodies = 3) { enginetest::BuildFramePacket(*packet, n, bodies, {3, 1}); }
    void PublishTo(FrameMailbox& m) const { m.Publish(packet->payload, packet->nDataBytes, {3, 1}); }
};

std::unique_ptr<sFrameOfMocapData> ZeroedFrame() {
    auto f = std::make_unique<sFrameOfMocapData>();
    std::memset(f.get(), 0, sizeof(*f));
    return f;
}

}  // namespace

TEST(FrameMailbox, HandsOverOnlyTheNewestAndCountsTheRestSuperseded) {
    FrameMailbox m;
    auto frame = ZeroedFrame();
    EXPECT_EQ(m.Take(frame.get(), 0), Result_BadState);  // not open
    m.Open();
    EXPECT_FALSE(m.Wanted());
    EXPECT_EQ(m.Take(frame.get(), 0), Result_Timeout);
    EXPECT_TRUE(m.Wanted());  // from the first Take on, frames are published
    for (int n = 1; n <= 4; ++n) Payload(n, n).PublishTo(m);
    ASSERT_EQ(m.Take(frame.get(), 0), Result_Ok);
    EXPECT_EQ(frame->frameNumber, 4);
    EXPECT_EQ(frame->rigidBodyCount, 4);
    EXPECT_EQ(frame->rigidBodies[3].id, 4);
    EXPECT_EQ(m.Take(frame.get(), 0), Result_Timeout);  // never the same frame twice
    EXPECT_EQ(frame->frameNumber, 4);                   // a time-out leaves the record as it was
    EXPECT_EQ(m.Superseded(), 3u);
    EXPECT_EQ(m.Pulled(), 1u);
    // A new connection forgets the last one's frame and counts.
    Payload(5).PublishTo(m);
    m.Reset();
    EXPECT_EQ(m.Take(frame.get(), 0), Result_Timeout);
    EXPECT_EQ(m.Superseded(), 0u);
    EXPECT_EQ(m.Pulled(), 0u);
}

// A record that holds a copy (whose empty lists share the source's arrays)
// is refilled without freeing what it does not own; ASan and valgrind check.
TEST(FrameMailbox, RefillsACopiedRecordWithoutTouchingTheSourcesArrays) {
    FrameMailbox m;
    m.Open();
    auto frame = ZeroedFrame();
    EXPECT_EQ(m.Take(frame.get(), 0), Result_Timeout);
    Payload(1).PublishTo(m);
    ASSERT_EQ(m.Take(frame.get(), 0), Result_Ok);
    auto source = ZeroedFrame();
    source->markerSetCount = 2;
    source->markerSets[1].markers = static_cast<MarkerData*>(std::malloc(sizeof(MarkerData)));
    source->markerSets[1].markerCount = 0;  // the copy shares this pointer
    KestroHelper::FreeFrame(frame.get());
    KestroHelper::CopyFrame(source.get(), frame.get());
    Payload(2).PublishTo(m);
    ASSERT_EQ(m.Take(frame.get(), 0), Result_Ok);
    EXPECT_EQ(frame->frameNumber, 2);
    KestroHelper::FreeFrame(frame.get());
    std::free(source->markerSets[1].markers);
}

TEST(FrameMailbox, CloseAndDestructionWakeAWaitingPuller) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "Close");
        auto m = std::make_unique<FrameMailbox>();
        m->Open();
        std::atomic<int> result{-1};
        FrameMailbox* raw = m.get();
        std::thread puller([&] {
            auto frame = ZeroedFrame();
            result.store(raw->Take(frame.get(), kHangMs));
        });
        ASSERT_TRUE(WaitUntil([&] { return raw->Waiting() == 1; }));
        if (destroy)
            m.reset();  // returns only once the puller has left
        else
            m->Close();
        ASSERT_TRUE(WaitUntil([&] { return result.load() != -1; }));
        puller.join();
        EXPECT_EQ(result.load(), Result_BadState);
    }
}

// Empty marker sets and skeletons own no array, in a pulled record as in a
// copy, so a record pulled into call after call, copied and released leaks
// nothing: the heap stays flat here, and LeakSanitizer and valgrind check
// the same where they run.
TEST(FrameMailbox, EmptyListsLeakNothingAcrossPullsAndCopies) {
    auto shape = ZeroedFrame();
    shape->markerSetCount = 2;  // sets of 0 and 2 markers
    shape->markerSets[1].markerCount = 2;
    MarkerData two[2] = {{1, 2, 3}, {4, 5, 6}};
    shape->markerSets[1].markers = two;
    shape->skeletonCount = 2;  // skeletons of 0 and 1 bones
    sRigidBodyData bone{};
    bone.id = 0x10001;
    shape->skeletons[1].rigidBodyCount = 1;
    shape->skeletons[1].rigidBodies = &bone;
    auto packet = std::make_unique<sPacket>();
    FrameMailbox m;
    m.Open();
    auto frame = ZeroedFrame();
    auto copy = ZeroedFrame();
    EXPECT_EQ(m.Take(frame.get(), 0), Result_Timeout);  // from here on frames are published
    const int rounds = kestro_test::Instrumented() ? 200 : 2000;
    const size_t heap = mallinfo2().uordblks;
    for (int n = 1; n <= rounds; ++n) {
        shape->frameNumber = n;
        kestro::ByteWriter w(packet->payload, kestro::kMaxWirePayload);
        ASSERT_TRUE(kestro::EncodeFrameOfData(*shape, {3, 1}, w));
        m.Publish(packet->payload, static_cast<int>(w.Position()), {3, 1});
        ASSERT_EQ(m.Take(frame.get(), 0), Result_Ok);
        ASSERT_EQ(frame->markerSets[1].markerCount, 2);
        ASSERT_EQ(frame->skeletons[1].rigidBodies[0].id, 0x10001);
        EXPECT_EQ(frame->markerSets[0].markers, nullptr);
        EXPECT_EQ(frame->skeletons[0].rigidBodies, nullptr);
        KestroHelper::CopyFrame(frame.get(), copy.get());
        KestroHelper::FreeFrame(copy.get());
        if (n % 2) KestroHelper::FreeFrame(frame.get());  // released between pulls or not
    }
    KestroHelper::FreeFrame(frame.get());
    // Two leaked blocks a round would be at least 64 bytes each time.
    if (!kestro_test::Instrumented()) {
        EXPECT_LT(mallinfo2().uordblks, heap + 16 * 1024);
    }
}
