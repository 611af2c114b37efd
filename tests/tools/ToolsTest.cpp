// The command-line tools end to end: kestro-client against the in-process
// test host (loopback only), the error paths a user meets first, and the
// --help of every program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "host/TestHost.h"
#include "support/Timing.h"

using kestro_test::ChildProcess;
using kestro_test::kHangMs;
using kestro_test::RunProgram;
using kestro_test::RunResult;

namespace {

// A UDP port on loopback that nobody uses, held open while the object lives.
class HeldPort {
public:
    // Binds with port 0, which a{} leaves in sin_port, so the kernel picks a free port and
    // getsockname reads back which one. If a step fails, port_ stays 0, so a caller that needs a
    // real port has to test for 0.
    HeldPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    // The port number is free again as soon as the socket closes, so a caller that relies on
    // silence there must keep the object alive.
    ~HeldPort() {
        if (fd_ >= 0) close(fd_);
    }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A port that was free a moment ago: the multicast data port has to be named
// to both the host and the client, so it cannot stay held.
uint16_t FreePort() {
    // The number is read before p is destroyed at the return, which closes the socket, so the
    // caller gets a port that is no longer bound.
    HeldPort p;
    return p.Port();
}

// Empty parts between separators are kept, but a separator at the very end adds no part: "a,,b"
// gives three parts and "a," gives one. Empty text gives none.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// Blank lines are dropped, so the line counts the tests compare are counts of non-empty lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string& l : Split(text, '\n'))
        if (!l.empty()) lines.push_back(l);
    return lines;
}

class ToolsTest : public ::testing::Test {
protected:
    // Starts a host on loopback streaming at 120 Hz; false when it cannot run.
    bool StartHost(kestro::host::HostOptions options) {
        // The options come in by value, so the address and ports set here do not reach the
        // caller's copy. Command port 0 leaves the choice to the host; ClientArgs asks host_ for
        // the real number afterwards.
        options.address = "127.0.0.1";
        options.commandPort = 0;
        // In unicast dataPort_ stays 0, and ClientArgs then leaves --data-port out.
        if (options.multicast && dataPort_ == 0) dataPort_ = FreePort();
        options.dataPort = dataPort_;
        // Kept so that SceneNames and the CSV test can rebuild exactly the scene this host
        // streams.
        scene_ = options.scene;
        host_ = std::make_unique<kestro::host::TestHost>(options);
        std::string error;
        if (!host_->Start(&error)) {
            // ADD_FAILURE records the reason without leaving the function; the false return lets
            // the test's ASSERT_TRUE stop it before it uses the host.
            ADD_FAILURE() << "test host did not start: " << error;
            return false;
        }
        return true;
    }

