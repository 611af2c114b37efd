// The pullers' mailbox on its own: hand-over, time-outs, the wake-up of a
// waiting puller by Close and by destruction, pulls that start together, and
// a pull that runs out of memory.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "client/FrameMailbox.h"
#include "encode/Encoders.h"
#include "support/AllocationHook.h"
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

// A pull begun in one connection never returns a frame of the next: Close
// (Disconnect) returns only once the puller it woke has left, before Reset,
// Open and a publish (the next connection's start) can reach it.
TEST(FrameMailbox, APullNeverSpansTwoConnections) {
    const Payload next(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        FrameMailbox m;
        m.Open();
        auto frame = ZeroedFrame();
        ASSERT_EQ(m.Take(frame.get(), 0), Result_Timeout);  // frames are published from now on
        std::atomic<int> result{-1};
        std::thread puller([&] { result.store(m.Take(frame.get(), kHangMs)); });
        ASSERT_TRUE(WaitUntil([&] { return m.Waiting() == 1; }));
        m.Close();
        m.Reset();
        m.Open();
        next.PublishTo(m);
        puller.join();
        EXPECT_EQ(result.load(), Result_BadState);
    }
}

// Several threads make a mailbox's first pull at once while the receiving
// thread publishes. A first pull makes the receiving thread's buffers with the
// lock released; each puller is held up inside that allocation here, so the
// pulls overlap there. None may replace a buffer another one installed: the
// receiving thread may be copying into it (ASan, TSan), or it may hold the
// newest frame (the pull would then decode an empty buffer and fail).
TEST(FrameMailbox, FirstPullsTogetherKeepTheBuffersInUse) {
    constexpr int kPullers = 4;
    const int rounds = kestro_test::Instrumented() ? 20 : 60;
    const Payload published(1);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        FrameMailbox m;
        m.Open();
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            while (!stop.load()) {
                if (m.Wanted()) published.PublishTo(m);
                std::this_thread::yield();
            }
        });
        std::atomic<int> ready{0};
        std::vector<int> results(kPullers, -1);
        std::vector<std::thread> pullers;
        for (int p = 0; p < kPullers; ++p)
            pullers.emplace_back([&, p] {
                auto frame = ZeroedFrame();
                kestro_test::tLargeAllocationBytes = kestro::kMaxWirePayload;
                kestro_test::tBeforeLargeAllocation = [] {
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                };
                ready.fetch_add(1);
                while (ready.load() < kPullers) std::this_thread::yield();
                results[p] = m.Take(frame.get(), kHangMs);
                kestro_test::tBeforeLargeAllocation = nullptr;
                KestroHelper::FreeFrame(frame.get());
            });
        for (auto& p : pullers) p.join();
        stop.store(true);
        receiver.join();
        for (int r : results) EXPECT_EQ(r, Result_Ok);
        EXPECT_EQ(m.Pulled(), static_cast<uint64_t>(kPullers));
    }
}

// Memory runs out inside a first pull, at each of its allocations in turn
// (the three buffers, then the list that keeps the puller's buffer for the
// next pull). Whatever the pull answers, it has left: destruction, which
// waits for pullers still inside, returns.
TEST(FrameMailbox, APullThatRunsOutOfMemoryStillLeaves) {
    if (kestro_test::RunningUnderValgrind()) GTEST_SKIP() << "valgrind replaces the program's operator new";
    int threw = 0;
    for (long allowed = 0; allowed <= 4; ++allowed) {
        SCOPED_TRACE(allowed);
        // Heap-held, so a destruction that hangs can be left behind.
        auto* m = new FrameMailbox();
        m->Open();
        auto frame = ZeroedFrame();
        kestro_test::tAllocationsBeforeFailure = allowed;
        try {
            EXPECT_EQ(m->Take(frame.get(), 0), Result_Timeout);
        } catch (const std::bad_alloc&) {
            ++threw;
        }
        kestro_test::tAllocationsBeforeFailure = -1;
        auto destroyed = std::make_shared<std::atomic<bool>>(false);
        std::thread destroyer([m, destroyed] {
            delete m;
            destroyed->store(true);
        });
        if (!WaitUntil([&] { return destroyed->load(); }, 2000)) {
            destroyer.detach();
            FAIL() << "destruction still waits for a pull that has returned";
        }
        destroyer.join();
    }
    EXPECT_EQ(threw, 3);  // each buffer's allocation; a spare that cannot be kept is simply freed
}
