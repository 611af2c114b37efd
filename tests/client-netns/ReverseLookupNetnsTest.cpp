// Both engines while the name server does not answer. The reverse lookup of
// the host's name then waits for the resolver's time-out, and nothing else may
// wait with it: not the command replies, not the unicast stream.
//
// Needs root and ip netns; skipped otherwise. The test runs itself again
// inside a namespace of its own (`ip netns exec` gives that run the
// namespace's hosts file and resolv.conf). The hosts file does not know
// 127.0.0.1, so the lookup goes to the name server that resolv.conf names: a
// socket of this test on the namespace's loopback that holds every query
// unanswered until the test releases it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestHost.h"
#include "client/EngineTestSupport.h"
#include "protocol/Packet.h"
#include "support/Emulator.h"
#include "support/Namespaces.h"
#include "support/Process.h"

using namespace enginetest;
using kestro::host::HostOptions;
using kestro::host::TestHost;

namespace {

constexpr const char* kInsideVariable = "KESTRO_TEST_RESOLVER_NETNS";
constexpr const char* kNamePrefix = "kestro-rl-";
constexpr const char* kHostName = "stalled-resolver.test";

bool Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Answers a DNS query: a PTR question with kHostName, any other with "no such
// name". Empty when the query is too malformed to answer.
std::vector<uint8_t> Response(const std::vector<uint8_t>& query) {
    // Header of 12 bytes, then one question: labels up to a zero byte, type, class.
    size_t end = 12;
    while (end < query.size() && query[end] != 0) end += 1u + query[end];
    if (query.size() < 12 || end + 5 > query.size()) return {};
    end += 5;
    const bool ptr = query[end - 4] == 0 && query[end - 3] == 12;
    std::vector<uint8_t> r(query.begin(), query.begin() + static_cast<long>(end));
    r[2] = static_cast<uint8_t>(0x84 | (query[2] & 0x01));  // a response, authoritative, RD as asked
    r[3] = ptr ? 0x80 : 0x83;                               // recursion available; no error or no such name
    r[4] = 0;
    r[5] = 1;
    r[6] = 0;
    r[7] = ptr ? 1 : 0;
    for (int i = 8; i < 12; ++i) r[static_cast<size_t>(i)] = 0;
    if (!ptr) return r;
    std::vector<uint8_t> name;
    for (std::string rest = kHostName; !rest.empty();) {
        const size_t dot = rest.find('.');
        const std::string label = rest.substr(0, dot);
        name.push_back(static_cast<uint8_t>(label.size()));
        name.insert(name.end(), label.begin(), label.end());
        rest = dot == std::string::npos ? "" : rest.substr(dot + 1);
    }
    name.push_back(0);
    // The question's name (by pointer to offset 12), PTR, IN, a TTL of 60 s.
    const uint8_t answer[] = {0xC0, 0x0C, 0, 12, 0, 1, 0, 0, 0, 60, 0, static_cast<uint8_t>(name.size())};
    r.insert(r.end(), answer, answer + sizeof(answer));
    r.insert(r.end(), name.begin(), name.end());
    return r;
}

// The name server on 127.0.0.1:53 of the namespace. Held, it takes every
// query and answers none; released, it answers what it holds and every
// query after.
class HeldNameServer {
public:
    ~HeldNameServer() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool Start() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a = Address("127.0.0.1", 53);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    int QueriesReceived() const { return queries_.load(); }
    void Release() { held_.store(false); }

private:
    void Run() {
        std::vector<std::pair<std::vector<uint8_t>, sockaddr_in>> held;
        while (!stop_.load()) {
            if (!held_.load()) {
                for (auto& q : held) Answer(q.first, q.second);
                held.clear();
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            std::vector<uint8_t> query(512);
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n =
                recvfrom(fd_, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n <= 0) continue;
            query.resize(static_cast<size_t>(n));
            queries_.fetch_add(1);
            held.emplace_back(std::move(query), from);
        }
    }
    void Answer(const std::vector<uint8_t>& query, const sockaddr_in& to) {
        const std::vector<uint8_t> r = Response(query);
        if (!r.empty()) sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{true};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// A namespace with loopback up, a hosts file that does not know 127.0.0.1 and
// a resolv.conf naming the held server with one try of 30 s.
class ResolverNamespace {
public:
    ResolverNamespace() : name_(kNamePrefix + std::to_string(getpid())) {
        RemoveStale();
        const std::string dir = "/etc/netns/" + name_;
        ok_ = Shell("ip netns add " + name_) && Shell("mkdir -p " + dir) && Shell("ip -n " + name_ + " link set lo up");
        // Not even ::1 localhost: the C library would take it for 127.0.0.1 too.
        std::ofstream(dir + "/hosts") << "# 127.0.0.1 is left to the name server\n";
        std::ofstream(dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    }
    ~ResolverNamespace() {
        Shell("ip netns del " + name_);
        Shell("rm -rf /etc/netns/" + name_);
    }
    ResolverNamespace(const ResolverNamespace&) = delete;
    ResolverNamespace& operator=(const ResolverNamespace&) = delete;
    bool ok() const { return ok_; }

    // Runs this program's test `filter` inside; its output, and its exit code in `rc`.
    std::string RunSelf(const std::string& filter, int* rc) const {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) return "cannot find this program";
        self[n] = '\0';
        // `timeout` ends a run that hangs, so the namespace is still removed.
        const std::string command = std::string("timeout 100 env ") + kInsideVariable + "=1 ip netns exec " + name_ +
                                    " " + kestro_test::EmulatorPrefix() + self + " --gtest_filter=" + filter + " 2>&1";
        std::string out;
        if (!kestro_test::RunShell(command, &out, rc)) return "cannot start " + command;
        return out;
    }

private:
    // Namespaces of test runs that died before their clean-up.
    static void RemoveStale() {
        DIR* dir = opendir("/run/netns");
        if (!dir) return;
        std::vector<std::string> stale;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind(kNamePrefix, 0) != 0) continue;
            const std::string pid = name.substr(std::string(kNamePrefix).size());
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            if (kill(std::atoi(pid.c_str()), 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        closedir(dir);
        for (const std::string& name : stale) {
            Shell("ip netns del " + name);
            Shell("rm -rf /etc/netns/" + name);
        }
    }

    std::string name_;
    bool ok_ = false;
};

struct FrameCount {
    std::atomic<int> frames{0};
    static void OnFrame(sFrameOfMocapData*, void* context) { static_cast<FrameCount*>(context)->frames.fetch_add(1); }
};

// One engine against the test host while the first lookup waits.
void ConnectWhileTheResolverIsSilent(bool unicast) {
    HeldNameServer names;
    ASSERT_TRUE(names.Start()) << "cannot bind 127.0.0.1:53 in the namespace";
    HostOptions o;
    o.address = "127.0.0.1";
    o.commandPort = 0;
    o.multicast = !unicast;
    o.multicastGroup = "239.255.77.1";
    o.dataPort = 21511;  // the namespace is this run's alone
    o.frameRate = 100;
    o.clientTimeoutMs = 60000;  // the multicast client sends no keep-alives
    TestHost host(o);
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    host.SetCommandReply("ping", "pong");

    std::unique_ptr<ClientCore> core;
    if (unicast)
        core = std::make_unique<UnicastClientCore>();
    else
        core = std::make_unique<ClientCore>();
    FrameCount count;
    core->SetUserFrameReceivedCallback(&FrameCount::OnFrame, &count);
    ASSERT_EQ(core->Initialize("127.0.0.1", "127.0.0.1", host.CommandPort(), o.dataPort, o.multicastGroup.c_str()),
              Result_Ok);
    // The lookup started by the host's answer now waits on the held server.
    ASSERT_TRUE(WaitUntil([&] { return names.QueriesReceived() > 0; }));

    // The host sends its information again, as it does for every connect.
    // The receiving thread handles it before the replies queued behind it.
    std::unique_ptr<sPacket> info(new sPacket());
    kestro::HostInfoPayload payload;
    std::memset(payload.hostApp, 0, sizeof(payload.hostApp));
    std::strcpy(payload.hostApp, "KestroHost");
    const uint8_t appVersion[4] = {1, 0, 0, 0}, protocolVersion[4] = {3, 1, 0, 0};
    std::memcpy(payload.hostAppVersion, appVersion, 4);
    std::memcpy(payload.protocolVersion, protocolVersion, 4);
    kestro::BuildHostInfo(*info, payload);
    ASSERT_TRUE(host.SendRawFromCommandPort(info.get(), kestro::WireSize(*info)));

    // Deadlines of 10 s: far beyond a loopback reply, yet a third of the
    // resolver's time-out, which a receiving thread stuck on the lookup waits.
    void* reply = nullptr;
    int length = 0;
    EXPECT_EQ(core->Request("ping", 40, 250, &reply, &length, true), Result_Ok);
    if (unicast) {
        const int seen = count.frames.load();
        EXPECT_TRUE(WaitUntil([&] { return count.frames.load() >= seen + 10; }, 10000));
    }
    // All of that while the first lookup still waits: it has no name yet.
    sServerDescription d;
    ASSERT_EQ(core->GetServerDescription(&d), Result_Ok);
    EXPECT_STREQ(d.hostComputerName, "");

    // Once the server answers, the name arrives; Exit has nothing left to wait for.
    names.Release();
    EXPECT_TRUE(WaitUntil(
        [&] { return core->GetServerDescription(&d) == Result_Ok && std::string(d.hostComputerName) == kHostName; }));
    EXPECT_EQ(core->Exit(), Result_Ok);
}

}  // namespace

TEST(ReverseLookup, SilentResolverHoldsUpNeitherRepliesNorFrames) {
    if (std::getenv(kInsideVariable)) {
        LogCapture logs;  // keeps the library's lines for the failure output below
        for (bool unicast : {false, true}) {
            SCOPED_TRACE(unicast ? "unicast" : "multicast");
            ConnectWhileTheResolverIsSilent(unicast);
        }
        if (HasFailure())
            for (auto& line : logs.Lines()) std::fprintf(stderr, "log %d: %s\n", line.level, line.text.c_str());
        return;
    }
    if (!kestro_test::WhyNoNamespaces().empty()) GTEST_SKIP() << kestro_test::WhyNoNamespaces();
    ResolverNamespace ns;
    ASSERT_TRUE(ns.ok());
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    int rc = -1;
    const std::string out = ns.RunSelf(std::string(test->test_suite_name()) + "." + test->name(), &rc);
    EXPECT_EQ(rc, 0) << out;
}