    // The client's command line towards the host, plus `extra`.
    std::vector<std::string> ClientArgs(const std::vector<std::string>& extra) const {
        // StartHost must have succeeded first, since the command port is read from host_.
        std::vector<std::string> a = {KESTRO_CLIENT_EXE,
                                      "--server",
                                      "127.0.0.1",
                                      "--local",
                                      "127.0.0.1",
                                      "--command-port",
                                      std::to_string(host_->CommandPort()),
                                      "--log-level",
                                      "error"};
        if (dataPort_ != 0) {
            a.push_back("--data-port");
            a.push_back(std::to_string(dataPort_));
        }
        // Placed last so a test can repeat an option set above with another value, as the receive
        // buffer test does with --log-level.
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // What the scene's descriptions name: rigid bodies by id, and bones by
    // the id frames carry them under (the skeleton's id in the upper 16 bits,
    // the bone's description id in the lower).
    struct Names {
        std::map<int, std::string> rigidBodies, bones;
    };
    // Builds the descriptions afresh from scene_ rather than asking the running host, so the tests
    // compare the client's output with the source of the data and not with what went over the
    // network.
    Names SceneNames() const {
        Names names;
        sDataDescriptions* d = kestro::host::TestHost::BuildSceneDescriptions(scene_);
        for (int i = 0; i < d->descriptionCount; ++i) {
            const sDataDescription& e = d->descriptions[i];
            if (e.type == DescriptionType_RigidBody)
                names.rigidBodies[e.data.rigidBodyDescription->id] = e.data.rigidBodyDescription->name;
            if (e.type != DescriptionType_Skeleton) continue;
            const sSkeletonDescription* sk = e.data.skeletonDescription;
            // The shift binds tighter than the |, so skeleton 2 with bone 1 gives 2 * 65536 + 1 =
            // 131073.
            for (int b = 0; b < sk->rigidBodyCount; ++b)
                names.bones[sk->id << 16 | sk->rigidBodies[b].id] = sk->rigidBodies[b].name;
        }
        // The maps hold std::string copies of the names by now, so they stay valid after the
        // descriptions are freed.
        KestroHelper::FreeDescriptions(d);
        return names;
    }

    // Null until StartHost runs. GoogleTest makes a new fixture for each test, so no host, scene
    // or port carries over from one test to the next.
    std::unique_ptr<kestro::host::TestHost> host_;
    kestro::host::SceneOptions scene_;
    // 0 means that no data port was chosen, which is the state in unicast.
    uint16_t dataPort_ = 0;
};

// Help that was asked for is a success: status 0 and the text on stdout. A new option should be
// added to the mentions here so that its help line is covered.
TEST(ToolsHelp, EveryProgramDocumentsItsOptions) {
    struct Case {
        const char* exe;
        std::vector<const char*> mentions;
    };
    const std::vector<Case> cases = {
        {KESTRO_CLIENT_EXE,
         {"--server", "--local", "--unicast", "--group", "--command-port", "--data-port", "--key", "--euler", "--every",
          "--record", "--capture", "--json", "--frames", "--seconds", "--log-level"}},
        {KESTRO_DISCOVER_EXE, {"--seconds", "--watch", "--port"}},
#ifdef KESTRO_HOST_EXE
        {KESTRO_HOST_EXE, {"--unicast", "--key", "--rate", "--replay", "--speed", "--loop"}},
#endif
    };
    for (const Case& c : cases) {
        const RunResult r = RunProgram({c.exe, "--help"}, kHangMs);
        EXPECT_EQ(r.status, 0) << c.exe << " --help\n" << r.err;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << c.exe;
        for (const char* m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << c.exe << " lacks " << m;
    }
}

// A command line that cannot be parsed ends with status 2, which keeps it apart from status 1 (no
// usable host) and status 3 (connected but no frame) in the tests further down.
TEST(ToolsHelp, BadCommandLinesAreRefusedWithTheReason) {
    struct Case {
        std::vector<std::string> argv;
        const char* reason;
    };
    // Each row breaks one rule, and the reason is a piece of the message that must name it. The
    // two bad keys differ on purpose: one has 16 digits, the other has the full 32 characters but
    // ends in g, so length and alphabet are both tested. 70000 is above 65535, the highest port.
    const std::vector<Case> cases = {
        {{KESTRO_CLIENT_EXE, "--frames", "0"}, "--frames"},
        {{KESTRO_CLIENT_EXE, "--key", "0123456789abcdef"}, "32 hexadecimal digits"},
        {{KESTRO_CLIENT_EXE, "--key", "0123456789abcdef0123456789abcdeg"}, "32 hexadecimal digits"},
        {{KESTRO_CLIENT_EXE, "--euler", "XYZ"}, "--euler"},
        {{KESTRO_CLIENT_EXE, "--group", "10.0.0.1"}, "multicast group"},
        {{KESTRO_CLIENT_EXE, "--server", "localhost.invalid"}, "IPv4"},
        {{KESTRO_CLIENT_EXE, "--data-port=70000"}, "port"},
        {{KESTRO_CLIENT_EXE, "--seconds"}, "needs a value"},
        {{KESTRO_CLIENT_EXE, "--bogus"}, "unknown option"},
        {{KESTRO_CLIENT_EXE, "--capture"}, "needs a value"},
        {{KESTRO_DISCOVER_EXE, "--seconds", "-1"}, "--seconds"},
        {{KESTRO_DISCOVER_EXE, "--bogus"}, "unknown option"},
#ifdef KESTRO_HOST_EXE
        {{KESTRO_HOST_EXE, "--bogus"}, "unknown option '--bogus'"},
        {{KESTRO_HOST_EXE, "--d"}, "ambiguous option '--d'"},
        {{KESTRO_HOST_EXE, "--rate"}, "option --rate needs a value"},
        {{KESTRO_HOST_EXE, "--version"}, "--program-version prints the program's"},
        {{KESTRO_HOST_EXE, "--quiet=1"}, "option --quiet takes no value"},
        // Bounds as a person writes them.
        {{KESTRO_HOST_EXE, "--rate", "1e9"}, "--rate wants a number from 0 to 100000, not \"1e9\""},
        {{KESTRO_HOST_EXE, "--speed", "0"}, "--speed wants a number from 0.001 to 1000, not \"0\""},
#endif
    };
    for (const Case& c : cases) {
        const RunResult r = RunProgram(c.argv, kHangMs);
        std::string cmd;
        // The joined command line serves only as the failure message, to tell which row went
        // wrong.
        for (const std::string& a : c.argv) cmd += a + " ";
        EXPECT_EQ(r.status, 2) << cmd;
        // The program says it by its name, not by the path it was started with.
        const std::string name = std::filesystem::path(c.argv[0]).filename();
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test: nothing may come before the program's name on stderr.
        EXPECT_EQ(r.err.rfind(name + ": ", 0), 0u) << cmd << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << cmd << "\n" << r.err;
        // Whatever the reason, the message also has to point the user to the help.
        EXPECT_NE(r.err.find("--help"), std::string::npos) << cmd;
    }
}

TEST(ToolsHelp, EveryProgramTellsItsOwnVersionAndTheLibrarys) {
    // kestro-host's --version X.Y is the protocol it speaks; its own version has an option of its own.
    const std::vector<std::vector<std::string>> cases = {
        {KESTRO_CLIENT_EXE, "--version"},
        {KESTRO_DISCOVER_EXE, "--version"},
#ifdef KESTRO_HOST_EXE
        {KESTRO_HOST_EXE, "--program-version"},
#endif
    };
    for (const auto& argv : cases) {
        const RunResult r = RunProgram(argv, kHangMs);
        const std::string name = std::filesystem::path(argv[0]).filename();
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_EQ(r.out, name + " " KESTRO_PROJECT_VERSION " (KestroLib " KESTRO_PROJECT_VERSION ".0)\n");
    }
}

TEST(ToolsHelp, AcceptedSpellingsOfTheClientOptions) {
    // --version ends the run right after parsing, so these need no host.
    const std::vector<std::vector<std::string>> cases = {
        {"--euler", "zyxr"},
        {"--euler=XZYs"},
        {"--key", "0123456789ABCDEFabcdef0123456789"},
        {"--every=frame", "--plain"},
        {"--group", "224.0.0.1", "--data-port", "65535", "--command-port=1"},
        {"--unicast", "--multicast", "--json", "--record", "x.csv", "--frames", "1", "--seconds", "0.5"},
        {"--log-level", "none", "--stall-seconds", "0.1", "--local", "127.0.0.2"},
    };
    for (const auto& extra : cases) {
        std::vector<std::string> argv = {KESTRO_CLIENT_EXE};
        argv.insert(argv.end(), extra.begin(), extra.end());
        // Added at the end so the options before it are parsed first; a refused one would give
        // status 2 instead of 0.
        argv.push_back("--version");
        const RunResult r = RunProgram(argv, kHangMs);
        EXPECT_EQ(r.status, 0) << extra[0] << "\n" << r.err;
        // The version is spelled out here, while the test above takes it from
        // KESTRO_PROJECT_VERSION, so a change of version has to touch this line as well.
        EXPECT_NE(r.out.find("KestroLib 3.0.0.0"), std::string::npos) << r.out;
    }
}

TEST(ToolsClient, NoHostGivesTheExitCodeAndTheHint) {
    HeldPort silent;  // bound, so nothing else answers there, and never read
    // HeldPort reports a failed bind as port 0, and the client would then be pointed at no real
    // port.
    ASSERT_NE(silent.Port(), 0);
    const std::string port = std::to_string(silent.Port());
    // Logging is off, so the hint checked below has to reach the user as the program's own message
    // and not as a log line.
    const RunResult r = RunProgram({KESTRO_CLIENT_EXE, "--server", "127.0.0.1", "--local", "127.0.0.1",
                                    "--command-port", port, "--seconds", "5", "--log-level", "none"},
                                   kHangMs);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no host answered at 127.0.0.1:" + port + "; is the host running? try kestro-discover"),
              std::string::npos)
        << r.err;
}

TEST_F(ToolsTest, MulticastPlainLinesAndDescriptions) {
    ASSERT_TRUE(StartHost(kestro::host::HostOptions()));
    const int kFrames = 30;
    // --every frame asks for a line per frame, which makes the lines countable. --seconds ends the
    // run if the frames do not come, well before the test would have to give up on a hung child.
    ChildProcess client(ClientArgs({"--frames", std::to_string(kFrames), "--seconds", "15", "--every", "frame"}));
    // Starts at a value that is not success, so a status that was not filled in cannot pass for 0.
    int status = -1;
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(client.Wait(kHangMs, &status)) << client.Stderr();
    EXPECT_EQ(status, 0) << client.Stderr();
    // One plain line per frame, each naming its frame number.
    int frameLines = 0;
    for (const std::string& l : Lines(client.Stdout()))
        if (l.rfind("frame ", 0) == 0) ++frameLines;
    // The count must match exactly: --frames has to stop the output at the 30th frame, neither
    // before nor after it.
    EXPECT_EQ(frameLines, kFrames) << client.Stdout();
    // The client printed what the host described.
    EXPECT_NE(client.Stdout().find("KestroHost"), std::string::npos);
    for (const auto& [id, name] : SceneNames().rigidBodies)
        EXPECT_NE(client.Stdout().find(name), std::string::npos) << name;
}

TEST_F(ToolsTest, CsvRowsHoldEveryRigidBodyOfEveryFrame) {
    ASSERT_TRUE(StartHost(kestro::host::HostOptions()));
    const int kFrames = 25;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/kestro-csv.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string csvPath = std::string(dir) + "/take.csv";
    const RunResult r =
        RunProgram(ClientArgs({"--frames", std::to_string(kFrames), "--seconds", "15", "--record", csvPath}), kHangMs);
    // The file is read and its directory removed before the first check of the result, so a
    // failing ASSERT leaves nothing in /tmp.
    const std::string csv = kestro_test::ReadFile(csvPath);
    std::filesystem::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> rows = Lines(csv);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "frame,timestamp,timecode,id,name,x,y,z,qx,qy,qz,qw,mean_error");
    // One header row plus one row per body and frame: with 3 bodies it would be 1 + 25 * 3 = 76.
    // The loop below relies on rows[0] being the header.
    ASSERT_EQ(rows.size(), 1u + static_cast<size_t>(kFrames * scene_.rigidBodies)) << csv;

