// Socket helpers, on loopback only. Binding to an address this machine does
// not have fails locally and sends nothing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KestroLib.h"
#include "support/Emulator.h"
#include "support/LogCapture.h"
#include "support/Net.h"
#include "support/Process.h"
#include "support/Timing.h"

namespace {

using kestro_test::DescriptorCount;
using kestro_test::LogCapture;

unsigned int Ipv4(const char* text) {
    return inet_addr(text);
}

in_addr InAddr(const char* text) {
    in_addr a;
    a.s_addr = inet_addr(text);
    return a;
}

// Starts from -1 so that a failed read cannot pass for an option that is 0 or 1. The check is an
// EXPECT because gtest's ASSERT macros need a function that returns void.
int IntOption(int s, int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    EXPECT_EQ(getsockopt(s, level, name, &value, &size), 0);
    return value;
}

// The port comes back in network byte order, so callers use ntohs before passing it on as a
// number. The structure is cleared first, so a failed getsockname shows up as address 0 and port
// 0.
sockaddr_in LocalName(int s) {
    sockaddr_in sa;
    socklen_t size = sizeof(sa);
    std::memset(&sa, 0, sizeof(sa));
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&sa), &size), 0);
    return sa;
}

// Builds the exact text the helpers are expected to log, so a change to their wording has to be
// made here too.
std::string SocketErrorLine(int error) {
    return "Socket error " + std::to_string(error) + ": " + std::strerror(error);
}

// Receives one datagram, or returns an empty string after a hang's wait.
std::string ReceiveOne(int s) {
    // Polling first turns a lost datagram into a failed comparison instead of a recv that blocks
    // forever. A datagram of zero length also gives an empty string, so tests must send some
    // payload.
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, kestro_test::kHangMs) != 1) return "";
    char buffer[256];
    ssize_t n = recv(s, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

TEST(SocketHelpers, DescriptorValidity) {
    // Descriptor 0 counts as valid: the boundary lies between -1 and 0, not between 0 and 1.
    const struct {
        int fd;
        bool valid;
    } cases[] = {{0, true}, {7, true}, {-1, false}, {-2, false}};
    for (const auto& c : cases) EXPECT_EQ(KestroHelper::IsSocketValid(c.fd), c.valid) << c.fd;
}

TEST(SocketHelpers, SendOnMissingOrBadDescriptor) {
    char data[] = "ping";
    for (bool broadcast : {true, false}) {
        SCOPED_TRACE(broadcast ? "Broadcast" : "SendToAddress");
        // Both send functions must treat descriptors alike, so one lambda hides which is called.
        // The length 4 leaves out the terminating zero of "ping".
        auto send = [&](int fd) {
            return broadcast ? KestroHelper::Broadcast(fd, 1510, data, 4)
                             : KestroHelper::SendToAddress(fd, 1510, InAddr("127.0.0.1"), data, 4);
        };
        LogCapture log;
        // -1 means "no socket": nothing is sent and nothing reported.
        EXPECT_EQ(send(-1), 0);
        EXPECT_TRUE(log.Lines().empty());
        // Any other invalid descriptor reaches the system call and fails.
        EXPECT_EQ(send(-2), -1);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, Verbosity_Error);
        EXPECT_EQ(log.Lines()[0].text, SocketErrorLine(EBADF));
    }
}

TEST(SocketHelpers, BindToForeignAddressFailsOnceAndCloses) {
    for (bool broadcasting : {false, true}) {
        SCOPED_TRACE(broadcasting ? "CreateSocketForBroadcasting" : "CreateUDPSocket");
        LogCapture log;
        // Counted once the log capture exists, so any descriptor the capture may hold is on both
        // sides of the later comparison.
        const int before = DescriptorCount();
        int s = broadcasting ? KestroHelper::CreateSocketForBroadcasting(Ipv4("192.0.2.123"), 0)
                             : KestroHelper::CreateUDPSocket(Ipv4("192.0.2.123"), 0);
        EXPECT_EQ(s, -1);
        EXPECT_EQ(DescriptorCount(), before) << "the half-made socket must be closed";
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, Verbosity_Error);
        EXPECT_EQ(log.Lines()[0].text, SocketErrorLine(EADDRNOTAVAIL));
    }
}

