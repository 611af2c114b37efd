// kestro-client: connects to a host, prints its description and model, and
// shows, prints or records the frames it streams.
//
// Threads: the library calls OnFrame on its receiving thread; OnFrame copies
// what the outputs need into the inbox and returns. Everything else (screen,
// files, diagnosis, stopping) happens on the main thread.
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "LiveView.h"
#include "Options.h"
#include "Output.h"
#include "Recorder.h"
#ifdef KESTRO_HAVE_PCAP
#include "Capture.h"
#endif
#ifdef KESTRO_HAVE_WEB
#include "web/WebView.h"
#endif

using namespace kestro_client;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
std::atomic<int> g_logLevel{Verbosity_Warning};

extern "C" void OnResize(int) {
    g_resized.store(true);
}

// While the live view is on the terminal, the library's messages wait here
// for the main thread, which takes the view away before printing them.
class HeldLog {
public:
    static constexpr size_t kCapacity = 200;

    void Hold(bool on) {
        std::lock_guard<std::mutex> lock(linesMutex_);
        holding_ = on;
    }
    // False when not holding: the caller prints the line itself.
    bool Push(const std::string& line) {
        std::lock_guard<std::mutex> lock(linesMutex_);
        if (!holding_) return false;
        if (lines_.size() < kCapacity) {
            lines_.push_back(line);
        } else {
            ++dropped_;
        }
        return true;
    }
    // The held lines, with one that counts those that did not fit.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(linesMutex_);
        std::vector<std::string> out;
        out.swap(lines_);
        if (dropped_) out.push_back("kestro-client: " + std::to_string(dropped_) + " more library messages left out\n");
        dropped_ = 0;
        return out;
    }

private:
    std::mutex linesMutex_;  // guards everything below
    bool holding_ = false;
    std::vector<std::string> lines_;
    uint64_t dropped_ = 0;
};

HeldLog g_heldLog;

void OnLog(Verbosity level, const char* message) {
    const std::string line =
        kestro_tools::LibraryLogLine("kestro-client", static_cast<Verbosity>(g_logLevel.load()), level, message);
    if (!line.empty() && !g_heldLog.Push(line)) std::fputs(line.c_str(), stderr);
}

// Frames handed over from the library's thread. Bounded, so a main thread
// that cannot keep up (a slow terminal) costs skipped frames, not memory.
class Inbox {
public:
    static constexpr size_t kCapacity = 4096;

    void Push(FrameSnapshot&& f) {
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queue_.size() >= kCapacity) {
                ++overflow_;
                return;
            }
            queue_.push_back(std::move(f));
        }
        ready_.notify_one();
    }

    // Moves everything queued into `out`; waits up to `wait` when empty.
    void Drain(std::vector<FrameSnapshot>* out, std::chrono::milliseconds wait, uint64_t* overflow) {
        std::unique_lock<std::mutex> lock(queueMutex_);
        if (queue_.empty()) ready_.wait_for(lock, wait, [this] { return !queue_.empty(); });
        for (auto& f : queue_) out->push_back(std::move(f));
        queue_.clear();
        *overflow = overflow_;
    }

private:
    std::mutex queueMutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<FrameSnapshot> queue_;
    uint64_t overflow_ = 0;
};

struct Session {
    KestroClient* client = nullptr;
    bool keepBones = false;  // --json and the live view show skeleton bones; set before connecting
    bool recording = false;  // --record: each frame's copy for the recorder; set before connecting
#ifdef KESTRO_HAVE_WEB
    kestro_web::WebView* web = nullptr;  // --web; set before connecting
#endif
    Inbox inbox;
};

