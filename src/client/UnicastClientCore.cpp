#include "client/UnicastClientCore.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "client/AddressText.h"
#include "log/Log.h"

namespace {

constexpr int kKeepAlivePeriodMs = 250;
constexpr int kMaxLocalAddresses = 10;

using kestro::DottedAddress;

}  // namespace

UnicastClientCore::UnicastClientCore() = default;

UnicastClientCore::~UnicastClientCore() {
    UnicastClientCore::ExitUnicast();
}

ResultCode UnicastClientCore::Initialize(const char* localText, const char* hostText, int commandPortArg,
                                         int dataPortArg, const char* /*multicastAddress: not used in unicast*/) {
    if (initialized) {
        KLOG_WARNING("[Client] Already initialized.");
        return Result_BadState;
    }
    auto fail = [this]() {
        Exit();
        return Result_NetworkError;
    };

    if (PrepareStart(commandPortArg, dataPortArg) != Result_Ok) return fail();

    if (!HostTextGiven(hostText)) return fail();

    if (localText && localText[0]) {
        if (!AdoptLocalAddressText(localText)) return fail();
    } else {
        unsigned int addresses[kMaxLocalAddresses];
        int count = KestroHelper::GetLocalIPAddresses(addresses, kMaxLocalAddresses);
        if (count < 0) {
            KLOG_ERROR("[Client] Unable to find local system.");
            return fail();
        }
        if (count == 0) {
            KLOG_ERROR("[Client] Unable to find local NIC cards.");
            return fail();
        }
        if (count > 1) KLOG_WARNING("[Client] Init detected more than 1 NIC card.  Using First.");
        localAddress.s_addr = addresses[0];
        KLOG_INFO("[Client] Initializing using ethernet address: %s", DottedAddress(localAddress).text);
    }

    if (!AdoptHostAddress(hostText)) return fail();

    KLOG_INFO("[Client] Initializing command listener.");
    commandSocket = KestroHelper::CreateUDPSocket(localAddress.s_addr, commandLocalPort);
    if (!KestroHelper::IsSocketValid(commandSocket)) {
        commandSocket = -1;
        KLOG_ERROR("[Client] Error initializing broadcast socket.");
        return fail();
    }
    RequestSizeCommandReceiveBuffer();
    if (!commandWake.Open()) {
        KLOG_ERROR("[Client] Unable to create the command listener's wake-up event; too many open descriptors?");
        return fail();
    }
    stopCommandListen.store(false);
    StartThread(commandListenThread, [this] { UnicastHostListenThread_Func(); });

    // Give the listener time to start waiting before the host answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (!ValidateHostConnection()) {
        KLOG_ERROR("[Client] Timed out while connecting to server.");
        return fail();
    }

    stopKeepAlive.store(false);
    StartThread(keepAliveThread, [this] { UnicastKeepaliveThread_Func(); });
    stopRoundTrip.store(false);
    StartThread(roundTripThread, [this] { RoundTripThread_Func(); });

    KLOG_INFO("[Client] Connected.");
    initialized = true;
    return Result_Ok;
}

ResultCode UnicastClientCore::ExitUnicast() {
    StopTimedThread(keepAliveThread, stopKeepAlive);
    StopTimedThread(roundTripThread, stopRoundTrip);
    return ExitCore();
}

ResultCode UnicastClientCore::Exit() {
    return ExitUnicast();
}

void UnicastClientCore::UnicastKeepaliveThread_Func() {
    KestroHelper::SetCurrentThreadName("Unicast Keepalive Thread");
    sPacket keepAlive;
    kestro::BuildClientIdentity(keepAlive, KST_KEEP_ALIVE);
    while (!stopKeepAlive.load()) {
        if (SendToHost(&keepAlive) == -1) KestroHelper::ProcessSocketError();
        if (SleepUnlessStopped(stopKeepAlive, kKeepAlivePeriodMs)) return;
    }
}

void UnicastClientCore::UnicastHostListenThread_Func() {
    KestroHelper::SetCurrentThreadName("Host Listen Thread");
    CommandReceiveLoop(static_cast<Handler>(&UnicastClientCore::HandleUnicastDatagram));
}

void UnicastClientCore::HandleUnicastDatagram(const sPacket& packet, const sockaddr_in& from, long received) {
    if (!kestro::DatagramComplete(packet, received)) {
        KLOG_DEBUG("[Client] Dropping short datagram from %s: %ld bytes received.", DottedAddress(from).text, received);
        return;
    }
    switch (packet.messageId) {
        case KST_CONNECT:
        case KST_HOST_INFO:
        case KST_MESSAGESTRING:
            // Same handling as on the multicast command channel.
            HandleCommandDatagram(packet, from, received);
            return;
        case KST_COMMAND_REPLY:
        case KST_DESCRIPTIONS:
        case KST_FRAME:
        case KST_ECHO_REPLY:
        case KST_UNRECOGNIZED_REQUEST:
            break;
        default:
            KLOG_INFO("[Client] Received unrecognized message from %s: Message=%d, nDataBytes=%d",
                      DottedAddress(from).text, packet.messageId, packet.nDataBytes);
            return;
    }

    HandleReply(packet, from, true);
}