TEST(SocketHelpers, FactoryWithoutDescriptorsReportsTheRealCause) {
    // With the descriptor limit at the lowest free number, socket() itself
    // fails with EMFILE; that, not a later call's EBADF, is what the user sees.
    const int lowestFree = dup(0);
    // dup returns the lowest unused number. Closing it again frees that number, so it is the one
    // the next socket() would get.
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lambdas capture nothing, so they convert to plain function pointers and the table can
    // hold all three signatures in one form.
    const struct {
        const char* name;
        int (*create)();
    } factories[] = {
        {"CreateUDPSocket", [] { return KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), 0); }},
        {"CreateSocketForBroadcasting", [] { return KestroHelper::CreateSocketForBroadcasting(Ipv4("127.0.0.1"), 0); }},
        {"CreateMultiCast",
         [] { return KestroHelper::CreateMultiCast(InAddr("127.0.0.1"), 0, InAddr("239.255.42.199")); }},
    };
    for (const auto& f : factories) {
        SCOPED_TRACE(f.name);
        LogCapture log;
        rlimit low = saved;
        // RLIMIT_NOFILE is one more than the highest number allowed. If lowestFree is 5, a limit
        // of 5 permits 0 to 4, all in use, so the next socket() fails. Only the soft limit moves,
        // so it can be raised back without privileges.
        low.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        const int s = f.create();
        // Restored before the result is checked, because a failing assertion returns from the test
        // and would leave the rest of the process unable to open anything.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_EQ(s, -1);
        if (s >= 0) close(s);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, Verbosity_Error);
        EXPECT_EQ(log.Lines()[0].text, SocketErrorLine(EMFILE));
    }
}

TEST(SocketHelpers, FactoriesSetTheirOptions) {
    LogCapture log;
    int udp = KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), 0);
    int bcast = KestroHelper::CreateSocketForBroadcasting(Ipv4("127.0.0.1"), 0);
    ASSERT_GE(udp, 0);
    ASSERT_GE(bcast, 0);
    for (int s : {udp, bcast}) {
        EXPECT_EQ(LocalName(s).sin_addr.s_addr, Ipv4("127.0.0.1"));
        // Zero is the same in either byte order, so no ntohs is needed to see that the system
        // picked a port.
        EXPECT_NE(LocalName(s).sin_port, 0);
        EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_REUSEADDR), 0);  // a chosen port is never shared
        EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
        EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    }
    // IP_PMTUDISC_DO sets the don't-fragment flag: a datagram larger than the path MTU is refused
    // with EMSGSIZE instead of being split.
    EXPECT_EQ(IntOption(udp, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
    EXPECT_EQ(IntOption(bcast, SOL_SOCKET, SO_BROADCAST), 1);
    // Without SO_BROADCAST, Linux refuses a send to a broadcast address with EACCES, so only the
    // broadcasting factory turns it on.
    EXPECT_EQ(IntOption(udp, SOL_SOCKET, SO_BROADCAST), 0);
    EXPECT_TRUE(log.Lines().empty());
    KestroHelper::ShutdownSocket(&udp);
    KestroHelper::ShutdownSocket(&bcast);
}

// Sockets whose port the system chooses each get a port of their own: no two
// live ones share one (datagrams to a shared port reach only one of them, so
// a client would take another's frames and replies). A port the caller names
// may be bound again.
TEST(SocketHelpers, ChosenPortsAreNeverSharedNamedOnesMayBe) {
    constexpr int kSockets = 1000;  // shared ports showed by the dozen at this count
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit raised = saved;
    const rlim_t wanted = static_cast<rlim_t>(DescriptorCount() + kSockets + 64);
    // An unprivileged process may raise its soft limit only as far as the hard one, so the request
    // is capped there and the socket count below adapts.
    if (raised.rlim_cur < wanted) raised.rlim_cur = std::min(wanted, raised.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Keeps 32 descriptors spare. With 10 open and a hard limit of 512, the soft limit becomes at
    // most 512 and 512 - 10 - 32 = 470 sockets are made; with a limit of 1074 the sum is 1032 and
    // kSockets caps it at 1000.
    const int count = std::min<int>(kSockets, static_cast<int>(raised.rlim_cur) - DescriptorCount() - 32);
    std::vector<int> sockets;
    std::set<uint16_t> ports;
    int shared = 0;
    for (int i = 0; i < count; ++i) {
        // Alternating the factories also catches a port shared between one kind of socket and the
        // other.
        const int s = i % 2 ? KestroHelper::CreateSocketForBroadcasting(Ipv4("127.0.0.1"), 0)
                            : KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), 0);
        ASSERT_GE(s, 0);
        sockets.push_back(s);
        if (!ports.insert(ntohs(LocalName(s).sin_port)).second) ++shared;
    }
    // Not fatal, so the sockets are still closed and the limit is still restored when ports
    // collide.
    EXPECT_EQ(shared, 0) << "of " << count << " sockets";
    for (int s : sockets) close(s);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    const uint16_t named = kestro_test::FreeUdpPort();
    ASSERT_NE(named, 0);
    int first = KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), named);
    // Bound while the first socket is still open. Linux allows this only if both sockets set
    // SO_REUSEADDR before they bind.
    int second = KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), named);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);
    if (first >= 0) {
        EXPECT_EQ(IntOption(first, SOL_SOCKET, SO_REUSEADDR), 1);
    }
    KestroHelper::ShutdownSocket(&first);
    KestroHelper::ShutdownSocket(&second);
}

