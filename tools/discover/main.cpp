// kestro-discover: broadcasts discovery on every running IPv4 interface and
// lists the hosts that answer.
//
// It sends to the directed broadcast address of every interface, so it is a
// tool for the networks a user means to search; run it where that is wanted.
//
// Threads: the library calls OnServer on its discovery thread; OnServer only
// queues a copy. The main thread prints.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "KestroLib.h"

namespace {

std::atomic<int> g_logLevel{Verbosity_Warning};

void OnLog(Verbosity level, const char* message) {
    const int threshold = g_logLevel.load();
    // None needs its own test: it is the lowest value, 0 in the level table in main, so the
    // comparison alone would print everything.
    if (threshold == Verbosity_None || level < threshold) return;
    size_t n = std::strlen(message);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) --n;
    std::fprintf(stderr, "kestro-discover: %.*s\n", static_cast<int>(n), message);
}

// Hosts reported by the discovery thread, waiting for the main thread.
struct Found {
    std::mutex foundMutex;  // guards pending
    std::condition_variable arrived;
    std::vector<sKestroDiscoveredServer> pending;
};

// Runs on the discovery thread, so it holds the lock just for the copy and leaves formatting and
// printing to main. The notify follows the unlock, so the woken thread need not wait for this one
// to let go of the mutex.
void OnServer(const sKestroDiscoveredServer* server, void* context) {
    Found* found = static_cast<Found*>(context);
    {
        std::lock_guard<std::mutex> lock(found->foundMutex);
        found->pending.push_back(*server);
    }
    found->arrived.notify_one();
}

