#include "Options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kestro_client {

namespace {

// Enumerator order of KestroEulerOrder, so the index is the value.
const char* const kEulerNames[24] = {"XYZs", "XYXs", "XZYs", "XZXs", "YZXs", "YZYs", "YXZs", "YXYs",
                                     "ZXYs", "ZXZs", "ZYXs", "ZYZs", "ZYXr", "XYXr", "YZXr", "XZXr",
                                     "XZYr", "YZYr", "ZXYr", "YXYr", "YXZr", "ZXZr", "XYZr", "ZYZr"};

bool ParseInt(const std::string& text, long low, long high, long* out) {
    if (text.empty()) return false;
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
    if (*end != '\0' || !std::isfinite(v) || v <= 0) return false;
    *out = v;
    return true;
}

bool IsIPv4(const std::string& text) {
    in_addr a;
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool ParseLogLevel(const std::string& text, Verbosity* out) {
    static const struct {
        const char* name;
        Verbosity level;
    } kLevels[] = {{"debug", Verbosity_Debug},
                   {"info", Verbosity_Info},
                   {"warning", Verbosity_Warning},
                   {"error", Verbosity_Error},
                   {"none", Verbosity_None}};
    for (const auto& l : kLevels) {
        if (text == l.name) {
            *out = l.level;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ParseEulerOrder(const std::string& text, KestroEulerOrder* out) {
    if (text.size() != 4) return false;
    std::string norm;
    for (int i = 0; i < 3; ++i) norm += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    norm += static_cast<char>(std::tolower(static_cast<unsigned char>(text[3])));
    for (int i = 0; i < 24; ++i) {
        if (norm == kEulerNames[i]) {
            *out = static_cast<KestroEulerOrder>(i);
            return true;
        }
    }
    return false;
}

bool ParseKey(const std::string& text, uint32_t key[4]) {
    if (text.size() != 32) return false;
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
        words[i / 8] = (words[i / 8] << 4) | digit;
    }
    std::memcpy(key, words, sizeof(words));
    return true;
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    std::string recordFormat;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool inlineValue = false;
        if (arg.rfind("--", 0) == 0) {
            const size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                inlineValue = true;
            }
        }
        // Fetches the option's value from "--opt=value" or the next argument.
        auto need = [&](std::string* v) -> bool {
            if (inlineValue) {
                *v = value;
                return true;
            }
            if (i + 1 >= argc) {
                *error = "option " + arg + " needs a value";
                return false;
            }
            *v = argv[++i];
            return true;
        };
        auto bad = [&](const std::string& what) {
            *error = "bad value for " + arg + ": '" + value + "' (" + what + ")";
            return false;
        };
        long n = 0;
        if (arg == "-h" || arg == "--help") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (arg == "--unicast") {
            o->unicast = true;
        } else if (arg == "--multicast") {
            o->unicast = false;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--plain") {
            o->plain = true;
        } else if (arg == "--server" || arg == "-s") {
            if (!need(&value)) return false;
            if (!IsIPv4(value)) return bad("an IPv4 address such as 192.168.1.20");
            o->server = value;
        } else if (arg == "--local" || arg == "-l") {
            if (!need(&value)) return false;
            if (!IsIPv4(value)) return bad("the IPv4 address of one of this machine's interfaces");
            o->local = value;
        } else if (arg == "--group") {
            if (!need(&value)) return false;
            in_addr a;
            if (inet_pton(AF_INET, value.c_str(), &a) != 1 || (ntohl(a.s_addr) >> 28) != 0xE)
                return bad("a multicast group 224.0.0.0 - 239.255.255.255");
            o->group = value;
        } else if (arg == "--command-port" || arg == "--data-port") {
            if (!need(&value)) return false;
            if (!ParseInt(value, 1, 65535, &n)) return bad("a port 1-65535");
            (arg == "--command-port" ? o->commandPort : o->dataPort) = static_cast<int>(n);
        } else if (arg == "--key") {
            if (!need(&value)) return false;
            if (!ParseKey(value, o->key)) return bad("32 hexadecimal digits");
            o->haveKey = true;
        } else if (arg == "--euler") {
            if (!need(&value)) return false;
            if (!ParseEulerOrder(value, &o->euler)) return bad("three axes and s or r, e.g. XYZs or ZYXr");
            o->eulerName = kEulerNames[o->euler];
        } else if (arg == "--every") {
            if (!need(&value)) return false;
            if (value == "frame") {
                o->every = Every::Frame;
            } else if (value == "second") {
                o->every = Every::Second;
            } else {
                return bad("frame or second");
            }
        } else if (arg == "--record") {
            if (!need(&value)) return false;
            if (value.empty()) return bad("a file name");
            o->recordPath = value;
        } else if (arg == "--record-format") {
            if (!need(&value)) return false;
            if (!kestro::record::ParseFormat(value, &o->recordFormat)) return bad("csv, c3d, trc or bvh");
            recordFormat = value;
        } else if (arg == "--capture") {
            if (!need(&value)) return false;
            if (value.empty()) return bad("a file name");
            o->capturePath = value;
        } else if (arg == "--frames" || arg == "-n") {
            if (!need(&value)) return false;
            if (!ParseInt(value, 1, 2000000000L, &n)) return bad("a positive number of frames");
            o->frames = n;
        } else if (arg == "--seconds" || arg == "-t") {
            if (!need(&value)) return false;
            if (!ParseSeconds(value, &o->seconds)) return bad("a positive number of seconds");
        } else if (arg == "--stall-seconds") {
            if (!need(&value)) return false;
            if (!ParseSeconds(value, &o->stallSeconds)) return bad("a positive number of seconds");
        } else if (arg == "--web") {
            if (!need(&value)) return false;
            // PORT or ADDR:PORT; loopback unless an address is given.
            const size_t colon = value.rfind(':');
            const std::string address = colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
            if (!IsIPv4(address) ||
                !ParseInt(colon == std::string::npos ? value : value.substr(colon + 1), 0, 65535, &n))
                return bad("[ADDR:]PORT, e.g. 8080 or 0.0.0.0:8080; port 0 picks a free one");
            o->webAddress = address;
            o->webPort = static_cast<int>(n);
        } else if (arg == "--web-commands") {
            o->webCommands = true;
        } else if (arg == "--log-level") {
            if (!need(&value)) return false;
            if (!ParseLogLevel(value, &o->logLevel)) return bad("debug, info, warning, error or none");
        } else {
            *error = "unknown option '" + std::string(argv[i]) + "'";
            return false;
        }
    }
    if (!o->recordPath.empty() && recordFormat.empty() &&
        !kestro::record::FormatFromPath(o->recordPath, &o->recordFormat)) {
        *error = "cannot tell the recording format of '" + o->recordPath +
                 "': end it in .csv, .c3d, .trc or .bvh, or give --record-format";
        return false;
    }
    if (o->recordPath.empty() && !recordFormat.empty()) {
        *error = "--record-format goes with --record FILE";
        return false;
    }
    if (o->webCommands && o->webAddress.empty()) {
        *error = "--web-commands needs --web";
        return false;
    }
    return true;
}

const char* UsageText() {
    return "Usage: kestro-client [options]\n"
           "\n"
           "Connects to a motion-capture host, prints what it describes and shows its frames live.\n"
           "\n"
           "Connection:\n"
           "  -s, --server ADDR       host address (default 127.0.0.1)\n"
           "  -l, --local ADDR        local interface address (default: multicast by route to the host,\n"
           "                          unicast the first address of this machine's name)\n"
           "      --multicast         receive frames by multicast (default)\n"
           "      --unicast           receive frames by unicast on the command socket\n"
           "      --group ADDR        multicast group (default 239.255.42.99)\n"
           "      --command-port N    host command port (default 1510)\n"
           "      --data-port N       multicast data port (default 1511)\n"
           "      --key HEX           host check key, 32 hex digits (default: the built-in key)\n"
           "\n"
           "Output:\n"
           "      --euler ORDER       Euler order of the live view: XYZs ... ZYZr (default XYZs)\n"
           "      --every frame|second  without a terminal: one line per frame or per second\n"
           "                          (default second)\n"
           "      --plain             plain lines even on a terminal\n"
           "      --json              one JSON object per frame on stdout (headers go to stderr)\n"
           "      --record FILE       record the frames; the extension chooses the format:\n"
           "                          .csv one row per rigid body per frame; .c3d markers, rigid\n"
           "                          bodies and analog channels; .trc markers and rigid bodies\n"
           "                          (OpenSim); .bvh skeletons, one file each\n"
           "      --record-format F   csv, c3d, trc or bvh, whatever the file name\n"
           "      --capture FILE.pcap every datagram received, with its addresses and time, as a\n"
           "                          pcap file for tcpdump, Wireshark and kestro-host --replay\n"
           "      --web [ADDR:]PORT   a live 3D view in the browser at http://ADDR:PORT/ (ADDR\n"
           "                          default 127.0.0.1; 0.0.0.0 lets anyone on the network watch)\n"
           "      --web-commands      let the page send text commands to the host (each is shown here)\n"
           "      --log-level LEVEL   library messages on stderr: debug, info, warning (default),\n"
           "                          error or none\n"
           "\n"
           "Stopping:\n"
           "  -n, --frames N          stop after N frames\n"
           "  -t, --seconds S         stop after S seconds\n"
           "      --stall-seconds S   quiet time before the \"why no data?\" report (default 2)\n"
           "  Ctrl-C stops cleanly at any time.\n"
           "\n"
           "  -h, --help              this text\n"
           "      --version           the program's and the library's version\n"
           "\n"
           "Exit status: 0 frames received; 1 no host answered or the connection failed;\n"
           "2 bad command line or output file; 3 connected but no frame arrived.\n";
}

}  // namespace kestro_client
