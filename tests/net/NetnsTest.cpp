// Enumeration and local-address choice inside network namespaces that each
// test creates and removes, so nothing depends on (or reaches) the machine's
// own interfaces. Needs root; skipped otherwise. The probe program runs inside
// the namespace through `ip netns exec`, which also gives it the namespace's
// own /etc/hosts and an empty resolv.conf.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/Emulator.h"
#include "support/Namespaces.h"
#include "support/Process.h"

namespace {

class TestNamespace {
public:
    // `hosts` becomes the namespace's /etc/hosts.
    explicit TestNamespace(const std::string& hosts = "127.0.0.1 localhost\n") {
        static std::atomic<int> counter{0};
        name_ = "kestro-net-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        ok_ = Shell("ip netns add " + name_) == 0;
        const std::string dir = "/etc/netns/" + name_;
        ::mkdir("/etc/netns", 0755);
        ::mkdir(dir.c_str(), 0755);
        std::ofstream(dir + "/hosts") << hosts;
        std::ofstream(dir + "/resolv.conf");  // empty: no name server outside
        // A name listed on several lines resolves to all of them, whatever
        // the machine's own host.conf says.
        std::ofstream(dir + "/host.conf") << "multi on\n";
        ok_ = ok_ && Batch("link set lo up\n");
    }
    ~TestNamespace() {
        Shell("ip netns del " + name_ + " 2>/dev/null");
        Shell("rm -rf /etc/netns/" + name_);
    }
    TestNamespace(const TestNamespace&) = delete;
    TestNamespace& operator=(const TestNamespace&) = delete;

    bool ok() const { return ok_; }

    // Runs `ip` commands (one a line) inside the namespace.
    bool Batch(const std::string& commands) {
        FILE* p = popen(("ip -n " + name_ + " -batch - 2>&1").c_str(), "w");
        if (!p) return false;
        std::fputs(commands.c_str(), p);
        return pclose(p) == 0;
    }

    // Runs the probe inside the namespace; returns its output, sets its exit code.
    std::string Probe(const std::string& args, int* exitCode) {
        const std::string command =
            "ip netns exec " + name_ + " " + kestro_test::EmulatorPrefix() + KESTRO_NET_PROBE " " + args + " 2>&1";
        std::string out;
        kestro_test::RunShell(command, &out, exitCode);
        return out;
    }

private:
    static int Shell(const std::string& command) { return std::system(command.c_str()); }
    std::string name_;
    bool ok_ = false;
};

std::vector<std::string> LinesStartingWith(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    return lines;
}

bool HasEntry(const std::string& out, const std::string& name, const std::string& rest) {
    for (const std::string& line : LinesStartingWith(out, "ENTRY "))
        if (line.rfind(name + " ", 0) == 0 && line.find(rest) != std::string::npos) return true;
    return false;
}

#define REQUIRE_NAMESPACES() \
    if (!kestro_test::WhyNoNamespaces().empty()) GTEST_SKIP() << kestro_test::WhyNoNamespaces()

TEST(NetnsIfAddrs, MatchesCLibraryWithManyAddressKinds) {
    REQUIRE_NAMESPACES();
    TestNamespace ns;
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(
        ns.Batch("link add kva type veth peer name kvb\n"
                 "link add kbr type bridge\n"
                 "link set kva up\n"
                 "link set kvb up\n"
                 "link set kbr up\n"
                 "addr add 10.9.0.1/23 dev kva\n"
                 "addr add 10.9.7.7/32 dev kva\n"
                 "addr add 10.9.8.1/24 brd + dev kvb label kvb:one\n"
                 "addr add 10.9.9.1 peer 10.9.9.2/32 dev kbr\n"
                 "addr add 0.0.0.1/0 dev kbr\n"
                 "addr add 2001:db8::1/64 dev kva nodad\n"
                 "addr add fe80::1/64 dev kvb nodad\n"));
    int rc = -1;
    const std::string out = ns.Probe("ifaddrs", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(LinesStartingWith(out, "MATCH ").size(), 1u) << out;
    // The list itself shows what each address kind must give.
    EXPECT_TRUE(HasEntry(out, "kva", "addr=inet 10.9.0.1 mask=inet 255.255.254.0")) << out;
    EXPECT_TRUE(HasEntry(out, "kva", "addr=inet 10.9.7.7 mask=inet 255.255.255.255")) << out;
    EXPECT_TRUE(HasEntry(out, "kvb:one", "addr=inet 10.9.8.1 mask=inet 255.255.255.0 brd/dst=inet 10.9.8.255")) << out;
    EXPECT_TRUE(HasEntry(out, "kbr", "addr=inet 10.9.9.1 mask=inet 255.255.255.255 brd/dst=inet 10.9.9.2")) << out;
    EXPECT_TRUE(HasEntry(out, "kbr", "addr=inet 0.0.0.1 mask=inet 0.0.0.0")) << out;
    EXPECT_TRUE(HasEntry(out, "kva", "addr=inet6 2001:db8::1%0 mask=inet6 ffff:ffff:ffff:ffff::%0")) << out;
    EXPECT_TRUE(HasEntry(out, "kvb", "addr=inet6 fe80::1%")) << out;
    EXPECT_FALSE(HasEntry(out, "kvb", "addr=inet6 fe80::1%0 ")) << "a link-local address carries its scope\n" << out;
    EXPECT_TRUE(HasEntry(out, "lo", "addr=inet 127.0.0.1 mask=inet 255.0.0.0")) << out;
}

TEST(NetnsIfAddrs, TwoHundredInterfacesSpanSeveralDatagrams) {
    REQUIRE_NAMESPACES();
    TestNamespace ns;
    ASSERT_TRUE(ns.ok());
    // Veth pairs rather than bridges: the kernel removes bridges one by one
    // and slowly when the namespace goes, which would stall the next test.
    std::string commands;
    for (int i = 1; i <= 100; ++i) {
        const std::string a = "kva" + std::to_string(i), b = "kvb" + std::to_string(i);
        commands += "link add " + a + " type veth peer name " + b + "\nlink set " + a + " up\nlink set " + b + " up\n";
        commands += "addr add 10.100." + std::to_string(i) + ".1/24 dev " + a + "\n";
    }
    ASSERT_TRUE(ns.Batch(commands));

    // The dump really spans several datagrams, and a first buffer far too
    // small for any of them still yields every link.
    for (const char* firstBuffer : {"4096", "64"}) {
        int rc = -1;
        const std::string out = ns.Probe(std::string("linkdump ") + firstBuffer, &rc);
        ASSERT_EQ(rc, 0) << out;
        unsigned datagrams = 0, largest = 0, links = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "DATAGRAMS %u LARGEST %u LINKS %u", &datagrams, &largest, &links), 3) << out;
        EXPECT_GT(datagrams, 1u) << out;
        EXPECT_EQ(links, 201u) << out;
        if (std::string(firstBuffer) == "64") {
            EXPECT_GT(largest, 64u) << out;
        }
    }

