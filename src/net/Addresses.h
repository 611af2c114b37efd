// Address helpers the engines and discovery share: dotted text for log lines,
// the first of the machine's own addresses, and the reverse lookup of a
// host's name.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>

#include "KestroLib.h"

namespace kestro {

// Dotted text of an IPv4 address. inet_ntoa's static buffer would race
// between the library's threads; this one lives on the caller's stack.
struct DottedAddress {
    char text[INET_ADDRSTRLEN];
    explicit DottedAddress(in_addr a) {
        if (!inet_ntop(AF_INET, &a, text, sizeof(text))) text[0] = '\0';
    }
    explicit DottedAddress(const sockaddr_in& s) : DottedAddress(s.sin_addr) {}
};

// What FirstLocalAddress logs; each caller has lines of its own.
struct LocalAddressMessages {
    const char* unresolved;  // the machine's name does not resolve (Verbosity_Error)
    const char* none;        // it resolves to no address (Verbosity_Error)
    const char* several;     // more than one address; the first is used (Verbosity_Warning)
};

// The first address the machine's own name resolves to
// (KestroHelper::GetLocalIPAddresses), or INADDR_NONE after logging why.
in_addr FirstLocalAddress(const LocalAddressMessages& messages);

// The host's official name for `address` (network byte order), cut to fit
// `capacity` (> 0) and terminated. False when the resolver knows no name;
// `name` is then untouched. Blocks for as long as the resolver takes.
bool ReverseLookup(const uint8_t address[4], char* name, size_t capacity);

}  // namespace kestro