TEST(SocketHelpers, SendToAddressDeliversOnLoopback) {
    int receiver = KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), 0);
    int sender = KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), 0);
    ASSERT_GE(receiver, 0);
    ASSERT_GE(sender, 0);
    char data[] = "hello";
    // The port is passed in host byte order but the address in network order. The return value is
    // the number of bytes sent.
    EXPECT_EQ(KestroHelper::SendToAddress(sender, ntohs(LocalName(receiver).sin_port), InAddr("127.0.0.1"), data, 5),
              5);
    EXPECT_EQ(ReceiveOne(receiver), "hello");
    {
        LogCapture log;
        // A negative length must come back as an error with one log line, not be taken as an empty
        // send. The capture opens after the successful send, so that line belongs to this call.
        EXPECT_EQ(
            KestroHelper::SendToAddress(sender, ntohs(LocalName(receiver).sin_port), InAddr("127.0.0.1"), data, -1),
            -1);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].text, SocketErrorLine(EINVAL));
    }
    KestroHelper::ShutdownSocket(&receiver);
    KestroHelper::ShutdownSocket(&sender);
}

TEST(SocketHelpers, MulticastJoinsGroupAndReportsGrantedBuffer) {
    LogCapture log;
    const in_addr group = InAddr("239.255.42.199");
    int s = KestroHelper::CreateMultiCast(InAddr("127.0.0.1"), 0, group);
    ASSERT_GE(s, 0);
    EXPECT_EQ(LocalName(s).sin_addr.s_addr, group.s_addr) << "bound to the group, not the interface";
    // Set even though the port is 0, unlike in CreateUDPSocket, which leaves it off for a port the
    // system chooses.
    EXPECT_EQ(IntOption(s, SOL_SOCKET, SO_REUSEADDR), 1);
    // Linux reports twice what it was asked for (or its cap), so the warning
    // carries whatever the read-back gave.
    const int granted = IntOption(s, SOL_SOCKET, SO_RCVBUF);
    // The comparison is exact, so a larger buffer warns as well. For example, a system cap of
    // 212992 below the request reads back as 425984 and must produce the warning.
    if (granted != 1048576) {
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_EQ(log.Lines()[0].level, Verbosity_Warning);
        EXPECT_EQ(log.Lines()[0].text, "[HELPER] ReceiveBuffer size = " + std::to_string(granted));
    } else {
        EXPECT_TRUE(log.Lines().empty());
    }

    // A datagram sent to the group over loopback arrives.
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    in_addr loopback = InAddr("127.0.0.1");
    // Picks loopback as the outgoing interface. Otherwise the routing table decides, and the
    // datagram could leave through a real interface or find no route.
    const int set = setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof(loopback));
    // Saved at once, since the calls that follow may overwrite errno.
    const int error = errno;
    // Skips only under an emulator and only for this error; run natively, the same failure still
    // fails the assertion below. GTEST_SKIP returns from the test, so both sockets are closed
    // first.
    if (set != 0 && error == ENOPROTOOPT && !kestro_test::Emulator().empty()) {
        close(sender);
        KestroHelper::ShutdownSocket(&s);
        GTEST_SKIP() << "the emulator (" << kestro_test::Emulator()
                     << ") does not translate setsockopt(IP_MULTICAST_IF), which the sender needs: "
                        "the join is checked, the delivery is not";
    }
    ASSERT_EQ(set, 0) << std::strerror(error);
    // Because the socket is bound to the group, its own name is already the destination: group
    // address and chosen port, both in network order.
    sockaddr_in to = LocalName(s);
    ASSERT_EQ(sendto(sender, "frame", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    EXPECT_EQ(ReceiveOne(s), "frame");
    close(sender);
    KestroHelper::ShutdownSocket(&s);
}

TEST(SocketHelpers, MulticastWithNonGroupAddressFailsOnce) {
    LogCapture log;
    const int before = DescriptorCount();
    EXPECT_EQ(KestroHelper::CreateMultiCast(InAddr("127.0.0.1"), 0, InAddr("127.0.0.1")), -1);
    EXPECT_EQ(DescriptorCount(), before);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].level, Verbosity_Error);
    EXPECT_EQ(log.Lines()[0].text.rfind("Socket error ", 0), 0u);
}

