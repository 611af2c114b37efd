// kestro-bridge: connects to a host and publishes its stream as ROS 2 topics
// over DDS.
//
// Threads: the library calls OnFrame on its receiving thread; OnFrame copies
// the frame into a pooled record of the inbox and returns, never waiting for
// DDS. The main thread drains the inbox, publishes, reports the stream's
// health once a second and reconnects when the host falls silent.
//
// Frames come by the callback rather than the latest-frame pull: the pull
// hands out only the newest frame, so a publish that takes longer than one
// frame period (a DDS hiccup) would skip frames, where the inbox keeps every
// one and the publisher catches up.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bridge.h"
#include "BridgeOptions.h"
#include "Inbox.h"
#include "KestroLib.h"
#include "Model.h"

using namespace kestro_bridge;
using Clock = std::chrono::steady_clock;

namespace {

// Up to 2 s of a 1 kHz stream waits for the publisher before frames are
// dropped (and counted).
constexpr size_t kInboxFrames = 2048;

struct Session {
    KestroClient* client = nullptr;
    Inbox inbox{kInboxFrames};
};

void OnFrame(sFrameOfMocapData* frame, void* context) {
    Session* s = static_cast<Session*>(context);
    const int64_t now = RealtimeNs();
    std::unique_ptr<FrameCopy> copy = s->inbox.Take();
    if (!copy) return;
    const double age =
        frame->hostClockTimestamps[0] != 0 ? s->client->SecondsSinceHostTimestamp(frame->hostClockTimestamps[0]) : NAN;
    CopyFrame(*frame, age, now, copy.get());
    s->inbox.Push(std::move(copy));
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

const char* StampName(StampPolicy p) {
    switch (p) {
        case StampPolicy::Receive:
            return "receive";
        case StampPolicy::Host:
            return "host";
        case StampPolicy::Capture:
            break;
    }
    return "capture";
}

std::string Version4(const uint8_t v[4], int parts) {
    std::string s;
    for (int i = 0; i < parts; ++i) s += (i ? "." : "") + std::to_string(v[i]);
    return s;
}

// The host's model; an empty one (with a warning) when it sent none.
Model ReadModel(KestroClient& client) {
    sDataDescriptions* d = nullptr;
    if (client.GetDataDescriptionList(&d) != Result_Ok || !d) {
        std::fprintf(stderr,
                     "kestro-bridge: the host sent no data descriptions; bodies have no topics until it does\n");
        return Model();
    }
    Model m = Model::FromDescriptions(d);
    client.FreeDescriptions(d);
    return m;
}

// Tracking flags travel from protocol 2.6 on; before that every body counts
// as tracked.
bool TrackingFlags(const sServerDescription& d) {
    return d.protocolVersion[0] > 2 || (d.protocolVersion[0] == 2 && d.protocolVersion[1] >= 6);
}

void PrintTable(const Model& m, const char* why) {
    std::printf("kestro-bridge: names %s:\n%s", why, m.Table().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    BridgeOptions o;
    std::string error;
    if (!ParseBridgeOptions(argc, argv, std::getenv("ROS_DOMAIN_ID"), &o, &error)) {
        std::fprintf(stderr, "kestro-bridge: %s\nTry 'kestro-bridge --help'.\n", error.c_str());
        return 2;
    }
    if (o.help) {
        std::fputs(BridgeUsage(), stdout);
        return 0;
    }
    if (o.version) {
        unsigned char v[4];
        Kestro_GetVersion(v);
        std::printf("kestro-bridge, KestroLib %u.%u.%u.%u\n", v[0], v[1], v[2], v[3]);
        return 0;
    }
    kestro_tools::InstallLibraryLog("kestro-bridge", o.logLevel);
    if (!kestro_tools::ApplyKey(o, &error)) {
        std::fprintf(stderr, "kestro-bridge: %s\n", error.c_str());
        return 2;
    }

    kestro_tools::InstallStopHandlers();

    Session session;
    KestroClient client;
    session.client = &client;
    client.SetFrameReceivedCallback(OnFrame, &session);
    const sKestroClientConnectParams params = kestro_tools::ConnectParams(o);
    auto connect = [&](bool quiet) {
        const ResultCode rc = client.Connect(params);
        if (rc == Result_Ok) return true;
        sServerDescription d;
        std::memset(&d, 0, sizeof d);
        const bool answered = client.GetServerDescription(&d) == Result_Ok && d.hostPresent;
        if (!quiet) std::fprintf(stderr, "kestro-bridge: %s\n", kestro_tools::ConnectFailure(o, rc, answered).c_str());
        return false;
    };
    if (!connect(false)) return 1;

    sServerDescription server;
    std::memset(&server, 0, sizeof server);
    client.GetServerDescription(&server);
    o.messages.trackingFlags = TrackingFlags(server);
    Model model = ReadModel(client);

    if (o.list) {
        for (const Topic& t : Topics(model, o))
            std::printf("%-48s %-36s rt%s %s\n", t.ros.c_str(), RosTypeName(t.type), t.ros.c_str(),
                        DdsTypeName(t.type));
        client.Disconnect();
        return 0;
    }

    Bridge bridge(o);
    if (!bridge.Start(&error)) {
        std::fprintf(stderr, "kestro-bridge: %s\n", error.c_str());
        client.Disconnect();
        return 1;
    }
    std::printf("kestro-bridge: %s %s at %s:%d, protocol %s; DDS domain %d, namespace /%s, stamps %s\n", server.hostApp,
                Version4(server.hostAppVersion, 4).c_str(), o.server.c_str(), o.commandPort,
                Version4(server.protocolVersion, 2).c_str(), o.domain, o.ns.c_str(), StampName(o.messages.stamp));
    PrintTable(model, "at start");
    if (!bridge.SetModel(std::move(model), &error)) {
        std::fprintf(stderr, "kestro-bridge: %s\n", error.c_str());
        client.Disconnect();
        return 1;
    }

    // Reads the model again and, when its names changed, says so and moves
    // the topics. False when DDS refused a new writer.
    auto reread = [&](const char* why) {
        Model m = ReadModel(client);
        if (m.SameNames(bridge.CurrentModel())) return true;
        PrintTable(m, why);
        return bridge.SetModel(std::move(m), &error);
    };

    const Clock::time_point start = Clock::now();
    Clock::time_point lastFrameAt = start, lastReport = start, lastReread = start, nextReconnect = start;
    bool silent = false;
    int status = 0;
    uint64_t frames = 0, reportFrames = 0, reconnects = 0, hostRestarts = 0, receivedBefore = 0;
    // The counters of the connections before the current one, banked once
    // per connection when it ends (a failed attempt counts nothing).
    uint64_t lostBefore = 0, kernelBefore = 0;
    bool banked = false;
    uint64_t lossesReported = 0;  // lost, dropped and kernel-dropped frames at the last report
    double latencySum = 0, latencyMax = -1;
    uint64_t latencyCount = 0;
    sKestroStreamStats stats;
    std::memset(&stats, 0, sizeof stats);
    std::vector<std::unique_ptr<FrameCopy>> batch;

    while (!kestro_tools::StopRequested()) {
        batch.clear();
        session.inbox.Drain(&batch, std::chrono::milliseconds(50));
        Clock::time_point now = Clock::now();
        int unknown = 0;
        for (const auto& f : batch) {
            unknown += bridge.Publish(*f);
            if (f->ageSeconds >= 0) {
                latencySum += f->ageSeconds;
                latencyMax = std::max(latencyMax, f->ageSeconds);
                ++latencyCount;
            }
        }
        if (!batch.empty()) {
            frames += batch.size();
            reportFrames += batch.size();
            lastFrameAt = now;
            if (silent) {
                silent = false;
                std::fprintf(stderr, "kestro-bridge: frames arrive again; publishing\n");
            }
        }
        session.inbox.Recycle(&batch);

        stats.size = sizeof stats;
        client.GetStreamStats(&stats);
        // A host that restarted may describe other bodies: read again. So
        // does a frame with a body the model does not know, at most once a
        // second.
        if (stats.hostRestarts > hostRestarts) {
            hostRestarts = stats.hostRestarts;
            lastReread = now;
            if (!reread("after the host restarted")) break;
        } else if (unknown > 0 && Seconds(now - lastReread) >= 1.0) {
            lastReread = now;
            if (!reread("after frames named undescribed ids")) break;
        }

        const double quiet = Seconds(now - lastFrameAt);
        if (quiet >= o.stallSeconds && now >= nextReconnect) {
            if (!silent) {
                silent = true;
                std::fprintf(stderr,
                             "kestro-bridge: no frame from the host at %s:%d for %.1f s; reconnecting until it "
                             "streams again\n",
                             o.server.c_str(), o.commandPort, quiet);
            }
            if (!banked) {
                receivedBefore += stats.framesReceived;
                lostBefore += stats.framesLost;
                kernelBefore += stats.kernelDrops;
                banked = true;
            }
            client.Disconnect();
            if (connect(true)) {
                ++reconnects;
                banked = false;
                hostRestarts = 0;  // the new connection counts from 0
                std::memset(&server, 0, sizeof server);
                client.GetServerDescription(&server);
                o.messages.trackingFlags =
                    server.protocolVersion[0] > 2 || (server.protocolVersion[0] == 2 && server.protocolVersion[1] >= 6);
                if (!reread("after reconnecting")) break;
                // Give the host the stall time to stream before the next try.
                lastFrameAt = Clock::now();
            }
            nextReconnect = Clock::now() + std::chrono::seconds(1);
            stats.size = sizeof stats;
            client.GetStreamStats(&stats);
            now = Clock::now();
        }

        if (Seconds(now - lastReport) >= 1.0) {
            Health h;
            h.hostName = server.hostComputerName[0] ? server.hostComputerName : o.server;
            h.hostApp = std::string(server.hostApp) + " " + Version4(server.hostAppVersion, 4);
            h.protocol = Version4(server.protocolVersion, 2);
            h.endpoint = o.server + ":" + std::to_string(o.commandPort) + (o.unicast ? " unicast" : " multicast");
            h.silent = silent;
            h.quietSeconds = Seconds(now - lastFrameAt);
            h.rateHz = reportFrames / Seconds(now - lastReport);
            // While between connections the counters are all banked.
            const sKestroStreamStats none{};
            const sKestroStreamStats& current = banked ? none : stats;
            h.framesReceived = receivedBefore + current.framesReceived;
            h.framesPublished = bridge.FramesPublished();
            h.framesLost = lostBefore + current.framesLost;
            h.framesDropped = session.inbox.Dropped();
            h.kernelDrops = kernelBefore + current.kernelDrops;
            h.reconnects = reconnects;
            h.hostRestarts = hostRestarts;
            h.latencyMeanMs = latencyCount ? latencySum / latencyCount * 1e3 : -1;
            h.latencyMaxMs = latencyCount ? latencyMax * 1e3 : -1;
            h.stamp = StampName(o.messages.stamp);
            const uint64_t losses = h.framesLost + h.framesDropped + h.kernelDrops;
            h.lossesInPeriod = losses > lossesReported;
            lossesReported = losses;
            bridge.PublishHealth(h, RealtimeNs());
            lastReport = now;
            reportFrames = 0;
            latencySum = 0;
            latencyMax = -1;
            latencyCount = 0;
        }
    }
    if (!kestro_tools::StopRequested()) {
        std::fprintf(stderr, "kestro-bridge: %s\n", error.c_str());
        status = 1;
    }

    // The library's threads stop before the session they call into goes.
    client.Disconnect();
    std::fprintf(stderr,
                 "kestro-bridge: %" PRIu64 " frames published in %.1f s, %" PRIu64 " dropped by the bridge, %" PRIu64
                 " write failures%s\n",
                 bridge.FramesPublished(), Seconds(Clock::now() - start), session.inbox.Dropped(),
                 bridge.WriteFailures(), kestro_tools::StopRequested() ? " (stopped)" : "");
    if (status == 0 && frames == 0) status = 3;
    return status;
}
