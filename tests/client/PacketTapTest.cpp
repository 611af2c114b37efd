// The packet tap on its own: setters racing each other leave a tap that is
// shown every datagram, or none. And the pair beneath it and the frame
// callback (CallbackPair): a reader racing a setter gets a whole pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "EngineTestSupport.h"
#include "client/CallbackPair.h"
#include "client/PacketTap.h"

using kestro::CallbackPair;
using kestro::PacketTap;

namespace {

void Seen(const unsigned char*, int, int, unsigned int, unsigned short, unsigned long long, void* context) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

}  // namespace

// Two threads set the tap at the same moment, round after round: one installs
// it, the other removes it (their roles swap every round). Whichever set
// came last, the next datagram reaches the tap exactly when it is installed.
TEST(PacketTap, ConcurrentSettersLeaveTheLastSetTapCalled) {
    const int rounds = kestro_test::Instrumented() ? 5000 : 50000;
    PacketTap tap;
    std::atomic<int> calls{0};
    std::atomic<int> round{-1};
    std::atomic<int> done{0};
    auto setter = [&](bool installsOnEvenRounds) {
        for (int r = 0; r < rounds; ++r) {
            while (round.load() < r) std::this_thread::yield();
            const bool install = (r % 2 == 0) == installsOnEvenRounds;
            tap.Set(install ? &Seen : nullptr, &calls);
            done.fetch_add(1);
        }
    };
    std::thread a(setter, true), b(setter, false);
    auto packet = std::make_unique<sPacket>();
    kestro::BuildEmpty(*packet, KST_FRAME);
    const sockaddr_in from = enginetest::Address("127.0.0.1", 1510);
    int mismatches = 0;
    for (int r = 0; r < rounds; ++r) {
        round.store(r);
        while (done.load() < 2 * (r + 1)) std::this_thread::yield();
        KestroPacketTap installed = nullptr;
        void* context = nullptr;
        tap.Get(&installed, &context);
        const int before = calls.load();
        tap.Show(*packet, 4, from, PacketChannel_Command);
        if ((calls.load() - before == 1) != (installed != nullptr)) ++mismatches;
    }
    a.join();
    b.join();
    EXPECT_EQ(mismatches, 0) << "rounds whose last set tap was not what the next datagram reached";
}

// One thread swaps between two pairs (and none) as fast as it can while
// another reads: every read is one of the pairs as it was set, never one
// pair's function with the other's context.
void FirstFunction(sFrameOfMocapData* frame, void*) {
    frame->frameNumber = 1;
}
void SecondFunction(sFrameOfMocapData* frame, void*) {
    frame->frameNumber = 2;
}

TEST(CallbackPair, AReaderRacingASetterGetsAWholePair) {
    using Function = void (*)(sFrameOfMocapData*, void*);
    static int first, second;
    CallbackPair<Function> pair;
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 3 == 0)
                pair.Set(&FirstFunction, &first);
            else if (i % 3 == 1)
                pair.Set(&SecondFunction, &second);
            else
                pair.Set(nullptr, nullptr);
        }
    });
    // Reads go on until both pairs have been seen often, so that they raced the setter.
    const int enough = kestro_test::Instrumented() ? 20000 : 200000;
    int torn = 0, seenFirst = 0, seenSecond = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kestro_test::kHangMs);
    while ((seenFirst < enough || seenSecond < enough) && std::chrono::steady_clock::now() < giveUp) {
        for (int i = 0; i < 1000; ++i) {
            Function f;
            void* context;
            pair.Get(&f, &context);
            if (f == &FirstFunction && context == &first)
                ++seenFirst;
            else if (f == &SecondFunction && context == &second)
                ++seenSecond;
            else if (f != nullptr || context != nullptr)
                ++torn;
        }
    }
    stop.store(true);
    setter.join();
    EXPECT_EQ(torn, 0);
    EXPECT_GE(seenFirst, enough);
    EXPECT_GE(seenSecond, enough);
}
