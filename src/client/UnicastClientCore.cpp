#include "client/UnicastClientCore.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "api/Log.h"

namespace {

constexpr int kKeepAlivePeriodMs = 250;
constexpr int kMaxLocalAddresses = 10;

struct Dotted {
    char text[INET_ADDRSTRLEN];
    explicit Dotted(in_addr a) {
        if (!inet_ntop(AF_INET, &a, text, sizeof(text))) text[0] = '\0';
    }
};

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

    if (!hostText) {
        KLOG_ERROR("[Client] No host address given. Pass the host's IPv4 address, for example \"127.0.0.1\".");
        return fail();
    }

    if (localText && localText[0]) {
        if (KestroHelper::IPAddress_StringToAddr(localText, &localAddress) != Result_Ok) {
            KLOG_ERROR("[Client] Unable to find NIC Card Address \"%s\"", localText);
            return fail();
        }
        KLOG_INFO("[Client] Initializing using my address: %s", Dotted(localAddress).text);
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
        KLOG_INFO("[Client] Initializing using ethernet address: %s", Dotted(localAddress).text);
    }

    if (KestroHelper::IPAddress_StringToAddr(hostText, &hostAddress) != Result_Ok) {
        KLOG_ERROR("[Client] Unable to convert \"%s\" to IP Address for Host", hostText);
        return fail();
    }

    {
        std::lock_guard<std::mutex> lock(hostMutex);
        std::memset(&hostCommandAddress, 0, sizeof(hostCommandAddress));
        hostCommandAddress.sin_family = AF_INET;
        hostCommandAddress.sin_port = htons(commandPort);
        hostCommandAddress.sin_addr = hostAddress;
    }
    ResetConnectionRecords(hostAddress.s_addr);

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
    CommandReceiveLoop(static_cast<void (ClientCore::*)(const sPacket&, const sockaddr_in&, long)>(
        &UnicastClientCore::HandleUnicastDatagram));
}

void UnicastClientCore::HandleUnicastDatagram(const sPacket& packet, const sockaddr_in& from, long received) {
    if (!kestro::DatagramComplete(packet, received)) {
        KLOG_DEBUG("[Client] Dropping short datagram from %s: %ld bytes received.", Dotted(from.sin_addr).text,
                   received);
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
                      Dotted(from.sin_addr).text, packet.messageId, packet.nDataBytes);
            return;
    }

    // Frames and replies: only from the connected host's address.
    if (!FromKnownHost(from)) {
        KLOG_DEBUG("[Client] Ignoring packet (Message=%d) from %s: not the connected host.", packet.messageId,
                   Dotted(from.sin_addr).text);
        return;
    }
    switch (packet.messageId) {
        case KST_DESCRIPTIONS:
            if (!HostVersionKnown()) {
                KLOG_WARNING("[Client] Error unpacking frame of data.  Server version not established.\n");
                return;
            }
            StoreDescriptions(UnpackDataDescriptions(packet.payload, packet.nDataBytes));
            OnCommandConfirmed(packet);
            return;
        case KST_FRAME: {
            if (!HostVersionKnown()) {
                KLOG_WARNING("[Client] Error unpacking frame of data.  Server version not established.\n");
                return;
            }
            // The host answers requests from its command port and streams from another.
            const bool requested = ntohs(from.sin_port) == HostCommandPort();
            sFrameOfMocapData* target = requested ? &requestedFrame : &dataFrame;
            if (UnpackFrameOfData(packet.payload, packet.nDataBytes, target) == 1) {
                KLOG_DEBUG("[Client] Error unpacking frame of data\n");
                return;
            }
            if (requested)
                OnCommandConfirmed(packet);
            else
                DeliverFrame();
            return;
        }
        case KST_ECHO_REPLY:
            ProcessRoundTripResponse(packet);
            return;
        default:  // KST_COMMAND_REPLY, KST_UNRECOGNIZED_REQUEST
            OnCommandConfirmed(packet);
            return;
    }
}
