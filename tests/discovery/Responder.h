// A tiny host for the discovery tests: answers discovery broadcasts inside a
// namespace of its own, as a current host (KST_HOST_INFO) or as a legacy one
// (KST_UNRECOGNIZED_REQUEST to discovery, KST_HOST_INFO to KST_CONNECT).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Netns.h"
#include "protocol/Packet.h"

namespace netns_test {

struct ResponderOptions {
    std::string ns;
    uint16_t port = 0;  // 0: ephemeral, read back with Port()
    bool legacy = false;
    bool extended = true;  // 279-byte host info, else 264
    std::string appName = "HostB";
    int copies = 1;         // identical answers sent for each request
    int answerDelayMs = 0;  // waited before answering
    // Malformed answers: a host info whose payload is only this many bytes
    // (nDataBytes says so), or a datagram cut to this many bytes although its
    // header announces the full payload. 0: well-formed.
    int shortPayload = 0;
    int cutDatagram = 0;
    // After each answer, one more datagram: a host info header announcing 100
    // payload bytes, of which only 4 follow. The client drops it with the
    // debug line kTrailerLine; once that line shows, the client has handled
    // the answer sent before it to the same socket.
    bool trailer = false;
};

constexpr int kTrailerBytes = 8;
constexpr const char* kTrailerLine =
    "Server Discovery: Dropped a 8-byte datagram that is shorter than its header announces.";

class Responder {
public:
    explicit Responder(ResponderOptions o) : options_(std::move(o)) {
        thread_ = std::thread([this] { Run(); });
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return state_ != kStarting; });  // Run() always leaves kStarting
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool Ok() const { return state_ == kListening; }
    uint16_t Port() const { return port_; }
    int Discoveries() const { return discoveries_; }
    int Connects() const { return connects_; }

    // The extended fields this responder sends, for the tests to compare.
    static constexpr uint64_t kClock = 10000000;
    static constexpr uint16_t kDataPort = 1511;
    static constexpr uint8_t kGroup[4] = {239, 255, 42, 99};

private:
    enum State { kStarting, kListening, kFailed };

    void Run() {
        int s = -1;
        bool ok = EnterNamespace(options_.ns);
        if (ok) {
            s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);  // directed broadcasts reach only a wildcard bind
            a.sin_port = htons(options_.port);
            socklen_t len = sizeof(a);
            ok = s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                 getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
            port_ = ntohs(a.sin_port);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = ok ? kListening : kFailed;
        }
        ready_.notify_all();
        if (ok) Serve(s);
        if (s >= 0) close(s);
    }

    void Serve(int s) {
        std::unique_ptr<sPacket> in(new sPacket());
        std::unique_ptr<sPacket> out(new sPacket());
        std::unique_ptr<sPacket> trailer(new sPacket());
        while (!stop_) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(s, in.get(), sizeof(sPacket), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < kestro::kPacketHeaderBytes) continue;
            bool answer = false;
            if (in->messageId == KST_DISCOVERY) {
                ++discoveries_;
                if (options_.legacy)
                    kestro::BuildEmpty(*out, KST_UNRECOGNIZED_REQUEST);
                else
                    BuildAnswer(*out);
                answer = true;
            } else if (in->messageId == KST_CONNECT) {
                ++connects_;
                BuildAnswer(*out);
                answer = true;
            }
            if (!answer) continue;
            if (options_.answerDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(options_.answerDelayMs));
            size_t length = static_cast<size_t>(kestro::WireSize(*out));
            if (out->messageId == KST_HOST_INFO && options_.shortPayload) {
                out->nDataBytes = static_cast<uint16_t>(options_.shortPayload);
                length = static_cast<size_t>(kestro::WireSize(*out));
            }
            if (options_.cutDatagram) length = static_cast<size_t>(options_.cutDatagram);
            for (int i = 0; i < options_.copies; ++i)
                sendto(s, out.get(), length, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
            if (options_.trailer) {
                trailer->messageId = KST_HOST_INFO;
                trailer->nDataBytes = 100;
                sendto(s, trailer.get(), kTrailerBytes, 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
            }
        }
    }

    void BuildAnswer(sPacket& p) const {
        kestro::HostInfoPayload info;
        std::memset(info.hostApp, 0, sizeof(info.hostApp));
        std::strncpy(info.hostApp, options_.appName.c_str(), sizeof(info.hostApp) - 1);
        const uint8_t appVersion[4] = {4, 1, 0, 2};
        const uint8_t protocol[4] = {3, 1, 0, 0};
        std::memcpy(info.hostAppVersion, appVersion, 4);
        std::memcpy(info.protocolVersion, protocol, 4);
        info.extended = options_.extended;
        info.highResClockFrequency = kClock;
        info.dataPort = kDataPort;
        info.multicast = 1;
        std::memcpy(info.multicastAddress, kGroup, 4);
        kestro::BuildHostInfo(p, info);
    }

    ResponderOptions options_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<State> state_{kStarting};
    std::atomic<uint16_t> port_{0};
    std::atomic<int> discoveries_{0};
    std::atomic<int> connects_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace netns_test
