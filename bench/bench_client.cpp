// Client engine figures against plain-socket baselines measured in the same
// run, on loopback:
//  - latency from the send of a frame to the entry of the frame callback
//    (multicast and unicast), and the receiving thread's CPU time per frame,
//    against a thread doing poll + recvfrom into a 100,004-byte buffer
//    without decoding; 1 KB and 60 KB frames, 1 and 10 kHz; in separate runs
//    and side by side (the sender alternating between the two receivers),
//    also against a baseline that decodes each frame it receives;
//  - decode time of the same frames, so the targets can be checked: the
//    engine's CPU per frame against the baseline's plus the decode;
//  - allocations per frame on the receiving thread (and on a puller's, with
//    one pulling every frame) once the first frames have passed, counted by
//    the benchmark's own allocator (AllocationCount.h);
//  - a request's round trip against a raw request/reply with the same
//    hand-over (a receiving thread and a condition variable);
//  - Connect and Exit times.
// Each benchmark runs once per repetition and reports its figures as
// counters (microseconds). The runs the ratios come from repeat, interleaved
// at random, and a table of the ratios ends the output (RatioReporter).
// Run pinned to two cores (taskset); --benchmark_filter=BM_LatencyPaired
// gives the side-by-side ratios alone in about half a minute.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCount.h"
#include "TestHost.h"
#include "client/ClientCore.h"
#include "client/UnicastClientCore.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "protocol/FrameDecoder.h"
#include "support/Net.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestro::host::HostOptions;
using kestro::host::TestHost;

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

using kestro_test::Address;
using kestro_test::FreeUdpPort;

std::string Group() {
    return kestro_test::FreshGroup();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    return v[i];
}

// A KST_FRAME of about `bytes` bytes for protocol 3.1; the send time goes
// into hostClockTimestamps[2], which lies at a fixed offset from the end.
struct FrameTemplate {
    std::unique_ptr<sPacket> packet{new sPacket()};
    size_t stampOffset = 0;  // byte offset of the stamp within the datagram

    explicit FrameTemplate(int bytes) {
        auto frame = std::make_unique<sFrameOfMocapData>();
        std::memset(frame.get(), 0, sizeof(*frame));
        frame->frameNumber = 1;
        // Every kind of heap list, so that their arrays are exercised: two
        // marker sets, a skeleton and some unlabeled markers (about 1 KB in
        // all; a 60 KB frame has a skeleton of 21 bones), the rest in rigid
        // bodies and labeled markers.
        static MarkerData markers[8];
        static sRigidBodyData bones[21];
        frame->markerSetCount = 2;
        for (int i = 0; i < 2; ++i) {
            std::snprintf(frame->markerSets[i].name, sizeof(frame->markerSets[i].name), "Set%d", i);
            frame->markerSets[i].markerCount = 4;
            frame->markerSets[i].markers = markers;
        }
        frame->unlabeledMarkerCount = 8;
        frame->unlabeledMarkers = markers;
        frame->skeletonCount = 1;
        frame->skeletons[0].id = 1;
        frame->skeletons[0].rigidBodyCount = bytes >= 60000 ? 21 : 8;
        frame->skeletons[0].rigidBodies = bones;
        bytes -= 2 * (5 + 4 + 4 * 12) + 4 + 8 * 12 + 8 + frame->skeletons[0].rigidBodyCount * 38;
        // 38 bytes per rigid body, 26 per labeled marker in this version.
        int rigid = std::min(1000, bytes / 38);
        int rest = bytes - rigid * 38;
        frame->rigidBodyCount = rigid;
        for (int i = 0; i < rigid; ++i) {
            frame->rigidBodies[i].id = i;
            frame->rigidBodies[i].qw = 1;
        }
        frame->labeledMarkerCount = std::max(0, std::min(1000, rest / 26));
        for (int i = 0; i < frame->labeledMarkerCount; ++i) frame->labeledMarkers[i].id = i;
        frame->hostClockTimestamps[2] = 0x1122334455667788ULL;
        kestro::ByteWriter w(packet->payload, kestro::kMaxWirePayload);
        kestro::EncodeFrameOfData(*frame, {3, 1}, w);
        packet->messageId = KST_FRAME;
        packet->nDataBytes = static_cast<uint16_t>(w.Position());
        const uint64_t marker = 0x1122334455667788ULL;
        const char* base = reinterpret_cast<const char*>(packet.get());
        for (size_t i = 0; i + 8 <= static_cast<size_t>(kestro::WireSize(*packet)); ++i)
            if (std::memcmp(base + i, &marker, 8) == 0) stampOffset = i;
    }
    void Stamp(uint64_t ns) { std::memcpy(reinterpret_cast<char*>(packet.get()) + stampOffset, &ns, 8); }
    // The frame number, the payload's first field: every frame a new one.
    void Number(int32_t n) { std::memcpy(packet->payload, &n, 4); }
    size_t Size() const { return static_cast<size_t>(kestro::WireSize(*packet)); }
};

