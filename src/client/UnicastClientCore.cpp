/*
 * Supplies the transport-specific steps that the shared start sequence in ClientCore runs, and the
 * two loops behind them. Initialize passes those steps to Start, Exit and the destructor share one
 * shutdown path, and the keep-alive loop runs on its own worker until that path stops it.
 */
#include "client/UnicastClientCore.h"

#include "log/Log.h"
#include "net/Addresses.h"

namespace {

constexpr int kKeepAlivePeriodMs = 250;

}  // namespace

UnicastClientCore::UnicastClientCore() : ClientCore(kestro::Transport::Unicast) {}

UnicastClientCore::~UnicastClientCore() {
    UnicastClientCore::ExitUnicast();
}

ResultCode UnicastClientCore::Initialize(const char* localText, const char* hostText, int commandPortArg,
                                         int dataPortArg, const char* /*multicastAddress: not used in unicast*/) {
    // One table serves every instance, so it holds no object state. The casts to ClientCore member
    // pointers are valid only when called on a UnicastClientCore, as here.
    static const TransportSteps kUnicast = {
        static_cast<bool (ClientCore::*)(const char*)>(&UnicastClientCore::ChooseFirstLocalAddress),
        &KestroHelper::CreateUDPSocket,
        static_cast<ResultCode (ClientCore::*)(const StartArguments&)>(&UnicastClientCore::StartKeepAlive),
        [](ClientCore& core) { static_cast<UnicastClientCore&>(core).UnicastHostListenThread_Func(); }};
    return Start({localText, hostText, commandPortArg, dataPortArg, nullptr}, kUnicast);
}

bool UnicastClientCore::ChooseFirstLocalAddress(const char* /*hostText: not used*/) {
    localAddress =
        kestro::FirstLocalAddress({"[Client] Unable to find local system.", "[Client] Unable to find local NIC cards.",
                                   "[Client] Init detected more than 1 NIC card.  Using First."});
    return localAddress.s_addr != INADDR_NONE;
}

ResultCode UnicastClientCore::StartKeepAlive(const StartArguments& /*arguments*/) {
    StartWorker(keepAlive, [this] { UnicastKeepaliveThread_Func(); });
    return Result_Ok;
}

ResultCode UnicastClientCore::ExitUnicast() {
    // Stop joins the keep-alive thread, so it can no longer be sending when ExitCore runs.
    keepAlive.Stop();
    roundTrip.Stop();
    return ExitCore();
}

ResultCode UnicastClientCore::Exit() {
    return ExitUnicast();
}

void UnicastClientCore::UnicastHostListenThread_Func() {
    HostListenThread_Func();
}

void UnicastClientCore::UnicastKeepaliveThread_Func() {
    KestroHelper::SetCurrentThreadName("Unicast Keepalive Thread");
    sPacket keepAlivePacket;
    kestro::BuildClientIdentity(keepAlivePacket, KST_KEEP_ALIVE);
    while (!keepAlive.StopRequested()) {
        // A failed send is reported but does not end the loop; the next period tries again.
        if (SendToHost(&keepAlivePacket) == -1) KestroHelper::ProcessSocketError();
        // True means a stop was requested, which cuts the pause short.
        if (keepAlive.Sleep(kKeepAlivePeriodMs)) return;
    }
}
