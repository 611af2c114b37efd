// Capture, replay and dissection end to end, with the programs as a user runs
// them on loopback: kestro-client --capture against kestro-host, the capture
// replayed by kestro-host --replay (also as pcapng over Ethernet, fragmented
// at MTU 1500) to a second kestro-client --json, the captures the replay must
// refuse, and tshark with the Lua dissector on the same files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "capture/CaptureTestSupport.h"
#include "capture/PcapFile.h"
#include "host/ReplayCorpus.h"
#include "protocol/Packet.h"
#include "support/Timing.h"

using kestro_test::ChildProcess;
using kestro_test::kHangMs;
using kestro_test::RunProgram;
using kestro_test::RunResult;

namespace {

using Clock = std::chrono::steady_clock;

uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// A multicast group of this process only, so parallel tests never share one.
std::string Group(int n) {
    return "239.255." + std::to_string(93 + n) + "." + std::to_string(1 + getpid() % 250);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// One line of kestro-client --json: the frame number, the timestamp (which
// a replay never changes) and everything else but the latency and the
// client's own stream counters.
struct JsonFrame {
    long number = 0;
    std::string timestamp;
    std::string fields;
    int rigidBodies = 0;
    double latency = -1;  // seconds; -1 while the client had no clock estimate
};

// Where "key":VALUE, sits in a line of kestro-client --json (through the comma
// after VALUE), and VALUE; npos when the line has no such field.
struct JsonField {
    size_t begin = std::string::npos, end = std::string::npos;
    std::string value;
};

JsonField FindField(const std::string& line, const std::string& key) {
    JsonField f;
    const std::string tag = "\"" + key + "\":";
    const size_t at = line.find(tag);
    const size_t comma = at == std::string::npos ? at : line.find(',', at + tag.size());
    if (comma == std::string::npos) return f;
    f.begin = at;
    f.end = comma + 1;
    f.value = line.substr(at + tag.size(), comma - at - tag.size());
    return f;
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

std::vector<JsonFrame> ParseJson(const std::string& out) {
    std::vector<JsonFrame> frames;
    for (const std::string& line : Lines(out)) {
        const JsonField number = FindField(line, "frame");
        if (number.begin != 1 || line[0] != '{') continue;
        JsonFrame f;
        f.number = std::stol(number.value);
        f.timestamp = FindField(line, "timestamp").value;
        // Everything but the frame number and the latency.
        f.fields = "{" + line.substr(number.end);
        const JsonField latency = FindField(f.fields, "latency");
        if (latency.begin != std::string::npos) {
            if (latency.value != "null") f.latency = std::stod(latency.value);
            f.fields.erase(latency.begin, latency.end - latency.begin);
        }
        // The counters are one flat object: no brace inside it.
        const size_t health = f.fields.find(",\"health\":{");
        if (health != std::string::npos) f.fields.erase(health, f.fields.find('}', health) + 1 - health);
        // Only the frame's own rigid bodies: the skeletons' bones follow them.
        const size_t from = line.find("\"rigidBodies\"");
        const size_t to = line.find("\"skeletonBones\"", from);
        f.rigidBodies = static_cast<int>(
            CountOf(line.substr(from, to == std::string::npos ? std::string::npos : to - from), "{\"id\":"));
        frames.push_back(f);
    }
    return frames;
}

// A kestro-host process; its ephemeral command port is read from stdout.
class HostProgram {
public:
    explicit HostProgram(std::vector<std::string> args) {
        args.insert(args.begin(), KESTRO_HOST_EXE);
        args.insert(args.end(), {"--address", "127.0.0.1", "--command-port", "0"});
        child_ = std::make_unique<ChildProcess>(args);
        kestro_test::WaitUntil([&] {
            unsigned port = 0;
            if (std::sscanf(child_->Stdout().c_str(), "command-port %u", &port) == 1) {
                port_ = static_cast<uint16_t>(port);
                return true;
            }
            int status = 0;
            return child_->Wait(10, &status);  // ended before it served
        });
    }
    uint16_t Port() const { return port_; }
    ChildProcess& Child() { return *child_; }

private:
    std::unique_ptr<ChildProcess> child_;
    uint16_t port_ = 0;
};

struct Transport {
    bool unicast;
    std::string group;
    uint16_t dataPort;
    // Options for kestro-host and kestro-client alike.
    std::vector<std::string> Args() const {
        if (unicast) return {"--unicast"};
        return {"--group", group, "--data-port", std::to_string(dataPort)};
    }
};

std::vector<std::string> ClientArgs(uint16_t commandPort, const Transport& t, std::vector<std::string> extra,
                                    const char* logLevel = "error") {
    std::vector<std::string> a = {
        KESTRO_CLIENT_EXE,           "--server",    "127.0.0.1", "--local", "127.0.0.1", "--command-port",
        std::to_string(commandPort), "--log-level", logLevel,    "--json"};
    const std::vector<std::string> transport = t.Args();
    a.insert(a.end(), transport.begin(), transport.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Frames captured from a scene host: what the capturing client printed and the file it wrote.
struct Captured {
    std::vector<JsonFrame> frames;
    std::string path;
};

// Captures `frames` frames of a scene host started with `hostExtra`; the
// default scene has 40 rigid bodies, so that frames of about 2.5 KB need
// fragments at MTU 1500.
Captured CaptureSession(const Transport& t, const std::string& path, int frames = 60,
                        std::vector<std::string> hostExtra = {"--rigid-bodies", "40"}) {
    Captured c;
    c.path = path;
    std::vector<std::string> hostArgs = t.Args();
    hostArgs.insert(hostArgs.end(), hostExtra.begin(), hostExtra.end());
    hostArgs.push_back("--quiet");
    HostProgram host(hostArgs);
    EXPECT_NE(host.Port(), 0) << host.Child().Stderr();
    if (host.Port() == 0) return c;
    const RunResult r =
        RunProgram(ClientArgs(host.Port(), t, {"--capture", path, "--frames", std::to_string(frames)}), kHangMs);
    EXPECT_EQ(r.status, 0) << r.err;
    c.frames = ParseJson(r.out);
    EXPECT_EQ(c.frames.size(), static_cast<size_t>(frames));
    return c;
}

// Replays `path` and receives `count` frames from it; `both` go to the host and the client.
std::vector<JsonFrame> Replay(const std::string& path, const Transport& t, int count, RunResult* client,
                              const std::vector<std::string>& both = {},
                              const std::vector<std::string>& hostOnly = {}) {
    std::vector<std::string> hostArgs = t.Args();
    hostArgs.insert(hostArgs.end(), {"--replay", path, "--loop", "--quiet"});
    hostArgs.insert(hostArgs.end(), both.begin(), both.end());
    hostArgs.insert(hostArgs.end(), hostOnly.begin(), hostOnly.end());
    HostProgram host(hostArgs);
    EXPECT_NE(host.Port(), 0) << host.Child().Stderr();
    if (host.Port() == 0) return {};
    std::vector<std::string> clientExtra = {"--frames", std::to_string(count)};
    clientExtra.insert(clientExtra.end(), both.begin(), both.end());
    *client = RunProgram(ClientArgs(host.Port(), t, clientExtra), kHangMs);
    EXPECT_EQ(client->status, 0) << client->err;
    host.Child().Signal(SIGINT);
    int status = -1;
    EXPECT_TRUE(host.Child().Wait(kHangMs, &status));
    EXPECT_EQ(status, 0) << host.Child().Stderr();
    return ParseJson(client->out);
}

// Every replayed frame is a captured one, field for field, under a number
// moved on by whole recordings, and the numbers never fall back.
void ExpectSameFrames(const std::vector<JsonFrame>& captured, const std::vector<JsonFrame>& replayed) {
    std::map<std::string, const JsonFrame*> byTimestamp;
    for (const JsonFrame& f : captured) byTimestamp[f.timestamp] = &f;
    ASSERT_GE(replayed.size(), 100u);
    long loopStep = 0;
    size_t matched = 0;
    for (size_t i = 0; i < replayed.size(); ++i) {
        const JsonFrame& b = replayed[i];
        if (i > 0) {
            EXPECT_GT(b.number, replayed[i - 1].number) << "frame numbers fell back";
        }
        auto a = byTimestamp.find(b.timestamp);
        if (a == byTimestamp.end()) continue;  // captured after the first client's last frame
        ++matched;
        EXPECT_EQ(b.fields, a->second->fields) << "frame " << b.number;
        const long moved = b.number - a->second->number;
        EXPECT_GE(moved, 0);
        if (moved > 0 && (loopStep == 0 || moved < loopStep)) loopStep = moved;
        if (loopStep > 0) {
            EXPECT_EQ(moved % loopStep, 0) << "frame " << b.number;
        }
    }
    EXPECT_GE(matched, replayed.size() * 3 / 4);
    EXPECT_GE(loopStep, 60) << "the replay should have looped, its numbers rising on";
}

double MedianLatency(const std::vector<JsonFrame>& frames) {
    std::vector<double> v;
    for (const JsonFrame& f : frames)
        if (f.latency >= -0.5) v.push_back(f.latency);
    if (v.size() < 10) return -1000;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The replay's echo clock follows the captured host clock, also across loops
// and at any speed: the latency clients compute stays what it was, in the
// replay's time. (Host clock timestamps start some 1000 s into the host's
// clock, so a clock that did not follow would be off by that much; one that
// ran at another rate than announced drifts away from the frames.)
void ExpectLatencyAsCaptured(const std::vector<JsonFrame>& captured, const std::vector<JsonFrame>& replayed,
                             double speed) {
    const double before = MedianLatency(captured), after = MedianLatency(replayed);
    ASSERT_GT(before, -1000) << "the capturing client had no clock estimate";
    ASSERT_GT(after, -1000) << "the replaying client had no clock estimate";
    EXPECT_NEAR(after, before / speed, 0.05) << "captured " << before << " s";
}

// tshark with the dissector on `path`: the `fields` of every packet that `filter` selects, one row each.
std::vector<std::string> Tshark(const std::string& path, const std::string& filter,
                                const std::vector<std::string>& fields, std::string* err) {
    std::vector<std::string> argv = {
        KESTRO_TSHARK, "-X", std::string("lua_script:") + KESTRO_DISSECTOR, "-r", path, "-Y", filter, "-T", "fields"};
    for (const std::string& f : fields) argv.insert(argv.end(), {"-e", f});
    const RunResult r = RunProgram(argv, 60000);
    *err = r.err;
    EXPECT_EQ(r.status, 0) << KESTRO_TSHARK << " failed (not installed? bash scripts/install-deps.sh):\n" << r.err;
    return Lines(r.out);
}

// Frame number to rigid body count, as the dissector shows them.
std::map<long, int> DissectedFrames(const std::string& path) {
    std::string err;
    std::map<long, int> frames;
    for (const std::string& row :
         Tshark(path, "kestro.frame.number", {"kestro.frame.number", "kestro.frame.rigid_body_count"}, &err)) {
        long number = 0;
        int bodies = 0;
        if (std::sscanf(row.c_str(), "%ld\t%d", &number, &bodies) == 2) frames[number] = bodies;
    }
    EXPECT_EQ(err.find("Lua"), std::string::npos) << err;
    EXPECT_TRUE(Tshark(path, "kestro.malformed", {"frame.number"}, &err).empty()) << "malformed packets in " << path;
    return frames;
}

void ExpectDissectedAsPrinted(const Captured& c, const std::string& path) {
    const std::map<long, int> dissected = DissectedFrames(path);
    ASSERT_FALSE(c.frames.empty());
    for (const JsonFrame& f : c.frames) {
        auto d = dissected.find(f.number);
        ASSERT_NE(d, dissected.end()) << "frame " << f.number << " not dissected in " << path;
        EXPECT_EQ(d->second, f.rigidBodies) << "frame " << f.number;
    }
}

std::string ScratchDir() {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("kestro-capture-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    return dir;
}

struct ReplayRun {
    bool unicast;
    double speed;
    const char* name;
};

class CaptureReplay : public ::testing::TestWithParam<ReplayRun> {
protected:
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_ = ScratchDir();
};

TEST_P(CaptureReplay, ReplayedFramesReachAnotherClientFieldForField) {
    std::filesystem::create_directories(dir_);
    const bool unicast = GetParam().unicast;
    const double speed = GetParam().speed;
    const Transport capture{unicast, Group(0), FreePort()};
    const Captured c = CaptureSession(capture, Path("session.pcap"));
    ASSERT_EQ(c.frames.size(), 60u);
    // The replay on a group and port of its own: it must send only where its options say.
    const Transport replay{unicast, Group(1), FreePort()};
    RunResult client;
    // The host check of the replay answers under its own key, as any host's does.
    const std::vector<std::string> key = {"--key", "00112233445566778899aabbccddeeff"};
    const std::vector<JsonFrame> replayed = Replay(
        c.path, replay, 150, &client, unicast ? key : std::vector<std::string>{}, {"--speed", std::to_string(speed)});
    ExpectSameFrames(c.frames, replayed);
    ExpectLatencyAsCaptured(c.frames, replayed, speed);
}

INSTANTIATE_TEST_SUITE_P(Transports, CaptureReplay,
                         ::testing::Values(ReplayRun{false, 1, "Multicast"}, ReplayRun{true, 1, "Unicast"},
                                           ReplayRun{false, 2, "MulticastAtSpeed2"}),
                         [](const ::testing::TestParamInfo<ReplayRun>& i) { return i.param.name; });

class CaptureFiles : public CaptureReplay {};

TEST_F(CaptureFiles, PcapngOverEthernetFragmentedAtMtu1500ReplaysTheSame) {
    std::filesystem::create_directories(dir_);
    const Transport t{false, Group(2), FreePort()};
    const Captured c = CaptureSession(t, Path("session.pcap"));
    ASSERT_EQ(c.frames.size(), 60u);
    // The same datagrams as a capture on a real network would hold them.
    capture_test::PcapngFile ng(1 /* Ethernet */);
    uint16_t id = 1;
    size_t fragmented = 0;
    const auto report = kestro::capture::ReadCapture(c.path, [&](const kestro::capture::UdpDatagram& d) {
        const capture_test::Bytes ip =
            capture_test::UdpPacket(d.sourceAddress, d.sourcePort, d.destinationAddress, d.destinationPort,
                                    capture_test::Bytes(d.data, d.data + d.length), id++);
        std::vector<capture_test::Bytes> parts = capture_test::Fragments(ip, 1500);
        if (parts.size() > 1) ++fragmented;
        if (id % 2) std::reverse(parts.begin(), parts.end());  // arrival order is not guaranteed
        for (const auto& p : parts) ng.Add(capture_test::Ethernet(p), d.timeNs);
    });
    ASSERT_EQ(report.status, kestro::capture::ReadStatus::Ok) << report.error;
    EXPECT_GE(fragmented, 60u);
    ASSERT_TRUE(ng.Save(Path("session.pcapng")));
    ExpectDissectedAsPrinted(c, Path("session.pcapng"));
    RunResult client;
    ExpectSameFrames(c.frames, Replay(Path("session.pcapng"), Transport{false, Group(3), FreePort()}, 150, &client));
}

// Ctrl-C, SIGTERM and SIGHUP (the terminal closed) alike leave the capture
// and the recording whole, the capture stamped in real time and rising.
TEST_F(CaptureFiles, CaptureEndsCompleteOnEveryStopSignalAlongsideTheRecording) {
    std::filesystem::create_directories(dir_);
    const Transport t{false, Group(4), FreePort()};
    HostProgram host({"--group", t.group, "--data-port", std::to_string(t.dataPort), "--quiet"});
    ASSERT_NE(host.Port(), 0);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const std::string capture = Path("c" + std::to_string(signal) + ".pcap");
        const std::string csv = Path("r" + std::to_string(signal) + ".csv");
        // At --log-level info the summary names the packet count.
        ChildProcess client(ClientArgs(host.Port(), t, {"--capture", capture, "--record", csv}, "info"));
        EXPECT_TRUE(kestro_test::WaitUntil([&] { return Lines(client.Stdout()).size() >= 20; })) << client.Stderr();
        client.Signal(signal);
        int status = -1;
        ASSERT_TRUE(client.Wait(kHangMs, &status));
        const uint64_t ended = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        EXPECT_EQ(status, 0) << client.Stderr();
        const std::string err = client.Stderr();
        const size_t summary = err.find(" packets captured");
        size_t digits = summary;
        while (digits != std::string::npos && digits > 0 && std::isdigit(static_cast<unsigned char>(err[digits - 1])))
            --digits;
        ASSERT_TRUE(summary != std::string::npos && digits < summary) << err;
        size_t frames = 0, datagrams = 0;
        uint64_t first = 0, last = 0;
        bool rising = true;
        const auto report = kestro::capture::ReadCapture(capture, [&](const kestro::capture::UdpDatagram& d) {
            ++datagrams;
            if (d.length >= 2 && d.data[0] == KST_FRAME && d.data[1] == 0) ++frames;
            if (first == 0) first = d.timeNs;
            rising = rising && d.timeNs >= last;
            last = d.timeNs;
        });
        EXPECT_EQ(report.status, kestro::capture::ReadStatus::Ok) << report.error;
        EXPECT_EQ(datagrams, std::stoul(err.substr(digits, summary - digits)));
        EXPECT_GE(frames, 20u);
        EXPECT_TRUE(rising);
        EXPECT_LE(last, ended);
        EXPECT_GT(first + 60000000000ull, ended) << "the stamps are not the time of day";
        EXPECT_GE(Lines(kestro_test::ReadFile(csv)).size(), 20u);
    }
}

// Where the capture cannot go: standard output, which holds the client's
// text, is refused; a disk that fills ends the run with the reason.
TEST_F(CaptureFiles, CaptureToStandardOutputIsRefusedAndAFullDiskSaysSo) {
    std::filesystem::create_directories(dir_);
    const Transport t{false, Group(6), FreePort()};
    HostProgram host({"--group", t.group, "--data-port", std::to_string(t.dataPort), "--quiet"});
    ASSERT_NE(host.Port(), 0);
    const RunResult dash = RunProgram(ClientArgs(host.Port(), t, {"--capture", "-", "--frames", "5"}), kHangMs);
    EXPECT_EQ(dash.status, 2) << dash.err;
    EXPECT_NE(dash.err.find("--capture - would write the capture to standard output"), std::string::npos) << dash.err;
    EXPECT_EQ(dash.out.find('\xa1'), std::string::npos) << "pcap bytes on standard output";

    // The file is flushed once a second; the first flush fails.
    const RunResult full =
        RunProgram(ClientArgs(host.Port(), t, {"--capture", "/dev/full", "--seconds", "5"}), kHangMs);
    EXPECT_EQ(full.status, 2) << full.err;
    EXPECT_NE(full.err.find(std::string("/dev/full failed: ") + std::strerror(ENOSPC)), std::string::npos) << full.err;
    EXPECT_EQ(full.err.find("Success"), std::string::npos) << full.err;
}

// Writes one datagram per entry, all from the same address to the default data port.
void WriteCapture(const std::string& path, const std::vector<std::pair<uint16_t, capture_test::Bytes>>& datagrams) {
    kestro::capture::PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    uint64_t t = 1700000000000000000ull;
    for (const auto& [port, bytes] : datagrams)
        w.Write(bytes.data(), bytes.size(), htonl(INADDR_LOOPBACK), port, htonl(INADDR_LOOPBACK), 1511, t += 8333333);
    ASSERT_TRUE(w.Close(&error)) << error;
}

using replay_corpus::HostInfo;

// A frame of protocol 3.x with every count 0 (78 payload bytes).
capture_test::Bytes EmptyFrame(int32_t number) {
    return replay_corpus::Frame(number);
}

TEST_F(CaptureFiles, ReplayRefusesCapturesItCannotServeWithExitStatus2OrSaysWhatItLeftOut) {
    std::filesystem::create_directories(dir_);
    const capture_test::Bytes info = HostInfo(3, 1);
    std::vector<std::pair<uint16_t, capture_test::Bytes>> frames;
    for (int i = 0; i < 5; ++i) frames.push_back({40001, EmptyFrame(i + 1)});
    WriteCapture(Path("no-frames.pcap"), {{1510, info}});
    WriteCapture(Path("other-protocol.pcap"), {{53, {0x12, 0x34, 1, 0, 0, 1}}, {123, capture_test::Bytes(48, 0x1b)}});
    WriteCapture(Path("no-host-info.pcap"), frames);
    auto garbled = frames;
    for (auto& f : garbled) f.second.resize(20), f.second[2] = 16;  // frames of 16 bytes
    garbled.insert(garbled.begin(), {1510, info});
    WriteCapture(Path("garbled.pcap"), garbled);
    auto future = frames;
    future.insert(future.begin(), {1510, HostInfo(9, 0)});
    WriteCapture(Path("future.pcap"), future);
    auto good = frames;
    good.insert(good.begin(), {1510, info});
    WriteCapture(Path("good.pcap"), good);
    std::filesystem::copy_file(Path("good.pcap"), Path("truncated.pcap"));
    std::filesystem::resize_file(Path("truncated.pcap"), std::filesystem::file_size(Path("good.pcap")) - 30);
    {
        pcap_t* dead = pcap_open_dead(DLT_IEEE802_11, 65535);
        pcap_dumper_t* d = pcap_dump_open(dead, Path("wireless.pcap").c_str());
        ASSERT_NE(d, nullptr);
        pcap_dump_close(d);
        pcap_close(dead);
    }

    const struct {
        const char* file;
        std::vector<std::string> extra;
        int status;
        const char* says;
    } cases[] = {
        {"no-frames.pcap", {}, 2, "no frames from the host"},
        {"other-protocol.pcap", {}, 2, "no datagram of this protocol"},
        {"no-host-info.pcap", {}, 2, "give it with --version"},
        {"garbled.pcap", {}, 2, "decodes as protocol 3.1"},
        {"future.pcap", {}, 2, "protocol 9.0"},
        {"truncated.pcap", {}, 0, "ends inside record 6"},
        {"wireless.pcap", {}, 2, "link type"},
        {"missing.pcap", {}, 2, "cannot read"},
        {"no-host-info.pcap", {"--version", "3.0"}, 0, "as protocol 3.0"},
        {"good.pcap", {"--version", "2.9"}, 0, "--version 2.9 is not used"},
        {"good.pcap", {"--rate", "50"}, 2, "--rate shapes the synthetic scene"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> argv = {KESTRO_HOST_EXE, "--replay", Path(c.file), "--command-port", "0"};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunProgram(argv, kHangMs);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
}

// The malformed captures of the corpus through the program: each replays
// what is whole (exit status 0, once its last frame is out) or is refused
// (exit status 2), saying why, with no sanitizer report.
TEST_F(CaptureFiles, ReplayOfTheMalformedCorpus) {
    std::filesystem::create_directories(dir_);
    int n = 0;
    for (const replay_corpus::Case& c : replay_corpus::Corpus()) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("corpus-" + std::to_string(n++) + ".pcap");
        ASSERT_TRUE(capture_test::SaveBytes(path, c.file));
        std::vector<std::string> argv = {KESTRO_HOST_EXE, "--replay", path,          "--command-port",          "0",
                                         "--group",       Group(20),  "--data-port", std::to_string(FreePort())};
        // Fast, unless the case sets the speed itself.
        if (std::find(c.args.begin(), c.args.end(), "--speed") == c.args.end())
            argv.insert(argv.end(), {"--speed", "100"});
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(argv, kHangMs);
        EXPECT_EQ(r.status, c.status) << r.err;
        for (const std::string& says : c.says) EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    }
}

TEST_F(CaptureFiles, TsharkWithTheDissectorShowsWhatTheClientShowedInEveryVersion) {
    std::filesystem::create_directories(dir_);
    const RunResult protocols =
        RunProgram({KESTRO_TSHARK, "-G", "protocols", "-X", std::string("lua_script:") + KESTRO_DISSECTOR}, 60000);
    ASSERT_EQ(protocols.status, 0) << KESTRO_TSHARK << " is needed (bash scripts/install-deps.sh, then cmake again):\n"
                                   << protocols.err;
    ASSERT_NE(protocols.out.find("\tkestro\n"), std::string::npos) << "the dissector did not load:\n" << protocols.err;
    // Each version changes the frame layout somewhere: marker bytes of rigid
    // bodies (1.x, 2.x), flags (2.6), timestamp (2.7), force plates (2.9),
    // devices and host clock (3.0).
    const struct {
        const char* version;
        bool unicast;
    } cases[] = {{"1.0", false}, {"2.0", false}, {"2.6", false}, {"2.9", false},
                 {"3.0", false}, {"3.1", true},  {"4.0", false}};
    int n = 0;
    for (const auto& v : cases) {
        SCOPED_TRACE(std::string(v.version) + (v.unicast ? " unicast" : " multicast"));
        const std::string path = Path(std::string("v") + v.version + ".pcap");
        const Captured c =
            CaptureSession(Transport{v.unicast, Group(5 + n++), FreePort()}, path, 10, {"--version", v.version});
        ExpectDissectedAsPrinted(c, path);
    }
}

TEST_F(CaptureFiles, DissectorMarksMalformedFramesInsteadOfFailing) {
    std::filesystem::create_directories(dir_);
    std::vector<std::pair<uint16_t, capture_test::Bytes>> datagrams = {{1510, HostInfo(3, 1)}};
    capture_test::Bytes tooManyBodies = EmptyFrame(2);
    tooManyBodies[4 + 12] = 0x88, tooManyBodies[4 + 13] = 0x13;  // 5000 rigid bodies
    capture_test::Bytes cut = EmptyFrame(3);
    cut.resize(40);
    cut[2] = 36;  // a frame of 36 bytes: the sections stop half way
    capture_test::Bytes overstated = EmptyFrame(4);
    overstated[3] = 1;  // announces 78 + 256 payload bytes
    datagrams.insert(datagrams.end(),
                     {{40001, EmptyFrame(1)}, {40001, tooManyBodies}, {40001, cut}, {40001, overstated}});
    WriteCapture(Path("bad.pcap"), datagrams);
    std::string err;
    const std::vector<std::string> malformed =
        Tshark(Path("bad.pcap"), "kestro.malformed", {"frame.number", "kestro.frame.number"}, &err);
    EXPECT_EQ(err.find("Lua"), std::string::npos) << err;
    EXPECT_EQ(malformed, (std::vector<std::string>{"3\t2", "4\t3", "5\t4"}));
    // The good frame around them reads normally.
    EXPECT_EQ(Tshark(Path("bad.pcap"), "kestro.frame.number == 1", {"kestro.frame.rigid_body_count"}, &err),
              std::vector<std::string>{"0"});
}

}  // namespace
