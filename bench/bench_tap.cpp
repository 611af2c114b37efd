// What the packet tap costs the receive path while no tap is installed.
//
// Each repetition alternates batches of the same datagram through two paths
// of one engine, so both see the same machine state:
//  - baseline: the handler alone, as the receive loop ran before the tap;
//  - no tap:   the receive loop's step as it is now, the tap check and then
//              the handler, with no tap installed;
//  - with tap: the same step with an empty tap installed (for scale).
// Two datagrams: a 1 KB frame (decoded and delivered) and the cheapest one
// the data thread sees (a host info, dropped at once). The counters give
// nanoseconds per datagram and the ratio no tap / baseline of the same run;
// absolute times depend on the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "client/PacketTap.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "protocol/FrameDecoder.h"
#include "support/EngineParts.h"

namespace {

using Clock = std::chrono::steady_clock;

// The engine's per-datagram steps over its parts, as its receive loop runs them.
class Engine {
public:
    Engine() { parts.Connect("127.0.0.1", 40000, {3, 1}); }
    void Baseline(const sPacket& p, const sockaddr_in& from, long n) {
        parts.dispatcher.Dispatch(p, from, n, kestro::Socket::Data);
    }
    void Step(const sPacket& p, const sockaddr_in& from, long n) {
        tap.Show(p, n, from, PacketChannel_Data);
        parts.dispatcher.Dispatch(p, from, n, kestro::Socket::Data);
    }
    kestro_test::EngineParts parts;
    kestro::PacketTap tap;
};

void EmptyTap(const unsigned char*, int, int, unsigned int, unsigned short, unsigned long long, void* context) {
    benchmark::DoNotOptimize(context);
}

// A 3.1 frame of about 1 KB: 20 rigid bodies and 10 labeled markers.
void BuildFrame(sPacket* packet) {
    auto frame = std::make_unique<sFrameOfMocapData>();
    std::memset(frame.get(), 0, sizeof(*frame));
    frame->frameNumber = 7;
    frame->rigidBodyCount = 20;
    for (int i = 0; i < 20; ++i) {
        frame->rigidBodies[i].id = i + 1;
        frame->rigidBodies[i].qw = 1;
    }
    frame->labeledMarkerCount = 10;
    kestro::ByteWriter w(packet->payload, kestro::kMaxWirePayload);
    kestro::EncodeFrameOfData(*frame, {3, 1}, w);
    packet->messageId = KST_FRAME;
    packet->nDataBytes = static_cast<uint16_t>(w.Position());
}

void BuildHostInfo(sPacket* packet) {
    kestro::HostInfoPayload info;
    std::memset(info.hostApp, 0, sizeof(info.hostApp));
    std::memset(info.hostAppVersion, 0, 4);
    const uint8_t version[4] = {3, 1, 0, 0};
    std::memcpy(info.protocolVersion, version, 4);
    kestro::BuildHostInfo(*packet, info);
}

template <class Body>
double TimeBatch(int count, Body body) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) body();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / count;
}

// Arg 0: the 1 KB frame; arg 1: the host info.
void BM_TapCost(benchmark::State& state) {
    auto packet = std::make_unique<sPacket>();
    if (state.range(0) == 0)
        BuildFrame(packet.get());
    else
        BuildHostInfo(packet.get());
    const long length = kestro::WireSize(*packet);
    sockaddr_in from;
    std::memset(&from, 0, sizeof(from));
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(40000);
    auto untapped = std::make_unique<Engine>();
    auto tapped = std::make_unique<Engine>();
    tapped->tap.Set(EmptyTap, tapped.get());

    constexpr int kBatch = 2000;
    constexpr int kRounds = 200;
    double baseline = 0, noTap = 0, withTap = 0;
    for (auto _ : state) {
        baseline = noTap = withTap = 0;
        for (int round = 0; round < kRounds; ++round) {
            // The order rotates so that neither path always runs first.
            for (int k = 0; k < 3; ++k) {
                switch ((round + k) % 3) {
                    case 0:
                        baseline += TimeBatch(kBatch, [&] { untapped->Baseline(*packet, from, length); });
                        break;
                    case 1:
                        noTap += TimeBatch(kBatch, [&] { untapped->Step(*packet, from, length); });
                        break;
                    default:
                        withTap += TimeBatch(kBatch, [&] { tapped->Step(*packet, from, length); });
                        break;
                }
            }
        }
    }
    state.counters["baseline_ns"] = baseline / kRounds;
    state.counters["no_tap_ns"] = noTap / kRounds;
    state.counters["with_tap_ns"] = withTap / kRounds;
    state.counters["no_tap_ratio"] = noTap / baseline;
    state.SetLabel(state.range(0) == 0 ? "1 KB frame, decoded" : "host info, dropped");
}

}  // namespace

BENCHMARK(BM_TapCost)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
