// Sixteen clients in one process on one multicast group, at 1 kHz with
// frames of about 10 KB: every client must get every frame the host sent.
// A plain socket on the same group is the reference for what the system
// itself delivered in the same run. KESTRO_LOAD_SECONDS sets the length
// (3 s in the normal suite, 30 s in the "load" label).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "HardeningSupport.h"
#include "TestHost.h"
#include "encode/Encoders.h"

#ifndef KESTRO_LOAD_SECONDS
#define KESTRO_LOAD_SECONDS 3
#endif
// The long run gets a name of its own, so ctest can tell the two apart.
#if KESTRO_LOAD_SECONDS > 3
#define KESTRO_LOAD_TEST_NAME SixteenClientsOneGroupNoFrameLostLongRun
#else
#define KESTRO_LOAD_TEST_NAME SixteenClientsOneGroupNoFrameLost
#endif

using kestro::host::HostOptions;
using kestro::host::SceneOptions;
using kestro::host::TestHost;
using namespace hardening;

namespace {

size_t FrameBytes(const SceneOptions& scene, kestro::ProtocolVersion v) {
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    TestHost::BuildSceneFrame(scene, 1, frame.get());
    std::unique_ptr<sPacket> p(new sPacket());
    kestro::ByteWriter out(p->payload, kestro::kMaxWirePayload);
    kestro::FrameEncodeOptions options;
    options.rigidBodyMarkers = scene.rigidBodyMarkers;
    bool ok = kestro::EncodeFrameOfData(*frame, v, out, options);
    kestro::host::FreeSceneFrame(frame.get());
    return ok ? out.Position() : 0;
}

}  // namespace

TEST(Load, KESTRO_LOAD_TEST_NAME) {
    // The sanitizers slow every decode several times; there the same check
    // runs lighter so that it measures the library, not the instrumentation.
    const int clients = Instrumented() ? 4 : 16;
    const double rate = Instrumented() ? 250 : 1000;
    const int seconds = KESTRO_LOAD_SECONDS;

    HostOptions o = LoopbackHost(true, rate);
    while (FrameBytes(o.scene, o.version) < 10 * 1024) o.scene.rigidBodies += 10;
    const size_t frameBytes = FrameBytes(o.scene, o.version);
    TestHost host(o);
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    host.SetStreaming(false);

    std::vector<std::unique_ptr<FrameRecorder>> recorders;
    std::vector<std::unique_ptr<KestroClient>> connected;
    for (int i = 0; i < clients; ++i) {
        recorders.emplace_back(new FrameRecorder());
        connected.emplace_back(new KestroClient());
        connected.back()->SetFrameReceivedCallback(FrameRecorder::Callback, recorders.back().get());
        ASSERT_EQ(connected.back()->Connect(ParamsFor(o, host.CommandPort())), Result_Ok) << "client " << i;
    }
    PlainReceiver reference(o.multicastGroup, o.dataPort);
    ASSERT_TRUE(reference.Ok());

    // Quiet start line: the frames sent before SetStreaming(false) returned
    // went out before any receiver had joined, so none of them is in flight.
    const uint64_t sent0 = host.FramesSent();
    const uint64_t reference0 = reference.Frames();
    std::vector<uint64_t> base;
    for (auto& r : recorders) base.push_back(r->frames.load());

    host.SetStreaming(true);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the load itself, not a synchronisation
    host.SetStreaming(false);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t sent = host.FramesSent() - sent0;

    // Frames still in flight land within moments; wait for every count to
    // reach what was sent (a lost frame never comes, and then the wait ends
    // only at the hang deadline, before the counts below show the loss).
    auto got = [&](int i) { return recorders[i]->frames.load() - base[i]; };
    WaitUntil([&] {
        for (int i = 0; i < clients; ++i)
            if (got(i) < sent) return false;
        return reference.Frames() - reference0 >= sent;
    });

    const uint64_t referenceGot = reference.Frames() - reference0;
    uint64_t worst = sent;
    for (int i = 0; i < clients; ++i) {
        EXPECT_EQ(got(i), sent) << "client " << i << " lost " << static_cast<long long>(sent - got(i)) << " frames";
        if (got(i) < worst) worst = got(i);
    }
    EXPECT_EQ(referenceGot, sent) << "the plain receiver lost frames too: the machine, not the library, dropped them";
    std::printf(
        "load: %d clients, %zu-byte frames, %.0f Hz asked, %llu frames sent in %.2f s (%.0f Hz held); "
        "plain receiver got %llu, worst client %llu (lost %lld)\n",
        clients, frameBytes, rate, static_cast<unsigned long long>(sent), elapsed, sent / elapsed,
        static_cast<unsigned long long>(referenceGot), static_cast<unsigned long long>(worst),
        static_cast<long long>(sent - worst));
    EXPECT_GT(sent, 0u);
    for (auto& c : connected) EXPECT_EQ(c->Disconnect(), Result_Ok);
}
