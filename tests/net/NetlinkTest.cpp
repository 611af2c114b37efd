// Interface enumeration: the message walk over hand-made dumps (exact layouts,
// odd and hostile input, memory exhaustion) and the real enumeration of this
// namespace. The comparison with the C library's list runs in namespaces of
// the test's own (NetnsTest.cpp).
#include "net/Netlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/Timing.h"

namespace {

using kestro::netlink::DumpId;

// Feeds byte buffers written by Dump to the library's list builder and checks the ifaddrs entries
// that come out; later tests swap in a failing allocator, and the last ones talk to the kernel.
// The usual path fills a link dump and an address dump, ends both with Done, hands them to Built,
// checks rc and reads the list through Entries and Text. Entries returns borrowed pointers, valid
// while the Built object lives. This id marks messages as part of the dump under test and is the
// default for both Dump and Built.
constexpr DumpId kId{4242, 9};

// Builds the bytes of netlink messages as the kernel lays them out.
class Dump {
public:
    Dump& Link(int index, unsigned flags, const char* name, std::vector<uint8_t> mac = {},
               std::vector<uint8_t> broadcast = {}, DumpId id = kId) {
        ifinfomsg info;
        std::memset(&info, 0, sizeof(info));
        info.ifi_family = AF_UNSPEC;
        // Written for every link, whatever its name, so even a link called "lo" has the Ethernet
        // hardware type.
        info.ifi_type = ARPHRD_ETHER;
        info.ifi_index = index;
        info.ifi_flags = flags;
        Begin(RTM_NEWLINK, id);
        Put(&info, sizeof(info));
        // The attribute includes the closing NUL. A null name leaves the attribute out altogether,
        // which differs from an empty name.
        if (name) Attr(IFLA_IFNAME, name, std::strlen(name) + 1);
        if (!mac.empty()) Attr(IFLA_ADDRESS, mac.data(), mac.size());
        if (!broadcast.empty()) Attr(IFLA_BROADCAST, broadcast.data(), broadcast.size());
        return End();
    }
    // Attributes are (type, bytes) pairs, added in the order given.
    Dump& Address(int family, int prefix, int index, std::vector<std::pair<int, std::vector<uint8_t>>> attrs,
                  uint8_t addressFlags = 0, DumpId id = kId) {
        ifaddrmsg msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.ifa_family = static_cast<uint8_t>(family);
        msg.ifa_prefixlen = static_cast<uint8_t>(prefix);
        msg.ifa_flags = addressFlags;
        msg.ifa_index = static_cast<uint32_t>(index);
        Begin(RTM_NEWADDR, id);
        Put(&msg, sizeof(msg));
        for (auto& a : attrs) Attr(static_cast<unsigned short>(a.first), a.second.data(), a.second.size());
        return End();
    }
    // Ends a dump with a message of 20 bytes: the 16-byte header and an int of zero. The walk
    // stops at it only if the id matches its own.
    Dump& Done(DumpId id = kId) {
        Begin(NLMSG_DONE, id);
        int zero = 0;
        Put(&zero, sizeof(zero));
        return End();
    }
    // Appends the bytes as they are, without padding. Messages added afterwards are aligned only
    // if the total is a multiple of four.
    Dump& Raw(std::vector<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // Starts a message for the caller to fill with Put/Attr and close with End.
    Dump& Begin(uint16_t type, DumpId id) {
        // Remembers where the message begins, because its length field stays zero until End fills
        // it in. There is one such position, so a message must be closed before the next one is
        // begun.
        start_ = bytes_.size();
        nlmsghdr h;
        std::memset(&h, 0, sizeof(h));
        h.nlmsg_type = type;
        h.nlmsg_seq = id.sequence;
        h.nlmsg_pid = id.portId;
        Put(&h, sizeof(h));
        return *this;
    }
    Dump& Attr(unsigned short type, const void* data, size_t n) {
        rtattr a;
        a.rta_type = type;
        // The stored length covers the 4-byte attribute header and the data but not the padding:
        // the three bytes of "abc" give a length of 7 and take up 8 bytes in the buffer.
        a.rta_len = static_cast<unsigned short>(RTA_LENGTH(n));
        Put(&a, sizeof(a));
        Put(data, n);
        Pad();
        return *this;
    }
    Dump& Put(const void* data, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + n);
        return *this;
    }
    Dump& End() {
        // Measured before End pads, so a message with a 2-byte body says 18 and takes up 20.
        // Padding that Attr added inside the message does count.
        uint32_t len = static_cast<uint32_t>(bytes_.size() - start_);
        // The length is the first field of nlmsghdr, so it goes exactly where the message starts.
        std::memcpy(&bytes_[start_], &len, sizeof(len));
        Pad();
        return *this;
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    void Pad() {
        while (bytes_.size() % 4) bytes_.push_back(0);
    }
    std::vector<uint8_t> bytes_;
    size_t start_ = 0;
};

std::vector<uint8_t> V4(const char* text) {
    std::vector<uint8_t> b(4);
    inet_pton(AF_INET, text, b.data());
    return b;
}
std::vector<uint8_t> V6(const char* text) {
    std::vector<uint8_t> b(16);
    inet_pton(AF_INET6, text, b.data());
    return b;
}

// Returns "-" for a null pointer and empty text for a family other than IPv4 and IPv6, so a failed
// check shows which of the two it met.
std::string Text(const sockaddr* sa) {
    if (!sa) return "-";
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof(buf));
    if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof(buf));
    return buf;
}

