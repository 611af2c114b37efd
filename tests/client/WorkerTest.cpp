// A worker's stop: it cuts a sleep and a socket wait short, joins, and lets
// the worker start again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "client/Worker.h"
#include "net/WakeEvent.h"
#include "support/Timing.h"

namespace {

using kestro::Worker;
using Clock = std::chrono::steady_clock;

}  // namespace

TEST(Worker, StopEndsASleepOrAWaitAtOnceAndTheWorkerCanStartAgain) {
    Worker worker;
    worker.Stop();  // never started: nothing to join
    ASSERT_TRUE(worker.OpenWake());
    for (bool sleeps : {true, false, true}) {
        SCOPED_TRACE(sleeps ? "sleep" : "socket wait");
        std::atomic<bool> waiting{false}, ended{false};
        worker.Start([&] {
            waiting.store(true);
            if (sleeps) {
                EXPECT_TRUE(worker.Sleep(kestro_test::kHangMs));
            } else {
                kestro::PollSet poll({}, worker.Wake());
                EXPECT_EQ(poll.Wait(kestro_test::kHangMs), kestro::WaitResult::Woken);
            }
            EXPECT_TRUE(worker.StopRequested());
            ended.store(true);
        });
        ASSERT_TRUE(kestro_test::WaitUntil([&] { return waiting.load(); }));
        const auto start = Clock::now();
        worker.Stop();
        EXPECT_TRUE(ended.load());
        EXPECT_FALSE(worker.Running());
        // Far below the hang-long wait it cut short.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kestro_test::kHangMs / 2));
    }
}
