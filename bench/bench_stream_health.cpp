// The cost of the stream health counters and of the latest-frame pull on the
// data thread's per-frame path, as ratios against a baseline in the same
// repetition:
//  - counters on against counters switched off (Dispatcher/FrameStream
//    SetCounting(false)), for a 1 KB and a 60 KB frame, on the socket-free
//    path (dispatch, decode, sequence, callback) and on the path as the data
//    thread runs it (the same plus the receive of the datagram
//    from a loopback UDP socket). Each counting run sits between two
//    baseline runs, and the baseline is their mean, so a machine that drifts
//    during a round moves both alike. The two baseline runs' difference,
//    same_code_pct, is what the same code measures against itself: a share
//    inside its spread over the repetitions is not measurable;
//  - pulling started (the mailbox copies each frame's payload) against not;
//  - wake-up latency, p50, against a condition-variable hand-over of the same
//    bytes. The clock is read just before the frame is published; the frame
//    stream publishes just before it calls the frame callback, so the figure
//    also bounds the latency from the callback's entry.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "encode/Encoders.h"
#include "net/Datagram.h"
#include "protocol/ByteReader.h"
#include "support/EngineParts.h"

namespace {

// The benchmark's own clock, apart from the one the counters read.
uint64_t MonotonicNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A frame of `rigidBodies` rigid bodies and `markers` labeled markers.
void BuildFrame(sPacket& p, int frameNumber, int rigidBodies, int markers) {
    auto f = std::make_unique<sFrameOfMocapData>();
    std::memset(f.get(), 0, sizeof(*f));
    f->frameNumber = frameNumber;
    f->rigidBodyCount = rigidBodies;
    for (int i = 0; i < rigidBodies; ++i) f->rigidBodies[i].id = i + 1;
    f->labeledMarkerCount = markers;
    for (int i = 0; i < markers; ++i) f->labeledMarkers[i].id = i + 1;
    kestro::ByteWriter w(p.payload, kestro::kMaxWirePayload);
    kestro::EncodeFrameOfData(*f, {3, 1}, w);
    p.messageId = KST_FRAME;
    p.nDataBytes = static_cast<uint16_t>(w.Position());
}

// Arg 0: 25 rigid bodies, 1 KB. Arg 1: the record's 1000 rigid bodies and
// 900 labeled markers, 60 KB.
void BuildSized(sPacket& p, int64_t size) {
    if (size == 0)
        BuildFrame(p, 1, 25, 0);
    else
        BuildFrame(p, 1, 1000, 900);
}

void Nothing(sFrameOfMocapData*, void*) {}

const sockaddr_in kHost = kestro_test::Address("127.0.0.1", 40000);

void NextNumber(sPacket& p) {
    static int number = 1;
    std::memcpy(p.payload, &number, 4);  // a new frame number each time
    ++number;
}

// ns per dispatched frame over `n` frames.
double PerFrameNs(kestro_test::EngineParts& parts, sPacket& p, int n) {
    const uint64_t start = MonotonicNs();
    for (int i = 0; i < n; ++i) {
        NextNumber(p);
        parts.Dispatch(p, kHost, kestro::Socket::Data);
    }
    return static_cast<double>(MonotonicNs() - start) / n;
}

void Counting(kestro_test::EngineParts& parts, bool on) {
    parts.dispatcher.SetCounting(on);
    parts.stream.SetCounting(on);
}

// The socket-free path: dispatch, decode, sequence, callback.
void BM_CounterShare(benchmark::State& state) {
    std::unique_ptr<sPacket> p(new sPacket());
    BuildSized(*p, state.range(0));
    double on = 0, off = 0, same = 0, pulling = 0;
    for (auto _ : state) {
        kestro_test::EngineParts parts;
        parts.Connect("127.0.0.1", 1510, {3, 1});
        parts.stream.SetCallback(&Nothing, nullptr);
        const int n = state.range(0) ? 2000 : 20000;
        PerFrameNs(parts, *p, n / 10);  // warm
        double a = 0, b = 0, b2 = 0;
        for (int r = 0; r < 5; ++r) {
            Counting(parts, false);
            b += PerFrameNs(parts, *p, n);
            Counting(parts, true);
            a += PerFrameNs(parts, *p, n);
            Counting(parts, false);
            b2 += PerFrameNs(parts, *p, n);
        }
        Counting(parts, true);
        on = a / 5;
        off = (b + b2) / 10;
        same = (b2 - b) / b * 100;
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
    state.counters["same_code_pct"] = same;
    state.counters["pulling_ns"] = pulling;
    state.counters["pull_extra_ns"] = pulling - on;
}
BENCHMARK(BM_CounterShare)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// A loopback UDP socket on 127.0.0.1, bound to a port the system picks.
struct LoopbackSocket {
    LoopbackSocket() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = kestro_test::Address("127.0.0.1", 0);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) std::abort();
        address = kestro_test::Address("127.0.0.1", kestro_test::BoundPort(fd));
    }
    ~LoopbackSocket() { close(fd); }
    int fd = -1;
    sockaddr_in address;
};