// Sends `count` frames at `rate` per second from 127.0.0.1 to each of
// `targets`, in turn and evenly spaced: with two targets each gets a frame
// half a period after the other's, so both receivers see the same load. The
// sender sleeps until kSendSpinUs before each send and spins the rest, so
// that at low rates it leaves its core to the receivers, as a host on
// another machine would, and still sends on time.
constexpr auto kSendSpinUs = std::chrono::microseconds(100);
void SendFrames(FrameTemplate& frame, const std::vector<sockaddr_in>& targets, bool multicast, int rate, int count) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = Address("127.0.0.1", 0);
    bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from));
    if (multicast) {
        in_addr interface = from.sin_addr;
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface));
        unsigned char ttl = 1;
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    }
    int big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    auto period = std::chrono::nanoseconds(1000000000 / rate / static_cast<int>(targets.size()));
    auto next = Clock::now();
    for (int i = 0; i < count; ++i) {
        frame.Number(i + 1);
        for (const sockaddr_in& to : targets) {
            next += period;
            if (period > kSendSpinUs) std::this_thread::sleep_until(next - kSendSpinUs);
            while (Clock::now() < next) {
            }
            frame.Stamp(NowNs());
            sendto(s, frame.packet.get(), frame.Size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        }
    }
    close(s);
}

// Frames that pass before allocations are counted: the first frames make
// the arrays their lists need.
constexpr int kWarmFrames = 100;

struct LatencySamples {
    std::mutex mutex;
    std::vector<double> us;
    std::atomic<int> count{0};
    uint64_t cpuStart = 0, cpuEnd = 0;
    uint64_t allocationsWarm = 0, allocationsEnd = 0;  // the receiving thread's, at kWarmFrames and at the last
    size_t stampOffset = 0;

    // Room for every sample up front: the callback runs on the receiving
    // thread, whose allocations are counted.
    LatencySamples() { us.reserve(10000); }

    static uint64_t ThreadCpuNs() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
    }
    void Add(uint64_t sentNs) {
        uint64_t now = NowNs();
        uint64_t cpu = ThreadCpuNs();
        const uint64_t allocations = bench_alloc::ThisThread();
        std::lock_guard<std::mutex> lock(mutex);
        if (us.empty()) cpuStart = cpu;
        cpuEnd = cpu;
        if (us.size() == kWarmFrames) allocationsWarm = allocations;
        allocationsEnd = allocations;
        us.push_back(static_cast<double>(now - sentNs) / 1000.0);
        count.fetch_add(1);
    }
    static void Callback(sFrameOfMocapData* frame, void* context) {
        static_cast<LatencySamples*>(context)->Add(frame->hostClockTimestamps[2]);
    }
};

// The figures of one receiver; `prefix` names it when a benchmark has two.
void Report(benchmark::State& state, LatencySamples& samples, int sent, const std::string& prefix = "") {
    std::lock_guard<std::mutex> lock(samples.mutex);
    state.counters[prefix + "p50_us"] = Percentile(samples.us, 0.5);
    state.counters[prefix + "p99_us"] = Percentile(samples.us, 0.99);
    state.counters[prefix + "lost"] = sent - static_cast<double>(samples.us.size());
    if (samples.us.size() > 1)
        state.counters[prefix + "cpu_per_frame_us"] = static_cast<double>(samples.cpuEnd - samples.cpuStart) / 1000.0 /
                                                      static_cast<double>(samples.us.size() - 1);
    if (samples.us.size() > kWarmFrames + 1)
        state.counters[prefix + "allocs_per_frame"] =
            static_cast<double>(samples.allocationsEnd - samples.allocationsWarm) /
            static_cast<double>(samples.us.size() - 1 - kWarmFrames);
}

