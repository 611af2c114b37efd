// What the engines and discovery wait and receive with: the owner of a
// descriptor, the wake event and the poll set, one datagram each way, and
// the blocking receive that another thread cuts short. Loopback only.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/Datagram.h"
#include "net/OwnedDescriptor.h"
#include "net/WakeEvent.h"
#include "support/Net.h"
#include "support/Process.h"
#include "support/Timing.h"

namespace {

using kestro::OwnedDescriptor;
using kestro::PollSet;
using kestro::WaitResult;
using kestro::WakeEvent;
using kestro_test::Address;
using kestro_test::BoundPort;

OwnedDescriptor LoopbackSocket() {
    OwnedDescriptor s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_in any = Address("127.0.0.1", 0);
    EXPECT_EQ(bind(s.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof(any)), 0);
    return s;
}

}  // namespace

TEST(OwnedDescriptor, ClosesWhatItHoldsOnceAndHandsItOnWhenMoved) {
    const int before = kestro_test::DescriptorCount();
    {
        OwnedDescriptor first = LoopbackSocket();
        ASSERT_TRUE(first.Valid());
        OwnedDescriptor second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_TRUE(second.Valid());
        EXPECT_EQ(kestro_test::DescriptorCount(), before + 1);
        second = LoopbackSocket();  // the old one closes, the new one is held
        EXPECT_EQ(kestro_test::DescriptorCount(), before + 1);
    }
    EXPECT_EQ(kestro_test::DescriptorCount(), before);
}

TEST(PollSet, TellsWhichSocketHasADatagramAndAWakeCutsTheWaitShort) {
    OwnedDescriptor a = LoopbackSocket(), b = LoopbackSocket(), sender = LoopbackSocket();
    WakeEvent wake;
    ASSERT_TRUE(wake.Open());
    PollSet poll({a.Get(), b.Get()}, wake);
    EXPECT_EQ(poll.Wait(0), WaitResult::Timeout);

    const char text[] = "to b";
    ASSERT_EQ(kestro::SendDatagram(sender.Get(), text, sizeof(text), Address("127.0.0.1", BoundPort(b.Get()))),
              static_cast<long>(sizeof(text)));
    ASSERT_EQ(poll.Wait(kestro_test::kHangMs), WaitResult::Readable);
    EXPECT_FALSE(poll.Readable(0));
    EXPECT_TRUE(poll.Readable(1));
    char buffer[16];
    sockaddr_in from;
    ASSERT_EQ(kestro::ReceiveDatagram(b.Get(), buffer, sizeof(buffer), &from), static_cast<long>(sizeof(text)));
    EXPECT_STREQ(buffer, "to b");
    EXPECT_EQ(BoundPort(sender.Get()), ntohs(from.sin_port));

    // A wake from another thread ends a wait that would last a hang, and
    // keeps ending waits until it is reset.
    std::thread stopper([&] { wake.Signal(); });
    EXPECT_EQ(poll.Wait(kestro_test::kHangMs), WaitResult::Woken);
    stopper.join();
    EXPECT_EQ(poll.Wait(0), WaitResult::Woken);
    wake.Reset();
    EXPECT_EQ(poll.Wait(0), WaitResult::Timeout);
}

TEST(PollSet, AClosedWakeEventIsNotWatched) {
    OwnedDescriptor a = LoopbackSocket();
    WakeEvent never;  // not opened
    never.Signal();   // does nothing
    PollSet poll({a.Get()}, never);
    EXPECT_EQ(poll.Wait(0), WaitResult::Timeout);
}

TEST(BlockingReceive, TimesOutAndAStopEndsItAtOnceAfterTheQueuedDatagrams) {
    OwnedDescriptor a = LoopbackSocket(), sender = LoopbackSocket();
    char buffer[16];
    sockaddr_in from;
    ASSERT_TRUE(kestro::SetReceiveTimeout(a.Get(), 20));
    EXPECT_EQ(kestro::ReceiveDatagram(a.Get(), buffer, sizeof(buffer), &from), -1);
    EXPECT_TRUE(kestro::NothingReceived(errno)) << errno;
    EXPECT_FALSE(kestro::NothingReceived(EBADF));

    // A receive that would wait a hang, cut short from another thread; the
    // stop may come before the receive has begun, or while it waits.
    ASSERT_TRUE(kestro::SetReceiveTimeout(a.Get(), kestro_test::kHangMs));
    const char text[] = "queued";
    long first = -2, second = -2;
    std::atomic<bool> receiving{false};
    std::thread receiver([&] {
        receiving.store(true);
        first = kestro::ReceiveDatagram(a.Get(), buffer, sizeof(buffer), &from);
        second = kestro::ReceiveDatagram(a.Get(), buffer, sizeof(buffer), &from);
    });
    ASSERT_TRUE(kestro_test::WaitUntil([&] { return receiving.load(); }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(kestro::StopReceiving(a.Get()));
    receiver.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kestro_test::kHangMs / 2));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);

    // Datagrams queued before the stop still come, then the end; sending still works.
    OwnedDescriptor b = LoopbackSocket();
    const sockaddr_in toB = Address("127.0.0.1", BoundPort(b.Get()));
    ASSERT_EQ(kestro::SendDatagram(sender.Get(), text, sizeof(text), toB), static_cast<long>(sizeof(text)));
    ASSERT_TRUE(kestro_test::WaitUntil([&] {
        char peek;
        return recv(b.Get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }));
    ASSERT_TRUE(kestro::StopReceiving(b.Get()));
    ASSERT_EQ(kestro::ReceiveDatagram(b.Get(), buffer, sizeof(buffer), &from), static_cast<long>(sizeof(text)));
    EXPECT_STREQ(buffer, "queued");
    EXPECT_EQ(kestro::ReceiveDatagram(b.Get(), buffer, sizeof(buffer), &from), 0);
    EXPECT_EQ(kestro::SendDatagram(b.Get(), text, sizeof(text), Address("127.0.0.1", BoundPort(a.Get()))),
              static_cast<long>(sizeof(text)));
}
