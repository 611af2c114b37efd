// Private network namespaces for the discovery tests. Discovery broadcasts on
// every running interface, so it only ever runs inside namespaces made here:
//
//   <tag>-a  client: a1 10.77.1.1/24 (to the bridge), a2 10.77.2.1/24 (to b2)
//   <tag>-b  host B: b1 10.77.1.2/24 (to the bridge), b2 10.77.2.2/24 (to a2)
//   <tag>-c  host C: c1 10.77.1.3/24 (to the bridge)
//   <tag>-br the bridge br0 joining a1, b1 and c1
//
// No namespace has a route out, loop-back stays down, and each gets its own
// hosts file and an empty resolv.conf so nothing can resolve names outside.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Namespaces.h"
#include "support/Timing.h"

namespace netns_test {

inline bool Run(const std::string& command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

class Topology {
public:
    Topology() : tag_("kd" + std::to_string(getpid())) {}
    ~Topology() { Destroy(); }
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    std::string Ns(const char* role) const { return tag_ + "-" + role; }

    // False when any step fails; whatever was made is removed again.
    bool Create() {
        RemoveStale();
        if (!StartWatcher()) return false;
        for (const char* role : kRoles) {
            if (!Run("ip netns add " + Ns(role))) return Fail();
            made_.push_back(Ns(role));
            std::string dir = "/etc/netns/" + Ns(role);
            if (!Run("mkdir -p " + dir)) return Fail();
            std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n";
            std::ofstream(dir + "/resolv.conf");
        }
        const std::string a = Ns("a"), b = Ns("b"), c = Ns("c"), br = Ns("br");
        const std::vector<std::string> steps = {
            "ip -n " + br + " link add br0 type bridge",
            "ip -n " + br + " link set br0 up",
            "ip -n " + a + " link add a1 type veth peer name pa netns " + br,
            "ip -n " + b + " link add b1 type veth peer name pb netns " + br,
            "ip -n " + c + " link add c1 type veth peer name pc netns " + br,
            "ip -n " + a + " link add a2 type veth peer name b2 netns " + b,
            "ip -n " + br + " link set pa master br0 up",
            "ip -n " + br + " link set pb master br0 up",
            "ip -n " + br + " link set pc master br0 up",
            "ip -n " + a + " addr add 10.77.1.1/24 dev a1",
            "ip -n " + a + " addr add 10.77.2.1/24 dev a2",
            "ip -n " + b + " addr add 10.77.1.2/24 dev b1",
            "ip -n " + b + " addr add 10.77.2.2/24 dev b2",
            "ip -n " + c + " addr add 10.77.1.3/24 dev c1",
            "ip -n " + a + " link set a1 up",
            "ip -n " + a + " link set a2 up",
            "ip -n " + b + " link set b1 up",
            "ip -n " + b + " link set b2 up",
            "ip -n " + c + " link set c1 up",
        };
        for (const std::string& s : steps)
            if (!Run(s)) return Fail();
        // Discovery takes only running interfaces, and the kernel marks a
        // fresh veth running a moment after both ends are up (later still on
        // a busy machine): wait for every link before any test starts.
        const std::vector<std::pair<std::string, const char*>> links = {
            {a, "a1"}, {a, "a2"}, {b, "b1"}, {b, "b2"}, {c, "c1"}, {br, "pa"}, {br, "pb"}, {br, "pc"}, {br, "br0"}};
        for (const auto& link : links) {
            const std::string up = "ip -n " + link.first + " link show dev " + link.second + " | grep -q 'state UP'";
            if (!kestro_test::WaitUntil([&] { return Run(up); })) return Fail();
        }
        return true;
    }

    void Destroy() {
        for (const std::string& ns : made_) {
            Run("ip netns del " + ns);
            Run("rm -rf /etc/netns/" + ns);
        }
        made_.clear();
        StopWatcher();
    }

private:
    static constexpr const char* kRoles[] = {"a", "b", "c", "br"};

    bool Fail() {
        Destroy();
        return false;
    }

    // Namespaces left behind by a test process that died before its clean-up.
    static void RemoveStale() {
        DIR* dir = opendir("/run/netns");
        if (!dir) return;
        std::vector<std::string> stale;
        while (dirent* e = readdir(dir)) {
            // Only names this helper makes: kd<pid>-<role>.
            std::string name = e->d_name;
            size_t dash = name.find('-');
            if (name.rfind("kd", 0) != 0 || dash == std::string::npos || dash == 2) continue;
            std::string pidText = name.substr(2, dash - 2), role = name.substr(dash + 1);
            if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
            if (role != "a" && role != "b" && role != "c" && role != "br") continue;
            int pid = std::atoi(pidText.c_str());
            if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        closedir(dir);
        for (const std::string& ns : stale) {
            Run("ip netns del " + ns);
            Run("rm -rf /etc/netns/" + ns);
        }
    }

    // A process of its own that removes this topology's namespaces should
    // this test process die without its clean-up (a crash, a sanitizer's
    // halt, a kill at the time-out): it waits on a pipe that only this
    // process writes, and an end of file without "done" means this process
    // is gone. It leaves this process's group, so a kill of the group spares it.
    bool StartWatcher() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return false;
        std::string script = "read -r x; [ \"$x\" = done ] && exit 0;";
        for (const char* role : kRoles)
            script += " ip netns del " + Ns(role) + " >/dev/null 2>&1; rm -rf /etc/netns/" + Ns(role) + ";";
        const pid_t pid = fork();
        if (pid < 0) {
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        if (pid == 0) {  // only async-signal-safe calls until exec
            setsid();
            dup2(ends[0], STDIN_FILENO);
            const int quiet = open("/dev/null", O_WRONLY);  // holds none of the test's output pipes
            if (quiet >= 0) {
                dup2(quiet, STDOUT_FILENO);
                dup2(quiet, STDERR_FILENO);
            }
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ends[0]);
        watcherPipe_ = ends[1];
        watcher_ = pid;
        return true;
    }
    void StopWatcher() {
        if (watcher_ <= 0) return;
        const char done[] = "done\n";
        ssize_t written = write(watcherPipe_, done, sizeof(done) - 1);
        (void)written;  // a watcher already gone has nothing left to do
        close(watcherPipe_);
        waitpid(watcher_, nullptr, 0);
        watcher_ = -1;
        watcherPipe_ = -1;
    }

    std::string tag_;
    std::vector<std::string> made_;
    pid_t watcher_ = -1;
    int watcherPipe_ = -1;
};

// Moves the calling thread into namespace `ns`. Only this thread moves; any
// socket it opens afterwards belongs to that namespace for good.
inline bool EnterNamespace(const std::string& ns) {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Runs `body` on a fresh thread inside `ns` and waits for it. The body never
// runs if the thread could not enter the namespace.
inline bool RunIn(const std::string& ns, const std::function<void()>& body) {
    bool entered = false;
    std::thread t([&] {
        entered = EnterNamespace(ns);
        if (entered) body();
    });
    t.join();
    return entered;
}

}  // namespace netns_test