// A thread pulling every frame it can (WaitForFrame) into one record, with
// its own allocations per pull after the first kWarmFrames.
struct Puller {
    explicit Puller(ClientCore& core) : thread([this, &core] { Run(core); }) {}
    ~Puller() { Stop(); }
    void Stop() {
        stop.store(true);
        if (thread.joinable()) thread.join();
    }
    void Run(ClientCore& core) {
        auto frame = std::make_unique<sFrameOfMocapData>();
        std::memset(frame.get(), 0, sizeof(*frame));
        while (!stop.load()) {
            if (core.WaitForFrame(frame.get(), 20) != Result_Ok) continue;
            if (++pulled == kWarmFrames) warm = bench_alloc::ThisThread();
            end = bench_alloc::ThisThread();
        }
        KestroHelper::FreeFrame(frame.get());
    }
    void Report(benchmark::State& state) {
        Stop();
        state.counters["pulled"] = pulled;
        if (pulled > kWarmFrames)
            state.counters["pull_allocs_per_frame"] =
                static_cast<double>(end - warm) / static_cast<double>(pulled - kWarmFrames);
    }
    std::atomic<bool> stop{false};
    int pulled = 0;
    uint64_t warm = 0, end = 0;
    std::thread thread;
};

int FramesFor(int rate) {
    return rate >= 10000 ? 4000 : 1000;
}