    int rc = -1;
    const std::string out = ns.Probe("ifaddrs", &rc);
    EXPECT_EQ(rc, 0) << LinesStartingWith(out, "MISMATCH ").size();
    ASSERT_EQ(LinesStartingWith(out, "MATCH ").size(), 1u);
    EXPECT_TRUE(HasEntry(out, "kva100", "addr=inet 10.100.100.1 mask=inet 255.255.255.0"));
    EXPECT_TRUE(HasEntry(out, "kva1", "addr=inet 10.100.1.1 mask=inet 255.255.255.0"));
}

TEST(NetnsLocalAddress, HostNameAddressesRespectCapacity) {
    REQUIRE_NAMESPACES();
    TestNamespace ns(
        "127.0.0.1 localhost\n"
        "10.1.0.1 kestrohost\n"
        "10.1.0.2 kestrohost\n"
        "10.1.0.3 kestrohost\n");
    ASSERT_TRUE(ns.ok());
    const struct {
        const char* args;
        int count;
        std::vector<std::string> addresses;  // "slot address"
    } cases[] = {
        {"kestrohost 0", 0, {}},
        {"kestrohost 1", 1, {"0 10.1.0.1"}},
        {"kestrohost 10", 3, {"0 10.1.0.1", "1 10.1.0.2", "2 10.1.0.3"}},
        {"kestro-unknown-name 10", -1, {}},
    };
    for (const auto& c : cases) {
        int rc = -1;
        const std::string out = ns.Probe(std::string("hostaddrs ") + c.args, &rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(LinesStartingWith(out, "COUNT "), std::vector<std::string>{std::to_string(c.count)}) << c.args;
        EXPECT_EQ(LinesStartingWith(out, "ADDR "), c.addresses) << c.args;
    }
}

TEST(NetnsLocalAddress, BestAddressByRouteThenByName) {
    REQUIRE_NAMESPACES();
    TestNamespace ns(
        "127.0.0.1 localhost\n"
        "10.2.0.5 twohost\n"
        "10.2.0.6 twohost\n"
        "10.3.0.5 onehost\n");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(
        ns.Batch("link add kra type veth peer name krb\n"
                 "link set kra up\n"
                 "link set krb up\n"
                 "addr add 10.20.0.1/24 dev kra\n"
                 "addr add 10.30.0.1/24 dev krb\n"));
    const struct {
        const char* args;
        const char* best;
        std::vector<std::string> log;
    } cases[] = {
        // A routed host: the interface that leads there, whatever the name says.
        {"twohost 10.30.0.77", "10.30.0.1", {}},
        {"twohost 10.20.0.77", "10.20.0.1", {}},
        // No route: fall back to the machine's name.
        {"twohost 10.77.0.1",
         "10.2.0.5",
         {"3 [Client] Detected more than one local network interface. Defaulting to first."}},
        {"onehost 10.77.0.1", "10.3.0.5", {}},
        {"onehost -", "10.3.0.5", {}},
        {"onehost not-an-address", "10.3.0.5", {}},
        {"kestro-unknown-name 10.77.0.1", "255.255.255.255", {"4 [Client] Unable to find local system."}},
    };
    for (const auto& c : cases) {
        int rc = -1;
        const std::string out = ns.Probe(std::string("bestaddr ") + c.args, &rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_EQ(LinesStartingWith(out, "BEST "), std::vector<std::string>{c.best}) << c.args << "\n" << out;
        EXPECT_EQ(LinesStartingWith(out, "LOG "), c.log) << c.args << "\n" << out;
    }
}

}  // namespace
