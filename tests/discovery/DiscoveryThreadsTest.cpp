// Discovery objects used from more than one thread, inside private network
// namespaces (see Netns.h). CI runs these under AddressSanitizer and
// ThreadSanitizer as well as natively (label netns-sanitizers).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KestroLib.h"
#include "Netns.h"
#include "Responder.h"
#include "support/LogCapture.h"
#include "support/Timing.h"

using kestro_test::LogCapture;

namespace {

using kestro_test::WaitUntil;
using netns_test::Responder;
using netns_test::ResponderOptions;

std::atomic<int> gCallbacks{0};

void CountServer(const sKestroDiscoveredServer*, void*) {
    ++gCallbacks;
}

class DiscoveryThreads : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kestro_test::WhyNoNamespaces().empty()) GTEST_SKIP() << kestro_test::WhyNoNamespaces();
        ASSERT_TRUE(topology.Create()) << "could not build the test namespaces";
        gCallbacks = 0;
    }

    ResponderOptions Host(const char* role, uint16_t port) {
        ResponderOptions o;
        o.ns = topology.Ns(role);
        o.port = port;
        return o;
    }

    netns_test::Topology topology;
};

TEST_F(DiscoveryThreads, TwoThreadsRestartingOneDiscoveryKeepEveryEntry) {
    // Each start stops the running thread and adds one entry per interface of
    // namespace "a" (two) behind the old ones. Two threads restart the same
    // object at once while the discovery thread handles host B's answers.
    Responder hostB(Host("b", 0));
    ASSERT_TRUE(hostB.Ok());
    KestroServerDiscovery discovery;
    discovery.SetServerDiscoveredCallback(&CountServer, nullptr);

    constexpr int kStartsPerThread = 20;
    std::atomic<int> started{0};
    std::atomic<int> entered{0};
    auto restart = [&] {
        if (!netns_test::EnterNamespace(topology.Ns("a"))) return;
        ++entered;
        for (int i = 0; i < kStartsPerThread; ++i)
            if (discovery.StartDiscovery(hostB.Port())) ++started;
    };
    std::thread first(restart);
    std::thread second(restart);
    first.join();
    second.join();
    ASSERT_EQ(entered.load(), 2);
    EXPECT_EQ(started.load(), 2 * kStartsPerThread);

    // Every entry made is still there: each one finds host B once (answers
    // that came while the thread was stopped wait in its socket).
    const int entries = 2 * 2 * kStartsPerThread;
    EXPECT_TRUE(WaitUntil([&] { return gCallbacks.load() >= entries; })) << gCallbacks.load() << " of " << entries;
    discovery.EndDiscovery();
    EXPECT_EQ(gCallbacks.load(), entries);
    EXPECT_EQ(discovery.GetAllDiscoveredServers().size(), static_cast<size_t>(entries));
}

// The handle and what freeing it from its own callback answered.
struct SelfFreeing {
    KestroDiscovery_t* handle = nullptr;
    std::atomic<int> result{-1};
    std::atomic<int> calls{0};

    static void OnServer(const sKestroDiscoveredServer*, void* context) {
        auto* self = static_cast<SelfFreeing*>(context);
        if (self->calls++ == 0) self->result = Kestro_FreeAsyncServerDiscovery(self->handle);
    }
};

TEST_F(DiscoveryThreads, FreeFromItsOwnCallbackIsRefusedAndFreesNothing) {
    Responder hostB(Host("b", 1510));  // the C function discovers on the default port
    ASSERT_TRUE(hostB.Ok());
    LogCapture log;
    SelfFreeing context;
    ResultCode created = Result_Failed;
    ASSERT_TRUE(netns_test::RunIn(topology.Ns("a"), [&] {
        created = Kestro_CreateAsyncServerDiscovery(&context.handle, &SelfFreeing::OnServer, &context);
    }));
    ASSERT_EQ(created, Result_Ok);
    ASSERT_TRUE(WaitUntil([&] { return context.result.load() != -1; }));
    EXPECT_EQ(context.result.load(), Result_BadState);
    EXPECT_TRUE(log.Has(Verbosity_Error,
                        "Kestro_FreeAsyncServerDiscovery: Called from the discovery's own callback, which runs on "
                        "the thread that freeing waits for; nothing was freed. Free the handle from another "
                        "thread."));
    // The discovery is whole and still running: B answers through the second
    // interface too, and freeing from this thread works.
    EXPECT_TRUE(WaitUntil([&] { return context.calls.load() >= 2; }));
    EXPECT_EQ(Kestro_FreeAsyncServerDiscovery(context.handle), Result_Ok);
}

}  // namespace
