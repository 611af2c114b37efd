// The library's own interface enumeration over rtnetlink.
//
// GetIfAddrs/FreeIfAddrs keep the contract of the standard getifaddrs and
// freeifaddrs: one linked list of struct ifaddrs, interface entries (family
// AF_PACKET, from the link dump) first, then one entry per address (from the
// address dump), released as a whole with one call. The library itself calls
// these internal names, never the exported standard ones (see Netlink.cpp).
#pragma once

#include <ifaddrs.h>

#include <cstddef>
#include <cstdint>

namespace kestro {
namespace netlink {

// 0 and a list in *result, or -1 with *result null. Nothing is logged; errno
// is what the failing system call left, or the error the kernel answered a
// dump with.
int GetIfAddrs(ifaddrs** result) noexcept;
// Releases a whole list from GetIfAddrs (or BuildIfAddrs*); null does nothing.
void FreeIfAddrs(ifaddrs* list) noexcept;

// Which messages of a dump answer this call: the port id the kernel gave our
// socket and the sequence number of the request.
struct DumpId {
    uint32_t portId;
    uint32_t sequence;
};

// One received datagram, kept in arrival order; `data` holds `length` bytes.
struct NetlinkBuffer {
    NetlinkBuffer* next;
    unsigned char* data;
    size_t length;
};

constexpr size_t kDefaultReceiveBuffer = 4096;

// Sends a dump request of `type` (RTM_GETLINK or RTM_GETADDR) for every family
// and gathers every datagram up to the one that ends the dump. Null on failure
// (send or receive error, or the kernel answered with an error), with errno
// set to that error. A datagram larger than `initialBuffer` is still received
// whole.
NetlinkBuffer* RequestNetlinkDump(int socket, uint16_t type, DumpId id,
                                  size_t initialBuffer = kDefaultReceiveBuffer) noexcept;
void FreeNetlinkBuffers(NetlinkBuffer* list) noexcept;

// Builds the list from the datagrams of a link dump and of an address dump.
// Returns 0, or -1 with *result null when memory runs out. Address messages
// whose interface the link dump did not name are skipped.
int BuildIfAddrs(const NetlinkBuffer* links, const NetlinkBuffer* addresses, DumpId id, ifaddrs** result) noexcept;
// The same over two plain buffers, each holding one dump's messages; needs no
// socket, so tests and the fuzzer drive the message walk directly.
int BuildIfAddrsFromBuffers(const void* linkDump, size_t linkLength, const void* addressDump, size_t addressLength,
                            DumpId id, ifaddrs** result) noexcept;

// Memory for entries and received datagrams. Tests swap in an allocator that
// fails on demand; null restores malloc/free. Only swap it while no
// enumeration runs, and free lists with the allocator that made them.
struct Allocator {
    void* (*allocate)(size_t);
    void (*release)(void*);
};
void SetAllocatorForTesting(const Allocator* allocator) noexcept;

}  // namespace netlink
}  // namespace kestro