std::vector<const ifaddrs*> Entries(const ifaddrs* list) {
    std::vector<const ifaddrs*> v;
    for (; list; list = list->ifa_next) v.push_back(list);
    return v;
}

// Owns a list built from two hand-made dumps.
struct Built {
    Built(const Dump& links, const Dump& addresses, DumpId id = kId) {
        rc = kestro::netlink::BuildIfAddrsFromBuffers(links.Bytes().data(), links.Bytes().size(),
                                                      addresses.Bytes().data(), addresses.Bytes().size(), id, &list);
    }
    ~Built() { kestro::netlink::FreeIfAddrs(list); }
    // Starts at a value that is neither the 0 of success nor the -1 of failure. Member
    // initializers run before the constructor body, so list is already null when its address is
    // passed on.
    int rc = -2;
    ifaddrs* list = nullptr;
};

const std::vector<uint8_t> kMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const std::vector<uint8_t> kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

TEST(NetlinkWalk, LoopbackOnly) {
    const unsigned loFlags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    Dump links, addrs;
    links.Link(1, loFlags, "lo", std::vector<uint8_t>(6, 0), std::vector<uint8_t>(6, 0)).Done();
    addrs
        .Address(AF_INET, 8, 1,
                 {{IFA_ADDRESS, V4("127.0.0.1")}, {IFA_LOCAL, V4("127.0.0.1")}, {IFA_LABEL, {'l', 'o', 0}}},
                 IFA_F_PERMANENT)
        .Address(AF_INET6, 128, 1, {{IFA_ADDRESS, V6("::1")}}, IFA_F_PERMANENT)
        .Done();
    Built b(links, addrs);
    ASSERT_EQ(b.rc, 0);
    auto e = Entries(b.list);
    ASSERT_EQ(e.size(), 3u);

    EXPECT_STREQ(e[0]->ifa_name, "lo");
    EXPECT_EQ(e[0]->ifa_flags, loFlags);
    ASSERT_NE(e[0]->ifa_addr, nullptr);
    EXPECT_EQ(e[0]->ifa_addr->sa_family, AF_PACKET);
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(e[0]->ifa_addr);
    EXPECT_EQ(ll->sll_ifindex, 1);
    EXPECT_EQ(ll->sll_hatype, ARPHRD_ETHER);
    EXPECT_EQ(ll->sll_halen, 6);
    // A link entry has a hardware address but no prefix length, so there is nothing to derive a
    // netmask from.
    EXPECT_EQ(e[0]->ifa_netmask, nullptr);

    EXPECT_STREQ(e[1]->ifa_name, "lo");
    EXPECT_EQ(e[1]->ifa_flags, loFlags) << "address flags are not mixed into the interface flags";
    EXPECT_EQ(Text(e[1]->ifa_addr), "127.0.0.1");
    EXPECT_EQ(Text(e[1]->ifa_netmask), "255.0.0.0");

    // Compares pointers, not text: the address entry refers to the very name string of its link
    // entry.
    EXPECT_EQ(e[2]->ifa_name, e[0]->ifa_name) << "an unlabelled address shares its interface's name";
    EXPECT_EQ(Text(e[2]->ifa_addr), "::1");
    EXPECT_EQ(Text(e[2]->ifa_netmask), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // The IPv6 message carries IFA_ADDRESS alone. With no IFA_LOCAL beside it, that address is the
    // interface's own and not a peer, so the destination stays null.
    EXPECT_EQ(e[2]->ifa_dstaddr, nullptr);
}

TEST(NetlinkWalk, NetmasksFromPrefixLength) {
    const struct {
        int family;
        int prefix;
        const char* mask;
    } cases[] = {
        {AF_INET, 0, "0.0.0.0"},
        {AF_INET, 1, "128.0.0.0"},
        {AF_INET, 8, "255.0.0.0"},
        {AF_INET, 23, "255.255.254.0"},
        {AF_INET, 31, "255.255.255.254"},
        {AF_INET, 32, "255.255.255.255"},
        {AF_INET, 40, "255.255.255.255"},
        {AF_INET6, 0, "::"},
        {AF_INET6, 10, "ffc0::"},
        {AF_INET6, 64, "ffff:ffff:ffff:ffff::"},
        {AF_INET6, 127, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {AF_INET6, 200, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        Dump links, addrs;
        links.Link(2, IFF_UP, "eth0").Done();
        addrs.Address(c.family, c.prefix, 2, {{IFA_ADDRESS, c.family == AF_INET ? V4("10.1.2.3") : V6("2001:db8::7")}})
            .Done();
        Built b(links, addrs);
        ASSERT_EQ(b.rc, 0);
        auto e = Entries(b.list);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(Text(e[1]->ifa_netmask), c.mask) << c.family << "/" << c.prefix;
        // The mask carries the family of its address, which readers need in order to know its
        // layout.
        EXPECT_EQ(e[1]->ifa_netmask->sa_family, c.family);
    }
}

// The scope is the interface index, 3 here, and is set for link-local addresses. Those share their
// first ten bits with fe80, so febf is still inside the range and fec0 is just outside it.
// Multicast goes by its scope digit: ff02 is link-local and ff05 is not.
TEST(NetlinkWalk, ScopeIdOnlyForLinkLocalIpv6) {
    const struct {
        const char* address;
        uint32_t scope;
    } cases[] = {{"fe80::1", 3}, {"febf::1", 3}, {"fec0::1", 0}, {"ff02::1", 3}, {"ff05::1", 0}, {"2001:db8::1", 0}};
    for (const auto& c : cases) {
        Dump links, addrs;
        links.Link(3, IFF_UP, "eth1").Done();
        addrs.Address(AF_INET6, 64, 3, {{IFA_ADDRESS, V6(c.address)}}).Done();
        Built b(links, addrs);
        ASSERT_EQ(b.rc, 0);
        auto e = Entries(b.list);
        ASSERT_EQ(e.size(), 2u);
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(e[1]->ifa_addr);
        EXPECT_EQ(in6->sin6_scope_id, c.scope) << c.address;
        EXPECT_EQ(in6->sin6_port, 0);
        EXPECT_EQ(in6->sin6_flowinfo, 0u);
    }
}

// Interface indexes need not be dense or sorted, so an address must find its link by index and not
// by position. The entries keep the order of the dumps: br7 and lo as links, then their two
// addresses.
TEST(NetlinkWalk, SparseIndexesAndUnknownInterfaces) {
    Dump links, addrs;
    links.Link(7, IFF_UP | IFF_BROADCAST, "br7").Link(1, IFF_UP | IFF_LOOPBACK, "lo").Done();
    addrs.Address(AF_INET, 24, 7, {{IFA_LOCAL, V4("10.7.0.1")}})
        .Address(AF_INET, 24, 5, {{IFA_LOCAL, V4("10.5.0.1")}})  // no interface 5: skipped
        .Address(AF_INET, 8, 1, {{IFA_LOCAL, V4("127.0.0.1")}})
        .Done();
    Built b(links, addrs);
    ASSERT_EQ(b.rc, 0);
    auto e = Entries(b.list);
    // Two links and two addresses; the address for interface 5 adds no entry and does not make the
    // call fail.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_STREQ(e[2]->ifa_name, "br7");
    EXPECT_EQ(e[2]->ifa_flags, unsigned(IFF_UP | IFF_BROADCAST));
    EXPECT_EQ(Text(e[2]->ifa_addr), "10.7.0.1");
    EXPECT_STREQ(e[3]->ifa_name, "lo");
    EXPECT_EQ(Text(e[3]->ifa_addr), "127.0.0.1");
}

TEST(NetlinkWalk, AddressRolesAndLabels) {
    Dump links, addrs;
    links.Link(4, IFF_UP | IFF_POINTOPOINT, "ppp0", kMac, kBroadcastMac).Done();
    // Point-to-point: IFA_ADDRESS is the peer, IFA_LOCAL our end, in kernel order.
    addrs
        .Address(AF_INET, 32, 4, {{IFA_ADDRESS, V4("10.0.0.2")}, {IFA_LOCAL, V4("10.0.0.1")}})
        // Broadcast shares the destination field: the last writer wins.
        .Address(AF_INET, 24, 4,
                 {{IFA_ADDRESS, V4("10.1.0.1")},
                  {IFA_LOCAL, V4("10.1.0.1")},
                  {IFA_BROADCAST, V4("10.1.0.255")},
                  {IFA_LABEL, {'p', 'p', 'p', '0', ':', '1', 0}}})
        .Done();
    Built b(links, addrs);
    ASSERT_EQ(b.rc, 0);
    auto e = Entries(b.list);
    ASSERT_EQ(e.size(), 3u);
    // The link's broadcast address is a sockaddr_ll as well, so it is read like the hardware
    // address and cut to sll_halen.
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(e[0]->ifa_broadaddr);
    ASSERT_NE(ll, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(ll->sll_addr, ll->sll_addr + ll->sll_halen), kBroadcastMac);
    EXPECT_EQ(Text(e[1]->ifa_addr), "10.0.0.1");
    EXPECT_EQ(Text(e[1]->ifa_dstaddr), "10.0.0.2");
    EXPECT_STREQ(e[1]->ifa_name, "ppp0");
    EXPECT_EQ(Text(e[2]->ifa_addr), "10.1.0.1");
    EXPECT_EQ(Text(e[2]->ifa_broadaddr), "10.1.0.255");
    EXPECT_STREQ(e[2]->ifa_name, "ppp0:1");
    EXPECT_STREQ(e[0]->ifa_name, "ppp0") << "a label never changes the interface's own name";
}

TEST(NetlinkWalk, StatisticsAreCopiedAligned) {
    rtnl_link_stats stats;
    std::memset(&stats, 0, sizeof(stats));
    stats.rx_packets = 11;
    stats.tx_bytes = 12345;
    Dump links, addrs;
    ifinfomsg info;
    std::memset(&info, 0, sizeof(info));
    info.ifi_index = 2;
    // Link has no parameter for statistics, so this message is put together by hand from Begin,
    // Put, Attr and End.
    links.Begin(RTM_NEWLINK, kId).Put(&info, sizeof(info));
    links.Attr(IFLA_IFNAME, "a", 2).Attr(IFLA_STATS, &stats, sizeof(stats)).End().Done();
    addrs.Done();
    Built b(links, addrs);
    ASSERT_EQ(b.rc, 0);
    ASSERT_NE(b.list, nullptr);
    ASSERT_NE(b.list->ifa_data, nullptr);
    // Readers cast ifa_data to the structure and read its fields directly, so its place in the
    // list's memory must suit that type.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.list->ifa_data) % alignof(rtnl_link_stats), 0u);
    const auto* copy = static_cast<const rtnl_link_stats*>(b.list->ifa_data);
    EXPECT_EQ(copy->rx_packets, 11u);
    EXPECT_EQ(copy->tx_bytes, 12345u);
}

TEST(NetlinkWalk, OnlyThisCallsMessagesUpToDone) {
    // Each foreign id differs from kId in one field, so the port check and the sequence check are
    // tested separately; a walk that compared just one of them would let an extra link in.
    const DumpId otherPort{kId.portId + 1, kId.sequence};
    const DumpId otherSequence{kId.portId, kId.sequence + 1};
    Dump links, addrs;
    links.Link(1, 0, "mine")
        .Link(2, 0, "foreign-port", {}, {}, otherPort)
        .Link(3, 0, "foreign-seq", {}, {}, otherSequence)
        .Done(otherPort)  // not ours: does not end our walk
        .Link(4, 0, "mine-too")
        .Done()
        .Link(5, 0, "after-done");
    addrs.Done();
    Built b(links, addrs);
    ASSERT_EQ(b.rc, 0);
    auto e = Entries(b.list);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_STREQ(e[0]->ifa_name, "mine");
    EXPECT_STREQ(e[1]->ifa_name, "mine-too");
}

TEST(NetlinkWalk, MalformedInputStaysInBounds) {
    // Each dump is built to break one length rule; the walk keeps what came
    // before the fault and never reads past the buffer (ASan checks that).
    {
        Dump links, addrs;
        links.Link(1, 0, "ok");
        std::vector<uint8_t> bytes = links.Bytes();
        Dump cut;
        cut.Raw(bytes).Link(2, 0, "cut");
        std::vector<uint8_t> truncated = cut.Bytes();
        // The second message claims 40 bytes: 16 of header, 16 of ifinfomsg and 8 for the name
        // attribute. Only 20 remain, so its header is readable while its body is not complete.
        truncated.resize(bytes.size() + 20);  // second message claims more than is left
        ifaddrs* list = nullptr;
        // A null address dump of length zero is accepted and counts as having no addresses.
        ASSERT_EQ(kestro::netlink::BuildIfAddrsFromBuffers(truncated.data(), truncated.size(), nullptr, 0, kId, &list),
                  0);
        auto e = Entries(list);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_STREQ(e[0]->ifa_name, "ok");
        kestro::netlink::FreeIfAddrs(list);
    }
    {
        // A name without NUL, an attribute whose length runs past the message,
        // an over-long hardware address and a 16-byte IPv4 address.
        Dump links, addrs;
        ifinfomsg info;
        std::memset(&info, 0, sizeof(info));
        info.ifi_index = 9;
        std::vector<uint8_t> longMac(300, 0xab);
        links.Begin(RTM_NEWLINK, kId).Put(&info, sizeof(info));
        // The name's three bytes have no NUL, so the builder must end the string itself and not
        // read on into the next attribute.
        links.Attr(IFLA_IFNAME, "abc", 3).Attr(IFLA_ADDRESS, longMac.data(), longMac.size());
        // The first field is the length: this attribute claims 200 bytes while the message ends
        // after its 4-byte header, so the broadcast address must stay null.
        rtattr bad{200, IFLA_BROADCAST};
        links.Put(&bad, sizeof(bad)).End().Done();
        addrs.Address(AF_INET, 24, 9, {{IFA_ADDRESS, std::vector<uint8_t>(16, 7)}}).Done();
        Built b(links, addrs);
        ASSERT_EQ(b.rc, 0);
        auto e = Entries(b.list);
        ASSERT_EQ(e.size(), 2u);
        EXPECT_STREQ(e[0]->ifa_name, "abc");
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(e[0]->ifa_addr);
        ASSERT_NE(ll, nullptr);
        // The length field is one byte wide, so an address of 300 bytes is cut to 255.
        EXPECT_EQ(ll->sll_halen, 255);
        // The hardware address runs on past sll_addr's nominal eight bytes.
        const auto* bytes = reinterpret_cast<const unsigned char*>(ll) + offsetof(sockaddr_ll, sll_addr);
        EXPECT_EQ(bytes[254], 0xab);
        EXPECT_EQ(e[0]->ifa_broadaddr, nullptr);
        EXPECT_EQ(Text(e[1]->ifa_addr), "7.7.7.7");
    }
    {
        // Bodies too short for their fixed headers are skipped.
        Dump links, addrs;
        uint8_t shortBody[4] = {0};
        // This body makes a link message of 20 bytes where header and ifinfomsg need 32. The good
        // link after it must still be found, so a short message is stepped over and does not end
        // the walk.
        links.Begin(RTM_NEWLINK, kId).Put(shortBody, sizeof(shortBody)).End().Link(1, 0, "x").Done();
        addrs.Begin(RTM_NEWADDR, kId).Put(shortBody, 2).End().Done();
        Built b(links, addrs);
        ASSERT_EQ(b.rc, 0);
        auto e = Entries(b.list);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_STREQ(e[0]->ifa_name, "x");
    }
}

TEST(NetlinkWalk, MutatedDumpsStayInBounds) {
    // Random damage to a realistic dump: whatever the bytes say, the walk
    // builds a list whose every name and address can be read (AddressSanitizer
    // reports any read past a block), and never more entries than messages.
    Dump links, addrs;
    links.Link(1, IFF_UP | IFF_LOOPBACK, "lo", std::vector<uint8_t>(6, 0))
        .Link(2, IFF_UP, "eth0", kMac, kBroadcastMac)
        .Done();
    addrs.Address(AF_INET, 8, 1, {{IFA_ADDRESS, V4("127.0.0.1")}, {IFA_LOCAL, V4("127.0.0.1")}})
        .Address(AF_INET, 24, 2,
                 {{IFA_ADDRESS, V4("10.0.0.5")}, {IFA_BROADCAST, V4("10.0.0.255")}, {IFA_LABEL, {'e', ':', '1', 0}}})
        .Address(AF_INET6, 64, 2, {{IFA_ADDRESS, V6("fe80::5")}})
        .Done();
    // The fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> l = links.Bytes(), a = addrs.Bytes();
        std::vector<uint8_t>& target = rng() % 2 ? l : a;
        // Overwrites one to four bytes at random places, which may hit length fields, types, ids
        // or payload alike.
        for (int flips = 1 + rng() % 4; flips > 0; --flips) target[rng() % target.size()] = static_cast<uint8_t>(rng());
        // About one round in four also cuts the dump short, possibly to nothing.
        if (rng() % 4 == 0) target.resize(rng() % target.size());
        ifaddrs* list = nullptr;
        // Damaged input is not an error to the builder: it returns 0 and lists what it could still
        // read.
        ASSERT_EQ(kestro::netlink::BuildIfAddrsFromBuffers(l.data(), l.size(), a.data(), a.size(), kId, &list), 0);
        size_t entries = 0;
        for (const ifaddrs* e = list; e; e = e->ifa_next) {
            ++entries;
            ASSERT_NE(e->ifa_name, nullptr);
            // The volatile variable keeps the compiler from dropping the reads, which are the
            // point of this loop.
            volatile size_t sink = std::strlen(e->ifa_name);
            for (const sockaddr* sa : {e->ifa_addr, e->ifa_netmask, e->ifa_broadaddr})
                if (sa) sink = sink + sa->sa_family;
            (void)sink;
        }
        // The undamaged dumps hold two link messages and three address messages.
        EXPECT_LE(entries, 5u);
        kestro::netlink::FreeIfAddrs(list);
    }
}

// A link without a name attribute still gets an entry, and its name is an empty string and not
// null, so callers can pass it to strcmp unchecked.
TEST(NetlinkWalk, EntryWithoutNameUsesEmptyText) {
    Dump links, addrs;
    links.Link(1, 0, nullptr).Done();
    addrs.Done();
    Built b(links, addrs);
    ASSERT_EQ(b.rc, 0);
    ASSERT_NE(b.list, nullptr);
    ASSERT_NE(b.list->ifa_name, nullptr);
    EXPECT_STREQ(b.list->ifa_name, "");
}

// Counts live allocations and fails the one numbered `failAt` (from 0).
struct FailingAllocator {
    static std::atomic<long> calls, live, failAt;
    static void* Allocate(size_t n) {
        // The counter's old value is the number of this call, so a failAt of 0 fails the first
        // allocation and -1 fails none. A failed call still counts in calls but not in live.
        if (calls++ == failAt) return nullptr;
        ++live;
        return std::malloc(n);
    }
    static void Release(void* p) {
        // Releasing null is allowed and must not lower the count, or a real leak could be hidden.
        if (p) --live;
        std::free(p);
    }
};
std::atomic<long> FailingAllocator::calls{0}, FailingAllocator::live{0}, FailingAllocator::failAt{-1};

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        const kestro::netlink::Allocator a{&FailingAllocator::Allocate, &FailingAllocator::Release};
        kestro::netlink::SetAllocatorForTesting(&a);
    }
    // Passing null ends the use of the failing allocator. GoogleTest runs TearDown even after a
    // fatal assertion in the test body, so later tests do not inherit it.
    void TearDown() override { kestro::netlink::SetAllocatorForTesting(nullptr); }

    // Runs `call` once with every allocation in turn failing, then once with
    // none failing; each failure must give -1, a null list and no leak.
    template <typename Call>
    void FailEachAllocation(Call call) {
        for (long n = 0;; ++n) {
            FailingAllocator::calls = 0;
            FailingAllocator::live = 0;
            FailingAllocator::failAt = n;
            // Starts from a non-null value, so the null check below passes only if the failing
            // call itself resets the pointer.
            ifaddrs* list = reinterpret_cast<ifaddrs*>(1);
            const int rc = call(&list);
            // With five allocations, numbered 0 to 4, the rounds for n from 0 to 4 each fail one.
            // At n = 5 the count reaches 5 and no allocation had that number, so this round must
            // succeed.
            if (FailingAllocator::calls <= n) {  // nothing failed: the run is complete
                ASSERT_EQ(rc, 0);
                ASSERT_NE(list, nullptr);
                kestro::netlink::FreeIfAddrs(list);
                EXPECT_EQ(FailingAllocator::live, 0);
                // Here n equals the number of allocations made. A count near zero would mean that
                // the call does not go through the test allocator and that the rounds proved
                // nothing.
                EXPECT_GT(n, 2) << "expected several allocations";
                return;
            }
            EXPECT_EQ(rc, -1) << "allocation " << n;
            EXPECT_EQ(list, nullptr) << "allocation " << n;
            EXPECT_EQ(FailingAllocator::live, 0) << "leak after failing allocation " << n;
        }
    }
};

