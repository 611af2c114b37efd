// Dotted text of an IPv4 address for log lines. inet_ntoa's static buffer
// would race between the engines' threads; this one lives on the caller's stack.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kestro {

struct DottedAddress {
    char text[INET_ADDRSTRLEN];
    explicit DottedAddress(in_addr a) {
        if (!inet_ntop(AF_INET, &a, text, sizeof(text))) text[0] = '\0';
    }
    explicit DottedAddress(const sockaddr_in& s) : DottedAddress(s.sin_addr) {}
};

}  // namespace kestro
