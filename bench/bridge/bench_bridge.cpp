// kestro-bridge's figures, each beside a baseline measured in the same run.
// Cyclone DDS and Fast DDS run on the loopback interface only (configured
// so below): nothing of this benchmark leaves the machine.
//
//  1. The bridge's cost per frame: the frame callback's copy, the inbox,
//     building the messages and the DDS writes returning, for a typical frame
//     (kestro-host's default scene) and a large one (100 rigid bodies, a
//     skeleton of 21 bones, 200 markers), as a ratio to the library's own
//     per-frame cost, decoding the same frame's datagram.
//  2. Frames per second on one core: decode and bridge back to back on one
//     pinned core, with no frame left out.
//  3. The delay from a frame's arrival in the library (the frame callback)
//     to its arrival in a Fast DDS subscriber of this process, p50 and p99,
//     beside a bare Cyclone writer of the same PoseStamped to the same
//     subscriber, both running at once from a kestro-host streaming at 1 kHz.
//
//   bench_bridge [--seconds S]   (default 3 s of the delay run)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Bridge.h"
#include "FastDdsDelays.h"
#include "Inbox.h"
#include "Model.h"
#include "Scene.h"
#include "TestHost.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "protocol/FrameDecoder.h"
#include "support/Net.h"

using namespace kestro_bridge;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDomain = 77;
// Cyclone DDS on loopback alone, discovery by unicast to 127.0.0.1.
const char kLoopbackCyclone[] =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<Peers><Peer Address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Scene {
    const char* name;
    kestro::host::SceneOptions options;
};

std::vector<Scene> Scenes() {
    Scene typical{"typical (5 bodies, 21 bones, 13 markers)", {}};
    Scene large{"large (100 bodies, 21 bones, 200 markers)", {}};
    large.options.rigidBodies = 100;
    large.options.labeledMarkers = 150;
    large.options.unlabeledMarkers = 50;
    return {typical, large};
}

BridgeOptions Options(const char* ns, StampPolicy stamp) {
    BridgeOptions o;
    o.ns = ns;
    o.domain = kDomain;
    o.messages.stamp = stamp;
    return o;
}

Model SceneModel(const kestro::host::SceneOptions& s) {
    sDataDescriptions* d = kestro::host::TestHost::BuildSceneDescriptions(s);
    Model m = Model::FromDescriptions(d);
    Kestro_FreeDescriptions(d);
    return m;
}

// Figures 1 and 2: nanoseconds per frame of decoding and of the bridge, measured
// in alternating rounds so that drift of the machine moves both alike.
void PerFrameCosts(Bridge& bridge, const Scene& scene) {
    const kestro::host::SceneOptions s = kestro::host::NormalizedScene(scene.options);
    sFrameOfMocapData* source = static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData)));
    kestro::host::ComposeSceneFrame(s, 1, source);
    std::vector<char> bytes(70000);
    kestro::ByteWriter w(bytes.data(), bytes.size());
    if (!kestro::EncodeFrameOfData(*source, {3, 1}, w)) std::abort();
    bytes.resize(w.Position());
    sFrameOfMocapData* decoded = static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData)));

    std::string error;
    if (!bridge.SetModel(SceneModel(s), &error)) {
        std::fprintf(stderr, "bench_bridge: %s\n", error.c_str());
        std::exit(1);
    }
    Inbox inbox(16);
    std::vector<std::unique_ptr<FrameCopy>> batch;
    constexpr int kRounds = 9, kFrames = 2000;
    std::vector<double> decodeNs, bridgeNs;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kFrames; ++i)
            if (kestro::UnpackFrameOfData(bytes.data(), static_cast<int>(bytes.size()), decoded, {3, 1}) == 1)
                std::abort();
        Clock::time_point t1 = Clock::now();
        for (int i = 0; i < kFrames; ++i) {
            // What OnFrame does on the receiving thread, then the publisher.
            std::unique_ptr<FrameCopy> f = inbox.Take();
            CopyFrame(*decoded, 0.001, RealtimeNs(), f.get());
            inbox.Push(std::move(f));
            inbox.Drain(&batch, std::chrono::milliseconds(0));
            for (const auto& b : batch) bridge.Publish(*b);
            inbox.Recycle(&batch);
        }
        Clock::time_point t2 = Clock::now();
        if (round == 0) continue;  // warming up: the pool and DDS's buffers
        decodeNs.push_back(Seconds(t1 - t0) * 1e9 / kFrames);
        bridgeNs.push_back(Seconds(t2 - t1) * 1e9 / kFrames);
    }
    const double d = Percentile(decodeNs, 0.5), b = Percentile(bridgeNs, 0.5);
    std::printf("%-44s %7zu B  decode %8.0f ns  bridge %8.0f ns  bridge/decode %5.2f  one core %8.0f frames/s\n",
                scene.name, bytes.size(), d, b, b / d, 1e9 / (d + b));
    kestro::ReleaseDecodedFrame(decoded);
    std::free(decoded);
    kestro::host::FreeSceneFrame(source);
    std::free(source);
}

struct Pipeline {
    KestroClient* client = nullptr;
    Inbox inbox{2048};
};

void OnFrame(sFrameOfMocapData* frame, void* context) {
    Pipeline* p = static_cast<Pipeline*>(context);
    const int64_t now = RealtimeNs();
    std::unique_ptr<FrameCopy> copy = p->inbox.Take();
    if (!copy) return;
    CopyFrame(*frame, p->client->SecondsSinceHostTimestamp(frame->hostClockTimestamps[0]), now, copy.get());
    p->inbox.Push(std::move(copy));
}

