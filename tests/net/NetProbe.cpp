// Runs inside a network namespace that a test created (ip netns exec NAME
// kestro_net_probe MODE ...) and prints what it finds, one fact a line, for the
// test to check. Modes:
//   ifaddrs                 every entry of the library's list, then whether it
//                           matches the C library's list entry for entry
//   linkdump BYTES          datagrams of one link dump received with a first
//                           buffer of BYTES
//   hostaddrs NAME CAP      GetLocalIPAddresses with the machine named NAME
//   bestaddr NAME HOST      GetBestLocalAddress(HOST) with the machine named NAME
//                           ("-" passes a null text); log lines are printed too
// NAME is set in a UTS namespace of the probe's own, so the machine's name is
// untouched.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "net/Netlink.h"

namespace {

using GetFn = int (*)(ifaddrs**);
using FreeFn = void (*)(ifaddrs*);

// Turns what the library reports about interfaces and local addresses into lines of text, one mode
// for each run. The main function picks the mode and returns its result as the exit status: 2
// means the mode could not run, and 1 means the two interface lists differ. For the comparison,
// both lists pass through Lines, Describe and Address, so they are compared as text and not by
// pointer. The modes that take a machine name call NameMachine before they ask the library
// anything.
std::string Hex(const unsigned char* p, size_t n) {
    std::string s;
    // Holds the longest piece, a colon and two digits such as ":ff", plus the closing NUL.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), i ? ":%02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

// Gives a null address the text "-", so an absent address and one of an unhandled family look
// different in the comparison. The IPv6 text carries the scope id, so a difference in scope alone
// is a mismatch too.
std::string Address(const sockaddr* sa) {
    if (!sa) return "-";
    char text[INET6_ADDRSTRLEN + 32] = "";
    switch (sa->sa_family) {
        case AF_INET: {
            const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
            inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
            return std::string("inet ") + text;
        }
        case AF_INET6: {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
            return std::string("inet6 ") + text + "%" + std::to_string(in6->sin6_scope_id);
        }
        case AF_PACKET: {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
            return "packet if" + std::to_string(ll->sll_ifindex) + " type" + std::to_string(ll->sll_hatype) + " " +
                   Hex(ll->sll_addr, ll->sll_halen);
        }
        default:
            return "family" + std::to_string(sa->sa_family);
    }
}

std::string Describe(const ifaddrs* e) {
    char flags[16];
    std::snprintf(flags, sizeof(flags), "%#x", e->ifa_flags);
    // The broadcast and destination addresses share one union field in ifaddrs, hence the single
    // "brd/dst" column.
    return std::string(e->ifa_name ? e->ifa_name : "(null)") + " flags=" + flags + " addr=" + Address(e->ifa_addr) +
           " mask=" + Address(e->ifa_netmask) + " brd/dst=" + Address(e->ifa_broadaddr);
}

std::vector<std::string> Lines(const ifaddrs* list) {
    std::vector<std::string> out;
    for (; list; list = list->ifa_next) out.push_back(Describe(list));
    return out;
}

int CompareIfAddrs() {
    // RTLD_NOLOAD gives a handle to the C library already in the process and loads nothing; if
    // there is none, the null handle leads to the error below.
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    GetFn libcGet = libc ? reinterpret_cast<GetFn>(dlvsym(libc, "getifaddrs", "GLIBC_2.3")) : nullptr;
    FreeFn libcFree = libc ? reinterpret_cast<FreeFn>(dlvsym(libc, "freeifaddrs", "GLIBC_2.3")) : nullptr;
    if (!libcGet || !libcFree) {
        std::printf("ERROR no C library getifaddrs\n");
        return 2;
    }
    ifaddrs* mine = nullptr;
    ifaddrs* theirs = nullptr;
    if (kestro::netlink::GetIfAddrs(&mine) != 0 || libcGet(&theirs) != 0) {
        std::printf("ERROR enumeration failed\n");
        return 2;
    }
    // The text is copied out of both lists here, so the output below does not depend on the
    // entries, which are released at the end, each list by its own function.
    std::vector<std::string> a = Lines(mine), b = Lines(theirs);
    for (const std::string& line : a) std::printf("ENTRY %s\n", line.c_str());
    // Order counts: the same entries in a different sequence are a mismatch.
    bool same = a == b;
    if (!same) {
        for (const std::string& line : b) std::printf("LIBC %s\n", line.c_str());
    }
    std::printf("%s %zu %zu\n", same ? "MATCH" : "MISMATCH", a.size(), b.size());
    kestro::netlink::FreeIfAddrs(mine);
    libcFree(theirs);
    return same ? 0 : 1;
}

int CountLinkDump(size_t firstBuffer) {
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl sa;
    std::memset(&sa, 0, sizeof(sa));
    // The port id stays zero, so bind lets the kernel choose one, and getsockname reads it back
    // for the DumpId that the replies must carry.
    sa.nl_family = AF_NETLINK;
    socklen_t size = sizeof(sa);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &size) != 0) {
        std::printf("ERROR socket\n");
        return 2;
    }
    const kestro::netlink::DumpId id{sa.nl_pid, 77};
    kestro::netlink::NetlinkBuffer* list = kestro::netlink::RequestNetlinkDump(s, RTM_GETLINK, id, firstBuffer);
    if (!list) {
        std::printf("ERROR dump\n");
        return 2;
    }
    size_t datagrams = 0, largest = 0, links = 0;
    for (auto* b = list; b; b = b->next) {
        ++datagrams;
        if (b->length > largest) largest = b->length;
        // The subtraction is unsigned, so pos must not exceed length when this condition is
        // evaluated.
        for (size_t pos = 0; b->length - pos >= sizeof(nlmsghdr);) {
            nlmsghdr h;
            std::memcpy(&h, b->data + pos, sizeof(h));
            // A length below the 16-byte header, zero above all, could keep pos from moving on,
            // and one beyond the remaining bytes would leave the datagram.
            if (h.nlmsg_len < sizeof(h) || h.nlmsg_len > b->length - pos) break;
            if (h.nlmsg_type == RTM_NEWLINK) ++links;
            pos += NLMSG_ALIGN(h.nlmsg_len);
            // Alignment can step past the end: with length 50 and pos 32, a message of 18 bytes
            // passes the check above, is rounded up to 20 and moves pos to 52.
            if (pos > b->length) break;
        }
    }
    std::printf("DATAGRAMS %zu LARGEST %zu LINKS %zu\n", datagrams, largest, links);
    kestro::netlink::FreeNetlinkBuffers(list);
    close(s);
    return 0;
}

