// The frame callback and its context are one pair: replacing them while
// frames arrive must never call the new function with the old context (or
// the old function with the new one).
#include <gtest/gtest.h>

#include <cstdio>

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

}  // namespace

class CallbackSwap : public ::testing::TestWithParam<bool> {};

TEST_P(CallbackSwap, NewFunctionNeverSeesOldContext) {
    // Under valgrind a 5 kHz unicast stream fills the single socket faster than
    // the slowed listener drains it, and the host check's reply waits behind it.
    HostOptions o = LoopbackHost(GetParam(), UnderValgrind() ? 500 : 5000);
    TestHost host(o);
    std::string error;
    ASSERT_TRUE(host.Start(&error)) << error;
    KestroClient client;
    ASSERT_EQ(client.SetFrameReceivedCallback(FirstCallback, &first), Result_Ok);
    ASSERT_EQ(client.Connect(ParamsFor(o, host.CommandPort())), Result_Ok);
    ASSERT_TRUE(WaitUntil([] { return first.calls.load() > 0; }));

    mismatches = 0;
    const uint64_t before = first.calls.load() + second.calls.load();
    auto delivered = [&] { return first.calls.load() + second.calls.load() - before; };
    // At least 10000 swaps, and on until 100 frames were delivered among
    // them (a busy machine can hold the stream back for a while).
    const auto giveUp = Clock::now() + std::chrono::milliseconds(kestro_test::kHangMs);
    for (int i = 0; (i < 10000 || delivered() < 100) && Clock::now() < giveUp; ++i) {
        if (i % 2 == 0)
            client.SetFrameReceivedCallback(SecondCallback, &second);
        else
            client.SetFrameReceivedCallback(FirstCallback, &first);
        // Spread the swaps over the stream, so frames land between them.
        if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    const uint64_t during = delivered();
    EXPECT_EQ(client.Disconnect(), Result_Ok);
    std::printf("%llu frames delivered during 10000 swaps, %llu mismatched\n", static_cast<unsigned long long>(during),
                static_cast<unsigned long long>(mismatches.load()));
    EXPECT_EQ(mismatches.load(), 0u);
    // Otherwise the test would have proved nothing.
    EXPECT_GE(during, 100u);
}

INSTANTIATE_TEST_SUITE_P(Transports, CallbackSwap, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Multicast" : "Unicast"; });