// Figure 3: the delays.
int Delays(double seconds) {
    const std::string viaBridge = "rt/bench/rigid_bodies/RigidBody1/pose", viaBare = "rt/bare/pose";
    std::unique_ptr<FastDdsDelays> fast = FastDdsDelays::Start(kDomain);
    if (!fast || !fast->Watch(viaBridge) || !fast->Watch(viaBare)) {
        std::fprintf(stderr, "bench_bridge: Fast DDS did not start on loopback\n");
        return 1;
    }

    kestro::host::HostOptions ho;
    ho.address = "127.0.0.1";
    ho.multicastGroup = kestro_test::FreshGroup();
    ho.dataPort = kestro_test::FreeUdpPort();
    ho.frameRate = 1000;
    kestro::host::TestHost host(ho);
    std::string error;
    if (!host.Start(&error)) {
        std::fprintf(stderr, "bench_bridge: the test host did not start: %s\n", error.c_str());
        return 1;
    }
    Bridge bridge(Options("bench", StampPolicy::Receive));
    if (!bridge.Start(&error) || !bridge.SetModel(SceneModel(ho.scene), &error)) {
        std::fprintf(stderr, "bench_bridge: %s\n", error.c_str());
        return 1;
    }
    // The baseline: a bare writer of the same message and QoS.
    Participant bare;
    Writer bareWriter;
    if (!bare.Create(kDomain, &error) ||
        !bareWriter.Create(bare, MessageType::PoseStamped, "/bare/pose", WriterQos(), &error)) {
        std::fprintf(stderr, "bench_bridge: %s\n", error.c_str());
        return 1;
    }

    Pipeline pipeline;
    KestroClient client;
    pipeline.client = &client;
    client.SetFrameReceivedCallback(OnFrame, &pipeline);
    sKestroClientConnectParams params;
    std::memset(&params, 0, sizeof params);
    params.connectionType = ConnectionType_Multicast;
    params.serverAddress = "127.0.0.1";
    params.localAddress = "127.0.0.1";
    params.multicastAddress = ho.multicastGroup.c_str();
    params.serverCommandPort = host.CommandPort();
    params.serverDataPort = ho.dataPort;
    if (client.Connect(params) != Result_Ok) {
        std::fprintf(stderr, "bench_bridge: no connection to the test host\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> published{0};
    std::thread publisher([&] {
        std::vector<std::unique_ptr<FrameCopy>> batch;
        while (!stop.load()) {
            pipeline.inbox.Drain(&batch, std::chrono::milliseconds(20));
            for (const auto& f : batch) bridge.Publish(*f);
            published += batch.size();
            pipeline.inbox.Recycle(&batch);
        }
    });
    std::thread bareThread([&] {
        geometry_msgs_msg_PoseStamped m;
        std::memset(&m, 0, sizeof m);
        m.header.frame_id = const_cast<char*>("world");
        m.pose.orientation.w = 1;
        Clock::time_point next = Clock::now();
        while (!stop.load()) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            m.header.stamp = TimeFromNs(RealtimeNs());
            bareWriter.Write(&m);
        }
    });

    // Discovery and matching first; then the measured run.
    const Clock::time_point warm = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < warm) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sKestroStreamStats before;
    before.size = sizeof before;
    client.GetStreamStats(&before);
    const uint64_t publishedBefore = published.load();
    fast->Record(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    fast->Record(false);
    sKestroStreamStats after;
    after.size = sizeof after;
    client.GetStreamStats(&after);
    const uint64_t publishedDuring = published.load() - publishedBefore;

    stop = true;
    pipeline.inbox.Wake();
    publisher.join();
    bareThread.join();
    client.Disconnect();
    host.Stop();

    const std::vector<double> b = fast->Delays(viaBridge), r = fast->Delays(viaBare);
    std::printf("\ndelay, frame callback -> Fast DDS subscriber (1 kHz, %.0f s, loopback):\n", seconds);
    std::printf("  through the bridge  %6zu samples  p50 %7.1f us  p99 %7.1f us\n", b.size(), Percentile(b, 0.5) * 1e6,
                Percentile(b, 0.99) * 1e6);
    std::printf("  bare Cyclone writer %6zu samples  p50 %7.1f us  p99 %7.1f us\n", r.size(), Percentile(r, 0.5) * 1e6,
                Percentile(r, 0.99) * 1e6);
    std::printf("  ratio bridge/bare   p50 %.2f  p99 %.2f\n", Percentile(b, 0.5) / Percentile(r, 0.5),
                Percentile(b, 0.99) / Percentile(r, 0.99));
    std::printf(
        "  frames: %llu received by the library, %llu published, %llu lost by the host's numbering, %llu "
        "dropped by the bridge\n",
        static_cast<unsigned long long>(after.framesReceived - before.framesReceived),
        static_cast<unsigned long long>(publishedDuring),
        static_cast<unsigned long long>(after.framesLost - before.framesLost),
        static_cast<unsigned long long>(pipeline.inbox.Dropped()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: bench_bridge [--seconds S]\n");
            return 2;
        }
    }
    if (dds_create_domain(kDomain, kLoopbackCyclone) < 0) {
        std::fprintf(stderr, "bench_bridge: Cyclone DDS did not start on loopback\n");
        return 1;
    }
    {
        // Figures 1 and 2 on one core.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
        Bridge bridge(Options("cost", StampPolicy::Capture));
        std::string error;
        if (!bridge.Start(&error)) {
            std::fprintf(stderr, "bench_bridge: %s\n", error.c_str());
            return 1;
        }
        std::printf("cost per frame (median of 8 rounds of 2000 frames, one core):\n");
        for (const Scene& s : Scenes()) PerFrameCosts(bridge, s);
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
        sched_setaffinity(0, sizeof all, &all);
    }
    return Delays(seconds);
}
