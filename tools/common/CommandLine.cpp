/*
 * Turns a program's arguments into connection settings and supplies what surrounds a connection:
 * stop signals, filtered library messages and failure texts. ParseCommandLine drives one Args
 * walker, offers each argument to ParseConnectionOption first and hands the rest to the program's
 * own callback. The filled ConnectionOptions then feeds ApplyKey, ConnectParams and, after a
 * failed connect, ConnectFailure. Shared state is a stop flag set by a signal handler, plus the
 * program name and threshold that the log callback reads.
 */
#include "CommandLine.h"

#include <arpa/inet.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestro_tools {

namespace {

bool ParseLogLevel(const std::string& text, Verbosity* out) {
    return ParseChoice<Verbosity>(text,
                                  {{"debug", Verbosity_Debug},
                                   {"info", Verbosity_Info},
                                   {"warning", Verbosity_Warning},
                                   {"error", Verbosity_Error},
                                   {"none", Verbosity_None}},
                                  out);
}

// Nothing sets this back to false, so after one stop signal StopRequested() stays true until the
// process ends.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
extern "C" void OnStopSignal(int) {
    g_stop.store(true);
}

const char* g_program = "kestro";
std::atomic<int> g_logThreshold{Verbosity_Warning};
void OnLibraryLog(Verbosity level, const char* message) {
    const std::string line =
        kestro_tools::LibraryLogLine(g_program, static_cast<Verbosity>(g_logThreshold.load()), level, message);
    if (!line.empty()) std::fputs(line.c_str(), stderr);
}

}  // namespace

bool Args::Next() {
    if (++i_ >= argc_) return false;
    name_ = argv_[i_];
    value_.clear();
    inline_ = false;
    if (name_.rfind("--", 0) == 0) {
        // The first '=' splits, so "--opt=a=b" has the name "--opt" and the value "a=b". A short
        // option is not split: "-s=x" stays whole as the name.
        const size_t eq = name_.find('=');
        if (eq != std::string::npos) {
            value_ = name_.substr(eq + 1);
            name_.resize(eq);
            // Set even when the attached value is empty, so "--opt=" yields "" and does not take
            // the next argument.
            inline_ = true;
        }
    }
    return true;
}

bool Args::Value(std::string* out, std::string* error) {
    if (!inline_) {
        if (i_ + 1 >= argc_) {
            *error = "option " + name_ + " needs a value";
            return false;
        }
        // Takes the next argument as it stands, even one that begins with a dash, and moves the
        // walk past it. From here Original() and Unknown() refer to the value, not the option.
        value_ = argv_[++i_];
        inline_ = true;  // a second call gives the same value
    }
    *out = value_;
    return true;
}

bool Args::Bad(const std::string& what, std::string* error) const {
    *error = "bad value for " + name_ + ": '" + value_ + "' (" + what + ")";
    return false;
}

bool Args::Unknown(std::string* error) const {
    *error = "unknown option '" + std::string(argv_[i_]) + "'";
    return false;
}