bool NameMachine(const char* name) {
    // The order matters: unshare first gives the process a UTS namespace of its own, and if that
    // fails sethostname is not called, so the machine keeps its name.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, std::strlen(name)) != 0) {
        std::printf("ERROR cannot set the machine name\n");
        return false;
    }
    return true;
}

void PrintLog(Verbosity level, const char* message) {
    std::printf("LOG %d %s\n", static_cast<int>(level), message);
}

int HostAddresses(const char* name, int capacity) {
    if (!NameMachine(name)) return 2;
    unsigned int list[16];
    // Marks all 16 slots, so the loop below also shows a write beyond the given capacity. The
    // capacity is passed on unchanged and must not exceed 16.
    for (unsigned int& a : list) a = 0xdeadbeef;
    int n = KestroHelper::GetLocalIPAddresses(list, capacity);
    std::printf("COUNT %d\n", n);
    for (int i = 0; i < 16; ++i) {
        if (list[i] == 0xdeadbeef) continue;  // untouched slots are not printed
        in_addr a;
        a.s_addr = list[i];
        std::printf("ADDR %d %s\n", i, inet_ntoa(a));
    }
    return 0;
}

int BestAddress(const char* name, const char* host) {
    if (!NameMachine(name)) return 2;
    KestroHelper::SetErrorMsgHandlerFunc(PrintLog);
    in_addr a = KestroHelper::GetBestLocalAddress(std::strcmp(host, "-") == 0 ? nullptr : host);
    std::printf("BEST %s\n", inet_ntoa(a));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Output to a pipe would otherwise be fully buffered; line buffering sends each finished line
    // at once, even if the probe dies later.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ifaddrs") return CompareIfAddrs();
    // A known mode with too few arguments falls through to the usage text and status 2, just as an
    // unknown one does.
    if (mode == "linkdump" && argc > 2) return CountLinkDump(std::strtoul(argv[2], nullptr, 10));
    if (mode == "hostaddrs" && argc > 3) return HostAddresses(argv[2], std::atoi(argv[3]));
    if (mode == "bestaddr" && argc > 3) return BestAddress(argv[2], argv[3]);
    std::fprintf(stderr, "usage: %s ifaddrs | linkdump BYTES | hostaddrs NAME CAP | bestaddr NAME HOST\n", argv[0]);
    return 2;
}
