// kestro-host: a simulated motion-capture host to develop and test against.
// It answers the command channel and streams a synthetic scene until SIGINT or
// SIGTERM, printing one status line per second on standard error.
#include <arpa/inet.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Recording.h"
#include "TestHost.h"
#ifdef KESTRO_HAVE_PCAP
#include "ReplayFile.h"
#endif

namespace {

using kestro::host::HostOptions;
using kestro::host::TestHost;

// Turns the command line into a HostOptions, hands it to one TestHost and then supervises that
// host from the main thread. Each option value is range-checked as it is read, and a bad one ends
// the program through Fail, so the code after the option loop works with values in range. Checks
// between options and derived settings wait until the loop has ended, which makes the order of
// options irrelevant there. Signals must be blocked before the host starts its threads. The usage
// text repeats defaults and limits by hand, so it has to change along with them.
const char kUsage[] =
    "Usage: kestro-host [options]\n"
    "A simulated motion-capture host: answers connections, the host check, text commands,\n"
    "description, frame and echo requests, and streams a synthetic scene.\n"
    "\n"
    "Network (defaults keep everything on this machine):\n"
    "  --address A          bind address of the command and data sockets (default 127.0.0.1);\n"
    "                       0.0.0.0 also hears discovery broadcasts (then give --interface)\n"
    "  --command-port P     command port (default 1510; 0 picks a free port and prints it)\n"
    "  --group G            multicast group of the frames (default 239.255.42.99)\n"
    "  --data-port P        multicast destination port (default 1511)\n"
    "  --interface A        outgoing interface of the multicast frames (default: --address)\n"
    "  --unicast            stream by unicast to every client that connected or sent keep-alives\n"
    "  --client-timeout MS  drop a unicast client silent for longer (default 2000)\n"
    "\n"
    "Identity:\n"
    "  --version X.Y        protocol version announced and used for frames (default 3.1; 1.0 to 4.x);\n"
    "                       with --replay, that of a capture without a host info. The program's own\n"
    "                       version: --program-version\n"
    "  --short-info         answer with the 264-byte host info (default: 279 bytes, with clock\n"
    "                       frequency and connection fields)\n"
    "  --clock-hz N         host clock ticks per second (default 10000000)\n"
    "  --key HEX            host check key, 32 hex digits: four 32-bit words, first word first\n"
    "                       (default: the built-in key)\n"
    "  --legacy             answer discovery with KST_UNRECOGNIZED_REQUEST, as an older host\n"
    "  --app-name NAME      host application name (default KestroHost)\n"
    "  --reply CMD=TEXT     answer text command CMD with TEXT (repeatable); other commands get\n"
    "                       KST_UNRECOGNIZED_REQUEST\n"
    "\n"
    "Stream and scene:\n"
    "  --rate HZ            frames per second (default 120; 0 streams nothing)\n"
    "  --seed N             scene seed (default 1)\n"
    "  --marker-sets N      marker sets (default 2)\n"
    "  --markers-per-set N  markers in each marker set (default 4)\n"
    "  --unlabeled N        unlabeled markers (default 3)\n"
    "  --rigid-bodies N     rigid bodies (default 5)\n"
    "  --body-names A,B,..  names of the first rigid bodies (default RigidBody1, RigidBody2, ...)\n"
    "  --occlude N          rigid body N is occluded (untracked, all zero) in every other second\n"
    "  --skeletons N        skeletons (default 1)\n"
    "  --bones N            bones per skeleton (default 21)\n"
    "  --labeled N          labeled markers (default 10)\n"
    "  --force-plates N     force plates (default 1)\n"
    "  --devices N          analog devices (default 1)\n"
    "  --channels N         analog channels per plate or device (default 3)\n"
    "  --samples N          samples per channel per frame (default 4)\n"
    "  --body-markers N     markers per rigid body (descriptions, and frames before 3.0; default 3)\n"
    "  --max-frame          the largest scene whose frame fits one datagram (near 64 KB)\n"
    "\n"
    "Faults:\n"
    "  --drop SHARE         share of frames not sent (0..1)\n"
    "  --delay MS           send every frame this much later\n"
    "  --duplicate          send every frame twice\n"
    "  --reorder            send frames in swapped pairs\n"
    "  --drop-requests S    share of command datagrams ignored (0..1)\n"
    "  --drop-replies S     share of command replies not sent (0..1)\n"
    "\n"
    "Replay (instead of the scene):\n"
    "  --replay FILE        serve a capture (pcap or pcapng, from kestro-client --capture,\n"
    "                       tcpdump or Wireshark): its host info, descriptions and frames at\n"
    "                       their captured timing, to the clients of this host only\n"
    "  --speed X            replay X times as fast (default 1)\n"
    "  --loop               start over after the last frame; frame numbers keep rising\n"
    "  --max-gap S          wait at most S seconds between two frames (default 1)\n"
    "  --replay-host A      the host whose frames to serve (default: the one that sent most)\n"
    "  A capture without a host info needs --version X.Y, the protocol of its frames.\n"
    "  Exits when a replay without --loop has sent its last frame; exit status 2 for a\n"
    "  capture it cannot replay.\n"
    "\n"
    "Other:\n"
    "  --quiet              no status line\n"
    "  --program-version    the program's and the library's version\n"
    "  --help               this text\n"
    "\n"
    "Stops cleanly on SIGINT or SIGTERM.\n";

// Values start at 256 so that none can equal a character getopt_long returns itself, such as ':'
// or '?'. The order matters: main treats everything from kRate to kMaxFrame as an option that
// shapes the scene, so a new scene option belongs inside that run and any other option outside it.
enum Option {
    kAddress = 256,
    kCommandPort,
    kGroup,
    kDataPort,
    kInterface,
    kUnicast,
    kClientTimeout,
    kVersion,
    kShortInfo,
    kClockHz,
    kKey,
    kLegacy,
    kAppName,
    kReply,
    kRate,
    kSeed,
    kMarkerSets,
    kMarkersPerSet,
    kUnlabeled,
    kRigidBodies,
    kBodyNames,
    kOcclude,
    kSkeletons,
    kBones,
    kLabeled,
    kForcePlates,
    kDevices,
    kChannels,
    kSamples,
    kBodyMarkers,
    kMaxFrame,
    kDrop,
    kDelay,
    kDuplicate,
    kReorder,
    kDropRequests,
    kDropReplies,
    kQuiet,
    kReplay,
    kSpeed,
    kLoop,
    kProgramVersion,
    kMaxGap,
    kReplayHost,
    kHelp
};

// The null third field makes getopt_long return the fourth, the Option value, instead of storing
// it. The all-zero last row ends the table for getopt_long. The loops in main that walk the table
// for error messages see that row too, so they must not use its null name.
const option kOptions[] = {
    {"address", required_argument, nullptr, kAddress},
    {"command-port", required_argument, nullptr, kCommandPort},
    {"group", required_argument, nullptr, kGroup},
    {"data-port", required_argument, nullptr, kDataPort},
    {"interface", required_argument, nullptr, kInterface},
    {"unicast", no_argument, nullptr, kUnicast},
    {"client-timeout", required_argument, nullptr, kClientTimeout},
    {"version", required_argument, nullptr, kVersion},
    {"short-info", no_argument, nullptr, kShortInfo},
    {"clock-hz", required_argument, nullptr, kClockHz},
    {"key", required_argument, nullptr, kKey},
    {"legacy", no_argument, nullptr, kLegacy},
    {"app-name", required_argument, nullptr, kAppName},
    {"reply", required_argument, nullptr, kReply},
    {"rate", required_argument, nullptr, kRate},
    {"seed", required_argument, nullptr, kSeed},
    {"marker-sets", required_argument, nullptr, kMarkerSets},
    {"markers-per-set", required_argument, nullptr, kMarkersPerSet},
    {"unlabeled", required_argument, nullptr, kUnlabeled},
    {"rigid-bodies", required_argument, nullptr, kRigidBodies},
    {"body-names", required_argument, nullptr, kBodyNames},
    {"occlude", required_argument, nullptr, kOcclude},
    {"skeletons", required_argument, nullptr, kSkeletons},
    {"bones", required_argument, nullptr, kBones},
    {"labeled", required_argument, nullptr, kLabeled},
    {"force-plates", required_argument, nullptr, kForcePlates},
    {"devices", required_argument, nullptr, kDevices},
    {"channels", required_argument, nullptr, kChannels},
    {"samples", required_argument, nullptr, kSamples},
    {"body-markers", required_argument, nullptr, kBodyMarkers},
    {"max-frame", no_argument, nullptr, kMaxFrame},
    {"drop", required_argument, nullptr, kDrop},
    {"delay", required_argument, nullptr, kDelay},
    {"duplicate", no_argument, nullptr, kDuplicate},
    {"reorder", no_argument, nullptr, kReorder},
    {"drop-requests", required_argument, nullptr, kDropRequests},
    {"drop-replies", required_argument, nullptr, kDropReplies},
    {"quiet", no_argument, nullptr, kQuiet},
    {"replay", required_argument, nullptr, kReplay},
    {"speed", required_argument, nullptr, kSpeed},
    {"loop", no_argument, nullptr, kLoop},
    {"program-version", no_argument, nullptr, kProgramVersion},
    {"max-gap", required_argument, nullptr, kMaxGap},
    {"replay-host", required_argument, nullptr, kReplayHost},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// Ends the program with status 2, the status for a command line that cannot be used. Because it
// never returns, the parsers below can call it in mid-check and carry on as if the value were
// good.
[[noreturn]] void Fail(const std::string& message) {
    std::fprintf(stderr, "kestro-host: %s\nTry 'kestro-host --help'.\n", message.c_str());
    std::exit(2);
}

// A bound as a person writes it: 100000, 0.001, never 100000.000000.
std::string NumberText(double v) {
    char text[32];
    // Ten significant digits keep the bounds exact: 86400 prints as 86400 and 0.001 as 0.001,
    // where plain %g, with six digits, would turn 1234567 into 1.23457e+06.
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Accepts decimal text only when all of it is one number within lo to hi, both included. Callers
// cast the result to narrower types without a further check, so the bounds they pass must fit the
// target: 65535 for a port, 4294967295 for the seed. The name comes without its dashes, which the
// message adds.
long long ParseInteger(const char* name, const char* text, long long lo, long long hi) {
    // strtoll reports overflow through errno but leaves it alone on success, so an old error has
    // to be cleared first or a good value would be refused.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // An end still at the start means no digits were found, and a character left at end means
    // trailing text: "12x" stops at the x and is refused, and so is an empty value.
    if (errno || end == text || *end || v < lo || v > hi)
        Fail(std::string("--") + name + " wants a whole number from " + std::to_string(lo) + " to " +
             std::to_string(hi) + ", not \"" + text + "\"");
    return v;
}

// The same contract as ParseInteger, for fractions: the whole text must be one number within lo to
// hi, both included.
double ParseNumber(const char* name, const char* text, double lo, double hi) {
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // The finite test is needed for "nan", which strtod accepts and which would pass both range
    // comparisons, since every ordered comparison with it is false.
    if (errno || end == text || *end || !std::isfinite(v) || v < lo || v > hi)
        Fail(std::string("--") + name + " wants a number from " + NumberText(lo) + " to " + NumberText(hi) +
             ", not \"" + text + "\"");
    return v;
}

// Writes the version only when the text is valid; otherwise the program ends and the target is
// never touched.
void ParseVersion(const char* text, kestro::ProtocolVersion* v) {
    unsigned major = 0, minor = 0;
    char tail = 0;
    // The trailing %c is there to catch extra text: "3.1" converts two fields and passes, "3.1x"
    // converts three and "3" only one, so both fail. The limit of 255 on the minor number keeps
    // the cast to uint8_t below from wrapping.
    if (std::sscanf(text, "%u.%u%c", &major, &minor, &tail) != 2 || major < 1 || major > 4 || minor > 255)
        Fail(std::string("--version wants X.Y with X from 1 to 4, not \"") + text + "\"");
    *v = kestro::ProtocolVersion(static_cast<uint8_t>(major), static_cast<uint8_t>(minor));
}

// Checks length and alphabet before converting anything, so strtoul never meets a sign, a blank or
// an 0x prefix, which it would otherwise accept.
void ParseKey(const char* text, uint32_t key[4]) {
    if (std::strlen(text) != 32 || std::strspn(text, "0123456789abcdefABCDEF") != 32)
        Fail("--key wants exactly 32 hex digits");
    // Each word takes eight digits, the most significant first, so a key that starts with 0000000a
    // gives key[0] the value 10. The digits are copied out and terminated because strtoul would
    // otherwise read on into the next word.
    for (int i = 0; i < 4; ++i) {
        char word[9];
        std::memcpy(word, text + 8 * i, 8);
        word[8] = '\0';
        key[i] = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
    }
}

// A capture that cannot be replayed: said once, exit status 2.
[[noreturn]] void FailReplay(const std::string& path, const std::string& message) {
    std::fprintf(stderr, "kestro-host: cannot replay %s: %s\n", path.c_str(), message.c_str());
    std::exit(2);
}

// Reads the capture and finds the host in it; every failure ends the program.
std::shared_ptr<const kestro::host::Recording> LoadReplay(const std::string& path,
                                                          const kestro::host::RecordingOptions& replayOptions,
                                                          bool quiet) {
#ifdef KESTRO_HAVE_PCAP
    const kestro::host::ReplayFile file = kestro::host::LoadReplayFile(path, replayOptions);
    // A null recording is the sign of failure, with the reason in error. Past this check the
    // result is never null, which main relies on.
    if (!file.recording) FailReplay(path, file.error);
    if (!quiet) {
        // Notes and the summary go to standard error, because standard output carries the
        // command-port line that a parent process reads.
        for (const std::string& n : file.notes) std::fprintf(stderr, "kestro-host: %s: %s\n", path.c_str(), n.c_str());
        std::fprintf(stderr, "kestro-host: %s\n", file.summary.c_str());
    }
    return file.recording;
#else
    (void)replayOptions;
    (void)quiet;
    // FailReplay does not return, so this branch needs no return value.
    FailReplay(path, "this kestro-host was built without libpcap (Debian: libpcap-dev); rebuild with it");
#endif
}

}  // namespace

// Returns 0 once the supervising loop has ended or after --help and --program-version, and 1 when
// the host cannot start. Bad options, an unusable capture and a failed signal setup exit with 2
// through Fail and FailReplay.
int main(int argc, char** argv) {
    HostOptions options;
    // Replaces the HostOptions default of 0, which would pick an ephemeral port; --command-port 0
    // still asks for that.
    options.commandPort = 1510;
    bool quiet = false, maxFrame = false, versionGiven = false, clockGiven = false;
    std::string replayPath;
    kestro::host::RecordingOptions replayOptions;
    bool replayTuned = false;  // --max-gap or --replay-host, which need --replay
    std::string sceneOption;   // the first option that shapes the scene, which a replay has none of
    std::vector<std::pair<std::string, std::string>> replies;
    int c;
    // getopt's own messages would name the program by its path; these name it.
    opterr = 0;
    // The leading colon in the option string makes getopt_long return ':' for a missing value, so
    // that it can be told apart from an unknown option, which gives '?'. When an option is
    // repeated the last value wins, except for --reply, whose values add up.
    while ((c = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1) {
        auto& s = options.scene;
        auto& f = options.faults;
        if ((c >= kRate && c <= kMaxFrame) || c == kShortInfo) {
            // Finds the option's full name for the message about mixing it with --replay. Only the
            // first such option is kept, and the name comes from the table, so an abbreviated
            // option is reported in full.
            for (const option& o : kOptions)
                if (o.val == c && sceneOption.empty()) sceneOption = std::string("--") + o.name;
        }
        switch (c) {
            case kAddress:
                options.address = optarg;
                break;
            case kCommandPort:
                options.commandPort = static_cast<uint16_t>(ParseInteger("command-port", optarg, 0, 65535));
                break;
            case kGroup:
                options.multicastGroup = optarg;
                break;
            case kDataPort:
                options.dataPort = static_cast<uint16_t>(ParseInteger("data-port", optarg, 1, 65535));
                break;
            case kInterface:
                options.multicastInterface = optarg;
                break;
            case kUnicast:
                options.multicast = false;
                break;
            case kClientTimeout:
                options.clientTimeoutMs = static_cast<int>(ParseInteger("client-timeout", optarg, 1, 3600000));
                break;
            case kVersion:
                ParseVersion(optarg, &options.version);
                versionGiven = true;
                break;
            case kShortInfo:
                options.extendedHostInfo = false;
                break;
            case kClockHz:
                // The upper limit of ten billion ticks per second does not fit 32 bits, hence the
                // LL suffix and the 64-bit target.
                options.clockFrequency = static_cast<uint64_t>(ParseInteger("clock-hz", optarg, 1, 10000000000LL));
                clockGiven = true;
                break;
            case kKey:
                ParseKey(optarg, options.key);
                break;
            case kLegacy:
                options.legacyDiscovery = true;
                break;
            case kAppName:
                options.appName = optarg;
                break;
            case kReply: {
                // Splits at the first '=', so the text may contain more of them: a=b=c answers
                // command a with b=c. An empty text is accepted, an empty command is not. The
                // pairs are kept aside because the host they are set on is created only after all
                // options are read.
                const char* eq = std::strchr(optarg, '=');
                if (!eq || eq == optarg) Fail("--reply wants CMD=TEXT");
                replies.emplace_back(std::string(optarg, static_cast<size_t>(eq - optarg)), std::string(eq + 1));
                break;
            }
            case kRate:
                options.frameRate = ParseNumber("rate", optarg, 0, 100000);
                break;
            case kSeed:
                s.seed = static_cast<uint32_t>(ParseInteger("seed", optarg, 0, 4294967295LL));
                break;
            case kMarkerSets:
                s.markerSets = static_cast<int>(ParseInteger("marker-sets", optarg, 0, kMaxMarkerSets));
                break;
            case kMarkersPerSet:
                s.markersPerSet = static_cast<int>(ParseInteger("markers-per-set", optarg, 0, 20000));
                break;
            case kUnlabeled:
                s.unlabeledMarkers = static_cast<int>(ParseInteger("unlabeled", optarg, 0, 20000));
                break;
            case kRigidBodies:
                s.rigidBodies = static_cast<int>(ParseInteger("rigid-bodies", optarg, 0, kMaxRigidBodies));
                break;
            case kBodyNames: {
                // A repeated --body-names replaces the earlier list instead of adding to it.
                s.rigidBodyNames.clear();
                std::string rest = optarg;
                // Each pass takes the name before the first comma and erases it along with the
                // comma; what remains after the last comma is added below. "A,B" gives A in the
                // loop and B after it, and "A,,B" keeps an empty name in the middle, so that B
                // stays the name of the third body.
                for (size_t comma; (comma = rest.find(',')) != std::string::npos; rest.erase(0, comma + 1))
                    s.rigidBodyNames.push_back(rest.substr(0, comma));
                s.rigidBodyNames.push_back(rest);
                break;
            }
            case kOcclude:
                // Starts at 1 because 0 means that no body is occluded. The upper limit is the
                // library's and not the scene's number of bodies, which a later --rigid-bodies may
                // still change.
                s.occludedBody = static_cast<int>(ParseInteger("occlude", optarg, 1, kMaxRigidBodies));
                break;
            case kSkeletons:
                s.skeletons = static_cast<int>(ParseInteger("skeletons", optarg, 0, kMaxSkeletons));
                break;
            case kBones:
                s.bonesPerSkeleton = static_cast<int>(ParseInteger("bones", optarg, 0, kMaxSkeletonRigidBodies));
                break;
            case kLabeled:
                s.labeledMarkers = static_cast<int>(ParseInteger("labeled", optarg, 0, kMaxLabeledMarkers));
                break;
            case kForcePlates:
                s.forcePlates = static_cast<int>(ParseInteger("force-plates", optarg, 0, kMaxForcePlates));
                break;
            case kDevices:
                s.devices = static_cast<int>(ParseInteger("devices", optarg, 0, 8));
                break;
            case kChannels:
                s.analogChannels = static_cast<int>(ParseInteger("channels", optarg, 0, kMaxAnalogChannels));
                break;
            case kSamples:
                s.samplesPerChannel = static_cast<int>(ParseInteger("samples", optarg, 0, kMaxAnalogFrames));
                break;
            case kBodyMarkers:
                s.rigidBodyMarkers = static_cast<int>(ParseInteger("body-markers", optarg, 0, kMaxRigidBodyMarkers));
                break;
            case kMaxFrame:
                maxFrame = true;
                break;
            case kDrop:
                f.dropShare = ParseNumber("drop", optarg, 0, 1);
                break;
            case kDelay:
                f.delayMs = static_cast<int>(ParseInteger("delay", optarg, 0, 60000));
                break;
            case kDuplicate:
                f.duplicate = true;
                break;
            case kReorder:
                f.reorder = true;
                break;
            case kDropRequests:
                f.requestDropShare = ParseNumber("drop-requests", optarg, 0, 1);
                break;
            case kDropReplies:
                f.replyDropShare = ParseNumber("drop-replies", optarg, 0, 1);
                break;
            case kQuiet:
                quiet = true;
                break;
            case kReplay:
                replayPath = optarg;
                // An empty path stands for "no replay" in the checks after the loop, so an empty
                // value has to be refused here or the option would be silently ignored.
                if (replayPath.empty()) Fail("--replay wants a capture file");
                break;
            case kSpeed:
                options.replay.speed = ParseNumber("speed", optarg, 0.001, 1000);
                break;
            case kLoop:
                options.replay.loop = true;
                break;
            case kProgramVersion: {
                unsigned char v[4];
                // Answered at once, as --help is: options further along the command line are not
                // examined, while a bad value before it has already ended the program.
                KestroHelper::KestroVersion(v);
                std::printf("kestro-host %s (KestroLib %u.%u.%u.%u)\n", KESTRO_TOOLS_VERSION, v[0], v[1], v[2], v[3]);
                return 0;
            }
            case kMaxGap:
                // Converts seconds to whole nanoseconds: 0.5 becomes 500000000. The largest value,
                // 86400 s, gives 8.64e13, far below the 64-bit limit.
                replayOptions.maxGapNs = static_cast<uint64_t>(ParseNumber("max-gap", optarg, 0.001, 86400) * 1e9);
                replayTuned = true;
                break;
            case kReplayHost:
                if (inet_pton(AF_INET, optarg, &replayOptions.host) != 1 || replayOptions.host == 0)
                    Fail(std::string("--replay-host wants the host's IPv4 address, not \"") + optarg + "\"");
                replayTuned = true;
                break;
            case kHelp:
                std::fputs(kUsage, stdout);
                return 0;
            case ':':
                // A missing value can only happen at the end of the command line, and getopt_long
                // has already moved past the option, so it is the argument just before optind. The
                // hint is for people who type --version to learn the program's version.
                Fail(std::string("option ") + argv[optind - 1] + " needs a value" +
                     (optopt == kVersion ? " (the protocol version X.Y; --program-version prints the program's)" : ""));
            default:
                // An option that takes no value given one says which it was;
                // an unknown or ambiguous one does not.
                if (optopt != 0) {
                    // For a value given to a flag, as in --loop=3, optopt holds the option's
                    // number and the table supplies its name. An unknown single letter also sets
                    // optopt, but to a character below 256, which matches no row, so it falls
                    // through to the message below.
                    for (const option& o : kOptions)
                        if (o.val == optopt && o.name) Fail(std::string("option --") + o.name + " takes no value");
                }
                {
                    // getopt takes an unambiguous start of a name for the
                    // option; one that starts several names is refused too.
                    const std::string given = argv[optind - 1];
                    // Reduces the argument to the bare name by cutting at '=' and dropping the
                    // leading dashes: --nope=1 becomes nope.
                    const std::string name = given.substr(0, given.find('=')).substr(given.rfind("--", 0) == 0 ? 2 : 0);
                    int starts = 0;
                    // Counts the table names that begin with what was typed. --re starts reply,
                    // reorder, replay and replay-host, so the count is 4 and the option is called
                    // ambiguous; --nope starts none and is called unknown.
                    for (const option& o : kOptions)
                        if (o.name && !name.empty() && std::strncmp(o.name, name.c_str(), name.size()) == 0) ++starts;
                    Fail((starts > 1 ? "ambiguous option '" : "unknown option '") + given + "'");
                }
        }
    }
    // getopt_long moves arguments that are not options to the end, so a stray word is found here
    // wherever it stood.
    if (optind < argc) Fail(std::string("unexpected argument \"") + argv[optind] + "\"");
    if (!replayPath.empty() && !sceneOption.empty())
        Fail(sceneOption + " shapes the synthetic scene; a replay serves the capture's frames instead");
    // These settings would have no effect on the synthetic scene, so they are refused instead of
    // being ignored.
    if (replayPath.empty() && (options.replay.speed != 1 || options.replay.loop || replayTuned))
        Fail("--speed, --loop, --max-gap and --replay-host go with --replay FILE");
    if (!replayPath.empty()) {
        // Handed over only when given on the command line; otherwise the defaults of
        // RecordingOptions stay in place and the reader can tell that no version was supplied.
        if (versionGiven) replayOptions.fallbackVersion = options.version;
        if (clockGiven) replayOptions.fallbackClockHz = options.clockFrequency;
        // LoadReplay returns a recording or ends the program, so from here on a non-null recording
        // is the test for replay mode.
        options.replay.recording = LoadReplay(replayPath, replayOptions, quiet);
    }
    // Runs after the loop so that --version counts wherever it stood, since the largest scene
    // depends on the protocol version. The whole scene is replaced: only the seed is carried over,
    // and counts or names given with other options are dropped.
    if (maxFrame) {
        uint32_t seed = options.scene.seed;
        options.scene = TestHost::MaximalScene(options.version);
        options.scene.seed = seed;
    }
    // Ties the scene's own time to the streaming rate, so that motion runs in real time: at --rate
    // 60, frame 60 is taken at second 1. It must follow the --max-frame step, which replaces the
    // scene. Rate 0 is left out because a frame's time is its number divided by this rate.
    if (options.frameRate > 0) options.scene.frameRate = options.frameRate;

    // Signals are taken from a descriptor on this thread; blocking them before
    // the host starts its threads keeps them all off those threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // pthread_sigmask returns its error instead of setting errno, so the message does not quote
    // errno.
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) Fail("cannot block SIGINT and SIGTERM");
    // Relies on the mask set above: a signal that is not blocked would take its default action and
    // end the process before the descriptor could report it.
    int sfd = signalfd(-1, &signals, SFD_CLOEXEC);
    if (sfd < 0) Fail(std::string("cannot open a signal descriptor: ") + std::strerror(errno));

    TestHost host(options);
    // Set before Start, so that even the first client to send one of these commands gets the
    // configured answer.
    for (const auto& r : replies) host.SetCommandReply(r.first, r.second);
    std::string error;
    // A failed Start leaves nothing running, so closing the descriptor is the only cleanup needed
    // here.
    if (!host.Start(&error)) {
        std::fprintf(stderr, "kestro-host: cannot start: %s\n", error.c_str());
        close(sfd);
        return 1;
    }
    const std::string transport =
        options.multicast ? "multicast " + options.multicastGroup + ":" + std::to_string(options.dataPort) : "unicast";
    if (options.replay.recording) {
        // The recording's version is printed and not options.version, which in a replay is only a
        // fallback for a capture without a host info.
        const kestro::ProtocolVersion v = options.replay.recording->version;
        std::fprintf(stderr, "kestro-host: command port %s:%u, %s, protocol %d.%d, replay at %.6gx%s; Ctrl-C stops\n",
                     options.address.c_str(), host.CommandPort(), transport.c_str(), v.major, v.minor,
                     options.replay.speed, options.replay.loop ? ", looping" : "");
    } else {
        std::fprintf(stderr, "kestro-host: command port %s:%u, %s, protocol %d.%d, %.6g frames/s; Ctrl-C stops\n",
                     options.address.c_str(), host.CommandPort(), transport.c_str(), options.version.major,
                     options.version.minor, options.frameRate);
    }
    // The port line on stdout lets a parent process find an ephemeral port.
    std::printf("command-port %u\n", host.CommandPort());
    // Standard output is fully buffered when it is a pipe, so without the flush a parent waiting
    // for the port would not see the line while the host runs.
    std::fflush(stdout);

    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    uint64_t lastFrames = host.FramesSent();
    int signalNumber = 0;
    bool replayDone = false;
    // The replay is asked only while no signal has arrived. After a signal replayDone therefore
    // stays false, and the closing message reports a stop and not a finished replay.
    while (!signalNumber && !(replayDone = host.ReplayFinished())) {
        pollfd p = {sfd, POLLIN, 0};
        // A replay's end is noticed within a tenth of a second.
        int ready = poll(&p, 1, options.replay.recording ? 100 : 1000);
        // An interrupted wait is harmless and falls through to the timing code; any other poll
        // error would repeat at once and turn the loop into a busy one, so it ends it.
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            signalfd_siginfo info;
            // signalfd delivers whole records, so only a full-sized read yields a signal number.
            // Otherwise the number stays 0 and the loop goes on waiting.
            if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                signalNumber = static_cast<int>(info.ssi_signo);
            continue;
        }
        auto now = Clock::now();
        double seconds = std::chrono::duration<double>(now - last).count();
        // In a replay the loop wakes about ten times a second, and this keeps the status line at
        // about one per second. The limit lies slightly under 1 so that a measurement just short
        // of a second still counts.
        if (seconds < 0.99) continue;
        uint64_t frames = host.FramesSent();
        // The rate is divided by the time that really passed and not by a nominal second: 130
        // frames in 1.04 s print as 125.0 frames/s.
        if (!quiet && seconds > 0)
            std::fprintf(stderr, "kestro-host: %.1f frames/s, %d client%s, %llu frames sent\n",
                         static_cast<double>(frames - lastFrames) / seconds, host.UnicastClientCount(),
                         host.UnicastClientCount() == 1 ? "" : "s", static_cast<unsigned long long>(frames));
        // Both marks move together, and also under --quiet, so that each rate covers exactly the
        // time since the previous one.
        last = now;
        lastFrames = frames;
    }
    // The threads are stopped before the closing message, which reads the frame count from the
    // host object; that object lives until main returns.
    host.Stop();
    close(sfd);
    if (!quiet && replayDone)
        std::fprintf(stderr, "kestro-host: replay finished, %llu frames sent\n",
                     static_cast<unsigned long long>(host.FramesSent()));
    else if (!quiet)
        std::fprintf(stderr, "kestro-host: stopped (%s)\n", signalNumber == SIGINT ? "SIGINT" : "SIGTERM");
    return 0;
}
