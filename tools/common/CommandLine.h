// The command line as the programs share it: "--opt value" and "--opt=value",
// the host-connection options of every program that connects to a host, their
// messages, and the connect parameters they make.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "KestroLib.h"

namespace kestro_tools {

// Walks argv. Next() steps to the next argument; Name() is it, less an inline
// "=value" of a "--" option; Value() fetches the value from there or from the
// next argument. Errors are one line for the caller to print with a pointer
// to --help.
class Args {
public:
    Args(int argc, char** argv) : argc_(argc), argv_(argv) {}

    bool Next();
    const std::string& Name() const { return name_; }
    const char* Original() const { return argv_[i_]; }
    bool Value(std::string* out, std::string* error);
    // "bad value for --opt: 'text' (what)"; always false.
    bool Bad(const std::string& what, std::string* error) const;
    // "unknown option 'text'"; always false.
    bool Unknown(std::string* error) const;

private:
    int argc_;
    char** argv_;
    int i_ = 0;
    std::string name_, value_;
    bool inline_ = false;
};

// How to reach the host, and how loud the library may be.
struct ConnectionOptions {
    std::string server = "127.0.0.1";
    std::string local;  // empty: the library chooses (multicast by route, unicast by the machine's name)
    std::string group = "239.255.42.99";
    int commandPort = 1510;
    int dataPort = 1511;
    bool unicast = false;
    bool haveKey = false;
    uint32_t key[4] = {0, 0, 0, 0};
    Verbosity logLevel = Verbosity_Warning;
};

enum class Parsed { NotMine, Done, Failed };

// Takes the current argument when it is a connection option (or --log-level).
Parsed ParseConnectionOption(Args& args, ConnectionOptions* o, std::string* error);

// Walks the whole command line: connection options (and --log-level) go to
// `o`, every other argument to `other`, which handles it or fails with
// `error` set (Args::Unknown for one it does not know).
bool ParseCommandLine(int argc, char** argv, ConnectionOptions* o, const std::function<bool(Args&)>& other,
                      std::string* error);

// Sets `out` to the value named `text` among `choices`; false when none is.
template <typename T>
bool ParseChoice(const std::string& text, std::initializer_list<std::pair<const char*, T>> choices, T* out) {
    for (const auto& c : choices) {
        if (text == c.first) {
            *out = c.second;
            return true;
        }
    }
    return false;
}

// The usage lines of those options, from "Connection:" to a blank line.
const char* ConnectionUsage();
// The usage line of --log-level.
const char* LogLevelUsage();

// A dotted IPv4 address.
bool IsIPv4(const std::string& text);
// Whole numbers from `low` to `high`, and positive finite seconds.
bool ParseInt(const std::string& text, long low, long high, long* out);
bool ParseSeconds(const std::string& text, double* out);
// 32 hex digits, most significant first: digits 1-8 are key word 0, and so on.
bool ParseKey(const std::string& text, uint32_t key[4]);

// The parameters for KestroClient::Connect; they point into `o`.
sKestroClientConnectParams ConnectParams(const ConnectionOptions& o);

// Installs the key when one was given. False with the reason in `error`.
bool ApplyKey(const ConnectionOptions& o, std::string* error);

// Why a Connect failed, in one line that says what to try: a host that
// answered but failed the host check (a different key), none that answered,
// or another failure.
std::string ConnectFailure(const ConnectionOptions& o, ResultCode rc, bool hostAnswered);

// SIGINT and SIGTERM (and SIGHUP with `hangup`: the terminal closed) set the
// flag StopRequested() reads, nothing else.
void InstallStopHandlers(bool hangup = false);
bool StopRequested();

// Lines the library writes on a healthy connection: the kernel granted a
// receive buffer of another size than asked for (Linux reports twice what it
// sets), or the host's address has no name in reverse DNS. Their texts and
// levels are the library's; the programs show them only at debug level.
bool KnownHarmless(const char* message);

// Whether this machine's name resolves to an address: the unicast engine,
// given no local address, takes the first one.
bool LocalNameResolves();

// A library message as "PROGRAM: [level] message\n", or empty where
// `threshold` filters it out (the known harmless ones show only at debug).
std::string LibraryLogLine(const char* program, Verbosity threshold, Verbosity level, const char* message);

// Prints the library's messages at `threshold` and above on stderr as
// "PROGRAM: [level] message" (the known harmless ones only at debug level);
// Verbosity_None prints none.
void InstallLibraryLog(const char* program, Verbosity threshold);

}  // namespace kestro_tools
