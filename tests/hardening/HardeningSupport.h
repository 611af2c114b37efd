// Shared pieces of the fault, churn, load and spoofing tests: loopback hosts
// on fresh ports and groups, waits with deadlines, a frame recorder, a plain
// multicast receiver for reference counts, a datagram-dropping relay, and the
// process's own thread, descriptor and heap counts.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KestroLib.h"
#include "TestHost.h"
#include "TestTiming.h"
#include "protocol/Packet.h"

namespace hardening {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KESTRO_HAVE_VALGRIND_H 1
#endif
#endif

inline bool UnderValgrind() {
#ifdef KESTRO_HAVE_VALGRIND_H
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// True when instrumentation (sanitizers, valgrind) slows every call several
// times and replaces the allocator: repetitions are scaled down there, and
// heap figures come from the tool's own leak check instead.
inline bool Instrumented() {
    return kSanitized || UnderValgrind();
}

// True once `condition` holds. Without `ms` the wait gives up only at
// kestro_test::kHangMs: a wait for something that must happen. A window in
// which something must not happen names its `ms`, which stretches fivefold
// under instrumentation, as it slows every step.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = kestro_test::kHangMs) {
    return kestro_test::WaitUntil(condition, ms != kestro_test::kHangMs && Instrumented() ? 5 * ms : ms);
}

inline sockaddr_in Loopback(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline uint16_t BoundPort(int fd) {
    sockaddr_in a;
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// A port no socket holds right now (the system picks it).
inline uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    uint16_t port = BoundPort(fd);
    close(fd);
    return port;
}

// A group per process and call, so parallel tests never share a stream.
inline std::string FreshGroup() {
    static std::atomic<int> counter{0};
    int n = counter.fetch_add(1) * 7919 + static_cast<int>(getpid());
    return "239.255." + std::to_string(100 + (n / 250) % 150) + "." + std::to_string(1 + n % 250);
}

inline kestro::host::HostOptions LoopbackHost(bool multicast, double frameRate = 200) {
    kestro::host::HostOptions o;
    o.address = "127.0.0.1";
    o.multicast = multicast;
    o.multicastGroup = FreshGroup();
    o.dataPort = FreeUdpPort();
    o.frameRate = frameRate;
    return o;
}

inline sKestroClientConnectParams ParamsFor(const kestro::host::HostOptions& o, uint16_t commandPort) {
    sKestroClientConnectParams p;
    std::memset(&p, 0, sizeof(p));
    p.connectionType = o.multicast ? ConnectionType_Multicast : ConnectionType_Unicast;
    p.serverCommandPort = commandPort;
    p.serverDataPort = o.dataPort;
    p.serverAddress = "127.0.0.1";
    p.localAddress = "127.0.0.1";
    p.multicastAddress = o.multicastGroup.c_str();
    return p;
}

// What one client's callback saw. Called on the library's receive thread.
struct FrameRecorder {
    std::atomic<uint64_t> frames{0};
    std::atomic<int32_t> lastFrameNumber{-1};
    std::atomic<bool> sawForbidden{false};
    int32_t forbiddenFrameNumber = -12345;
    std::mutex numbersMutex;
    std::set<int32_t> numbers;  // only filled when `keepNumbers`
    bool keepNumbers = false;

    static void Callback(sFrameOfMocapData* frame, void* context) {
        auto* self = static_cast<FrameRecorder*>(context);
        if (frame->frameNumber == self->forbiddenFrameNumber) self->sawForbidden.store(true);
        self->lastFrameNumber.store(frame->frameNumber);
        if (self->keepNumbers) {
            std::lock_guard<std::mutex> lock(self->numbersMutex);
            self->numbers.insert(frame->frameNumber);
        }
        self->frames.fetch_add(1);
    }
    size_t Distinct() {
        std::lock_guard<std::mutex> lock(numbersMutex);
        return numbers.size();
    }
};

// A plain socket joined to the group on loopback, counting KST_FRAME
// datagrams: the reference for what the system delivered at all.
class PlainReceiver {
public:
    PlainReceiver(const std::string& group, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        int big = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        sockaddr_in a = Loopback(port, "0.0.0.0");
        inet_pton(AF_INET, group.c_str(), &a.sin_addr);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ip_mreq m;
        inet_pton(AF_INET, group.c_str(), &m.imr_multiaddr);
        inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
        ok_ = ok_ && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0;
        thread_ = std::thread([this] { Run(); });
    }
    ~PlainReceiver() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    bool Ok() const { return ok_; }
    uint64_t Frames() const { return frames_.load(); }
    uint64_t FramesFrom(const char* ip) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = senders_.find(ip);
        return it == senders_.end() ? 0 : static_cast<uint64_t>(it->second);
    }

private:
    void Run() {
        std::vector<char> buffer(sizeof(sPacket));
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from;
            socklen_t n = sizeof(from);
            ssize_t got = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got < 4) continue;
            uint16_t id;
            std::memcpy(&id, buffer.data(), 2);
            if (id != KST_FRAME) continue;
            frames_.fetch_add(1);
            std::lock_guard<std::mutex> lock(mutex_);
            ++senders_[inet_ntoa(from.sin_addr)];
        }
    }
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_{0};
    mutable std::mutex mutex_;
    std::map<std::string, int> senders_;
    std::thread thread_;
};

// A relay between a client and the host's command port that can drop chosen
// datagrams. The client talks to the relay's port; the relay talks to the
// host from a socket of its own and passes replies back from the port the
// client contacted, so the client never notices it. Both run on loopback.
class DroppingRelay {
public:
    // Decides per datagram; `toHost` tells the direction. True: drop it.
    using Rule = std::function<bool(const sPacket& p, size_t length, bool toHost)>;

    DroppingRelay(uint16_t hostPort, Rule rule) : host_(Loopback(hostPort)), rule_(std::move(rule)) {
        clientSide_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        hostSide_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        bind(clientSide_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        bind(hostSide_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        thread_ = std::thread([this] { Run(); });
    }
    ~DroppingRelay() {
        stop_ = true;
        thread_.join();
        close(clientSide_);
        close(hostSide_);
    }
    uint16_t Port() const { return BoundPort(clientSide_); }
    int Dropped() const { return dropped_.load(); }

private:
    void Run() {
        std::unique_ptr<sPacket> p(new sPacket());
        while (!stop_) {
            pollfd fds[2] = {{clientSide_, POLLIN, 0}, {hostSide_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                sockaddr_in from;
                socklen_t n = sizeof(from);
                ssize_t got = recvfrom(fds[i].fd, p.get(), sizeof(sPacket), 0, reinterpret_cast<sockaddr*>(&from), &n);
                if (got < 4) continue;
                const bool toHost = i == 0;
                if (toHost) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    client_ = from;
                }
                if (rule_(*p, static_cast<size_t>(got), toHost)) {
                    dropped_.fetch_add(1);
                    continue;
                }
                sockaddr_in to;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    to = toHost ? host_ : client_;
                }
                sendto(toHost ? hostSide_ : clientSide_, p.get(), static_cast<size_t>(got), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            }
        }
    }
    sockaddr_in host_;
    sockaddr_in client_{};
    Rule rule_;
    int clientSide_ = -1, hostSide_ = -1;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::atomic<int> dropped_{0};
    std::thread thread_;
};

// What the process holds right now.
inline int CountEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
inline int ThreadCount() {
    return CountEntries("/proc/self/task");
}
inline int DescriptorCount() {
    return CountEntries("/proc/self/fd") - 1;
}  // less the one opendir holds
inline size_t HeapInUse() {
    return mallinfo2().uordblks;
}

}  // namespace hardening