void OnFrame(sFrameOfMocapData* frame, void* context) {
    Session* s = static_cast<Session*>(context);
    FrameSnapshot f;
    f.frameNumber = frame->frameNumber;
    f.timestamp = frame->timestamp;
    f.timecode = frame->timecode;
    f.timecodeSubframe = frame->timecodeSubframe;
    f.markerSets = frame->markerSetCount;
    f.unlabeledMarkers = frame->unlabeledMarkerCount;
    f.skeletons = frame->skeletonCount;
    f.labeledMarkers = frame->labeledMarkerCount;
    f.forcePlates = frame->forcePlateCount;
    f.devices = frame->deviceCount;
    f.latency = std::numeric_limits<double>::quiet_NaN();
    if (frame->hostClockTimestamps[0] != 0) {
        const double age = s->client->SecondsSinceHostTimestamp(frame->hostClockTimestamps[0]);
        // The lowest double means "no clock estimate yet"; a host without a
        // clock frequency gives a non-finite value.
        if (std::isfinite(age) && age > -1e300) f.latency = age;
    }
    int n = frame->rigidBodyCount;
    if (n < 0) n = 0;
    if (n > kMaxRigidBodies) n = kMaxRigidBodies;
    f.rigidBodies.assign(frame->rigidBodies, frame->rigidBodies + n);
    if (s->keepBones) {
        const int skeletons = std::clamp(frame->skeletonCount, 0, static_cast<int>(kMaxSkeletons));
        f.skeletonBones.resize(static_cast<size_t>(skeletons));
        for (int i = 0; i < skeletons; ++i) {
            const sSkeletonData& sk = frame->skeletons[i];
            f.skeletonBones[i].first = sk.id;
            if (sk.rigidBodies && sk.rigidBodyCount > 0)
                f.skeletonBones[i].second.assign(sk.rigidBodies, sk.rigidBodies + sk.rigidBodyCount);
        }
    }
    if (s->recording) {
        auto recorded = std::make_shared<kestro::record::FrameData>();
        kestro::record::CopyFrame(*frame, recorded.get());
        f.recorded = std::move(recorded);
    }
#ifdef KESTRO_HAVE_WEB
    if (s->web) s->web->OnFrame(*frame, f.latency);
#endif
    s->inbox.Push(std::move(f));
}

// The recording's descriptions, asked of the host again after it restarted.
std::unique_ptr<kestro::record::Model> FetchModel(KestroClient& client) {
    sDataDescriptions* d = nullptr;
    if (client.GetDataDescriptionList(&d) != Result_Ok || d == nullptr) return nullptr;
    auto model = std::make_unique<kestro::record::Model>(d);
    client.FreeDescriptions(d);
    return model;
}

