/*
 * Turns the command line into an Options value and supplies the help text. ParseOptions passes a
 * callback to the shared ParseCommandLine; the callback recognises this program's own options and
 * stores each value as soon as it passes its check. Rules that tie two options together are tested
 * once that parse has succeeded. Failures come back as false with the reason in the caller's error
 * string, and nothing is printed here.
 */
#include "Options.h"

#include <cctype>

namespace kestro_client {

namespace {

// Enumerator order of KestroEulerOrder, so the index is the value.
const char* const kEulerNames[24] = {"XYZs", "XYXs", "XZYs", "XZXs", "YZXs", "YZYs", "YXZs", "YXYs",
                                     "ZXYs", "ZXZs", "ZYXs", "ZYZs", "ZYXr", "XYXr", "YZXr", "XZXr",
                                     "XZYr", "YZYr", "ZXYr", "YXYr", "YXZr", "ZXZr", "XYZr", "ZYZr"};

}  // namespace

// Brings the text to the spelling of the table, then uses the index of the match as the enum
// value. "zyxR" becomes "ZYXr", which stands at index 12, so the result is the enumerator with
// value 12. Moving a table entry would therefore change what a name means without any compile
// error. On failure `out` is left as it was.
bool ParseEulerOrder(const std::string& text, KestroEulerOrder* out) {
    if (text.size() != 4) return false;
    std::string norm;
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF, and a plain char may be negative for non-ASCII bytes.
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

// Values are written to `o` while parsing goes on, so after a false return it may hold part of the
// command line and should not be used.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    // Remembers that --record-format was given. o->recordFormat cannot show this, because it
    // starts as Csv, which is also a valid choice.
    std::string recordFormat;
    auto option = [&](kestro_tools::Args& a) {
        const std::string& arg = a.Name();
        std::string value;
        // The two helpers carry `error` along, so a branch can return straight after a failed
        // value or hand back the result of `bad` as its own.
        auto need = [&](std::string* v) { return a.Value(v, error); };
        auto bad = [&](const std::string& what) { return a.Bad(what, error); };
        long n = 0;
        if (arg == "-h" || arg == "--help") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--plain") {
            o->plain = true;
        } else if (arg == "--euler") {
            if (!need(&value)) return false;
            if (!ParseEulerOrder(value, &o->euler)) return bad("three axes and s or r, e.g. XYZs or ZYXr");
            // Takes the table's spelling instead of the user's, so "zyxr" is shown as "ZYXr" and
            // the name agrees with the enum value.
            o->eulerName = kEulerNames[o->euler];
        } else if (arg == "--every") {
            if (!need(&value)) return false;
            if (!kestro_tools::ParseChoice<Every>(value, {{"frame", Every::Frame}, {"second", Every::Second}},
                                                  &o->every))
                return bad("frame or second");
        } else if (arg == "--record") {
            if (!need(&value)) return false;
            // An empty recordPath means that no recording was asked for, so an empty argument must
            // be refused here or the checks below would take --record as absent.
            if (value.empty()) return bad("a file name");
            o->recordPath = value;
        } else if (arg == "--record-format") {
            if (!need(&value)) return false;
            if (!kestro::record::ParseFormat(value, &o->recordFormat)) return bad("csv, c3d, trc or bvh");
            // Stored only after the format was accepted; the checks after the parse just ask
            // whether this text is empty.
            recordFormat = value;
        } else if (arg == "--capture") {
            if (!need(&value)) return false;
            if (value.empty()) return bad("a file name");
            o->capturePath = value;
        } else if (arg == "--frames" || arg == "-n") {
            if (!need(&value)) return false;
            // Zero is outside the range because 0 in o->frames stands for no limit. The upper
            // bound also fits a 32-bit long.
            if (!kestro_tools::ParseInt(value, 1, 2000000000L, &n)) return bad("a positive number of frames");
            o->frames = n;
        } else if (arg == "--seconds" || arg == "-t") {
            if (!need(&value)) return false;
            if (!kestro_tools::ParseSeconds(value, &o->seconds)) return bad("a positive number of seconds");
        } else if (arg == "--stall-seconds") {
            if (!need(&value)) return false;
            if (!kestro_tools::ParseSeconds(value, &o->stallSeconds)) return bad("a positive number of seconds");
        } else if (arg == "--web") {
            if (!need(&value)) return false;
            // PORT or ADDR:PORT; loopback unless an address is given.
            const size_t colon = value.rfind(':');
            const std::string address = colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
            if (!kestro_tools::IsIPv4(address) ||
                !kestro_tools::ParseInt(colon == std::string::npos ? value : value.substr(colon + 1), 0, 65535, &n))
                return bad("[ADDR:]PORT, e.g. 8080 or 0.0.0.0:8080; port 0 picks a free one");
            // Both fields are set only after address and port have passed. The address, not the
            // port, shows that --web was given, since port 0 is a valid request.
            o->webAddress = address;
            o->webPort = static_cast<int>(n);
        } else if (arg == "--web-commands") {
            o->webCommands = true;
        } else {
            return a.Unknown(error);
        }
        return true;
    };
    // The checks that follow wait for the whole command line, so --record-format may stand before
    // or after --record, and --web-commands before or after --web.
    if (!kestro_tools::ParseCommandLine(argc, argv, o, option, error)) return false;
    // An explicit format wins: with "--record out.dat --record-format trc" the extension is not
    // looked at. Without the option the path alone must tell the format.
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
    static const std::string text =
        std::string(
            "Usage: kestro-client [options]\n"
            "\n"
            "Connects to a motion-capture host, prints what it describes and shows its frames live.\n"
            "\n") +
        kestro_tools::ConnectionUsage() +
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
        "      --web-commands      let the page send text commands to the host (each is shown here)\n" +
        kestro_tools::LogLevelUsage() +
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
    return text.c_str();
}

}  // namespace kestro_client
