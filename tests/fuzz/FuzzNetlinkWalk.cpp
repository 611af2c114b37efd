// The rtnetlink message walk of the interface enumeration, over buffers
// instead of a socket. Input: a 16-bit little-endian split, one byte that
// makes the allocator fail after that many allocations (0: never), then the
// link dump (up to the split) and the address dump (the rest). The dumps
// answer port 0x4b53, sequence 7. Every list built must be well formed, and
// nothing may leak, also when memory runs out half-way.
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "FuzzCommon.h"
#include "net/Netlink.h"

namespace {

constexpr kestro::netlink::DumpId kId{0x4b53, 7};
int allocationsLeft = -1;  // -1: never fail

void* FailingAllocate(size_t n) {
    if (allocationsLeft == 0) return nullptr;
    if (allocationsLeft > 0) --allocationsLeft;
    return std::malloc(n);
}
const kestro::netlink::Allocator kFailing{FailingAllocate, std::free};

void CheckAddress(const sockaddr* a) {
    if (!a) return;
    if (a->sa_family == AF_INET) {
        volatile uint32_t v = reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr;
        (void)v;
    } else if (a->sa_family == AF_PACKET) {
        // Hardware addresses may be longer than sll_addr; the entry's storage
        // must hold all sll_halen bytes (the sanitizer checks the reads).
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(a);
        const unsigned char* hw = reinterpret_cast<const unsigned char*>(ll) + offsetof(sockaddr_ll, sll_addr);
        volatile unsigned sum = 0;
        for (unsigned i = 0; i < ll->sll_halen; ++i) sum = sum + hw[i];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    size_t split = static_cast<size_t>(data[0]) | (static_cast<size_t>(data[1]) << 8);
    allocationsLeft = data[2] == 0 ? -1 : data[2] - 1;
    const uint8_t* dumps = data + 3;
    const size_t length = size - 3;
    if (split > length) split = length;
    // Exact-size copies, so an over-read of either dump is caught.
    unsigned char* links = static_cast<unsigned char*>(std::malloc(split ? split : 1));
    unsigned char* addresses = static_cast<unsigned char*>(std::malloc(length - split ? length - split : 1));
    std::memcpy(links, dumps, split);
    std::memcpy(addresses, dumps + split, length - split);

    kestro::netlink::SetAllocatorForTesting(&kFailing);
    ifaddrs* list = reinterpret_cast<ifaddrs*>(1);
    int rc = kestro::netlink::BuildIfAddrsFromBuffers(links, split, addresses, length - split, kId, &list);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == -1) FUZZ_CHECK(list == nullptr);
    for (ifaddrs* e = list; rc == 0 && e; e = e->ifa_next) {
        FUZZ_CHECK(e->ifa_name != nullptr);
        FUZZ_CHECK(std::strlen(e->ifa_name) < 4096);
        CheckAddress(e->ifa_addr);
        CheckAddress(e->ifa_netmask);
        CheckAddress(e->ifa_broadaddr);
    }
    if (rc == 0) kestro::netlink::FreeIfAddrs(list);
    kestro::netlink::SetAllocatorForTesting(nullptr);
    std::free(links);
    std::free(addresses);
    return 0;
}
