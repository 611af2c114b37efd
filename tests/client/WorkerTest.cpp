// A worker's stop: it cuts a sleep and a blocking receive short, joins, and
// lets the worker start again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "client/Worker.h"
#include "net/Datagram.h"
#include "net/OwnedDescriptor.h"
#include "support/Net.h"
#include "support/Timing.h"

namespace {

using kestro::Worker;
using Clock = std::chrono::steady_clock;

}  // namespace

TEST(Worker, StopEndsASleepOrAReceiveAtOnceAndTheWorkerCanStartAgain) {
    Worker worker;
    worker.Stop();  // never started: nothing to join
    for (bool sleeps : {true, false, true, false}) {
        SCOPED_TRACE(sleeps ? "sleep" : "receive");
        // A fresh socket each time: a stop leaves its socket shut for reading.
        kestro::OwnedDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_in any = kestro_test::Address("127.0.0.1", 0);
        ASSERT_EQ(bind(socket.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
        ASSERT_TRUE(kestro::SetReceiveTimeout(socket.Get(), kestro_test::kHangMs));
        std::atomic<bool> waiting{false}, ended{false};
        auto body = [&] {
            waiting.store(true);
            if (sleeps) {
                EXPECT_TRUE(worker.Sleep(kestro_test::kHangMs));
            } else {
                char byte;
                sockaddr_in from;
                EXPECT_EQ(kestro::ReceiveDatagram(socket.Get(), &byte, 1, &from), 0);
            }
            EXPECT_TRUE(worker.StopRequested());
            ended.store(true);
        };
        if (sleeps)
            worker.Start(body);
        else
            worker.StartReceiving(socket.Get(), body);
        ASSERT_TRUE(kestro_test::WaitUntil([&] { return waiting.load(); }));
        const auto start = Clock::now();
        worker.Stop();
        EXPECT_TRUE(ended.load());
        EXPECT_FALSE(worker.Running());
        // Far below the hang-long wait it cut short.
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kestro_test::kHangMs / 2));
    }
}
