// Connect and disconnect over and over in one process: every cycle must give
// back its threads, descriptors and memory. A reused client (its engine
// started again after Exit) and fresh clients both take part.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HardeningSupport.h"
#include "TestHost.h"

using kestro::host::HostOptions;
using kestro::host::TestHost;
using namespace hardening;

namespace {

// The library's messages of the current cycle, to explain a failed one.
std::mutex cycleLogMutex;
std::vector<std::string> cycleLog;
const Clock::time_point logStart = Clock::now();

void KeepCycleLog(Verbosity level, const char* message) {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - logStart).count();
    std::lock_guard<std::mutex> lock(cycleLogMutex);
    cycleLog.push_back(std::to_string(ms) + " ms [" + std::to_string(level) + "] " + message);
}

std::string TakeCycleLog() {
    std::lock_guard<std::mutex> lock(cycleLogMutex);
    std::string all;
    for (const std::string& line : cycleLog) all += line + "\n";
    cycleLog.clear();
    return all;
}

}  // namespace

class Churn : public ::testing::TestWithParam<bool> {};

TEST_P(Churn, ThousandCyclesLeaveNothingBehind) {
    // Under the sanitizers every cycle costs several times more; their leak
    // and race checks need far fewer cycles to see a fault.
    const int cycles = RunningUnderValgrind() ? 50 : kestro_test::RunningUnderSanitizer() ? 200 : 1000;
    HostOptions o = LoopbackHost(GetParam(), 100);
    // The host forgets a silent client after this long; kept short so that
    // its own table of clients can be let empty before each heap reading.
    o.clientTimeoutMs = 100;
    TestHost host(o);
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    const sKestroClientConnectParams params = ParamsFor(o, host.CommandPort());
    // The process with the host running and no client: what every cycle must
    // come back to. A joined thread can linger in /proc/self/task for a
    // moment after its join returns, so thread counts are awaited.
    const int threads = ThreadCount();
    FrameRecorder frames;
    KestroClient reused;
    reused.SetFrameReceivedCallback(FrameRecorder::Callback, &frames);

    // Warm-up: first-use allocations (the reused core's frame arrays, the
    // resolver, the thread library's caches) are not a leak.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(reused.Connect(params), Result_Ok);
        ASSERT_EQ(reused.Disconnect(), Result_Ok);
        KestroClient fresh;
        ASSERT_EQ(fresh.Connect(params), Result_Ok);
        ASSERT_EQ(fresh.Disconnect(), Result_Ok);
    }
    ASSERT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads";
    auto hostSettled = [&] { return WaitUntil([&] { return host.UnicastClientCount() == 0; }); };
    const int fds = DescriptorCount();
    ASSERT_TRUE(hostSettled());
    const size_t heap = HeapInUse();

    // Two halves: a leak grows with every cycle, while caches (the host's own
    // table of unicast clients, which forgets a client only after its
    // time-out, the allocator's per-thread caches) fill up once. The second
    // half must not grow.
    int failures = 0;
    size_t heapAtHalf = heap;
    KestroHelper::SetErrorMsgHandlerFunc(KeepCycleLog);
    for (int i = 0; i < cycles && failures < 5; ++i) {
        if (i == cycles / 2) {
            ASSERT_TRUE(hostSettled());
            heapAtHalf = HeapInUse();
        }
        TakeCycleLog();
        KestroClient fresh;
        KestroClient& client = i % 10 == 9 ? fresh : reused;
        client.SetFrameReceivedCallback(FrameRecorder::Callback, &frames);
        const ResultCode connected = client.Connect(params);
        const ResultCode disconnected = client.Disconnect();
        if (connected != Result_Ok || disconnected != Result_Ok) {
            ++failures;
            ADD_FAILURE() << "cycle " << i << ": Connect " << connected << ", Disconnect " << disconnected << "\n"
                          << TakeCycleLog();
        }
    }
    KestroHelper::SetErrorMsgHandlerFunc(nullptr);
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads";
    EXPECT_EQ(DescriptorCount(), fds);
    ASSERT_TRUE(hostSettled());
    const long firstHalf = static_cast<long>(heapAtHalf) - static_cast<long>(heap);
    const long secondHalf = static_cast<long>(HeapInUse()) - static_cast<long>(heapAtHalf);
    std::printf(
        "%d cycles (%s): threads %d -> %d, descriptors %d -> %d, heap growth %ld bytes in the first half, "
        "%ld in the second, %llu frames seen\n",
        cycles, GetParam() ? "multicast" : "unicast", threads, ThreadCount(), fds, DescriptorCount(), firstHalf,
        secondHalf, static_cast<unsigned long long>(frames.frames.load()));
    // The sanitizers' and valgrind's allocators do not report through
    // mallinfo2; their own leak checks cover those builds. Elsewhere one
    // leaked allocation per cycle, even the smallest heap chunk (16 bytes on
    // 32-bit), shows as 8,000 bytes or more here, while the allocator's own
    // bookkeeping moves the figure by up to about 2 KB either way.
    if (!Instrumented()) {
        EXPECT_LT(secondHalf, 6 * 1024);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, Churn, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Multicast" : "Unicast"; });
