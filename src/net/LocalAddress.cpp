// Choosing the local IPv4 address a client binds to: strict parsing of an
// address the application names, the addresses the machine's own name
// resolves to, and the address the routing table would use to reach a host.
//
// The name look-up uses the re-entrant gethostbyname_r with a buffer on the
// heap that grows while the resolver asks for more, so concurrent callers
// never share the resolver's static result.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "KestroLib.h"
#include "log/Log.h"
#include "net/Addresses.h"

namespace {

constexpr unsigned short kRouteQueryPort = 1510;
constexpr int kFallbackCapacity = 10;
constexpr size_t kHostNameBytes = 512;
// Far above what any host entry needs; stops a resolver that keeps asking.
constexpr size_t kMaxLookupBuffer = 1u << 20;

in_addr NoAddress() {
    in_addr a;
    a.s_addr = INADDR_NONE;
    return a;
}

// Asks the routing table which local address would carry traffic to the host.
// Connecting a datagram socket sends nothing. False when any step fails; the
// failures are silent because the caller falls back to the host name.
bool RouteQuery(const char* hostAddress, in_addr* out) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) return false;
    sockaddr_in target;
    std::memset(&target, 0, sizeof(target));
    target.sin_family = AF_INET;
    target.sin_port = htons(kRouteQueryPort);
    target.sin_addr.s_addr = inet_addr(hostAddress);
    bool ok = false;
    if (connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) == 0) {
        sockaddr_storage local;
        socklen_t size = sizeof(local);
        if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.ss_family == AF_INET) {
            *out = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr;
            ok = true;
        }
    }
    close(s);
    return ok;
}

}  // namespace

namespace KestroHelper {

int IPAddress_StringToAddr(const char* text, in_addr* result) {
    if (!text || !result) return Result_BadArgument;
    return inet_pton(AF_INET, text, result) == 1 ? Result_Ok : Result_BadArgument;
}

int GetLocalIPAddresses(unsigned int* addresses, int capacity) {
    InitializeSockets();
    char name[kHostNameBytes];
    name[0] = '\0';
    gethostname(name, sizeof(name));
    name[sizeof(name) - 1] = '\0';

    hostent entry;
    hostent* found = nullptr;
    int lookupError = 0;
    std::vector<char> work(1024);
    for (;;) {
        int rc = gethostbyname_r(name, &entry, work.data(), work.size(), &found, &lookupError);
        if (rc != ERANGE || work.size() >= kMaxLookupBuffer) break;
        work.resize(work.size() * 2);
    }
    if (!found) {
        UninitializeSockets();
        return -1;
    }

    int stored = 0;
    if (addresses && capacity > 0 && found->h_addrtype == AF_INET && found->h_length == 4 && found->h_addr_list) {
        for (char** a = found->h_addr_list; *a && stored < capacity; ++a) {
            std::memcpy(&addresses[stored], *a, 4);
            ++stored;
        }
    }
    UninitializeSockets();
    return stored;
}

in_addr GetBestLocalAddress(const char* hostAddress) {
    // Without a host there is no route to ask about, so a null text goes
    // straight to the choice by the machine's name.
    in_addr local;
    if (hostAddress && RouteQuery(hostAddress, &local)) return local;

    return kestro::FirstLocalAddress({"[Client] Unable to find local system.",
                                      "[Client] Unable to find local network interface.",
                                      "[Client] Detected more than one local network interface. Defaulting to first."});
}

}  // namespace KestroHelper

namespace kestro {

in_addr FirstLocalAddress(const LocalAddressMessages& messages) {
    unsigned int list[kFallbackCapacity];
    const int count = KestroHelper::GetLocalIPAddresses(list, kFallbackCapacity);
    if (count < 0) {
        KestroHelper::LogMessage(Verbosity_Error, "%s", messages.unresolved);
        return NoAddress();
    }
    if (count == 0) {
        KestroHelper::LogMessage(Verbosity_Error, "%s", messages.none);
        return NoAddress();
    }
    if (count > 1) KestroHelper::LogMessage(Verbosity_Warning, "%s", messages.several);
    in_addr local;
    local.s_addr = list[0];
    return local;
}

bool ReverseLookup(const uint8_t address[4], char* name, size_t capacity) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, address, 4);
    char host[NI_MAXHOST];
    // Re-entrant, unlike gethostbyaddr: several cores may look up at once.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0, NI_NAMEREQD) !=
        0)
        return false;
    size_t length = std::strlen(host);
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(name, host, length);
    name[length] = '\0';
    return true;
}

}  // namespace kestro
