// Ends a test's window of "nothing more may arrive" at a known point: once the
// host has answered a request sent to its command port now, it has handled
// every datagram that reached that port before (one socket, read in order).
// A client's last keep-alive or probe, still queued at the host when the
// client stopped, is then counted before the test takes its reading.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "protocol/Packet.h"
#include "support/Timing.h"

namespace kestro_test {

// Sends an echo request from a socket of its own to 127.0.0.1:commandPort
// and waits (up to kHangMs) for the answer. The host counts one more echo
// request; it registers no client for it.
inline bool HostCaughtUp(uint16_t commandPort) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(commandPort);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::unique_ptr<sPacket> p(new sPacket());
    kestro::BuildEchoRequest(*p, 0x4b435550ULL);
    bool answered = false;
    if (sendto(s, p.get(), static_cast<size_t>(kestro::WireSize(*p)), 0, reinterpret_cast<sockaddr*>(&host),
               sizeof(host)) >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMs);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            pollfd wait{s, POLLIN, 0};
            if (poll(&wait, 1, 100) != 1) continue;
            answered = recv(s, p.get(), sizeof(sPacket), 0) > 0 && p->messageId == KST_ECHO_REPLY;
        }
    }
    close(s);
    return answered;
}

}  // namespace kestro_test
