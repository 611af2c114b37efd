// The engine without sockets: what requests refuse, requests made from the
// log callback, and starts that cannot begin.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "client/ClientCore.h"
#include "client/UnicastClientCore.h"

using namespace enginetest;

namespace {

const char* kHost = "127.0.0.1";

// Opens the parts of an engine to the tests.
struct CoreProbe : ClientCore {
    using ClientCore::dispatcher;
    using ClientCore::host;
    using ClientCore::replies;
    using ClientCore::ValidateHostConnection;
};

}  // namespace

TEST(Requests, ArgumentsThatCannotBeSentAreRefused) {
    LogCapture logs;
    auto core = std::make_unique<CoreProbe>();
    void* reply = reinterpret_cast<void*>(1);
    int length = 7;
    EXPECT_EQ(core->Request("x", 0, 20, &reply, &length, false), Result_NetworkError);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(length, 0);

    std::string tooLong(kestro::kMaxCommandTextLength + 1, 'a');
    reply = reinterpret_cast<void*>(1);
    EXPECT_EQ(core->Request(tooLong.c_str(), 1, 20, &reply, &length, true), Result_BadArgument);
    EXPECT_EQ(reply, nullptr);
    EXPECT_TRUE(logs.HasSubstring("[Client] Command of 65535 characters is too long"));

    logs.Clear();
    EXPECT_EQ(core->Request("quiet", 1, 1, &reply, &length, true), Result_NetworkError);
    EXPECT_EQ(logs.CountIgnoringThreadNames(), 0u);
    EXPECT_EQ(core->Request("loud", 1, 1, &reply, &length, false), Result_NetworkError);
    EXPECT_TRUE(logs.Has(Verbosity_Debug, "[Client] Requesting: loud"));
}

namespace {

// A log callback that answers one chosen line by making a request of its own
// on the same core, from another thread, and waiting for it; an application
// that fetches something when the library reports a failure does this.
class NestedRequester {
public:
    NestedRequester(ClientCore* core, std::string trigger) : core_(core), trigger_(std::move(trigger)) {
        Current().store(this);
        KestroHelper::SetErrorMsgHandlerFunc(&NestedRequester::Receive);
    }
    ~NestedRequester() {
        KestroHelper::SetErrorMsgHandlerFunc(nullptr);
        Current().store(nullptr);
        // Joined only here: had the outer request held its lock through the
        // callback, the inner one could only run once that call returned.
        for (auto& f : inner_) f.wait();
    }
    bool Fired() const { return fired_.load(); }
    bool InnerReturnedInTime() const { return innerInTime_.load(); }

private:
    static std::atomic<NestedRequester*>& Current() {
        static std::atomic<NestedRequester*> current{nullptr};
        return current;
    }
    static void Receive(Verbosity, const char* message) {
        NestedRequester* self = Current().load();
        if (!self || std::string(message).find(self->trigger_) == std::string::npos || self->fired_.exchange(true))
            return;
        ClientCore* core = self->core_;
        auto inner = std::async(std::launch::async, [core] { core->Request("inner", 1, 1, nullptr, nullptr, true); });
        // A request of one 1 ms attempt ends at once, unless it deadlocks.
        self->innerInTime_.store(inner.wait_for(std::chrono::milliseconds(kestro_test::kHangMs)) ==
                                 std::future_status::ready);
        self->inner_.push_back(std::move(inner));
    }
    ClientCore* core_;
    std::string trigger_;
    std::atomic<bool> fired_{false};
    std::atomic<bool> innerInTime_{false};
    std::vector<std::future<void>> inner_;
};

// Runs `outer` on a thread of its own; once it waits for a reply, the host's
// `reply` is handed to the command channel as the command thread would.
void RequestAnsweredBy(CoreProbe* core, const sPacket* reply, const std::function<void()>& outer) {
    std::thread requester(outer);
    if (reply) {
        EXPECT_TRUE(WaitUntil([&] { return core->replies.Armed(); }));
        core->dispatcher.Dispatch(*reply, Address(kHost, 1510), Received(*reply), kestro::Socket::Command);
    }
    requester.join();
}

}  // namespace

TEST(Requests, LogCallbackMayMakeRequestsOfItsOwn) {
    auto core = std::make_unique<CoreProbe>();
    // The host's version is known, so a description list confirms a request.
    in_addr host;
    host.s_addr = Ip(kHost);
    core->host.Reset(host, 1510);
    core->host.Accept(kestro_test::HostInfo({3, 1}), Address(kHost, 1510));
    std::unique_ptr<sPacket> unrecognized{new sPacket()}, descriptions{new sPacket()};
    kestro::BuildEmpty(*unrecognized, KST_UNRECOGNIZED_REQUEST);
    kestro::BuildEmpty(*descriptions, KST_DESCRIPTIONS);
    const std::string tooLong(kestro::kMaxCommandTextLength + 1, 'a');
    CoreProbe* probe = core.get();
    struct Case {
        const char* line;  // the line the callback answers
        const sPacket* reply;
        std::function<void()> outer;
    } cases[] = {
        {"[Client] Requesting: outer", nullptr, [&] { probe->Request("outer", 1, 1, nullptr, nullptr, false); }},
        {"is too long to send", nullptr, [&] { probe->Request(tooLong.c_str(), 1, 1, nullptr, nullptr, false); }},
        {"[Client] Server returned KST_UNRECOGNIZED_REQUEST.", unrecognized.get(),
         [&] { probe->Request("outer", 1, 60000, nullptr, nullptr, false); }},
        {"[Client] internal error processing request.", descriptions.get(),
         [&] { probe->Request("outer", 1, 60000, nullptr, nullptr, false); }},
        {"[Client] Request model definition received no response from server.", nullptr,
         [&] {
             sDataDescriptions* list = nullptr;
             probe->GetDataDescriptionList(&list);
         }},
        {"[Client] Timed out while waiting for response.", nullptr, [&] { probe->RequestFrame(); }},
        // The handshake's send fails: this core has no socket.
        {"Socket error", nullptr, [&] { probe->ValidateHostConnection(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        NestedRequester nested(probe, c.line);
        RequestAnsweredBy(probe, c.reply, c.outer);
        ASSERT_TRUE(nested.Fired());
        EXPECT_TRUE(nested.InnerReturnedInTime());
        // Leave the slot as a fresh request finds it.
        core->replies.Arm();
        core->replies.Deliver(*unrecognized);
    }
}

TEST(Lifecycle, UnstartedCoresExitAtOnceAndRefuseANullHost) {
    LogCapture logs;
    auto multicast = std::make_unique<ClientCore>();
    auto unicast = std::make_unique<UnicastClientCore>();
    EXPECT_TRUE(multicast->Internal_IsMulticast());
    EXPECT_FALSE(unicast->Internal_IsMulticast());
    for (ClientCore* core : {multicast.get(), static_cast<ClientCore*>(unicast.get())}) {
        sServerDescription d;
        EXPECT_EQ(core->GetServerDescription(&d), Result_NetworkError);
        // Nothing to stop or join: far below the 1 s wait of a worker.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(core->Exit(), Result_BadState);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
        EXPECT_EQ(core->Initialize("127.0.0.1", nullptr, 0, 0, nullptr), Result_NetworkError);
        EXPECT_EQ(core->Initialize("127.0.0.1", "not-an-address", 0, 0, nullptr), Result_NetworkError);
    }
    EXPECT_TRUE(logs.HasSubstring("[Client] No host address given."));
    EXPECT_TRUE(logs.Has(Verbosity_Error, "[Client] Unable to convert \"not-an-address\" to IP Address for Host"));
}
