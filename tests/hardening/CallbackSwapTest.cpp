// The frame callback and its context are one pair, and so are the packet tap
// and its context: replacing them while frames arrive must never call the new
// function with the old context (or the old function with the new one).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "HardeningSupport.h"
#include "TestHost.h"

using kestro::host::HostOptions;
using kestro::host::TestHost;
using namespace hardening;

namespace {

struct Context {
    std::atomic<uint64_t> calls{0};
};
Context first, second;
std::atomic<uint64_t> mismatches{0};

void FirstCallback(sFrameOfMocapData*, void* context) {
    if (context != &first) mismatches.fetch_add(1);
    static_cast<Context*>(context)->calls.fetch_add(1);
}
void SecondCallback(sFrameOfMocapData*, void* context) {
    if (context != &second) mismatches.fetch_add(1);
    static_cast<Context*>(context)->calls.fetch_add(1);
}

void FirstTap(const unsigned char*, int, int, unsigned int, unsigned short, unsigned long long, void* context) {
    if (context != &first) mismatches.fetch_add(1);
    static_cast<Context*>(context)->calls.fetch_add(1);
}
void SecondTap(const unsigned char*, int, int, unsigned int, unsigned short, unsigned long long, void* context) {
    if (context != &second) mismatches.fetch_add(1);
    static_cast<Context*>(context)->calls.fetch_add(1);
}

}  // namespace

// Connects a client to a loopback host with `install(true)` (the first pair)
// in place, then swaps between the pairs (10000 times at least) while the stream runs.
// `install(false)` installs the second pair. `what` names the calls counted.
void SwapWhileStreaming(bool multicast, const std::function<void(KestroClient&, bool)>& install, const char* what) {
    // Under valgrind a 5 kHz unicast stream fills the single socket faster than
    // the slowed listener drains it, and the host check's reply waits behind it.
    HostOptions o = LoopbackHost(multicast, RunningUnderValgrind() ? 500 : 5000);
    TestHost host(o);
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    KestroClient client;
    install(client, true);
    ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
    ASSERT_TRUE(WaitUntil([] { return first.calls.load() > 0; }));

    mismatches = 0;
    const uint64_t before = first.calls.load() + second.calls.load();
    auto delivered = [&] { return first.calls.load() + second.calls.load() - before; };
    // At least 10000 swaps, and on until 100 calls came among them (a busy
    // machine can hold the stream back for a while).
    const auto giveUp = Clock::now() + std::chrono::milliseconds(kestro_test::kHangMs);
    int swaps = 0;
    for (; (swaps < 10000 || delivered() < 100) && Clock::now() < giveUp; ++swaps) {
        install(client, swaps % 2 != 0);
        // Spread the swaps over the stream, so frames land between them.
        if (swaps % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const uint64_t during = delivered();
    EXPECT_EQ(client.Disconnect(), Result_Ok);
    std::printf("%llu %s during %d swaps, %llu mismatched\n", static_cast<unsigned long long>(during), what, swaps,
                static_cast<unsigned long long>(mismatches.load()));
    EXPECT_EQ(mismatches.load(), 0u);
    // Otherwise the test would have proved nothing.
    EXPECT_GE(during, 100u);
}

class CallbackSwap : public ::testing::TestWithParam<bool> {};

TEST_P(CallbackSwap, NewFunctionNeverSeesOldContext) {
    SwapWhileStreaming(
        GetParam(),
        [](KestroClient& c, bool toFirst) {
            if (toFirst)
                c.SetFrameReceivedCallback(FirstCallback, &first);
            else
                c.SetFrameReceivedCallback(SecondCallback, &second);
        },
        "frames delivered");
}

TEST_P(CallbackSwap, NewTapNeverSeesOldContext) {
    SwapWhileStreaming(
        GetParam(),
        [](KestroClient& c, bool toFirst) {
            if (toFirst)
                c.SetPacketTap(FirstTap, &first);
            else
                c.SetPacketTap(SecondTap, &second);
        },
        "datagrams tapped");
}

INSTANTIATE_TEST_SUITE_P(Transports, CallbackSwap, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Multicast" : "Unicast"; });
