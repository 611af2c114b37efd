// The cost of the stream health counters and of the latest-frame pull on the
// data thread's per-datagram path (dispatch, decode, sequence, callback),
// without sockets, as ratios against a baseline in the same repetition:
//  - counters on against counters switched off (Dispatcher/FrameStream
//    SetCounting(false)), for a 1 KB and a 60 KB frame;
//  - pulling started (the mailbox copies each frame's payload) against not;
//  - wake-up latency from the publish of a frame to the return of a waiting
//    Take, p50, against a condition-variable hand-over of the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/Counter.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "support/EngineParts.h"

namespace {

using kestro::MonotonicNs;

void BuildFrame(sPacket& p, int frameNumber, int rigidBodies) {
    auto f = std::make_unique<sFrameOfMocapData>();
    std::memset(f.get(), 0, sizeof(*f));
    f->frameNumber = frameNumber;
    f->rigidBodyCount = rigidBodies;
    for (int i = 0; i < rigidBodies; ++i) f->rigidBodies[i].id = i + 1;
    kestro::ByteWriter w(p.payload, kestro::kMaxWirePayload);
    kestro::EncodeFrameOfData(*f, {3, 1}, w);
    p.messageId = KST_FRAME;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

void Nothing(sFrameOfMocapData*, void*) {}

// ns per dispatched frame over `n` frames.
double PerFrameNs(kestro_test::EngineParts& parts, sPacket& p, int n) {
    const sockaddr_in from = kestro_test::Address("127.0.0.1", 40000);
    static int number = 1;
    const uint64_t start = MonotonicNs();
    for (int i = 0; i < n; ++i) {
        std::memcpy(p.payload, &number, 4);  // a new frame number each time
        ++number;
        parts.Dispatch(p, from, kestro::Socket::Data);
    }
    return static_cast<double>(MonotonicNs() - start) / n;
}

void BM_CounterShare(benchmark::State& state) {
    const int bodies = static_cast<int>(state.range(0));  // 25 bodies: 1 KB; 1000 bodies (the record's capacity): 38 KB
    std::unique_ptr<sPacket> p(new sPacket());
    BuildFrame(*p, 1, bodies);
    double on = 0, off = 0, pulling = 0;
    for (auto _ : state) {
        kestro_test::EngineParts parts;
        parts.Connect("127.0.0.1", 1510, {3, 1});
        parts.stream.SetCallback(&Nothing, nullptr);
        const int n = bodies > 100 ? 2000 : 20000;
        PerFrameNs(parts, *p, n / 10);  // warm
        // Interleaved, so drift of the machine hits both alike.
        double a = 0, b = 0;
        for (int r = 0; r < 5; ++r) {
            parts.dispatcher.SetCounting(false);
            parts.stream.SetCounting(false);
            b += PerFrameNs(parts, *p, n);
            parts.dispatcher.SetCounting(true);
            parts.stream.SetCounting(true);
            a += PerFrameNs(parts, *p, n);
        }
        on = a / 5;
        off = b / 5;
        parts.stream.Mailbox().Open();
        auto frame = std::make_unique<sFrameOfMocapData>();
        std::memset(frame.get(), 0, sizeof(*frame));
        parts.stream.Mailbox().Take(frame.get(), 0);  // pulling starts
        double c = 0;
        for (int r = 0; r < 5; ++r) c += PerFrameNs(parts, *p, n);
        pulling = c / 5;
        KestroHelper::FreeFrame(frame.get());
    }
    state.counters["payload_bytes"] = p->nDataBytes;
    state.counters["baseline_ns"] = off;
    state.counters["counting_ns"] = on;
    state.counters["counter_share_pct"] = (on - off) / off * 100;
    state.counters["pulling_ns"] = pulling;
    state.counters["pull_extra_ns"] = pulling - on;
}
BENCHMARK(BM_CounterShare)->Arg(25)->Arg(1000)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

double P50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PullWakeUp(benchmark::State& state) {
    std::unique_ptr<sPacket> p(new sPacket());
    BuildFrame(*p, 1, 25);
    constexpr int kRounds = 2000;
    double pullP50 = 0, cvP50 = 0;
    for (auto _ : state) {
        // The mailbox: the puller waits; the publisher stamps, publishes.
        {
            kestro::FrameMailbox box;
            box.Open();
            std::atomic<uint64_t> stamp{0};
            std::atomic<int> taken{0};
            std::vector<double> lat;
            lat.reserve(kRounds);
            std::thread puller([&] {
                auto frame = std::make_unique<sFrameOfMocapData>();
                std::memset(frame.get(), 0, sizeof(*frame));
                while (box.Take(frame.get(), 30000) == Result_Ok) {
                    lat.push_back(static_cast<double>(MonotonicNs() - stamp.load()) / 1e3);
                    taken.fetch_add(1);
                    if (lat.size() == kRounds) break;
                }
                KestroHelper::FreeFrame(frame.get());
            });
            while (!box.Wanted()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                while (taken.load() < i || box.Waiting() == 0) std::this_thread::yield();
                stamp.store(MonotonicNs());
                box.Publish(p->payload, p->nDataBytes, {3, 1});
            }
            puller.join();
            pullP50 = P50(lat);
        }
        // The baseline: the same bytes handed over by a mutex and a condition variable.
        {
            std::mutex m;
            std::condition_variable cv;
            bool ready = false, waiting = false, done = false;
            std::vector<char> slot(p->nDataBytes);
            std::atomic<uint64_t> stamp{0};
            std::vector<double> lat;
            lat.reserve(kRounds);
            std::thread taker([&] {
                std::vector<char> mine(slot.size());
                for (int i = 0; i < kRounds; ++i) {
                    std::unique_lock<std::mutex> lock(m);
                    waiting = true;
                    cv.wait(lock, [&] { return ready; });
                    ready = waiting = false;
                    std::memcpy(mine.data(), slot.data(), slot.size());
                    lock.unlock();
                    lat.push_back(static_cast<double>(MonotonicNs() - stamp.load()) / 1e3);
                }
                done = true;
            });
            for (int i = 0; i < kRounds; ++i) {
                for (;;) {
                    std::lock_guard<std::mutex> lock(m);
                    if (waiting && !ready) break;
                }
                stamp.store(MonotonicNs());
                {
                    std::lock_guard<std::mutex> lock(m);
                    std::memcpy(slot.data(), p->payload, slot.size());
                    ready = true;
                }
                cv.notify_one();
            }
            taker.join();
            (void)done;
            cvP50 = P50(lat);
        }
    }
    state.counters["pull_wake_p50_us"] = pullP50;
    state.counters["cv_handover_p50_us"] = cvP50;
    state.counters["difference_us"] = pullP50 - cvP50;
}
BENCHMARK(BM_PullWakeUp)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