TEST_F(OutOfMemory, BuildFailsCleanly) {
    Dump links, addrs;
    links.Link(1, 0, "lo").Link(2, 0, "eth0", kMac, kBroadcastMac).Done();
    addrs.Address(AF_INET, 8, 1, {{IFA_LOCAL, V4("127.0.0.1")}})
        .Address(AF_INET6, 64, 2, {{IFA_ADDRESS, V6("fe80::1")}})
        .Done();
    FailEachAllocation([&](ifaddrs** out) {
        return kestro::netlink::BuildIfAddrsFromBuffers(links.Bytes().data(), links.Bytes().size(),
                                                        addrs.Bytes().data(), addrs.Bytes().size(), kId, out);
    });
}

TEST_F(OutOfMemory, EnumerationFailsCleanly) {
    // Runs the real enumeration, so the buffers for the kernel's replies are among the allocations
    // that fail in turn, along with the list itself.
    FailEachAllocation([](ifaddrs** out) { return kestro::netlink::GetIfAddrs(out); });
}

// A null place for the result is an error, while empty dumps are a success with a null list.
// Callers must therefore judge by the return value and not by the pointer.
TEST(NetlinkEnumeration, NullArguments) {
    EXPECT_EQ(kestro::netlink::GetIfAddrs(nullptr), -1);
    kestro::netlink::FreeIfAddrs(nullptr);
    ifaddrs* list = nullptr;
    EXPECT_EQ(kestro::netlink::BuildIfAddrsFromBuffers(nullptr, 0, nullptr, 0, kId, &list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(kestro::netlink::BuildIfAddrsFromBuffers(nullptr, 0, nullptr, 0, kId, nullptr), -1);
}

// Finds this namespace's loopback in the list: its interface entry and IPv4 address.
void ExpectLoopback(const ifaddrs* list) {
    const ifaddrs* link = nullptr;
    const ifaddrs* v4 = nullptr;
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        if (std::strcmp(e->ifa_name, "lo") != 0 || !e->ifa_addr) continue;
        if (e->ifa_addr->sa_family == AF_PACKET) link = e;
        if (e->ifa_addr->sa_family == AF_INET && Text(e->ifa_addr) == "127.0.0.1") v4 = e;
    }
    // A fatal assertion in a helper returns from the helper alone, so the calling test goes on and
    // still releases its list.
    ASSERT_NE(link, nullptr);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(Text(v4->ifa_netmask), "255.0.0.0");
    // Address entries carry the flags of their interface, so both entries must agree.
    EXPECT_EQ(v4->ifa_flags, link->ifa_flags);
    EXPECT_TRUE(link->ifa_flags & IFF_LOOPBACK);
}

TEST(NetlinkEnumeration, ListsThisNamespace) {
    ifaddrs* list = nullptr;
    ASSERT_EQ(kestro::netlink::GetIfAddrs(&list), 0);
    ExpectLoopback(list);
    // Interface entries all come before address entries.
    bool seenAddress = false;
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        const bool isLink = e->ifa_addr && e->ifa_addr->sa_family == AF_PACKET;
        // Latches at the first entry that is not a link; any link entry met after that fails the
        // check below.
        if (!isLink) seenAddress = true;
        EXPECT_FALSE(isLink && seenAddress) << e->ifa_name;
    }
    kestro::netlink::FreeIfAddrs(list);
}

