/*
 * Turns the command line and the ROS_DOMAIN_ID value into a BridgeOptions, and supplies the help
 * text. A shared parser walks the arguments and calls back a lambda, which matches one option
 * name, checks its value and stores it. The environment value is looked at after that walk, once
 * it is known whether --domain was given. Failures come back as false with a reason in `error`.
 * Limits and defaults are repeated as literals in the messages and the help, so they have to be
 * changed together.
 */
#include "BridgeOptions.h"

namespace kestro_bridge {

namespace {

// DDS domains 0-232: the highest for which the standard port mapping stays
// below 65536.
constexpr long kMaxDomain = 232;
// The error text for --depth and --tf-depth spells this limit out again.
constexpr long kMaxDepth = 100000;

}  // namespace

// Values are stored as they are parsed, so after a false return `o` may hold part of the command
// line and should not be used.
bool ParseBridgeOptions(int argc, char** argv, const char* rosDomainId, BridgeOptions* o, std::string* error) {
    using kestro_tools::ParseChoice;
    // Tells an explicit --domain 0 from the default 0, which o->domain alone could not do.
    bool domainGiven = false;
    // Handles one option: true once it has been stored, false to stop the parse with `error`
    // describing the problem.
    auto option = [&](kestro_tools::Args& a) {
        const std::string& arg = a.Name();
        std::string value;
        long n = 0;
        // Fetches the option's value into `value`; the branches below that take a value call it
        // before they read one.
        auto need = [&] { return a.Value(&value, error); };
        // Takes a description of what would have been accepted, not of what was wrong.
        auto bad = [&](const std::string& what) { return a.Bad(what, error); };
        if (arg == "-h" || arg == "--help") {
            o->help = true;
        } else if (arg == "--version") {
            o->version = true;
        } else if (arg == "--list") {
            o->list = true;
        } else if (arg == "--no-tf") {
            o->messages.tf = false;
        } else if (arg == "--namespace") {
            if (!need()) return false;
            std::string ns = value;
            while (!ns.empty() && ns.front() == '/') ns.erase(ns.begin());
            if (!ValidRosNamespace(ns))
                return bad(
                    "ROS name tokens of letters, digits and underscores, not starting with a digit, "
                    "separated by '/'");
            o->ns = ns;
        } else if (arg == "--frame-id") {
            if (!need()) return false;
            // The empty test comes first, so value[0] is read only when there is a character.
            if (value.empty() || value[0] == '/' || value.find_first_of(" \t\n") != std::string::npos)
                return bad("a tf frame name without spaces and without a leading '/'");
            o->messages.frameId = value;
        } else if (arg == "--stamp") {
            if (!need()) return false;
            // The table maps the accepted words to enum values. A new policy needs an entry here
            // and a mention in both the error and the help text.
            if (!ParseChoice<StampPolicy>(
                    value,
                    {{"capture", StampPolicy::Capture}, {"receive", StampPolicy::Receive}, {"host", StampPolicy::Host}},
                    &o->messages.stamp))
                return bad("capture, receive or host");
        } else if (arg == "--bones") {
            if (!need()) return false;
            if (!ParseChoice<BoneFrame>(value, {{"world", BoneFrame::World}, {"parent", BoneFrame::Parent}},
                                        &o->messages.boneFrame))
                return bad("world or parent");
        } else if (arg == "--qos") {
            if (!need()) return false;
            // Reaches /tf as well, since Bridge::Start copies these settings for it and replaces
            // just the depth.
            if (!ParseChoice<bool>(value, {{"reliable", true}, {"best-effort", false}}, &o->qos.reliable))
                return bad("reliable or best-effort");
        } else if (arg == "--depth" || arg == "--tf-depth") {
            if (!need()) return false;
            // Zero is refused, as a keep-last history has to hold at least one sample. The upper
            // limit also makes the later cast to int lossless.
            if (!kestro_tools::ParseInt(value, 1, kMaxDepth, &n)) return bad("a history depth 1-100000");
            (arg == "--depth" ? o->qos.depth : o->tfDepth) = static_cast<int>(n);
        } else if (arg == "--domain") {
            if (!need()) return false;
            if (!kestro_tools::ParseInt(value, 0, kMaxDomain, &n)) return bad("a DDS domain 0-232");
            o->domain = static_cast<int>(n);
            // Set only after the value has passed its check, and read once the whole command line
            // has been parsed.
            domainGiven = true;
        } else if (arg == "--stall-seconds") {
            if (!need()) return false;
            if (!kestro_tools::ParseSeconds(value, &o->stallSeconds)) return bad("a positive number of seconds");
        } else {
            // Names not matched above end here, so a new option needs its own branch before this
            // one.
            return a.Unknown(error);
        }
        return true;
    };
    if (!kestro_tools::ParseCommandLine(argc, argv, o, option, error)) return false;
    // ROS_DOMAIN_ID counts only when --domain was not given.
    if (!domainGiven && rosDomainId && *rosDomainId) {
        long n = 0;
        if (!kestro_tools::ParseInt(rosDomainId, 0, kMaxDomain, &n)) {
            *error =
                "bad ROS_DOMAIN_ID '" + std::string(rosDomainId) + "' (a DDS domain 0-232); fix it or pass --domain";
            return false;
        }
        o->domain = static_cast<int>(n);
    }
    return true;
}

const char* BridgeUsage() {
    // Built on the first call and kept for the life of the program, so the returned pointer stays
    // valid. Starting from a std::string makes each + below a concatenation.
    static const std::string text =
        std::string(
            "Usage: kestro-bridge [options]\n"
            "\n"
            "Connects to a motion-capture host and publishes its stream as ROS 2 topics over DDS:\n"
            "/<ns>/rigid_bodies/<name>/pose, /tf, /<ns>/markers and /diagnostics.\n"
            "\n") +
        kestro_tools::ConnectionUsage() +
        "Topics:\n"
        "      --namespace NS      namespace of the bridge's own topics (default kestro)\n"
        "      --frame-id ID       frame of the poses and markers, parent of the tf tree (default world)\n"
        "      --no-tf             publish no /tf\n"
        "      --stamp POLICY      header time: capture (default: when the frame was captured, on this\n"
        "                          machine's clock), receive (when it arrived) or host (the host's time)\n"
        "      --bones world|parent  skeleton bone poses come from the host in the world frame\n"
        "                          (default) or relative to their parent bone\n"
        "      --qos reliable|best-effort  reliability of every topic (default reliable)\n"
        "      --depth N           history depth of every topic but /tf (default 10)\n"
        "      --tf-depth N        history depth of /tf (default 100)\n"
        "      --domain N          DDS domain 0-232 (default: ROS_DOMAIN_ID, else 0); CYCLONEDDS_URI\n"
        "                          names a Cyclone DDS configuration as usual\n"
        "\n"
        "Running:\n"
        "      --list              print the topics for the host's current model and exit\n"
        "      --stall-seconds S   quiet time before the bridge says the host is silent and starts\n"
        "                          reconnecting (default 2)\n" +
        kestro_tools::LogLevelUsage() +
        "  Ctrl-C and SIGTERM stop it cleanly.\n"
        "\n"
        "  -h, --help              this text\n"
        "      --version           the program's and the library's version\n"
        "\n"
        "Exit status: 0 stopped after publishing; 1 no host answered, the connection or DDS failed;\n"
        "2 bad command line; 3 stopped before any frame arrived.\n";
    return text.c_str();
}

}  // namespace kestro_bridge