std::string AddressText(const uint8_t a[4]) {
    char text[32];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

// Whether this machine's name resolves to an address of its own, which the
// unicast engine needs when no --local is given.
// The "why no data?" report: what this client listens on against what the
// host says it sends, and what usually fixes the difference.
void PrintDiagnosis(FILE* out, const Options& o, const sServerDescription& d, const sKestroStreamStats& h,
                    bool hadFrames, double quietSeconds) {
    std::string local = o.local;
    std::string localHow = "given by --local";
    if (local.empty() && o.unicast) {
        // The unicast engine takes the first address of the machine's name.
        unsigned int first[10];
        local = KestroHelper::GetLocalIPAddresses(first, 10) > 0
                    ? AddressText(reinterpret_cast<const uint8_t*>(&first[0]))
                    : "?";
        localHow = "the first address of this machine's name";
    } else if (local.empty()) {
        const in_addr chosen = KestroHelper::GetBestLocalAddress(o.server.c_str());
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &chosen, text, sizeof(text));
        local = text;
        localHow = "chosen by route to the host";
    }
    std::fprintf(out, "\nkestro-client: %s for %.1f s. What this client knows:\n",
                 hadFrames ? "frames stopped arriving" : "no frame has arrived", quietSeconds);
    std::fprintf(out, "  local interface   %s (%s)\n", local.c_str(), localHow.c_str());
    if (o.unicast) {
        std::fprintf(out, "  this client       unicast: frames come to its command socket from %s:%d\n",
                     o.server.c_str(), o.commandPort);
    } else {
        std::fprintf(out, "  this client       multicast: joined group %s port %d on %s\n", o.group.c_str(), o.dataPort,
                     local.c_str());
    }
    std::vector<std::string> fixes;
    // What the library saw arrive, and threw away.
    std::fprintf(out,
                 "  the library saw  %" PRIu64 " frames from the host, %" PRIu64 " refused, %" PRIu64
                 " datagrams from other senders, %" PRIu64 " dropped by the kernel\n",
                 h.framesReceived, h.framesRefused, h.datagramsForeign, h.kernelDrops);
    if (h.secondsSinceLastHeard >= 0)
        std::fprintf(out, "  host last heard   %.1f s ago\n", h.secondsSinceLastHeard);
    else
        std::fprintf(out, "  host last heard   never: nothing came from the host's address\n");
    if (h.datagramsForeign > 0) {
        std::fprintf(out, "  FOREIGN: %" PRIu64 " datagrams came from %s:%u, not from the host at %s\n",
                     h.datagramsForeign, h.lastForeignAddress, h.lastForeignPort, o.server.c_str());
        fixes.push_back(std::string("frames come from ") + h.lastForeignAddress +
                        ": a host with two network cards streams from the other one; connect to that address "
                        "(--server " +
                        h.lastForeignAddress + ")");
    }
    if (h.framesRefused > 0) {
        std::fprintf(out, "  REFUSED: the decoder refused %" PRIu64 " frames (%s)\n", h.framesRefused,
                     h.lastRefusal == FrameRefusal_HostVersionUnknown ? "the host's version was not known yet"
                                                                      : "malformed payload");
        fixes.push_back(
            "frames are refused as malformed: the host may speak a protocol version it did not "
            "announce; run with --log-level debug to see why");
    }
    if (h.framesOtherStream > 0) {
        std::fprintf(out,
                     "  TWO STREAMS: %" PRIu64
                     " frames came from a second stream of frame numbers on this "
                     "group and port\n",
                     h.framesOtherStream);
        fixes.push_back(std::string(kTwoStreams) + " (each host's own --group or --data-port)");
    }
    if (h.kernelDrops > 0) {
        std::fprintf(out, "  KERNEL DROPS: %" PRIu64 " datagrams dropped, the socket's receive buffer was full\n",
                     h.kernelDrops);
        fixes.push_back("raise net.core.rmem_max (the kernel dropped datagrams), or make the frame callback faster");
    }
    if (h.callbackMaxSeconds > 0.005) {
        std::fprintf(out, "  SLOW CALLBACK: the frame callback took up to %.1f ms (mean %.2f ms)\n",
                     h.callbackMaxSeconds * 1e3, h.callbackMeanSeconds * 1e3);
        fixes.push_back("the frame callback is slow; do less in it, or pull frames with WaitForFrame instead");
    }
    if (d.connectionInfoValid) {
        const std::string hostGroup = AddressText(d.connectionMulticastAddress);
        if (d.connectionMulticast) {
            std::fprintf(out, "  host streams to   multicast group %s port %u\n", hostGroup.c_str(),
                         d.connectionDataPort);
        } else {
            std::fprintf(out, "  host streams to   unicast (to each connected client)\n");
        }
        if (d.connectionMulticast && o.unicast) {
            std::fprintf(out, "  DIFFERENT: the host streams by multicast, this client asked for unicast\n");
            fixes.push_back("drop --unicast (the host streams by multicast)");
        } else if (!d.connectionMulticast && !o.unicast) {
            std::fprintf(out, "  DIFFERENT: the host streams by unicast, this client listens on multicast\n");
            fixes.push_back("add --unicast (the host streams by unicast)");
        } else if (d.connectionMulticast) {
            bool same = true;
            if (hostGroup != o.group) {
                same = false;
                std::fprintf(out, "  DIFFERENT: group %s here, %s at the host\n", o.group.c_str(), hostGroup.c_str());
                fixes.push_back("use --group " + hostGroup);
            }
            if (d.connectionDataPort != o.dataPort) {
                same = false;
                std::fprintf(out, "  DIFFERENT: data port %d here, %u at the host\n", o.dataPort, d.connectionDataPort);
                fixes.push_back("use --data-port " + std::to_string(d.connectionDataPort));
            }
            if (same) std::fprintf(out, "  group and port match what the host says\n");
        } else {
            std::fprintf(out, "  transport matches what the host says\n");
        }
    } else {
        std::fprintf(out, "  host streams to   not reported by this host (short host info)\n");
    }
    if (!o.unicast) {
        fixes.push_back(
            "on a machine with several interfaces, pass --local with this machine's address on the host's "
            "network (see: ip -4 addr)");
        fixes.push_back("a firewall may drop multicast UDP to port " + std::to_string(o.dataPort) +
                        "; allow it, or try --unicast if the host supports it");
    } else {
        fixes.push_back("a firewall may drop the host's UDP replies to this machine; allow them");
        fixes.push_back("the host must be set to stream by unicast");
    }
    fixes.push_back("the host may not be streaming right now (live mode off, paused, or no data to send)");
    std::fprintf(out, "  likely fixes:\n");
    for (const std::string& f : fixes) std::fprintf(out, "   - %s\n", f.c_str());
    std::fprintf(out, "\n");
    std::fflush(out);
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, &o, &error)) {
        std::fprintf(stderr, "kestro-client: %s\nTry 'kestro-client --help'.\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    if (o.version) {
        unsigned char v[4];
        Kestro_GetVersion(v);
        std::printf("kestro-client %s (KestroLib %u.%u.%u.%u)\n", KESTRO_TOOLS_VERSION, v[0], v[1], v[2], v[3]);
        return 0;
    }

    g_logLevel.store(o.logLevel);
    Kestro_SetLogCallback(OnLog);
    if (!kestro_tools::ApplyKey(o, &error)) {
        std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
        return 2;
    }

    // SIGHUP too: when the terminal closes, the capture and the recording still end whole.
    kestro_tools::InstallStopHandlers(/*hangup=*/true);

    // A file size limit then fails a write, which the recording reports,
    // instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);

#ifdef KESTRO_HAVE_PCAP
    Capture capture;
    if (!o.capturePath.empty() && !capture.Open(o.capturePath, o.group, o.dataPort, &error)) {
        std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
        return 2;
    }
#else
    if (!o.capturePath.empty()) {
        std::fprintf(stderr, "kestro-client: --capture needs libpcap, and this build has none (Debian: libpcap-dev)\n");
        return 2;
    }
#endif

    // With --json stdout carries nothing but the frames.
    FILE* info = o.json ? stderr : stdout;

#ifdef KESTRO_HAVE_WEB
    kestro_web::WebView web;
    if (!o.webAddress.empty()) {
        if (!web.Start(o.webAddress, o.webPort, o.webCommands, &error)) {
            std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
            return 2;
        }
        std::fprintf(info, "Web view: %s%s\n", web.Url().c_str(),
                     o.webAddress == "127.0.0.1" ? "" : " (anyone who can reach this address can watch)");
    }
#else
    if (!o.webAddress.empty()) {
        std::fprintf(stderr,
                     "kestro-client: --web needs CivetWeb and three.js, and this build has neither "
                     "(Debian: libcivetweb-dev libjs-three)\n");
        return 2;
    }
#endif
    const bool live = !o.json && !o.plain && isatty(STDOUT_FILENO);
    // A change of the terminal's size is taken by the main thread alone: the
    // library's threads, all started after this, inherit it blocked.
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    if (live) pthread_sigmask(SIG_BLOCK, &winch, nullptr);

    Session session;
    KestroClient client;
    session.client = &client;
    session.keepBones = o.json || live;
    session.recording = !o.recordPath.empty();
#ifdef KESTRO_HAVE_WEB
    if (!o.webAddress.empty()) session.web = &web;
#endif
    client.SetFrameReceivedCallback(OnFrame, &session);
#ifdef KESTRO_HAVE_PCAP
    // Before connecting, so that the handshake is in the file too.
    if (!o.capturePath.empty()) capture.Attach(client);
#endif

    const sKestroClientConnectParams params = kestro_tools::ConnectParams(o);

    std::fprintf(info, "Connecting to %s:%d by %s%s%s...\n", o.server.c_str(), o.commandPort,
                 o.unicast ? "unicast" : "multicast", o.local.empty() ? "" : " from ", o.local.c_str());
    std::fflush(info);
    const ResultCode rc = client.Connect(params);
    sServerDescription server;
    std::memset(&server, 0, sizeof(server));
    const bool haveServer = client.GetServerDescription(&server) == Result_Ok;
    if (rc != Result_Ok) {
        std::fprintf(stderr, "kestro-client: %s\n",
                     kestro_tools::ConnectFailure(o, rc, haveServer && server.hostPresent).c_str());
#ifdef KESTRO_HAVE_PCAP
        client.Disconnect();
        capture.Close(&error);
#endif
        return 1;
    }
    const Clock::time_point connectedAt = Clock::now();

    PrintServerDescription(info, server);
    sDataDescriptions* descriptions = nullptr;
    if (client.GetDataDescriptionList(&descriptions) != Result_Ok) {
        std::fprintf(stderr, "kestro-client: the host sent no data descriptions; names will be missing\n");
        descriptions = nullptr;
    }
    PrintDescriptions(info, descriptions);
#ifdef KESTRO_HAVE_WEB
    if (session.web) web.Describe(server, descriptions);
#endif
    const NameMap names(descriptions);
    std::unique_ptr<kestro::record::Recorder> recorder;
    if (session.recording) {
        recorder = std::make_unique<kestro::record::Recorder>(o.recordPath, o.recordFormat);
        recorder->SetModelSource([&client] { return FetchModel(client); });
        if (!recorder->Start(descriptions, &error)) {
            std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
            if (descriptions) client.FreeDescriptions(descriptions);
            client.Disconnect();
            return 2;
        }
    }
    if (descriptions) client.FreeDescriptions(descriptions);
    std::fflush(info);

    const std::string headline = "kestro-client  " + std::string(server.hostApp) + " at " + o.server + ":" +
                                 std::to_string(o.commandPort) + "  (" + (o.unicast ? "unicast" : "multicast") + ")";

    LiveStats stats;
    FrameSnapshot latest;
    bool haveLatest = false;
    bool warnedDrops = false;       // the kernel-drop warning is given once
    bool warnedTwoStreams = false;  // and so is the one of two streams on the port
    Clock::time_point lastFrameAt = connectedAt;
    Clock::time_point lastScreen{};
    LiveTerminal terminal(stdout);
    ScreenSize screen;
    const bool utf8 = LocaleIsUtf8();
    if (live) {
        struct sigaction resize;
        std::memset(&resize, 0, sizeof(resize));
        resize.sa_handler = OnResize;
        resize.sa_flags = SA_RESTART;  // a resize must not cut a write to the terminal short
        sigemptyset(&resize.sa_mask);
        sigaction(SIGWINCH, &resize, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &winch, nullptr);
        screen = TerminalSize(STDOUT_FILENO);
        g_heldLog.Hold(true);
    }
    // Before other output reaches the terminal, the view leaves it; it is
    // drawn again below that output right away.
    auto beforeOutput = [&] {
        if (!live) return;
        terminal.Clear();
        lastScreen = Clock::time_point{};
    };
    if (recorder) {
        recorder->SetNotice([&](const std::string& text) {
            beforeOutput();
            std::fprintf(stderr, "kestro-client: %s\n", text.c_str());
        });
    }
    Clock::time_point windowStart = connectedAt;
    uint64_t windowFrames = 0;
    Clock::time_point lastSecondLine = connectedAt;
#ifdef KESTRO_HAVE_PCAP
    Clock::time_point lastFlush = connectedAt;
    bool captureFailed = false;
#endif
    Clock::time_point lastRecordSync = connectedAt;
    bool recordFailed = false;
    uint64_t restartsSeen = 0;
    bool diagnosed = false;
    bool reachedFrames = false;
    std::vector<FrameSnapshot> batch;

    while (!kestro_tools::StopRequested()) {
        batch.clear();
        session.inbox.Drain(&batch, std::chrono::milliseconds(50), &stats.overflow);
        const Clock::time_point now = Clock::now();
        // The library's counters, read once per batch; the frame lines of the
        // batch carry them.
        stats.health.size = sizeof(stats.health);
        client.GetStreamStats(&stats.health);
        if (live) {
            const std::vector<std::string> held = g_heldLog.Take();
            if (!held.empty()) beforeOutput();
            for (const std::string& line : held) std::fputs(line.c_str(), stderr);
            if (g_resized.exchange(false)) {
                screen = TerminalSize(STDOUT_FILENO);
                terminal.Resized();
                lastScreen = Clock::time_point{};
            }
        }
        if (!warnedTwoStreams && stats.health.framesOtherStream > 0) {
            warnedTwoStreams = true;
            beforeOutput();
            std::fprintf(stderr, "kestro-client: %s.\n", kTwoStreams);
        }
        if (!warnedDrops && stats.health.kernelDrops > 0) {
            warnedDrops = true;
            beforeOutput();
            std::fprintf(stderr,
                         "kestro-client: the kernel dropped %" PRIu64
                         " datagrams on the data socket: its receive buffer was full. Raise net.core.rmem_max "
                         "(sysctl -w net.core.rmem_max=4194304), or make the frame callback faster (longest call so "
                         "far %.1f ms).\n",
                         stats.health.kernelDrops, stats.health.callbackMaxSeconds * 1e3);
        }
        for (FrameSnapshot& f : batch) {
            ++stats.frames;
            ++windowFrames;
            if (recorder && !recordFailed && f.recorded) recordFailed = !recorder->Write(*f.recorded, &error);
            if (o.json) {
                std::printf("%s\n", JsonLine(f, names, &stats.health).c_str());
            } else if (!live && o.every == Every::Frame) {
                std::printf("%s\n", PlainFrameLine(f, names).c_str());
            }
            latest = std::move(f);
            haveLatest = true;
            if (o.frames > 0 && stats.frames >= static_cast<uint64_t>(o.frames)) {
                reachedFrames = true;
                break;
            }
        }
        // The host restarted: a model of another shape starts a new take. After
        // the batch, whose frames of the old host belong to the old take.
        if (recorder && !recordFailed && stats.health.hostRestarts > restartsSeen) {
            restartsSeen = stats.health.hostRestarts;
            recordFailed = !recorder->CheckModel(&error);
        }
        if (!batch.empty()) {
            lastFrameAt = now;
            diagnosed = false;
            if (!live) std::fflush(stdout);
        }
        if (Seconds(now - windowStart) >= 1.0) {
            stats.rate = windowFrames / Seconds(now - windowStart);
            windowStart = now;
            windowFrames = 0;
        }
        stats.secondsRunning = Seconds(now - connectedAt);
#ifdef KESTRO_HAVE_WEB
        if (session.web) web.Update(client, stats.health, stats.rate, haveLatest ? latest.latency : NAN, info);
#endif
        if (reachedFrames) break;

        if (live && Seconds(now - lastScreen) >= 0.25) {
            // Redrawn over the previous view, below the host's description.
            terminal.Draw(
                LiveScreen(headline, haveLatest ? &latest : nullptr, stats, names, o.euler, o.eulerName, screen, utf8));
            lastScreen = now;
        } else if (!live && !o.json && o.every == Every::Second && Seconds(now - lastSecondLine) >= 1.0) {
            std::printf("%s\n", PlainSecondLine(haveLatest ? &latest : nullptr, stats).c_str());
            std::fflush(stdout);
            lastSecondLine = now;
        }

#ifdef KESTRO_HAVE_PCAP
        // Once a second the capture goes to disk, so little is lost if the
        // process dies; a failed write ends the run.
        if (!o.capturePath.empty() && Seconds(now - lastFlush) >= 1.0) {
            lastFlush = now;
            if (!capture.Flush(&error)) {
                std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
                captureFailed = true;
                break;
            }
        }
#endif
        // Once a second the recording goes to disk with its frame count, so a
        // file cut short by a crash still says what it holds.
        if (recorder && !recordFailed && Seconds(now - lastRecordSync) >= 1.0) {
            lastRecordSync = now;
            recordFailed = !recorder->Tick(&error);
        }
        if (recordFailed) {
            beforeOutput();
            std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
            break;
        }
        const double quiet = Seconds(now - lastFrameAt);
        if (!diagnosed && quiet >= o.stallSeconds) {
            sServerDescription current = server;
            client.GetServerDescription(&current);
            beforeOutput();
            PrintDiagnosis(stderr, o, current, stats.health, stats.frames > 0, quiet);
            diagnosed = true;
        }
        if (o.seconds > 0 && stats.secondsRunning >= o.seconds) break;
    }

    // Stop the library's threads before the session they call into goes away.
    client.Disconnect();
    // The last view stays on the terminal; what was held comes below it.
    g_heldLog.Hold(false);
    for (const std::string& line : g_heldLog.Take()) std::fputs(line.c_str(), stderr);
    int status = stats.frames > 0 ? 0 : 3;
    if (recorder) {
        if (recordFailed || !recorder->Close(&error)) {
            if (!recordFailed) std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
            status = 2;
        } else if (o.logLevel != Verbosity_None) {
            std::string files;
            for (const std::string& p : recorder->Paths()) files += (files.empty() ? "" : ", ") + p;
            std::fprintf(stderr, "kestro-client: %" PRIu64 " frames recorded to %s\n", recorder->FramesWritten(),
                         files.c_str());
        }
    }
#ifdef KESTRO_HAVE_PCAP
    // The library's threads are joined, so no tap writes any more.
    if (!o.capturePath.empty()) {
        if (!capture.Close(&error)) {
            if (!captureFailed) std::fprintf(stderr, "kestro-client: %s\n", error.c_str());
            status = 2;
        } else if (captureFailed) {
            status = 2;
        } else if (o.logLevel != Verbosity_None) {
            std::fprintf(stderr, "kestro-client: %" PRIu64 " packets captured to %s\n", capture.Packets(),
                         o.capturePath.c_str());
        }
    }
#endif
    std::fprintf(stderr, "kestro-client: %" PRIu64 " frames in %.1f s, %" PRIu64 " lost%s\n", stats.frames,
                 stats.secondsRunning, stats.health.framesLost, kestro_tools::StopRequested() ? " (interrupted)" : "");
    return status;
}