// ns per frame as the data thread spends it: the receive (which is the
// wait, here finding the datagram ready) with the kernel-drop counter asked
// for, then dispatch, decode, sequence and callback. A batch of datagrams is
// sent to 127.0.0.1 first (not timed), small enough for the receive buffer.
double PerReceivedFrameNs(kestro_test::EngineParts& parts, const LoopbackSocket& sender, const LoopbackSocket& receiver,
                          sPacket& p, int batch, int batches) {
    std::unique_ptr<sPacket> in(new sPacket());
    uint64_t spent = 0;
    for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < batch; ++i) {
            NextNumber(p);
            kestro::SendDatagram(sender.fd, &p, kestro::WireSize(p), receiver.address);
        }
        const uint64_t start = MonotonicNs();
        for (int i = 0; i < batch; ++i) {
            sockaddr_in from;
            uint32_t drops = 0;
            bool carried = false;
            const long received =
                kestro::ReceiveDatagramCounted(receiver.fd, in.get(), sizeof(*in), &from, &drops, &carried);
            // A datagram lost on loopback (the receive times out) would make the figures meaningless.
            if (received <= 0) std::abort();
            parts.dispatcher.Dispatch(*in, from, received, kestro::Socket::Data);
        }
        spent += MonotonicNs() - start;
    }
    return static_cast<double>(spent) / (static_cast<double>(batch) * batches);
}

void BM_CounterShareWithSocket(benchmark::State& state) {
    std::unique_ptr<sPacket> p(new sPacket());
    BuildSized(*p, state.range(0));
    double on = 0, off = 0, same = 0;
    for (auto _ : state) {
        LoopbackSocket sender, receiver;
        kestro::RequestReceiveBuffer(receiver.fd, 4 << 20);
        kestro::AskForDropCounter(receiver.fd);
        kestro::SetReceiveTimeout(receiver.fd, 1000);
        kestro_test::EngineParts parts;
        parts.Connect("127.0.0.1", 1510, {3, 1});
        parts.stream.SetCallback(&Nothing, nullptr);
        // Batches the smallest receive buffer (net.core.rmem_max's default) holds.
        const int batch = state.range(0) ? 2 : 32;
        const int batches = state.range(0) ? 1000 : 600;
        PerReceivedFrameNs(parts, sender, receiver, *p, batch, batches / 10);  // warm
        double a = 0, b = 0, b2 = 0;
        for (int r = 0; r < 5; ++r) {
            Counting(parts, false);
            b += PerReceivedFrameNs(parts, sender, receiver, *p, batch, batches);
            Counting(parts, true);
            a += PerReceivedFrameNs(parts, sender, receiver, *p, batch, batches);
            Counting(parts, false);
            b2 += PerReceivedFrameNs(parts, sender, receiver, *p, batch, batches);
        }
        on = a / 5;
        off = (b + b2) / 10;
        same = (b2 - b) / b * 100;
    }
    state.counters["payload_bytes"] = p->nDataBytes;
    state.counters["baseline_ns"] = off;
    state.counters["counting_ns"] = on;
    state.counters["counter_share_pct"] = (on - off) / off * 100;
    state.counters["same_code_pct"] = same;
}
BENCHMARK(BM_CounterShareWithSocket)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

double P50(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PullWakeUp(benchmark::State& state) {
    std::unique_ptr<sPacket> p(new sPacket());
    BuildFrame(*p, 1, 25, 0);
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