// The baseline receiver: a thread doing poll + recvfrom into a packet buffer
// on a socket of the engine's kind, without decoding, each frame's stamp
// taken to `samples`.
class BareReceiver {
public:
    // `decode`: each frame is also decoded, as the engine's receiving thread
    // does (its own record and lists, kept between frames), before it counts.
    BareReceiver(bool multicast, const FrameTemplate& frame, LatencySamples& samples, bool decode = false)
        : port_(FreeUdpPort()), group_(multicast ? Group() : std::string()), decode_(decode) {
        socket_ = multicast ? KestroHelper::CreateMultiCast(Address("127.0.0.1", 0).sin_addr, port_,
                                                            Address(group_.c_str(), 0).sin_addr)
                            : KestroHelper::CreateUDPSocket(Address("127.0.0.1", 0).sin_addr.s_addr, port_);
        int big = 1 << 20;
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        thread_ = std::thread([this, &frame, &samples] { Run(frame.stampOffset, samples); });
    }
    ~BareReceiver() {
        stop_.store(true);
        thread_.join();
        KestroHelper::ShutdownSocket(&socket_);
    }
    BareReceiver(const BareReceiver&) = delete;
    BareReceiver& operator=(const BareReceiver&) = delete;
    sockaddr_in Target() const { return Address(group_.empty() ? "127.0.0.1" : group_.c_str(), port_); }

private:
    void Run(size_t stampOffset, LatencySamples& samples) {
        std::unique_ptr<sPacket> buffer(new sPacket());
        auto record = std::make_unique<sFrameOfMocapData>();
        std::memset(record.get(), 0, sizeof(*record));
        kestro::FrameLists lists;
        while (!stop_.load()) {
            pollfd p{socket_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(socket_, buffer.get(), sizeof(sPacket), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < static_cast<ssize_t>(stampOffset + 8)) continue;
            if (decode_ &&
                (n < 4 + buffer->nDataBytes || kestro::UnpackFrameOfData(buffer->payload, buffer->nDataBytes,
                                                                         record.get(), {3, 1}, nullptr, &lists) == 1))
                continue;
            uint64_t sent;
            std::memcpy(&sent, reinterpret_cast<char*>(buffer.get()) + stampOffset, 8);
            samples.Add(sent);
        }
    }

    uint16_t port_;
    std::string group_;  // empty: unicast
    bool decode_;
    int socket_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Baseline: a plain receiver on a socket of the same kind, no decode.
void BM_LatencyBaseline(benchmark::State& state) {
    const int bytes = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    const bool multicast = state.range(2) == 0;
    for (auto _ : state) {
        FrameTemplate frame(bytes);
        LatencySamples samples;
        {
            BareReceiver receiver(multicast, frame, samples);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            SendFrames(frame, {receiver.Target()}, multicast, rate, FramesFor(rate));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Report(state, samples, FramesFor(rate));
    }
}

struct UnicastPort : UnicastClientCore {
    uint16_t LocalPort() const {
        sockaddr_in a;
        socklen_t len = sizeof(a);
        getsockname(commandSocket.Get(), reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
};

// The engine connected to the test host, frames to `samples`; the frames
// themselves come from the benchmark's sender, to Target().
class ConnectedEngine {
public:
    ConnectedEngine(bool multicast, LatencySamples& samples) : multicast_(multicast) {
        options_.multicast = multicast;
        options_.multicastGroup = Group();
        options_.dataPort = FreeUdpPort();
        options_.frameRate = 0;
        host_.reset(new TestHost(options_));
        if (!host_->Start()) {
            error_ = "test host did not start";
            return;
        }
        if (multicast)
            core_.reset(new ClientCore());
        else
            core_.reset(new UnicastPort());
        core_->SetUserFrameReceivedCallback(&LatencySamples::Callback, &samples);
        if (core_->Initialize("127.0.0.1", "127.0.0.1", host_->CommandPort(), options_.dataPort,
                              options_.multicastGroup.c_str()) != Result_Ok)
            error_ = "connect failed";
    }
    ~ConnectedEngine() {
        if (core_) core_->Exit();
    }
    ConnectedEngine(const ConnectedEngine&) = delete;
    ConnectedEngine& operator=(const ConnectedEngine&) = delete;
    const char* Error() const { return error_; }  // null: connected
    ClientCore& Core() { return *core_; }
    sockaddr_in Target() const {
        return multicast_ ? Address(options_.multicastGroup.c_str(), options_.dataPort)
                          : Address("127.0.0.1", static_cast<UnicastPort*>(core_.get())->LocalPort());
    }

private:
    bool multicast_;
    HostOptions options_;
    std::unique_ptr<TestHost> host_;
    std::unique_ptr<ClientCore> core_;
    const char* error_ = nullptr;
};

// The engine: host handshake through the test host, frames from our sender.
void BM_LatencyClient(benchmark::State& state) {
    const int bytes = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    const bool multicast = state.range(2) == 0;
    for (auto _ : state) {
        FrameTemplate frame(bytes);
        LatencySamples samples;
        ConnectedEngine engine(multicast, samples);
        if (engine.Error()) {
            state.SkipWithError(engine.Error());
            return;
        }
        std::unique_ptr<Puller> puller(state.range(3) ? new Puller(engine.Core()) : nullptr);
        SendFrames(frame, {engine.Target()}, multicast, rate, FramesFor(rate));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (puller) puller->Report(state);
        engine.Core().Exit();
        Report(state, samples, FramesFor(rate));
    }
}

// Microseconds per decode of `frame` as the receiving thread decodes it,
// with its lists' arrays kept; the median of batches.
double DecodeMicroseconds(const FrameTemplate& frame) {
    auto record = std::make_unique<sFrameOfMocapData>();
    std::memset(record.get(), 0, sizeof(*record));
    kestro::FrameLists lists;
    std::vector<double> batches;
    constexpr int kBatch = 200;
    for (int b = 0; b < 21; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            int rc = kestro::UnpackFrameOfData(frame.packet->payload, frame.packet->nDataBytes, record.get(), {3, 1},
                                               nullptr, &lists);
            benchmark::DoNotOptimize(rc);
        }
        batches.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kBatch);
    }
    return Percentile(batches, 0.5);
}

// The engine and the baseline receiver side by side in one run: the sender
// sends each frame to the engine, then half a period later to the baseline,
// so both see the same rate and the same machine at the same time. With
// `baselineDecodes` the baseline also decodes every frame it receives, so
// that the decode is paid where the engine pays it (a frame's bytes and
// record as cold as the engine finds them at that rate, not as they are in
// a loop of decodes); the CPU ratio then has nothing added to the baseline.
void RunPaired(benchmark::State& state, bool baselineDecodes) {
    const int bytes = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    const bool multicast = state.range(2) == 0;
    for (auto _ : state) {
        FrameTemplate frame(bytes);
        const double decodeUs = baselineDecodes ? 0 : DecodeMicroseconds(frame);
        LatencySamples engineSamples, bareSamples;
        {
            ConnectedEngine engine(multicast, engineSamples);
            if (engine.Error()) {
                state.SkipWithError(engine.Error());
                return;
            }
            BareReceiver bare(multicast, frame, bareSamples, baselineDecodes);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            SendFrames(frame, {engine.Target(), bare.Target()}, multicast, rate, FramesFor(rate));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Report(state, engineSamples, FramesFor(rate), "client_");
        Report(state, bareSamples, FramesFor(rate), "bare_");
        if (!baselineDecodes) state.counters["decode_us"] = decodeUs;
        const double client = state.counters["client_cpu_per_frame_us"], bare = state.counters["bare_cpu_per_frame_us"];
        state.counters["cpu_ratio"] = client / (bare + decodeUs);
        state.counters["p50_ratio"] = state.counters["client_p50_us"] / state.counters["bare_p50_us"];
    }
}
void BM_LatencyPaired(benchmark::State& state) {
    RunPaired(state, false);
}
void BM_LatencyPairedDecoding(benchmark::State& state) {
    RunPaired(state, true);
}

// Highest rate of 60 KB frames (of a ladder of rates) at which a burst of
// 2000 frames arrives complete: the plain receiver, then the engine with an
// empty callback. Both on a multicast socket.
int CountingReceiverLoss(int rate, FrameTemplate& frame) {
    uint16_t port = FreeUdpPort();
    std::string group = Group();
    int s = KestroHelper::CreateMultiCast(Address("127.0.0.1", 0).sin_addr, port, Address(group.c_str(), 0).sin_addr);
    int big = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    std::atomic<int> got{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        std::unique_ptr<sPacket> buffer(new sPacket());
        while (!stop.load()) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (recv(s, buffer.get(), sizeof(sPacket), 0) > 0) got.fetch_add(1);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendFrames(frame, {Address(group.c_str(), port)}, true, rate, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.store(true);
    receiver.join();
    KestroHelper::ShutdownSocket(&s);
    return 2000 - got.load();
}

int ClientLoss(int rate, FrameTemplate& frame) {
    HostOptions o;
    o.multicastGroup = Group();
    o.dataPort = FreeUdpPort();
    o.frameRate = 0;
    TestHost host(o);
    if (!host.Start()) return -1;
    ClientCore core;
    std::atomic<int> got{0};
    core.SetUserFrameReceivedCallback(
        [](sFrameOfMocapData*, void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &got);
    if (core.Initialize("127.0.0.1", "127.0.0.1", host.CommandPort(), o.dataPort, o.multicastGroup.c_str()) !=
        Result_Ok)
        return -1;
    SendFrames(frame, {Address(o.multicastGroup.c_str(), o.dataPort)}, true, rate, 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    core.Exit();
    return 2000 - got.load();
}

void BM_LosslessRate60K(benchmark::State& state) {
    const bool client = state.range(0) == 1;
    const int ladder[] = {1000, 2000, 4000, 6000, 8000, 10000, 12000, 15000, 20000};
    for (auto _ : state) {
        FrameTemplate frame(60000);
        int best = 0;
        for (int rate : ladder) {
            int lost = client ? ClientLoss(rate, frame) : CountingReceiverLoss(rate, frame);
            if (lost != 0) break;
            best = rate;
        }
        state.counters["lossless_hz"] = best;
    }
}

// The sustained case: 60 KB frames at 1 kHz for state.range(0) seconds into
// the multicast engine with an empty callback; every frame must arrive.
void BM_Sustained60K(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    for (auto _ : state) {
        FrameTemplate frame(60000);
        HostOptions o;
        o.multicastGroup = Group();
        o.dataPort = FreeUdpPort();
        o.frameRate = 0;
        TestHost host(o);
        if (!host.Start()) {
            state.SkipWithError("test host did not start");
            return;
        }
        ClientCore core;
        std::atomic<int> got{0};
        core.SetUserFrameReceivedCallback(
            [](sFrameOfMocapData*, void* n) { static_cast<std::atomic<int>*>(n)->fetch_add(1); }, &got);
        if (core.Initialize("127.0.0.1", "127.0.0.1", host.CommandPort(), o.dataPort, o.multicastGroup.c_str()) !=
            Result_Ok) {
            state.SkipWithError("connect failed");
            return;
        }
        const int frames = 1000 * seconds;
        SendFrames(frame, {Address(o.multicastGroup.c_str(), o.dataPort)}, true, 1000, frames);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        core.Exit();
        state.counters["frames"] = frames;
        state.counters["lost"] = frames - got.load();
    }
}

void BM_Decode(benchmark::State& state) {
    FrameTemplate frame(static_cast<int>(state.range(0)));
    auto record = std::make_unique<sFrameOfMocapData>();
    std::memset(record.get(), 0, sizeof(*record));
    kestro::FrameLists lists;  // as the receiving thread decodes
    for (auto _ : state) {
        int rc = kestro::UnpackFrameOfData(frame.packet->payload, frame.packet->nDataBytes, record.get(), {3, 1},
                                           nullptr, &lists);
        benchmark::DoNotOptimize(rc);
    }
}

// Raw request/reply with the engine's hand-over: a receiving thread copies
// the reply and wakes the requester through a condition variable.
void BM_RoundTripRaw(benchmark::State& state) {
    HostOptions o;
    o.frameRate = 0;
    o.dataPort = FreeUdpPort();
    o.multicastGroup = Group();
    TestHost host(o);
    host.Start();
    host.SetCommandReply("ping", "pong");
    int s = KestroHelper::CreateUDPSocket(Address("127.0.0.1", 0).sin_addr.s_addr, 0);
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    std::atomic<bool> stop{false};
    std::unique_ptr<sPacket> reply(new sPacket()), received(new sPacket()), request(new sPacket());
    kestro::BuildCommand(*request, "ping");
    std::thread receiver([&] {
        while (!stop.load()) {
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(s, received.get(), sizeof(sPacket), 0);
            if (n < 4) continue;
            {
                std::lock_guard<std::mutex> lock(m);
                std::memcpy(reply.get(), received.get(), static_cast<size_t>(n));
                got = true;
            }
            cv.notify_all();
        }
    });
    sockaddr_in to = Address("127.0.0.1", host.CommandPort());
    std::vector<double> us;
    int timeouts = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            auto start = Clock::now();
            {
                std::lock_guard<std::mutex> lock(m);
                got = false;
            }
            sendto(s, request.get(), static_cast<size_t>(kestro::WireSize(*request)), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            std::unique_lock<std::mutex> lock(m);
            if (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return got; })) ++timeouts;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    stop.store(true);
    receiver.join();
    KestroHelper::ShutdownSocket(&s);
    state.counters["p50_us"] = Percentile(us, 0.5);
    state.counters["p99_us"] = Percentile(us, 0.99);
    state.counters["timeouts"] = timeouts;
}

void BM_RoundTripClient(benchmark::State& state) {
    HostOptions o;
    o.frameRate = 0;
    o.dataPort = FreeUdpPort();
    o.multicastGroup = Group();
    TestHost host(o);
    host.Start();
    host.SetCommandReply("ping", "pong");
    ClientCore core;
    if (core.Initialize("127.0.0.1", "127.0.0.1", host.CommandPort(), o.dataPort, o.multicastGroup.c_str()) !=
        Result_Ok) {
        state.SkipWithError("connect failed");
        return;
    }
    std::vector<double> us;
    int failures = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            void* reply = nullptr;
            int length = 0;
            auto start = Clock::now();
            if (core.Request("ping", 1, 20, &reply, &length, true) != Result_Ok) ++failures;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    core.Exit();
    state.counters["p50_us"] = Percentile(us, 0.5);
    state.counters["p99_us"] = Percentile(us, 0.99);
    state.counters["timeouts"] = failures;
}

void BM_ConnectExit(benchmark::State& state) {
    const bool multicast = state.range(0) == 0;
    HostOptions o;
    o.multicast = multicast;
    o.frameRate = 200;
    o.dataPort = FreeUdpPort();
    o.multicastGroup = Group();
    TestHost host(o);
    host.Start();
    std::unique_ptr<ClientCore> core(multicast ? new ClientCore() : new UnicastClientCore());
    std::vector<double> connect, exit;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) {
            auto a = Clock::now();
            if (core->Initialize("127.0.0.1", "127.0.0.1", host.CommandPort(), o.dataPort, o.multicastGroup.c_str()) !=
                Result_Ok) {
                state.SkipWithError("connect failed");
                return;
            }
            auto b = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let every worker reach its wait
            auto c = Clock::now();
            core->Exit();
            auto d = Clock::now();
            connect.push_back(std::chrono::duration<double, std::milli>(b - a).count());
            exit.push_back(std::chrono::duration<double, std::milli>(d - c).count());
        }
    }
    state.counters["connect_p50_ms"] = Percentile(connect, 0.5);
    state.counters["exit_p50_ms"] = Percentile(exit, 0.5);
    state.counters["exit_max_ms"] = Percentile(exit, 1.0);
}

// Arguments: frame bytes, frames per second, transport (0 multicast, 1
// unicast), and for the engine a puller (1) or none (0); `pull` -1: no such
// argument. The runs that the ratios are made from repeat (see RatioReporter).
constexpr int kRatioRepetitions = 3;
void LatencyArgs(benchmark::internal::Benchmark* b, int pull, int repetitions) {
    for (int transport : {0, 1})
        for (int bytes : {1000, 60000})
            for (int rate : {1000, 10000})
                if (pull < 0)
                    b->Args({bytes, rate, transport});
                else
                    b->Args({bytes, rate, transport, pull});
    b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (repetitions > 1) b->Repetitions(repetitions)->DisplayAggregatesOnly();
}

// Prints, after the run, for every frame size, rate and transport, the
// engine against the baseline receiver, as medians of the repetitions:
//  - separate runs: the engine's data-thread CPU per frame against the
//    baseline's plus the decode of the same frame (BM_Decode), and the p50
//    latencies, from BM_LatencyClient (no puller) and BM_LatencyBaseline;
//  - side by side (BM_LatencyPaired): the same two ratios within each
//    repetition, the median of the repetitions' ratios. Both receivers share
//    the machine's state there, so these vary far less from run to run than
//    the ratios of separate runs;
//  - side by side against a baseline that decodes each frame it receives
//    (BM_LatencyPairedDecoding): the engine's CPU per frame over the
//    decoding baseline's, and the p50s, each frame's decode paid in place.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string key = run.run_name.function_name + "/" + run.run_name.args;
            if (run.run_type == Run::RT_Iteration) {
                samples_[key]["time"].push_back(run.GetAdjustedRealTime());
                for (const auto& [name, counter] : run.counters) samples_[key][name].push_back(counter.value);
            } else if (run.aggregate_name == "median") {
                medians_[key]["time"] = run.GetAdjustedRealTime();
                for (const auto& [name, counter] : run.counters) medians_[key][name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nEngine against baseline, medians of the repetitions. cpu: data-thread CPU per frame, engine / "
            "(baseline + decode);\np50: send-to-callback latency, engine / baseline.\n");
        std::printf("  %-9s %5s %5s | %8s %6s %9s %6s | %8s %8s %6s | %13s | %13s\n", "", "", "", "separate", "", "",
                    "", "", "", "", "side by side", "base decodes");
        std::printf("  %-9s %5s %5s | %8s %6s %9s %6s | %8s %8s %6s | %6s %6s | %6s %6s\n", "transport", "bytes",
                    "rate", "base us", "dec us", "engine us", "cpu", "base p50", "eng p50", "p50", "cpu", "p50", "cpu",
                    "p50");
        for (int transport : {0, 1})
            for (int bytes : {1000, 60000})
                for (int rate : {1000, 10000}) {
                    const std::string args =
                        std::to_string(bytes) + "/" + std::to_string(rate) + "/" + std::to_string(transport);
                    const std::string base = "BM_LatencyBaseline/" + args + "/0";
                    const std::string engine = "BM_LatencyClient/" + args + "/0";
                    const std::string paired = "BM_LatencyPaired/" + args;
                    const double baseCpu = Median(base, "cpu_per_frame_us");
                    const double engineCpu = Median(engine, "cpu_per_frame_us");
                    const double decode = Median("BM_Decode/" + std::to_string(bytes), "time");
                    const double baseP50 = Median(base, "p50_us"), engineP50 = Median(engine, "p50_us");
                    const double pairedCpu = Median(paired, "cpu_ratio"), pairedP50 = Median(paired, "p50_ratio");
                    const std::string decoding = "BM_LatencyPairedDecoding/" + args;
                    const double decodingCpu = Median(decoding, "cpu_ratio");
                    const double decodingP50 = Median(decoding, "p50_ratio");
                    if (baseCpu <= 0 && engineCpu <= 0 && pairedCpu <= 0 && decodingCpu <= 0) continue;
                    std::printf(
                        "  %-9s %5d %5d | %8s %6s %9s %6s | %8s %8s %6s | %6s %6s | %6s %6s\n",
                        transport == 0 ? "multicast" : "unicast", bytes, rate, Figure(baseCpu, 2).c_str(),
                        Figure(decode, 2).c_str(), Figure(engineCpu, 2).c_str(),
                        Ratio(engineCpu, baseCpu > 0 ? baseCpu + decode : 0).c_str(), Figure(baseP50, 1).c_str(),
                        Figure(engineP50, 1).c_str(), Ratio(engineP50, baseP50).c_str(), Ratio(pairedCpu, 1).c_str(),
                        Ratio(pairedP50, 1).c_str(), Ratio(decodingCpu, 1).c_str(), Ratio(decodingP50, 1).c_str());
                }
    }

private:
    // A figure's median: the aggregate when the run repeated, else of the runs seen; 0 when none.
    double Median(const std::string& key, const std::string& counter) {
        auto aggregate = medians_.find(key);
        if (aggregate != medians_.end() && aggregate->second.count(counter)) return aggregate->second[counter];
        auto found = samples_.find(key);
        if (found == samples_.end() || !found->second.count(counter)) return 0;
        return Percentile(found->second[counter], 0.5);
    }
    // A figure, or "-" for one the run did not measure (filtered out, or failed).
    static std::string Figure(double value, int decimals) {
        if (value <= 0) return "-";
        char text[24];
        std::snprintf(text, sizeof(text), "%.*f", decimals, value);
        return text;
    }
    static std::string Ratio(double over, double under) { return under > 0 ? Figure(over / under, 3) : "-"; }

    std::map<std::string, std::map<std::string, std::vector<double>>> samples_;  // run -> figure -> values
    std::map<std::string, std::map<std::string, double>> medians_;               // run -> figure -> median
};

}  // namespace

BENCHMARK(BM_LatencyBaseline)->Apply([](benchmark::internal::Benchmark* b) { LatencyArgs(b, 0, kRatioRepetitions); });
BENCHMARK(BM_LatencyClient)->Apply([](benchmark::internal::Benchmark* b) { LatencyArgs(b, 0, kRatioRepetitions); });
BENCHMARK(BM_LatencyClient)->Apply([](benchmark::internal::Benchmark* b) { LatencyArgs(b, 1, 1); });
BENCHMARK(BM_LatencyPaired)->Apply([](benchmark::internal::Benchmark* b) { LatencyArgs(b, -1, kRatioRepetitions); });
BENCHMARK(BM_LatencyPairedDecoding)->Apply([](benchmark::internal::Benchmark* b) {
    LatencyArgs(b, -1, kRatioRepetitions);
});
BENCHMARK(BM_LosslessRate60K)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sustained60K)->Arg(60)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Arg(1000)->Arg(60000)->Unit(benchmark::kMicrosecond)->Repetitions(kRatioRepetitions);
BENCHMARK(BM_RoundTripRaw)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoundTripClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConnectExit)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The repeated runs are interleaved at random unless the command line says
// otherwise, so that a machine drifting during the run moves the engine's
// figures and the baseline's alike.
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
