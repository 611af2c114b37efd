// getifaddrs/freeifaddrs built directly on rtnetlink.
//
// How the library's pair lives beside the C library's: the pair at the end of
// this file only forwards to kestro::netlink::GetIfAddrs/FreeIfAddrs, and is
// exported under the standard names with a version of its own,
// KESTROLIB_IFADDRS_3.0, that is not the default one (`.symver` with a single
// `@`). Nothing binds to a non-default version implicitly: a program or
// plugin linked against this library, dlsym(RTLD_DEFAULT/RTLD_NEXT), LD_PRELOAD
// shims and sanitizer interceptors all keep the C library's pair, and a list
// never crosses from one implementation to the other's release. Only a caller
// that asks for the version by name (dlvsym) gets this pair, both halves from
// the same version. The library's own callers (the discovery engine) use the
// internal names, which are hidden and so can never be interposed. In the
// static internal archive the versioned names bind to nothing either, so
// programs that link it call the C library's pair under the standard names.
//
// Replies are recognised by the port id read back from the bound socket, not
// the process id, so a second netlink socket in the process (another
// library's, or a concurrent enumeration) never makes a call wait for ever.
// Every datagram is peeked at first for its real size, so one larger than the
// buffer is received whole rather than cut and lost. Only datagrams from the
// kernel (sender port id 0) are used.
#include "net/Netlink.h"

#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "KestroLib.h"
#include "protocol/ByteReader.h"

