// Shared pieces of the fault, churn, load and spoofing tests: loopback hosts
// on fresh ports and groups, a frame recorder, a plain multicast receiver for
// reference counts and a datagram-dropping relay. Waits, ports and the
// process's own counts come from tests/support.
#pragma once

#include <arpa/inet.h>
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
#include "protocol/Packet.h"
#include "support/LoopbackHost.h"
#include "support/Net.h"
#include "support/Process.h"
#include "support/Timing.h"

namespace hardening {

using Clock = std::chrono::steady_clock;

using kestro_test::Address;
using kestro_test::BoundPort;
using kestro_test::DescriptorCount;
using kestro_test::FreeUdpPort;
using kestro_test::FreshGroup;
using kestro_test::HeapInUse;
using kestro_test::Instrumented;
using kestro_test::LoopbackHost;
using kestro_test::ParamsFor;
using kestro_test::RunningUnderValgrind;
using kestro_test::ThreadCount;
using kestro_test::WaitUntil;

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
        sockaddr_in a = Address("0.0.0.0", port);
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

    DroppingRelay(uint16_t hostPort, Rule rule) : host_(Address("127.0.0.1", hostPort)), rule_(std::move(rule)) {
        clientSide_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        hostSide_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Address("127.0.0.1", 0);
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

}  // namespace hardening