bool IsIPv4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool ParseInt(const std::string& text, long low, long high, long* out) {
    if (text.empty()) return false;
    // strtol reports overflow through errno but does not clear it on success, so an old error must
    // go first.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

bool ParseSeconds(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // The finite test catches "nan", which v <= 0 would let through, and an overflow such as
    // "1e999", which strtod turns into infinity.
    if (*end != '\0' || !std::isfinite(v) || v <= 0) return false;
    *out = v;
    return true;
}

bool ParseKey(const std::string& text, uint32_t key[4]) {
    if (text.size() != 32) return false;
    // Built aside and copied at the end, so a bad digit leaves the caller's key as it was.
    uint32_t words[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // i / 8 picks the word, and each digit pushes the earlier ones up four bits: "0000002a" as
        // the first eight digits makes word 0 first 2, then 2 * 16 + 10 = 42.
        words[i / 8] = (words[i / 8] << 4) | digit;
    }
    std::memcpy(key, words, sizeof(words));
    return true;
}

// Each value is fetched, checked and only then stored, so a refused one leaves the earlier setting
// in place and a repeated option ends with its last value. NotMine comes back before any value is
// fetched, so the caller can offer the same argument elsewhere.
Parsed ParseConnectionOption(Args& a, ConnectionOptions* o, std::string* error) {
    const std::string& arg = a.Name();
    std::string value;
    long n = 0;
    auto fail = [&](const std::string& what) {
        a.Bad(what, error);
        return Parsed::Failed;
    };
    if (arg == "--unicast") {
        o->unicast = true;
    } else if (arg == "--multicast") {
        o->unicast = false;
    } else if (arg == "--server" || arg == "-s") {
        if (!a.Value(&value, error)) return Parsed::Failed;
        if (!IsIPv4(value)) return fail("an IPv4 address such as 192.168.1.20");
        o->server = value;
    } else if (arg == "--local" || arg == "-l") {
        if (!a.Value(&value, error)) return Parsed::Failed;
        if (!IsIPv4(value)) return fail("the IPv4 address of one of this machine's interfaces");
        o->local = value;
    } else if (arg == "--group") {
        if (!a.Value(&value, error)) return Parsed::Failed;
        in_addr g;
        if (inet_pton(AF_INET, value.c_str(), &g) != 1 || (ntohl(g.s_addr) >> 28) != 0xE)
            return fail("a multicast group 224.0.0.0 - 239.255.255.255");
        o->group = value;
    } else if (arg == "--command-port" || arg == "--data-port") {
        if (!a.Value(&value, error)) return Parsed::Failed;
        if (!ParseInt(value, 1, 65535, &n)) return fail("a port 1-65535");
        (arg == "--command-port" ? o->commandPort : o->dataPort) = static_cast<int>(n);
    } else if (arg == "--key") {
        if (!a.Value(&value, error)) return Parsed::Failed;
        if (!ParseKey(value, o->key)) return fail("32 hexadecimal digits");
        o->haveKey = true;
    } else if (arg == "--log-level") {
        if (!a.Value(&value, error)) return Parsed::Failed;
        if (!ParseLogLevel(value, &o->logLevel)) return fail("debug, info, warning, error or none");
    } else {
        return Parsed::NotMine;
    }
    return Parsed::Done;
}

bool ParseCommandLine(int argc, char** argv, ConnectionOptions* o, const std::function<bool(Args&)>& other,
                      std::string* error) {
    Args a(argc, argv);
    while (a.Next()) {
        switch (ParseConnectionOption(a, o, error)) {
            case Parsed::Done:
                break;
            case Parsed::Failed:
                return false;
            case Parsed::NotMine:
                // The callback gets the same walker, so a Value() call in it also moves this loop
                // past the value.
                if (!other(a)) return false;
                break;
        }
    }
    return true;
}

const char* ConnectionUsage() {
    return "Connection:\n"
           "  -s, --server ADDR       host address (default 127.0.0.1)\n"
           "  -l, --local ADDR        local interface address (default: multicast by route to the host,\n"
           "                          unicast the first address of this machine's name)\n"
           "      --multicast         receive frames by multicast (default)\n"
           "      --unicast           receive frames by unicast on the command socket\n"
           "      --group ADDR        multicast group (default 239.255.42.99)\n"
           "      --command-port N    host command port (default 1510)\n"
           "      --data-port N       multicast data port (default 1511)\n"
           "      --key HEX           host check key, 32 hex digits (default: the built-in key)\n"
           "\n";
}

const char* LogLevelUsage() {
    return "      --log-level LEVEL   library messages on stderr: debug, info, warning (default),\n"
           "                          error or none\n";
}

sKestroClientConnectParams ConnectParams(const ConnectionOptions& o) {
    sKestroClientConnectParams p;
    std::memset(&p, 0, sizeof(p));
    p.connectionType = o.unicast ? ConnectionType_Unicast : ConnectionType_Multicast;
    p.serverCommandPort = static_cast<uint16_t>(o.commandPort);
    p.serverDataPort = static_cast<uint16_t>(o.dataPort);
    // These are borrowed pointers: `o` must outlive every use of the result, and its strings must
    // not change meanwhile.
    p.serverAddress = o.server.c_str();
    p.localAddress = o.local.empty() ? nullptr : o.local.c_str();
    p.multicastAddress = o.group.c_str();
    return p;
}

bool ApplyKey(const ConnectionOptions& o, std::string* error) {
    if (!o.haveKey || Kestro_SetHostCheckKey(o.key) == Result_Ok) return true;
    *error = "the library refused the host check key";
    return false;
}

std::string ConnectFailure(const ConnectionOptions& o, ResultCode rc, bool hostAnswered) {
    const std::string at = o.server + ":" + std::to_string(o.commandPort);
    // A host that answered the handshake has the right address: the host
    // check failed, which a different key explains.
    if (hostAnswered)
        return "the host at " + at + " answered but failed the host check; does --key match the host's key?";
    // The name lookup stands last in the test, so it runs only for a unicast network error without
    // --local. This case must precede the general one below, which would point the user at the
    // host instead.
    if (rc == Result_NetworkError && o.unicast && o.local.empty() && !LocalNameResolves()) {
        // The unicast engine never reached the host: it takes the first
        // address of this machine's name, and the name has none.
        return "unicast found no address of this machine: its name does not resolve to one; give --local the "
               "address of the interface on the host's network (see: ip -4 addr)";
    }
    if (rc == Result_NetworkError) return "no host answered at " + at + "; is the host running? try kestro-discover";
    return "connecting to " + at + " failed (result " + std::to_string(rc) + "); see the messages above";
}

void InstallStopHandlers(bool hangup) {
    struct sigaction sa;
    // Zeroed flags leave SA_RESTART off, so a blocking call that a signal interrupts can return
    // with EINTR and let the program look at the flag.
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (hangup) sigaction(SIGHUP, &sa, nullptr);
}

bool StopRequested() {
    return g_stop.load();
}

bool LocalNameResolves() {
    unsigned int first[10];
    return KestroHelper::GetLocalIPAddresses(first, 10) > 0;
}

std::string LibraryLogLine(const char* program, Verbosity threshold, Verbosity level, const char* message) {
    // None needs its own test: it is the lowest value, so the comparison alone would let
    // everything through. The others rise with severity: at threshold warning (3), info (2) is
    // dropped and error (4) passes.
    if (threshold == Verbosity_None || level < threshold) return {};
    if (threshold != Verbosity_Debug && KnownHarmless(message)) return {};
    static const char* const kNames[] = {"none", "debug", "info", "warning", "error"};
    const char* name = (level >= 0 && level <= 4) ? kNames[level] : "?";
    size_t n = std::strlen(message);
    while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == '\r')) --n;
    return std::string(program) + ": [" + name + "] " + std::string(message, n) + "\n";
}

bool KnownHarmless(const char* message) {
    // Matched as prefixes, because the size or host that follows differs between messages.
    static const char* const kPrefixes[] = {"[Client] Receive Buffer Size: ", "[HELPER] ReceiveBuffer size = ",
                                            "[Client] Unable to get host information for "};
    for (const char* p : kPrefixes)
        if (std::strncmp(message, p, std::strlen(p)) == 0) return true;
    return false;
}

void InstallLibraryLog(const char* program, Verbosity threshold) {
    // Name and threshold are set before the callback is registered, so the first message already
    // finds them. Only the pointer is kept, so the program text must live as long as messages can
    // arrive.
    g_program = program;
    g_logThreshold.store(threshold);
    Kestro_SetLogCallback(OnLibraryLog);
}

}  // namespace kestro_tools