    const std::map<int, std::string> names = SceneNames().rigidBodies;
    std::map<int, int> rowsPerFrame;
    // One frame object serves all rows: it is filled for the row's frame, compared, and released
    // by FreeSceneFrame before the next row fills it again.
    sFrameOfMocapData* expected = new sFrameOfMocapData();
    for (size_t i = 1; i < rows.size(); ++i) {
        const std::vector<std::string> f = Split(rows[i], ',');
        // The fields are used by position below: 0 is the frame, 3 the id, 4 the name, 5 to 7 the
        // position, 8 to 11 the orientation and 12 the mean error. A missing column would shift
        // them, so the test stops here.
        ASSERT_EQ(f.size(), 13u) << rows[i];
        const int frame = std::atoi(f[0].c_str());
        const int id = std::atoi(f[3].c_str());
        ++rowsPerFrame[frame];
        // This has to be an ASSERT, because names.at(id) on the next line throws for an unknown
        // id.
        ASSERT_EQ(names.count(id), 1u) << "unknown id in " << rows[i];
        EXPECT_EQ(f[4], names.at(id)) << rows[i];
        // Positions and orientation as the host built them for that frame
        // (the recording keeps every float exactly).
        kestro::host::TestHost::BuildSceneFrame(scene_, frame, expected);
        // The body is looked up by id, so the order of the rows within a frame does not matter.
        // The flag catches an id that is described but absent from the frame, where no comparison
        // would run.
        bool found = false;
        for (int b = 0; b < expected->rigidBodyCount; ++b) {
            const sRigidBodyData& rb = expected->rigidBodies[b];
            if (rb.id != id) continue;
            found = true;
            // strtof rounds straight to float, the type of the host's value, so text with enough
            // digits gives back the same bits and exact equality is the right test. A tolerance
            // would hide digits lost in the recording.
            EXPECT_EQ(std::strtof(f[5].c_str(), nullptr), rb.x) << rows[i];
            EXPECT_EQ(std::strtof(f[7].c_str(), nullptr), rb.z) << rows[i];
            EXPECT_EQ(std::strtof(f[11].c_str(), nullptr), rb.qw) << rows[i];
            EXPECT_EQ(std::strtof(f[12].c_str(), nullptr), rb.meanError) << rows[i];
        }
        kestro::host::FreeSceneFrame(expected);
        EXPECT_TRUE(found) << rows[i];
        EXPECT_NE(f[2].find(':'), std::string::npos) << "timecode text in " << rows[i];
    }
    delete expected;
    // The total number of rows alone would not notice one frame with a body short and another with
    // one too many, so the distinct frames and the rows in each are counted as well.
    EXPECT_EQ(rowsPerFrame.size(), static_cast<size_t>(kFrames));
    for (const auto& [frame, count] : rowsPerFrame) EXPECT_EQ(count, scene_.rigidBodies) << "frame " << frame;
}

TEST_F(ToolsTest, UnicastJsonGivesOneObjectPerFrame) {
    kestro::host::HostOptions options;
    // StartHost picks no data port in this mode, so the client gets none on its command line.
    options.multicast = false;
    // Two skeletons whose bones share description ids: only the skeleton
    // tells their names apart.
    options.scene.skeletons = 2;
    ASSERT_TRUE(StartHost(options));
    const int kFrames = 12;
    const RunResult r = RunProgram(
        ClientArgs({"--unicast", "--json", "--frames", std::to_string(kFrames), "--seconds", "15"}), kHangMs);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    // An exact count, since any log or status line mixed into stdout would break a program that
    // reads one object per line.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames)) << "stdout must hold nothing but frames:\n" << r.out;
    const std::map<int, std::string> names = SceneNames().rigidBodies;
    const std::map<int, std::string> bones = SceneNames().bones;
    for (const std::string& l : lines) {
        // The start and end of the line show that a frame's object is complete on its own line and
        // not split over several.
        EXPECT_EQ(l.rfind("{\"frame\":", 0), 0u) << l;
        EXPECT_EQ(l.back(), '}') << l;
        for (const auto& [id, name] : names)
            EXPECT_NE(l.find("{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\""), std::string::npos) << l;
        // The skeletons' bones follow, their ids packed as skeleton << 16 | bone,
        // each named as its skeleton's description names it.
        EXPECT_NE(l.find(",\"skeletonBones\":[{\"id\":1,\"bones\":[{\"id\":65537,"), std::string::npos) << l;
        EXPECT_NE(l.find("{\"id\":2,\"bones\":[{\"id\":131073,"), std::string::npos) << l;
        // 42 is the bones of both skeletons together. The map is keyed by the packed id; keyed by
        // the bone's id alone, the second skeleton would overwrite entries of the first and the
        // count would fall short.
        ASSERT_EQ(bones.size(), 42u);
        for (const auto& [id, name] : bones)
            EXPECT_NE(l.find("{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\""), std::string::npos)
                << name << " in " << l;
    }
    // The server description went to stderr instead.
    EXPECT_NE(r.err.find("KestroHost"), std::string::npos);
}

#ifdef KESTRO_TMUX
// Terminals for the live view: a tmux server of the test's own (its own
// socket, no configuration file), detached, killed with everything in it when
// the object goes.
class Tmux {
public:
    // If the directory cannot be made, dir_ stays empty and Start reports false.
    Tmux() {
        char dir[] = "/tmp/kestro-tmux.XXXXXX";
        if (mkdtemp(dir) != nullptr) dir_ = dir;
    }
    // The server is stopped before its directory goes, because the kill-server command reaches it
    // through the socket in there.
    ~Tmux() {
        RunProgram({KESTRO_TMUX, "-S", Socket(), "kill-server"}, kHangMs);
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    // Runs `argv` in a new window of `columns` x `rows`, in a UTF-8 locale.
    bool Start(const std::string& name, int columns, int rows, const std::vector<std::string>& argv) {
        // The first call starts the server and later ones reach it through the same socket, so one
        // object can hold several sessions. With -d the command returns at once: true means the
        // session was made, not that the program in it has drawn anything.
        std::vector<std::string> a = {KESTRO_TMUX,
                                      "-S",
                                      Socket(),
                                      "-f",
                                      "/dev/null",
                                      "new-session",
                                      "-d",
                                      "-s",
                                      name,
                                      "-x",
                                      std::to_string(columns),
                                      "-y",
                                      std::to_string(rows),
                                      "env",
                                      "LC_ALL=C.UTF-8"};
        a.insert(a.end(), argv.begin(), argv.end());
        // dir_ is tested first, so tmux is not run when there is no directory for its socket.
        return !dir_.empty() && RunProgram(a, kHangMs).status == 0;
    }
    // The program inside sees this as a terminal that changed size. The session keeps its name,
    // whatever size that name suggests.
    bool Resize(const std::string& name, int columns, int rows) {
        return RunProgram({KESTRO_TMUX, "-S", Socket(), "resize-window", "-t", name, "-x", std::to_string(columns),
                           "-y", std::to_string(rows)},
                          kHangMs)
                   .status == 0;
    }
    // What the window shows, wrapped lines joined; with `history`, also what
    // scrolled off its top.
    std::string Capture(const std::string& name, bool history = false) {
        // -J also keeps the blanks at the end of lines, which is why Columns strips them before it
        // measures.
        std::vector<std::string> a = {KESTRO_TMUX, "-S", Socket(), "capture-pane", "-p", "-J", "-t", name};
        // After the subcommand, -S is the first line to capture, and - means the start of the
        // history; the -S before it names the socket.
        if (history) a.insert(a.end(), {"-S", "-"});
        return RunProgram(a, kHangMs).out;
    }

private:
    std::string Socket() const { return dir_ + "/socket"; }
    std::string dir_;
};

// Terminal columns of a UTF-8 line, trailing blanks left out.
int Columns(std::string line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Counts the bytes that begin a character and skips UTF-8 continuation bytes (binary
    // 10xxxxxx): é is C3 A9, so C3 counts, A9 does not, and the result is 1. This equals columns
    // as long as each character takes one cell.
    int n = 0;
    for (unsigned char c : line)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The screen holds no line twice and none wider than the terminal leaves free.
void ExpectOneViewThatFits(const std::string& screen, int columns, const std::string& what) {
    // Counts how often each line has been seen; leftovers of an earlier drawing show up as a
    // second copy of a line.
    std::map<std::string, int> seen;
    for (const std::string& l : Lines(screen)) {
        // Lines drops only empty lines. A row of blanks would otherwise be reported as shown twice
        // as soon as there were two of them.
        if (Columns(l) == 0) continue;
        // Strictly less, so on 80 columns a line may fill 79 at most. Capture joins wrapped lines,
        // so a line that ran over the edge comes back at its full length and fails here.
        EXPECT_LT(Columns(l), columns) << what << ": too wide: " << l;
        EXPECT_EQ(++seen[l], 1) << what << ": shown twice: " << l << "\n" << screen;
    }
}

TEST_F(ToolsTest, LiveViewFitsTheTerminalAndLeavesNothingBehind) {
    ASSERT_TRUE(StartHost(kestro::host::HostOptions()));
    const std::string headline = "kestro-client  KestroHost at 127.0.0.1:" + std::to_string(host_->CommandPort());
    struct Size {
        int columns, rows;
        // Doubles as the tmux session name, for example 80x24, so each size can be captured by its
        // own name.
        std::string Name() const { return std::to_string(columns) + "x" + std::to_string(rows); }
    };
    const Size sizes[] = {{80, 24}, {120, 40}, {220, 50}};
    // A local object, so it goes before the fixture's host does: the clients are killed even when
    // an ASSERT leaves the test early.
    Tmux tmux;
    for (const Size& s : sizes)
        ASSERT_TRUE(tmux.Start(s.Name(), s.columns, s.rows, ClientArgs({"--seconds", "60"}))) << s.Name();
    // The rate is known after a second, so by then the view was redrawn a few times.
    auto settled = [&](const std::string& name) {
        // Three signs are needed together: a rate is shown, it is no longer the "-- Hz"
        // placeholder, and the closing hint is there, so the capture did not catch a half-drawn
        // screen.
        const std::string screen = tmux.Capture(name);
        return screen.find(" Hz") != std::string::npos && screen.find("-- Hz") == std::string::npos &&
               screen.find("Ctrl-C stops") != std::string::npos;
    };
    for (const Size& s : sizes) ASSERT_TRUE(kestro_test::WaitUntil([&] { return settled(s.Name()); })) << s.Name();

    const std::map<int, std::string> bones = SceneNames().bones;
    for (const Size& s : sizes) {
        const std::string screen = tmux.Capture(s.Name());
        ExpectOneViewThatFits(screen, s.columns, s.Name());
        // What scrolled off holds no older view either.
        const std::string all = tmux.Capture(s.Name(), true);
        // The first and last positions differ as soon as the headline occurs twice, so this finds
        // an old view left in the scrollback even when the visible screen is clean.
        EXPECT_EQ(all.find(headline), all.rfind(headline)) << s.Name() << ": the headline more than once\n" << all;
        // Of the three sizes only 80x24 is narrow and short; 120x40 and 220x50 are neither. The
        // checks below compare with these flags, so they demand the column or the count where it
        // belongs and its absence elsewhere.
        const bool narrow = s.columns < 100, short_ = s.rows < 40;
        // The right-hand columns give way first; the rows end in a count of the rest.
        EXPECT_EQ(screen.find("tracked") == std::string::npos, narrow) << s.Name() << "\n" << screen;
        EXPECT_NE(screen.find("Euler XYZs"), std::string::npos) << s.Name() << "\n" << screen;
        EXPECT_EQ(screen.find(" more\n") != std::string::npos, short_) << s.Name() << "\n" << screen;
        // A short screen cuts the list off, so the full set of bones is expected only on the tall
        // ones. The blank after the name keeps a bone from being found merely as the beginning of
        // a longer name.
        if (!short_) {
            for (const auto& [id, name] : bones)
                EXPECT_NE(screen.find(name + " "), std::string::npos) << s.Name() << " lacks bone " << name;
        }
    }

    // Narrowed, the view is drawn anew for the new size, without the old one.
    ASSERT_TRUE(tmux.Resize("120x40", 80, 24));
    // Polled because the redraw follows the resize after a delay. Both signs of the small layout
    // must be there: the right-hand column gone and the count of hidden rows shown.
    ASSERT_TRUE(kestro_test::WaitUntil([&] {
        const std::string screen = tmux.Capture("120x40");
        return screen.find("tracked") == std::string::npos && screen.find(" more\n") != std::string::npos;
    })) << tmux.Capture("120x40");
    ExpectOneViewThatFits(tmux.Capture("120x40"), 80, "120x40 narrowed to 80x24");
}
#endif

TEST_F(ToolsTest, ReceiveBufferLinesShowOnlyAtDebugLevel) {
    // Linux reports twice the receive buffer it sets, so the library logs
    // both lines on every connection; they say nothing is wrong.
    ASSERT_TRUE(StartHost(kestro::host::HostOptions()));
    const char* const kLines[] = {"[Client] Receive Buffer Size: ", "[HELPER] ReceiveBuffer size = "};
    // Both directions are tested: the lines must be absent at warning and present at debug. The
    // level given here comes after the error level in ClientArgs and replaces it.
    for (const char* level : {"warning", "debug"}) {
        const RunResult r = RunProgram(ClientArgs({"--frames", "3", "--seconds", "10", "--log-level", level}), kHangMs);
        EXPECT_EQ(r.status, 0) << r.err;
        const bool debug = std::strcmp(level, "debug") == 0;
        // One comparison covers both levels, since whether the line was found must equal whether
        // the level is debug.
        for (const char* line : kLines)
            EXPECT_EQ(r.err.find(line) != std::string::npos, debug) << "--log-level " << level << "\n" << r.err;
    }
}

TEST_F(ToolsTest, LostFramesAreTheGapsInFrameNumbers) {
    kestro::host::HostOptions options;
    // With 30 percent dropped, 40 received frames mean roughly 40 / 0.7 = 57 sent, so about 17
    // gaps are to be expected.
    options.faults.dropShare = 0.3;
    ASSERT_TRUE(StartHost(options));
    const int kFrames = 40;
    const RunResult r =
        RunProgram(ClientArgs({"--json", "--frames", std::to_string(kFrames), "--seconds", "15"}), kHangMs);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kFrames));
    long gaps = 0;
    // -1 marks that no frame has been seen yet. The client joins a running stream, so its first
    // frame number says nothing about losses.
    long previous = -1;
    for (const std::string& l : lines) {
        // Skips the fixed start of the object; atol then reads the digits and stops at the first
        // other character.
        const long n = std::atol(l.c_str() + std::strlen("{\"frame\":"));
        // Frame 10 followed by 13 adds 13 - 10 - 1 = 2 lost frames, and 10 followed by 11 adds 0.
        // A number that does not rise adds nothing instead of a negative amount.
        if (previous >= 0 && n > previous) gaps += n - previous - 1;
        previous = n;
    }
    // Without a single gap, the comparison with the client's own count below would prove nothing.
    EXPECT_GT(gaps, 0) << "the host drops about a third of its frames";
    EXPECT_NE(r.err.find(std::to_string(kFrames) + " frames in "), std::string::npos) << r.err;
    // The client's summary must agree to the frame with the gaps in the numbers it printed itself.
    EXPECT_NE(r.err.find(", " + std::to_string(gaps) + " lost"), std::string::npos) << r.err;
}

TEST_F(ToolsTest, KeyOptionMustMatchTheHostsKey) {
    kestro::host::HostOptions options;
    // The four words in order are the 32 digits given to --key below, eight digits per word with
    // the highest first: 0x01234567 is the text 01234567. The option mixes upper and lower case to
    // show that the case does not matter.
    const uint32_t key[4] = {0x01234567, 0x89abcdef, 0x0f1e2d3c, 0x4b5a6978};
    for (int i = 0; i < 4; ++i) options.key[i] = key[i];
    ASSERT_TRUE(StartHost(options));

    // No --key is given here, so the keys differ. The client must end with status 1 and name the
    // failed check instead of waiting for frames.
    const RunResult wrong = RunProgram(ClientArgs({"--frames", "3", "--seconds", "10"}), kHangMs);
    EXPECT_EQ(wrong.status, 1) << wrong.err;
    EXPECT_NE(wrong.err.find("failed the host check"), std::string::npos) << wrong.err;

    const RunResult right = RunProgram(
        ClientArgs({"--key", "0123456789ABCDEF0f1e2d3c4b5a6978", "--frames", "3", "--seconds", "10"}), kHangMs);
    EXPECT_EQ(right.status, 0) << right.err;
}

TEST_F(ToolsTest, SilentStreamIsDiagnosedWithTheMismatch) {
    ASSERT_TRUE(StartHost(kestro::host::HostOptions()));
    const std::string hostPort = std::to_string(dataPort_);
    const std::string wrongPort = std::to_string(FreePort());
    struct Case {
        std::vector<std::string> extra;  // later options override ClientArgs' own
        std::vector<std::string> report;
    };
    const std::vector<Case> cases = {
        {{"--data-port", wrongPort},
         {"joined group 239.255.42.99 port " + wrongPort,
          "DIFFERENT: data port " + wrongPort + " here, " + hostPort + " at the host", "use --data-port " + hostPort}},
        {{"--group", "239.255.42.98"},
         {"joined group 239.255.42.98 port " + hostPort,
          "DIFFERENT: group 239.255.42.98 here, 239.255.42.99 at the host", "use --group 239.255.42.99"}},
    };
    // Both clients wait out their silence at the same time.
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (const Case& c : cases) {
        // The stall limit of 1 second lies well inside the run of 2.5 seconds, so the diagnosis is
        // printed before the client ends by itself.
        std::vector<std::string> extra = {"--seconds", "2.5", "--stall-seconds", "1", "--plain"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        // The clients are all created before the first Wait, so the loop below takes about as long
        // as one run, not two.
        clients.push_back(std::make_unique<ChildProcess>(ClientArgs(extra)));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        int status = -1;
        ASSERT_TRUE(clients[i]->Wait(kHangMs, &status));
        const std::string err = clients[i]->Stderr();
        // Status 3 differs from the 1 of a missing host: the command connection worked, which is
        // also how the client can name the host's own group and port in its report.
        EXPECT_EQ(status, 3) << "connected, but no frame: " << err;
        EXPECT_NE(err.find("no frame has arrived"), std::string::npos) << err;
        for (const std::string& line : cases[i].report)
            EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
    }
}

TEST_F(ToolsTest, StalledStreamIsDiagnosedAgainAndCtrlCStopsCleanly) {
    ASSERT_TRUE(StartHost(kestro::host::HostOptions()));
    // Neither --frames nor --seconds is given, so the client runs on until the signal below.
    ChildProcess client(ClientArgs({"--stall-seconds", "0.5", "--every", "frame"}));
    ASSERT_TRUE(client.Started());
    // Counts from what has been sent so far; at 120 Hz, 60 more frames take half a second. The
    // wait after this one makes sure the client has shown a frame, because a stream stopped
    // earlier would be reported as "no frame has arrived" instead.
    ASSERT_TRUE(host_->WaitForFramesSent(host_->FramesSent() + 60, kHangMs));
    // Wait for the client to show frames, then stop the stream under it.
    ASSERT_TRUE(kestro_test::WaitUntil([&] { return client.Stdout().find("frame ") != std::string::npos; }))
        << client.Stderr();
    host_->SetStreaming(false);
    EXPECT_TRUE(kestro_test::WaitUntil([&] {
        return client.Stderr().find("frames stopped arriving") != std::string::npos;
    })) << client.Stderr();

    // SIGINT is what a terminal sends for Ctrl-C. An interrupted run that did show frames counts
    // as a success, with status 0 and a note in the summary.
    client.Signal(SIGINT);
    int status = -1;
    ASSERT_TRUE(client.Wait(kHangMs, &status)) << "Ctrl-C must stop the client";
    EXPECT_EQ(status, 0);
    EXPECT_NE(client.Stderr().find("(interrupted)"), std::string::npos) << client.Stderr();
}

// Two hosts on one machine streaming to the same group and port (the second
// on a command port of its own, started well behind the first): the client
// says so at once, in its health line, and in the report once both stop.
TEST_F(ToolsTest, TwoHostsOnOneGroupAndPortAreNamed) {
    kestro::host::HostOptions options;
    options.frameRate = 500;
    ASSERT_TRUE(StartHost(options));
    ChildProcess client(ClientArgs({"--plain", "--every", "second", "--stall-seconds", "0.5"}));
    ASSERT_TRUE(client.Started());
    // At 500 Hz, 300 frames give the first host a lead of at least 0.6 seconds before the second
    // one starts, which sets their frame numbers well apart.
    ASSERT_TRUE(host_->WaitForFramesSent(300, kHangMs));
    options.address = "127.0.0.1";
    // StartHost changed only its own copy of the options, so the address and the shared data port
    // have to be set again for the second host.
    options.dataPort = dataPort_;
    kestro::host::TestHost second(options);
    ASSERT_TRUE(second.Start());
    // The same sentence is expected in two places: by itself on stderr as the immediate warning,
    // and after "TWO STREAMS: " in the health line on stdout.
    const std::string said = "two streams seem to share this group and port; give each host its own";
    EXPECT_TRUE(kestro_test::WaitUntil([&] { return client.Stderr().find(said) != std::string::npos; }))
        << client.Stderr();
    EXPECT_TRUE(kestro_test::WaitUntil([&] {
        return client.Stdout().find("TWO STREAMS: " + said) != std::string::npos;
    })) << client.Stdout();
    // Both hosts have to stop, since frames from either one would keep the client from reporting a
    // stall.
    host_->SetStreaming(false);
    second.SetStreaming(false);
    // The second search starts where the stall message was found, so an earlier mention of the two
    // streams does not count. The && makes sure that position exists before it is used.
    EXPECT_TRUE(kestro_test::WaitUntil([&] {
        const std::string err = client.Stderr();
        return err.find("frames stopped arriving") != std::string::npos &&
               err.find("TWO STREAMS: ", err.find("frames stopped arriving")) != std::string::npos;
    })) << client.Stderr();
    client.Signal(SIGINT);
    int status = -1;
    ASSERT_TRUE(client.Wait(kHangMs, &status));
    EXPECT_EQ(status, 0) << client.Stderr();
}

#ifdef KESTRO_HOST_EXE
// The demo's path: the kestro-host program, not the in-process host.
TEST(ToolsHostProgram, ClientWatchesTheHostProgramAndBothStopCleanly) {
    const std::string dataPort = std::to_string(FreePort());
    // With command port 0 the program chooses a port itself, so the test has to learn the number
    // from its stdout.
    ChildProcess host({KESTRO_HOST_EXE, "--command-port", "0", "--data-port", dataPort, "--quiet"});
    ASSERT_TRUE(host.Started());
    std::string commandPort;
    ASSERT_TRUE(kestro_test::WaitUntil([&] {
        const std::string out = host.Stdout();
        const size_t at = out.find("command-port ");
        // Waits for the end of the line as well, because output can arrive in pieces: half a line
        // could turn port 51234 into 51.
        if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
        commandPort = std::to_string(std::atoi(out.c_str() + at + std::strlen("command-port ")));
        return true;
    })) << host.Stderr();

    // The command line is written out because ClientArgs needs the in-process host_. No --server
    // is passed, so this run also covers the client's default for it.
    const RunResult r = RunProgram({KESTRO_CLIENT_EXE, "--local", "127.0.0.1", "--command-port", commandPort,
                                    "--data-port", dataPort, "--frames", "10", "--seconds", "10", "--every", "frame"},
                                   kHangMs);
    EXPECT_EQ(r.status, 0) << r.err;
    int frameLines = 0;
    for (const std::string& l : Lines(r.out))
        if (l.rfind("frame ", 0) == 0) ++frameLines;
    EXPECT_EQ(frameLines, 10) << r.out;

    // The host program has no limit set on its run, so it goes on after the client has finished
    // and must end cleanly, with status 0, when interrupted.
    host.Signal(SIGINT);
    int status = -1;
    ASSERT_TRUE(host.Wait(kHangMs, &status)) << "kestro-host must stop on SIGINT";
    EXPECT_EQ(status, 0) << host.Stderr();
}
#endif

}  // namespace