namespace kestro {
namespace netlink {
namespace {

std::atomic<void* (*)(size_t)> gAllocate{&std::malloc};
std::atomic<void (*)(void*)> gRelease{&std::free};

void* Allocate(size_t n) {
    return gAllocate.load(std::memory_order_relaxed)(n);
}
void Release(void* p) {
    gRelease.load(std::memory_order_relaxed)(p);
}

// Entries without a name point here; it lies in no block and is never freed.
char gEmptyName[] = "";

// Every socket address and the statistics copy start at this alignment, so a
// caller may read them as any socket address type.
constexpr size_t kStorageAlign = alignof(sockaddr_storage);
constexpr size_t kMaxHardwareAddress = 255;  // sll_halen is one byte

size_t AlignUp(size_t n, size_t align) {
    return (n + align - 1) / align * align;
}
size_t RoundUp4(size_t n) {
    return AlignUp(n, 4);
}

// Preserves errno across clean-up so the caller sees the failing call's error.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

// A plain view of bytes, as one received datagram or one attribute payload.
struct Span {
    const unsigned char* data;
    size_t length;
};

// Walks netlink messages that pass the standard validity test and hands those
// that answer this call to `visit(header, payload)`, which returns false to
// end the walk. The headers are copied out, so the bytes need no alignment.
template <typename Visit>
void WalkMessages(Span bytes, DumpId id, Visit&& visit) {
    ByteReader r(bytes.data, bytes.length);
    while (r.Remaining() >= sizeof(nlmsghdr)) {
        const size_t start = r.Position();
        nlmsghdr h;
        r.ReadBytes(&h, sizeof(h));
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len - sizeof(nlmsghdr) > r.Remaining()) return;
        const size_t bodyLength = h.nlmsg_len - sizeof(nlmsghdr);
        if (h.nlmsg_seq == id.sequence && h.nlmsg_pid == id.portId) {
            if (!visit(h, Span{bytes.data + start + sizeof(nlmsghdr), bodyLength})) return;
        }
        r.Skip(bodyLength);
        // The padding to the next message may be missing after the last one.
        if (!r.Skip(RoundUp4(h.nlmsg_len) - h.nlmsg_len)) return;
    }
}

// Walks the rtattr attributes that start `offset` bytes into a message body.
template <typename Visit>
void WalkAttributes(Span body, size_t offset, Visit&& visit) {
    if (offset > body.length) return;
    ByteReader r(body.data + offset, body.length - offset);
    const unsigned char* base = body.data + offset;
    while (r.Remaining() >= sizeof(rtattr)) {
        const size_t start = r.Position();
        rtattr a;
        r.ReadBytes(&a, sizeof(a));
        if (a.rta_len < sizeof(rtattr) || a.rta_len - sizeof(rtattr) > r.Remaining()) return;
        const size_t payloadLength = a.rta_len - sizeof(rtattr);
        visit(a.rta_type, Span{base + start + sizeof(rtattr), payloadLength});
        r.Skip(payloadLength);
        if (!r.Skip(RoundUp4(a.rta_len) - a.rta_len)) return;
    }
}

// Hands out consecutive pieces of one entry's block. With no base it only
// measures, so the same code sizes the block and then fills it.
class Carver {
public:
    explicit Carver(unsigned char* base = nullptr, size_t capacity = 0) : base_(base), capacity_(capacity) {}
    unsigned char* Take(size_t n, size_t align) {
        const size_t at = AlignUp(used_, align);
        used_ = at + n;
        if (!base_ || used_ > capacity_) return nullptr;
        return base_ + at;
    }
    size_t Used() const { return used_; }

private:
    unsigned char* base_;
    size_t capacity_;
    size_t used_ = 0;
};

size_t SocketAddressSize(int family, size_t count) {
    switch (family) {
        case AF_INET:
            return sizeof(sockaddr_in);
        case AF_INET6:
            return sizeof(sockaddr_in6);
        case AF_PACKET:
            return RoundUp4(std::max<size_t>(sizeof(sockaddr_ll), offsetof(sockaddr_ll, sll_addr) + count));
        default:
            return RoundUp4(std::max<size_t>(sizeof(sockaddr), offsetof(sockaddr, sa_data) + count));
    }
}

// Writes the family and the address bytes into storage of
// SocketAddressSize(family, count) bytes that is already zeroed. Bytes past
// what the family's address field holds are dropped.
void FillSocketAddress(int family, unsigned char* target, const unsigned char* bytes, size_t count) {
    const sa_family_t f = static_cast<sa_family_t>(family);
    std::memcpy(target, &f, sizeof(f));
    switch (family) {
        case AF_INET:
            std::memcpy(target + offsetof(sockaddr_in, sin_addr), bytes, std::min<size_t>(count, 4));
            break;
        case AF_INET6:
            std::memcpy(target + offsetof(sockaddr_in6, sin6_addr), bytes, std::min<size_t>(count, 16));
            break;
        case AF_PACKET: {
            const unsigned char halen = static_cast<unsigned char>(count);
            std::memcpy(target + offsetof(sockaddr_ll, sll_halen), &halen, 1);
            std::memcpy(target + offsetof(sockaddr_ll, sll_addr), bytes, count);
            break;
        }
        default:
            std::memcpy(target + offsetof(sockaddr, sa_data), bytes, count);
            break;
    }
}

// The interface entries by index, kept sorted so address messages find their
// interface by binary search. Indexes are sparse, so it is not indexed directly.
class IndexTable {
public:
    struct Slot {
        uint32_t index;
        ifaddrs* entry;
    };
    ~IndexTable() { Release(slots_); }
    bool Reserve(size_t count) {
        if (count == 0) return true;
        if (count > SIZE_MAX / sizeof(Slot)) return false;
        slots_ = static_cast<Slot*>(Allocate(count * sizeof(Slot)));
        capacity_ = slots_ ? count : 0;
        return slots_ != nullptr;
    }
    void Record(uint32_t index, ifaddrs* entry) {
        Slot* end = slots_ + size_;
        Slot* at = std::lower_bound(slots_, end, index, [](const Slot& s, uint32_t i) { return s.index < i; });
        if (at != end && at->index == index) {
            at->entry = entry;  // a repeated index: the later interface wins
            return;
        }
        if (size_ == capacity_) return;  // cannot happen: sized from the same walk
        std::memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(Slot));
        *at = Slot{index, entry};
        ++size_;
    }
    ifaddrs* Find(uint32_t index) const {
        const Slot* begin = slots_;
        const Slot* end = begin + size_;
        const Slot* at = std::lower_bound(begin, end, index, [](const Slot& s, uint32_t i) { return s.index < i; });
        return at != end && at->index == index ? at->entry : nullptr;
    }

private:
    Slot* slots_ = nullptr;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// The result under construction; whatever was built is released unless the
// caller takes it.
class EntryList {
public:
    ~EntryList() { FreeIfAddrs(head_); }
    void Append(ifaddrs* entry) {
        *tail_ = entry;
        tail_ = &entry->ifa_next;
    }
    ifaddrs* Take() {
        ifaddrs* list = head_;
        head_ = nullptr;
        tail_ = &head_;
        return list;
    }

private:
    ifaddrs* head_ = nullptr;
    ifaddrs** tail_ = &head_;
};

// Copies a name attribute (at most its payload, then a NUL) into the block.
char* CarveName(Carver& c, Span payload) {
    const void* nul = std::memchr(payload.data, 0, payload.length);
    const size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - payload.data) : payload.length;
    unsigned char* p = c.Take(n + 1, 1);
    if (!p) return nullptr;
    std::memcpy(p, payload.data, n);
    p[n] = '\0';
    return reinterpret_cast<char*>(p);
}

unsigned char* CarveAddress(Carver& c, int family, Span payload) {
    const size_t count = family == AF_PACKET ? std::min(payload.length, kMaxHardwareAddress) : payload.length;
    const size_t size = SocketAddressSize(family, count);
    unsigned char* p = c.Take(size, kStorageAlign);
    if (!p) return nullptr;
    std::memset(p, 0, size);
    FillSocketAddress(family, p, payload.data, count);
    return p;
}

sockaddr* AsAddress(unsigned char* p) {
    return reinterpret_cast<sockaddr*>(p);
}

// One pass over a link message's attributes; with a measuring carver it only
// sizes the block. Returns the entry (null while measuring).
ifaddrs* LayOutLink(Carver& c, const ifinfomsg& info, Span body) {
    ifaddrs* ifa = reinterpret_cast<ifaddrs*>(c.Take(sizeof(ifaddrs), alignof(ifaddrs)));
    if (ifa) {
        std::memset(ifa, 0, sizeof(*ifa));
        ifa->ifa_flags = info.ifi_flags;
        ifa->ifa_name = gEmptyName;
    }
    WalkAttributes(body, NLMSG_ALIGN(sizeof(ifinfomsg)), [&](unsigned short type, Span payload) {
        switch (type) {
            case IFLA_IFNAME:
                if (char* name = CarveName(c, payload)) ifa->ifa_name = name;
                break;
            case IFLA_ADDRESS:
            case IFLA_BROADCAST:
                if (unsigned char* p = CarveAddress(c, AF_PACKET, payload)) {
                    sockaddr_ll ll;
                    std::memcpy(&ll, p, sizeof(ll));
                    ll.sll_ifindex = info.ifi_index;
                    ll.sll_hatype = info.ifi_type;
                    std::memcpy(p, &ll, sizeof(ll));
                    if (type == IFLA_ADDRESS)
                        ifa->ifa_addr = AsAddress(p);
                    else
                        ifa->ifa_broadaddr = AsAddress(p);
                }
                break;
            case IFLA_STATS:
                if (unsigned char* p = c.Take(payload.length, kStorageAlign)) {
                    std::memcpy(p, payload.data, payload.length);
                    ifa->ifa_data = p;
                }
                break;
            default:
                break;
        }
    });
    return ifa;
}

bool IsLinkLocalScope6(const unsigned char* p, size_t n) {
    if (n < 2) return false;
    return (p[0] == 0xfe && (p[1] & 0xc0) == 0x80) || (p[0] == 0xff && (p[1] & 0x0f) == 0x02);
}

ifaddrs* LayOutAddress(Carver& c, const ifaddrmsg& msg, const ifaddrs& iface, Span body) {
    ifaddrs* ifa = reinterpret_cast<ifaddrs*>(c.Take(sizeof(ifaddrs), alignof(ifaddrs)));
    if (ifa) {
        std::memset(ifa, 0, sizeof(*ifa));
        // The interface's flags only. The message's address flags share bit
        // values with interface flags (a secondary address would read as
        // IFF_UP, a tentative one as IFF_RUNNING), so merging them would make
        // a down interface look usable.
        ifa->ifa_flags = iface.ifa_flags;
        ifa->ifa_name = iface.ifa_name;
    }
    const int family = msg.ifa_family;
    bool haveAddress = false;  // tracked apart from ifa_addr because measuring leaves it null
    WalkAttributes(body, NLMSG_ALIGN(sizeof(ifaddrmsg)), [&](unsigned short type, Span payload) {
        switch (type) {
            case IFA_ADDRESS:
            case IFA_LOCAL:
            case IFA_BROADCAST: {
                unsigned char* p = CarveAddress(c, family, payload);
                if (p && family == AF_INET6 && IsLinkLocalScope6(payload.data, payload.length)) {
                    const uint32_t scope = msg.ifa_index;
                    std::memcpy(p + offsetof(sockaddr_in6, sin6_scope_id), &scope, sizeof(scope));
                }
                if (type == IFA_ADDRESS) {
                    if (p) (haveAddress ? ifa->ifa_dstaddr : ifa->ifa_addr) = AsAddress(p);
                    haveAddress = true;
                } else if (type == IFA_LOCAL) {
                    if (p) {
                        if (ifa->ifa_addr) ifa->ifa_dstaddr = ifa->ifa_addr;
                        ifa->ifa_addr = AsAddress(p);
                    }
                    haveAddress = true;
                } else if (p) {
                    ifa->ifa_broadaddr = AsAddress(p);
                }
                break;
            }
            case IFA_LABEL:
                if (char* name = CarveName(c, payload)) ifa->ifa_name = name;
                break;
            default:
                break;
        }
    });
    if (haveAddress && (family == AF_INET || family == AF_INET6)) {
        const size_t bytes = family == AF_INET ? 4 : 16;
        const size_t bits = std::min<size_t>(msg.ifa_prefixlen, bytes * 8);
        unsigned char mask[16] = {0};
        std::memset(mask, 0xff, bits / 8);
        if (bits % 8) mask[bits / 8] = static_cast<unsigned char>(0xff << (8 - bits % 8));
        if (unsigned char* p = CarveAddress(c, family, Span{mask, bytes})) ifa->ifa_netmask = AsAddress(p);
    }
    return ifa;
}

// Sizes, allocates and fills one entry. Null when memory runs out.
template <typename LayOut>
ifaddrs* MakeEntry(LayOut&& layOut) {
    Carver measure;
    layOut(measure);
    const size_t size = measure.Used();
    unsigned char* block = static_cast<unsigned char*>(Allocate(size));
    if (!block) return nullptr;
    Carver fill(block, size);
    return layOut(fill);
}

size_t CountLinks(const NetlinkBuffer* list, DumpId id) {
    size_t count = 0;
    for (; list; list = list->next) {
        WalkMessages(Span{list->data, list->length}, id, [&](const nlmsghdr& h, Span) {
            if (h.nlmsg_type == NLMSG_DONE) return false;
            if (h.nlmsg_type == RTM_NEWLINK) ++count;
            return true;
        });
    }
    return count;
}

// Makes one entry per link and address message of every buffer, appended in
// message order. False when memory ran out.
bool AddInterfaceEntries(const NetlinkBuffer* list, DumpId id, IndexTable& table, EntryList& result) {
    bool ok = true;
    for (; list && ok; list = list->next) {
        WalkMessages(Span{list->data, list->length}, id, [&](const nlmsghdr& h, Span body) {
            if (h.nlmsg_type == NLMSG_DONE) return false;
            if (h.nlmsg_type == RTM_NEWLINK) {
                ifinfomsg info;
                if (body.length < sizeof(info)) return true;
                std::memcpy(&info, body.data, sizeof(info));
                ifaddrs* entry = MakeEntry([&](Carver& c) { return LayOutLink(c, info, body); });
                if (!entry) return ok = false;
                result.Append(entry);
                table.Record(static_cast<uint32_t>(info.ifi_index), entry);
            } else if (h.nlmsg_type == RTM_NEWADDR) {
                ifaddrmsg msg;
                if (body.length < sizeof(msg)) return true;
                std::memcpy(&msg, body.data, sizeof(msg));
                const ifaddrs* iface = table.Find(msg.ifa_index);
                if (!iface) return true;  // no interface to take name and flags from
                ifaddrs* entry = MakeEntry([&](Carver& c) { return LayOutAddress(c, msg, *iface, body); });
                if (!entry) return ok = false;
                result.Append(entry);
            }
            return true;
        });
    }
    return ok;
}

// Owns a netlink socket for the length of one call.
class NetlinkSocket {
public:
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~NetlinkSocket() {
        if (fd_ >= 0) {
            ErrnoKeeper keep;
            close(fd_);
        }
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

struct BufferListDeleter {
    void operator()(NetlinkBuffer* list) const {
        ErrnoKeeper keep;
        FreeNetlinkBuffers(list);
    }
};

sockaddr_nl KernelAddress() {
    sockaddr_nl sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.nl_family = AF_NETLINK;
    return sa;
}

// The errno value an NLMSG_ERROR reply carries (its error field holds it
// negated). A reply too short to hold one, or one with no error in it (an
// acknowledgement, which a dump never asks for), is a protocol fault.
int ErrorOfReply(Span body) {
    ByteReader r(body.data, body.length);
    int32_t error = 0;
    if (!r.ReadBytes(&error, sizeof(error)) || error >= 0 || error == INT32_MIN) return EPROTO;
    return -error;
}

// Receives one datagram whole into a new buffer. Null with errno set when the
// receive fails or memory runs out. `fromKernel` tells whether to use it.
NetlinkBuffer* ReceiveDatagram(int socket, size_t capacity, bool* fromKernel) {
    capacity = std::max<size_t>(capacity, 1);
    unsigned char* data = static_cast<unsigned char*>(Allocate(capacity));
    if (!data) {
        errno = ENOMEM;
        return nullptr;
    }
    sockaddr_nl sender;
    iovec iov;
    msghdr msg;
    auto prepare = [&]() {
        std::memset(&sender, 0, sizeof(sender));
        iov.iov_base = data;
        iov.iov_len = capacity;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof(sender);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
    };
    auto receive = [&](int flags) {
        ssize_t n;
        do {
            prepare();
            n = recvmsg(socket, &msg, flags);
        } while (n < 0 && errno == EINTR);
        return n;
    };
    // Peeking with MSG_TRUNC reports the datagram's full size and leaves it
    // queued, so the buffer can grow before the datagram is taken.
    ssize_t n = receive(MSG_PEEK | MSG_TRUNC);
    if (n >= 0 && static_cast<size_t>(n) > capacity) {
        size_t grown = capacity;
        while (grown < static_cast<size_t>(n)) grown = grown > SIZE_MAX / 2 ? static_cast<size_t>(n) : grown * 2;
        unsigned char* bigger = static_cast<unsigned char*>(Allocate(grown));
        Release(data);
        data = bigger;
        if (!data) {
            errno = ENOMEM;
            return nullptr;
        }
        capacity = grown;
    }
    if (n >= 0) n = receive(0);
    if (n < 0 || (msg.msg_flags & MSG_TRUNC)) {
        if (n >= 0) errno = EMSGSIZE;
        ErrnoKeeper keep;
        Release(data);
        return nullptr;
    }
    NetlinkBuffer* buffer = static_cast<NetlinkBuffer*>(Allocate(sizeof(NetlinkBuffer)));
    if (!buffer) {
        Release(data);
        errno = ENOMEM;
        return nullptr;
    }
    buffer->next = nullptr;
    buffer->data = data;
    buffer->length = static_cast<size_t>(n);
    *fromKernel = sender.nl_pid == 0;
    return buffer;
}

}  // namespace

void SetAllocatorForTesting(const Allocator* allocator) noexcept {
    gAllocate.store(allocator ? allocator->allocate : &std::malloc);
    gRelease.store(allocator ? allocator->release : &std::free);
}

void FreeNetlinkBuffers(NetlinkBuffer* list) noexcept {
    while (list) {
        NetlinkBuffer* next = list->next;
        Release(list->data);
        Release(list);
        list = next;
    }
}

NetlinkBuffer* RequestNetlinkDump(int socket, uint16_t type, DumpId id, size_t initialBuffer) noexcept {
    // A 16-byte header and a one-byte rtgenmsg asking for every family.
    unsigned char request[NLMSG_HDRLEN + sizeof(rtgenmsg)];
    std::memset(request, 0, sizeof(request));
    nlmsghdr h;
    std::memset(&h, 0, sizeof(h));
    h.nlmsg_len = sizeof(request);
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h.nlmsg_seq = id.sequence;
    h.nlmsg_pid = 0;
    std::memcpy(request, &h, sizeof(h));
    request[NLMSG_HDRLEN] = AF_UNSPEC;
    const sockaddr_nl kernel = KernelAddress();
    if (sendto(socket, request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return nullptr;

    NetlinkBuffer* head = nullptr;
    NetlinkBuffer** tail = &head;
    bool done = false;
    while (!done) {
        bool fromKernel = false;
        NetlinkBuffer* buffer = ReceiveDatagram(socket, initialBuffer, &fromKernel);
        if (!buffer) {
            BufferListDeleter()(head);
            return nullptr;
        }
        if (!fromKernel) {  // another process wrote to our port: not an answer
            BufferListDeleter()(buffer);
            continue;
        }
        bool failed = false;
        int kernelError = 0;
        WalkMessages(Span{buffer->data, buffer->length}, id, [&](const nlmsghdr& m, Span body) {
            if (m.nlmsg_type == NLMSG_DONE) done = true;
            if (m.nlmsg_type == NLMSG_ERROR) {
                failed = true;
                kernelError = ErrorOfReply(body);
            }
            return !done && !failed;
        });
        *tail = buffer;
        tail = &buffer->next;
        if (failed) {
            BufferListDeleter()(head);
            // No system call failed, so errno would otherwise hold whatever
            // an earlier one left; callers report it as the reason.
            errno = kernelError;
            return nullptr;
        }
    }
    return head;
}

int BuildIfAddrs(const NetlinkBuffer* links, const NetlinkBuffer* addresses, DumpId id, ifaddrs** result) noexcept {
    if (!result) return -1;
    *result = nullptr;
    IndexTable table;
    if (!table.Reserve(CountLinks(links, id) + CountLinks(addresses, id))) return -1;
    EntryList list;
    if (!AddInterfaceEntries(links, id, table, list) || !AddInterfaceEntries(addresses, id, table, list)) return -1;
    *result = list.Take();
    return 0;
}

int BuildIfAddrsFromBuffers(const void* linkDump, size_t linkLength, const void* addressDump, size_t addressLength,
                            DumpId id, ifaddrs** result) noexcept {
    NetlinkBuffer link{nullptr, static_cast<unsigned char*>(const_cast<void*>(linkDump)), linkDump ? linkLength : 0};
    NetlinkBuffer address{nullptr, static_cast<unsigned char*>(const_cast<void*>(addressDump)),
                          addressDump ? addressLength : 0};
    return BuildIfAddrs(&link, &address, id, result);
}

int GetIfAddrs(ifaddrs** result) noexcept {
    if (!result) return -1;
    *result = nullptr;
    NetlinkSocket s;
    if (s.fd() < 0) return -1;
    sockaddr_nl local = KernelAddress();  // port id 0: the kernel assigns one
    if (bind(s.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) return -1;
    socklen_t size = sizeof(local);
    if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
    const DumpId id{local.nl_pid, static_cast<uint32_t>(s.fd())};

    std::unique_ptr<NetlinkBuffer, BufferListDeleter> links(RequestNetlinkDump(s.fd(), RTM_GETLINK, id));
    if (!links) return -1;
    std::unique_ptr<NetlinkBuffer, BufferListDeleter> addresses(RequestNetlinkDump(s.fd(), RTM_GETADDR, id));
    if (!addresses) return -1;
    if (BuildIfAddrs(links.get(), addresses.get(), id, result) != 0) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

void FreeIfAddrs(ifaddrs* list) noexcept {
    while (list) {
        ifaddrs* next = list->ifa_next;
        Release(list);
        list = next;
    }
}

}  // namespace netlink
}  // namespace kestro

// The standard names under a non-default version only (see the top of this
// file). The forwarding functions' own names stay local (KestroLib.map); the
// versioned aliases are what the library exports.
extern "C" KESTRO_API int KestroLib_VersionedGetIfAddrs(struct ifaddrs** result) noexcept {
    return kestro::netlink::GetIfAddrs(result);
}
extern "C" KESTRO_API void KestroLib_VersionedFreeIfAddrs(struct ifaddrs* list) noexcept {
    kestro::netlink::FreeIfAddrs(list);
}
__asm__(".symver KestroLib_VersionedGetIfAddrs, getifaddrs@KESTROLIB_IFADDRS_3.0");
__asm__(".symver KestroLib_VersionedFreeIfAddrs, freeifaddrs@KESTROLIB_IFADDRS_3.0");