TEST(NetlinkEnumeration, KernelErrorReplySetsErrno) {
    // rtnetlink answers a request of a type it does not know with NLMSG_ERROR
    // (EOPNOTSUPP). The failure must carry that error, not what an earlier
    // call left in errno.
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(s, 0);
    sockaddr_nl local;
    std::memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    socklen_t size = sizeof(local);
    // The kernel chose the port id at bind, and the DumpId below needs it so that the error reply
    // is recognised as the answer to this request.
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &size), 0);
    errno = EILSEQ;  // stale, from some unrelated call
    kestro::netlink::NetlinkBuffer* list = kestro::netlink::RequestNetlinkDump(s, 0x7ff0, DumpId{local.nl_pid, 77});
    // Saved at once, because the checks and calls that follow may change errno.
    const int error = errno;
    EXPECT_EQ(list, nullptr);
    kestro::netlink::FreeNetlinkBuffers(list);
    EXPECT_EQ(error, EOPNOTSUPP) << std::strerror(error);
    close(s);
}

TEST(NetlinkEnumeration, PortIdTakenAndConcurrentCalls) {
    // Another netlink socket of this process holds the port id equal to the
    // process id, as the first one opened does. Replies must still be found,
    // by several calls at once.
    int holder = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(holder, 0);
    sockaddr_nl sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.nl_family = AF_NETLINK;
    sa.nl_pid = static_cast<uint32_t>(getpid());
    const int bound = bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // Either outcome sets up the case: this socket now holds the port id, or another one already
    // does.
    ASSERT_TRUE(bound == 0 || errno == EADDRINUSE) << std::strerror(errno);

    std::vector<std::future<int>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::async(std::launch::async, [] {
            int entries = -1;
            for (int round = 0; round < 5; ++round) {
                ifaddrs* list = nullptr;
                // A failure gives -1, which the check for a positive count below turns into a test
                // failure.
                if (kestro::netlink::GetIfAddrs(&list) != 0) return -1;
                entries = static_cast<int>(Entries(list).size());
                kestro::netlink::FreeIfAddrs(list);
            }
            return entries;
        }));
    }
    for (auto& c : calls) {
        // The wait has a time limit, so an enumeration that waits for a reply that does not come
        // is reported by name.
        ASSERT_EQ(c.wait_for(std::chrono::milliseconds(kestro_test::kHangMs)), std::future_status::ready)
            << "an enumeration hangs";
        EXPECT_GT(c.get(), 0);
    }
    // The holder stays open until all six results are in, so the port id is taken during every
    // enumeration.
    close(holder);
}

}  // namespace