TEST(SocketHelpers, ShutdownActsOnceAndQuietly) {
    LogCapture log;
    KestroHelper::ShutdownSocket(nullptr);
    int none = -1;
    KestroHelper::ShutdownSocket(&none);
    EXPECT_EQ(none, -1);

    int s = KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), 0);
    ASSERT_GE(s, 0);
    // ShutdownSocket overwrites s with -1, so the number is kept here to ask the system about it
    // afterwards.
    const int fd = s;
    KestroHelper::ShutdownSocket(&s);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
    KestroHelper::ShutdownSocket(&s);  // the field now holds -1: nothing happens
    EXPECT_EQ(s, -1);
    // On Linux, shutdown() on an unconnected UDP socket returns ENOTCONN although it takes effect,
    // so reporting that result would break this expectation.
    EXPECT_TRUE(log.Lines().empty());
}

TEST(SocketHelpers, ShutdownWakesABlockedReceiver) {
    int s = KestroHelper::CreateUDPSocket(Ipv4("127.0.0.1"), 0);
    ASSERT_GE(s, 0);
    int copy = dup(s);  // keeps the socket open after ShutdownSocket closes s
    ASSERT_GE(copy, 0);
    int woke = -1;
    // woke is written by the thread and read only after join, so it needs no lock. No sleep is
    // needed either: the shutdown state lasts, so a poll that starts late also returns at once.
    std::thread waiter([copy, &woke] {
        pollfd p{copy, POLLIN, 0};
        woke = poll(&p, 1, kestro_test::kHangMs);
    });
    // The shutdown marks the socket itself, so a waiter on any descriptor of
    // it returns at once instead of waiting out its time-out (0); the
    // time-out is a hang's.
    KestroHelper::ShutdownSocket(&s);
    waiter.join();
    EXPECT_EQ(woke, 1);
    close(copy);
}

TEST(SocketHelpers, ErrorTextLeavesErrnoAlone) {
    // Set to a different error from the one looked up, so any change to errno during the lookup
    // would show.
    errno = ENOSPC;
    EXPECT_EQ(KestroHelper::GetSocketErrorText(EBADF), std::strerror(EBADF));
    EXPECT_EQ(errno, ENOSPC);

    LogCapture log;
    // Assigned after the capture is constructed, so that its setup cannot disturb the value
    // ProcessSocketError is to pick up.
    errno = ECONNREFUSED;
    EXPECT_EQ(KestroHelper::ProcessSocketError(), ECONNREFUSED);
    EXPECT_EQ(errno, ECONNREFUSED);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, SocketErrorLine(ECONNREFUSED));
}

TEST(SocketHelpers, ErrorTextIsThreadSafe) {
    // Numbers without a name make the C library format "Unknown error N"; a
    // shared buffer would mix up the threads' texts.
    std::vector<std::thread> threads;
    // One slot for each thread, sized before any starts, so the counters need no lock and never
    // move in memory.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            // Each thread asks for its own number: thread 3 must always read "Unknown error 5003",
            // so a text from any other thread counts as wrong.
            const int error = 5000 + t;
            const std::string expected = "Unknown error " + std::to_string(error);
            for (int i = 0; i < 2000; ++i)
                if (KestroHelper::GetSocketErrorText(error) != expected) ++wrong[t];
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