// Interface names by dotted address, from the kernel's IPv4 interface list.
std::map<std::string, std::string> InterfaceNames() {
    std::map<std::string, std::string> names;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // An empty map is a usable result: Row then shows the address without an interface name.
    if (fd < 0) return names;
    std::vector<ifreq> entries(64);
    ifconf conf;
    // ifc_len goes in as the room in bytes and comes back as the bytes filled, from which count is
    // derived: with a 40-byte ifreq, 80 bytes back are two entries.
    conf.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
    conf.ifc_req = entries.data();
    if (ioctl(fd, SIOCGIFCONF, &conf) == 0) {
        const size_t count = static_cast<size_t>(conf.ifc_len) / sizeof(ifreq);
        for (size_t i = 0; i < count && i < entries.size(); ++i) {
            sockaddr_in addr;
            // Copied out because ifr_addr is declared as a general sockaddr; reading it through a
            // sockaddr_in pointer would break the aliasing rules.
            std::memcpy(&addr, &entries[i].ifr_addr, sizeof(addr));
            if (addr.sin_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
            names[text] = std::string(entries[i].ifr_name, strnlen(entries[i].ifr_name, IFNAMSIZ));
        }
    }
    close(fd);
    return names;
}

std::string Row(const sKestroDiscoveredServer& s, const std::map<std::string, std::string>& ifNames) {
    const sServerDescription& d = s.serverDescription;
    // strnlen bounds the read to the array, so a field filled to its last byte without a
    // terminator is still read correctly. The other text fields are handled the same way.
    const std::string local(s.localAddress, strnlen(s.localAddress, sizeof(s.localAddress)));
    auto it = ifNames.find(local);
    const std::string iface = (it != ifNames.end() ? it->second + " " : std::string()) + local;
    char app[300];
    std::snprintf(app, sizeof(app), "%.*s %u.%u.%u.%u", static_cast<int>(strnlen(d.hostApp, sizeof(d.hostApp))),
                  d.hostApp, d.hostAppVersion[0], d.hostAppVersion[1], d.hostAppVersion[2], d.hostAppVersion[3]);
    char protocol[32];
    std::snprintf(protocol, sizeof(protocol), "%u.%u.%u.%u", d.protocolVersion[0], d.protocolVersion[1],
                  d.protocolVersion[2], d.protocolVersion[3]);
    char stream[48];
    // Tested first, because the multicast flag, group and port count only when the host reported
    // them.
    if (!d.connectionInfoValid) {
        std::snprintf(stream, sizeof(stream), "(not reported)");
    } else if (d.connectionMulticast) {
        const uint8_t* g = d.connectionMulticastAddress;
        std::snprintf(stream, sizeof(stream), "%u.%u.%u.%u:%u", g[0], g[1], g[2], g[3], d.connectionDataPort);
    } else {
        std::snprintf(stream, sizeof(stream), "unicast");
    }
    const std::string server(s.serverAddress, strnlen(s.serverAddress, sizeof(s.serverAddress)));
    char line[700];
    std::snprintf(line, sizeof(line), "%-24s %-16s %-6u %-28s %-10s %s", iface.c_str(), server.c_str(),
                  s.serverCommandPort, app, protocol, stream);
    return line;
}

void Header() {
    std::printf("%-24s %-16s %-6s %-28s %-10s %s\n", "interface", "host", "port", "host app", "protocol",
                "multicast group");
}

const char* UsageText() {
    return "Usage: kestro-discover [options]\n"
           "\n"
           "Finds motion-capture hosts by broadcast on every running IPv4 interface and lists them:\n"
           "interface, host address, command port, host application and version, protocol version\n"
           "and the multicast group the host streams to.\n"
           "\n"
           "  -t, --seconds S       listen for S seconds, then print the table (default 3)\n"
           "  -w, --watch           print each host as it answers, until Ctrl-C (or --seconds)\n"
           "  -p, --port N          host command port to broadcast to (default 1510)\n"
           "      --log-level LEVEL library messages on stderr: debug, info, warning (default),\n"
           "                        error or none\n"
           "  -h, --help            this text\n"
           "      --version         the program's and the library's version\n"
           "\n"
           "Discovery broadcasts to every interface the machine has. Connect to a host found here with\n"
           "  kestro-client --server HOST [--local INTERFACE-ADDRESS]\n"
           "\n"
           "Exit status: 0 hosts found; 1 none answered or discovery could not start; 2 bad command line.\n";
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    bool secondsGiven = false;
    bool watch = false;
    long port = 1510;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool haveValue = false;
        const size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            haveValue = true;
        }
        // Captures i by reference, so taking a separate value also makes the loop skip it. An
        // attached one, even empty as in "--port=", is left for the option's own check to refuse.
        auto need = [&]() -> bool {
            if (haveValue) return true;
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kestro-discover: option %s needs a value\nTry 'kestro-discover --help'.\n",
                             arg.c_str());
                return false;
            }
            value = argv[++i];
            return true;
        };
        auto bad = [&](const char* what) {
            std::fprintf(stderr, "kestro-discover: bad value for %s: '%s' (%s)\nTry 'kestro-discover --help'.\n",
                         arg.c_str(), value.c_str(), what);
            return 2;
        };
        char* end = nullptr;
        if (arg == "-h" || arg == "--help") {
            std::fputs(UsageText(), stdout);
            return 0;
        } else if (arg == "--version") {
            unsigned char v[4];
            Kestro_GetVersion(v);
            std::printf("kestro-discover %s (KestroLib %u.%u.%u.%u)\n", KESTRO_TOOLS_VERSION, v[0], v[1], v[2], v[3]);
            return 0;
        } else if (arg == "-w" || arg == "--watch") {
            watch = true;
        } else if (arg == "-t" || arg == "--seconds") {
            if (!need()) return 2;
            seconds = std::strtod(value.c_str(), &end);
            // On empty text strtod leaves end at the terminator, as after a full parse, so
            // emptiness is tested separately. The finite test refuses "inf" and "nan", from which
            // no deadline could be computed.
            if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0)
                return bad("a positive number of seconds");
            secondsGiven = true;
        } else if (arg == "-p" || arg == "--port") {
            if (!need()) return 2;
            // strtol does not clear errno, so a leftover error would make the check below refuse a
            // good port.
            errno = 0;
            port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535) return bad("a port 1-65535");
        } else if (arg == "--log-level") {
            if (!need()) return 2;
            // The position in this table is stored as the Verbosity value, so the order must
            // follow that enum: "warning" gives 3.
            static const char* const kLevels[] = {"none", "debug", "info", "warning", "error"};
            int level = -1;
            for (int l = 0; l < 5; ++l)
                if (value == kLevels[l]) level = l;
            if (level < 0) return bad("debug, info, warning, error or none");
            g_logLevel.store(level);
        } else {
            std::fprintf(stderr, "kestro-discover: unknown option '%s'\nTry 'kestro-discover --help'.\n", argv[i]);
            return 2;
        }
    }

    // Registered before discovery starts, so that start-up messages reach stderr; the failure text
    // below points the user to them.
    Kestro_SetLogCallback(OnLog);
    kestro_tools::InstallStopHandlers();

    // Read once, so an interface that gets its address later is listed by address alone.
    const std::map<std::string, std::string> ifNames = InterfaceNames();
    // Declared before discovery and so destroyed after it, because the callback is given a pointer
    // to it.
    Found found;
    KestroServerDiscovery discovery;
    discovery.SetServerDiscoveredCallback(OnServer, &found);
    if (!discovery.StartDiscovery(static_cast<unsigned short>(port))) {
        std::fprintf(stderr,
                     "kestro-discover: discovery could not start: no running IPv4 interface could "
                     "broadcast (see the messages above)\n");
        return 1;
    }
    std::fprintf(stderr, "kestro-discover: listening for hosts on port %ld%s...\n", port,
                 watch ? (secondsGiven ? "" : " until Ctrl-C") : "");

    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the listening time right when the wall clock is changed. Going
    // through duration<double> keeps fractions: 0.5 becomes half a second.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    size_t printed = 0;
    if (watch) Header();
    std::fflush(stdout);
    while (!kestro_tools::StopRequested()) {
        std::vector<sKestroDiscoveredServer> fresh;
        {
            std::unique_lock<std::mutex> lock(found.foundMutex);
            // Wakes after 100 ms at the latest to look at the stop flag and the deadline, since
            // the signal handler sets a flag but does not notify. The predicate covers spurious
            // wakes and hosts queued before the wait began.
            found.arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !found.pending.empty(); });
            // Empties pending in one step under the lock. Printing happens after the release, so
            // slow output does not hold up the discovery thread.
            fresh.swap(found.pending);
        }
        if (watch) {
            for (const auto& s : fresh) std::printf("%s\n", Row(s, ifNames).c_str());
            printed += fresh.size();
            std::fflush(stdout);
        }
        // Table mode has a deadline in any case, 3 seconds unless given; watch mode has one only
        // with --seconds.
        if ((!watch || secondsGiven) && Clock::now() >= deadline) break;
    }
    discovery.EndDiscovery();

    if (!watch) {
        // The table comes from the library's own list; in this mode the entries swapped into fresh
        // were dropped unprinted.
        const std::vector<sKestroDiscoveredServer> all = discovery.GetAllDiscoveredServers();
        if (!all.empty()) {
            Header();
            for (const auto& s : all) std::printf("%s\n", Row(s, ifNames).c_str());
        }
        printed = all.size();
    }
    // Watch mode counts the rows it printed, table mode the entries in the final list; zero ends
    // with status 1, as a failed start does.
    if (printed == 0) {
        std::fprintf(stderr, "kestro-discover: no host answered on any interface (port %ld)\n", port);
        return 1;
    }
    std::fprintf(stderr, "kestro-discover: %zu host%s found\n", printed, printed == 1 ? "" : "s");
    return 0;
}
