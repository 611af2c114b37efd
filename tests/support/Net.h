// Loopback addresses, free ports and multicast groups for tests and
// benchmarks. Everything here stays on 127.0.0.0/8 or on a group a test
// joins on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestro_test {

inline sockaddr_in Address(const char* dotted, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

// A dotted address in network byte order, as the library keeps addresses.
inline uint32_t Ip(const char* dotted) {
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

inline uint16_t BoundPort(int socket) {
    sockaddr_in a;
    socklen_t length = sizeof(a);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// A UDP port on 127.0.0.1 that no socket held a moment ago: bound to port 0,
// read back, released. For ports that must be named before what uses them
// starts (a host's multicast data port); 0 if the system had none.
inline uint16_t FreeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    const sockaddr_in a = Address("127.0.0.1", 0);
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) port = BoundPort(s);
    close(s);
    return port;
}

// A multicast group per process and call, so that tests running side by side
// never share a stream.
inline std::string FreshGroup() {
    static std::atomic<int> counter{0};
    const int n = counter.fetch_add(1) * 7919 + static_cast<int>(getpid());
    return "239.255." + std::to_string(100 + (n / 250) % 150) + "." + std::to_string(1 + n % 250);
}

}  // namespace kestro_test
