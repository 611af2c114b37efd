#include "client/ClientCore.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cstring>
#include <exception>

#include "client/AddressText.h"
#include "log/Log.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/FrameDecoder.h"
#include "protocol/HostCheck.h"

namespace {

constexpr int kCommandWaitMs = 100;
constexpr int kDataWaitMs = 1000;
constexpr int kHandshakeAttempts = 3;
constexpr int kHandshakeWaitMs = 500;
constexpr int kDescriptionAttempts = 3;
constexpr int kDescriptionWaitMs = 100;
constexpr int kFrameRequestWaitMs = 500;
constexpr int kCommandReceiveBufferBytes = 1048576;
constexpr double kNoEstimate = -DBL_MAX;

using kestro::DottedAddress;

uint32_t AddressBytesToU32(const uint8_t b[4]) {
    uint32_t v;
    std::memcpy(&v, b, 4);  // both in network byte order
    return v;
}

}  // namespace

ClientCore::ClientCore() {
    std::memset(&serverDescription, 0, sizeof(serverDescription));
    std::memset(&dataFrame, 0, sizeof(dataFrame));
    std::memset(&requestedFrame, 0, sizeof(requestedFrame));
    std::memset(&hostCommandAddress, 0, sizeof(hostCommandAddress));
    localAddress.s_addr = htonl(INADDR_LOOPBACK);
    multicastAddress.s_addr = inet_addr("239.255.42.99");
    hostAddress.s_addr = INADDR_NONE;
    // The packet buffers are large; only their headers need a defined start.
    commandPacket.messageId = commandPacket.nDataBytes = 0;
    replyPacket.messageId = replyPacket.nDataBytes = 0;
    std::random_device device("/dev/urandom");
    randomEngine.seed(device());
}

ClientCore::~ClientCore() {
    ClientCore::ExitCore();
    kestro::ReleaseDecodedFrame(&dataFrame);
    kestro::ReleaseDecodedFrame(&requestedFrame);
    std::lock_guard<std::mutex> lock(descriptionsMutex);
    KestroHelper::FreeDescriptions(dataDescriptions);  // never handed to a caller
    dataDescriptions = nullptr;
}

// ---------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------

ResultCode ClientCore::PrepareStart(int commandPortArg, int dataPortArg) {
    if (!socketsInitialized) {
        int rc = KestroHelper::InitializeSockets();
        if (rc != 0) {
            KLOG_ERROR("[Client] InitializeSockets failed (error: %d)\n", rc);
            return Result_NetworkError;
        }
        socketsInitialized = true;
    }
    commandPort = static_cast<uint16_t>(commandPortArg > 0 ? commandPortArg : 1510);
    dataPort = static_cast<uint16_t>(dataPortArg > 0 ? dataPortArg : 1511);
    return Result_Ok;
}

void ClientCore::ResetConnectionRecords(uint32_t host) {
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        std::memset(&serverDescription, 0, sizeof(serverDescription));
        std::memcpy(serverDescription.hostComputerAddress, &host, 4);
        hostIp.store(host);
        StoreHostVersion(0, 0);
        hostClockFrequency.store(0);
    }
    {
        // The reference maps one host's clock; another host, or the same one
        // restarted, counts from another origin. An application thread may
        // ask for an age meanwhile, hence the lock.
        std::lock_guard<std::mutex> lock(clockMutex);
        echoSendTime = 0;
        echoReceiveTime = 0;
        echoHostTime = 0;
    }
    // No worker runs now, so the records are ours alone. Release what the
    // decoder hung on them before the pointers are cleared.
    kestro::ReleaseDecodedFrame(&dataFrame);
    kestro::ReleaseDecodedFrame(&requestedFrame);
    std::memset(&dataFrame, 0, sizeof(dataFrame));
    std::memset(&requestedFrame, 0, sizeof(requestedFrame));
    streamOverCapacity = kestro::OverCapacityCounts();
}

ResultCode ClientCore::Initialize(const char* localText, const char* hostText, int commandPortArg, int dataPortArg,
                                  const char* multicastText) {
    if (initialized) {
        KLOG_WARNING("[Client] Already initialized.");
        return Result_BadState;
    }
    auto fail = [this](ResultCode rc) {
        Exit();
        return rc;
    };

    ResultCode rc = PrepareStart(commandPortArg, dataPortArg);
    if (rc != Result_Ok) return fail(rc);

    multicastAddress.s_addr = inet_addr(multicastText && multicastText[0] ? multicastText : "239.255.42.99");

    if (!HostTextGiven(hostText)) return fail(Result_NetworkError);

    if (localText && localText[0]) {
        if (!AdoptLocalAddressText(localText)) return fail(Result_NetworkError);
    } else {
        localAddress = KestroHelper::GetBestLocalAddress(hostText);
        if (localAddress.s_addr == INADDR_NONE) return fail(Result_NetworkError);
        KLOG_INFO("[Client] Initializing using ethernet address: %s", DottedAddress(localAddress).text);
    }

    if (!AdoptHostAddress(hostText)) return fail(Result_NetworkError);

    KLOG_INFO("[Client] Initializing command listener.");
    rc = InitializeCommandListener();
    if (rc != Result_Ok) return fail(rc);

    // Give the command thread time to start waiting before the host answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (!ValidateHostConnection()) {
        KLOG_ERROR("[Client] Timed out while connecting to server.");
        return fail(Result_NetworkError);
    }

    KLOG_INFO("[Client] Initializing data listener.");
    rc = InitializeDataListener();
    if (rc != Result_Ok) return fail(rc);

    stopRoundTrip.store(false);
    StartThread(roundTripThread, [this] { RoundTripThread_Func(); });

    KLOG_INFO("[Client] Connected.");
    initialized = true;
    return Result_Ok;
}

bool ClientCore::HostTextGiven(const char* hostText) {
    // The address conversions need a text; a null one is a caller's mistake.
    if (hostText) return true;
    KLOG_ERROR("[Client] No host address given. Pass the host's IPv4 address, for example \"127.0.0.1\".");
    return false;
}

bool ClientCore::AdoptLocalAddressText(const char* localText) {
    if (KestroHelper::IPAddress_StringToAddr(localText, &localAddress) != Result_Ok) {
        KLOG_ERROR("[Client] Unable to find NIC Card Address \"%s\"", localText);
        return false;
    }
    KLOG_INFO("[Client] Initializing using my address: %s", DottedAddress(localAddress).text);
    return true;
}

bool ClientCore::AdoptHostAddress(const char* hostText) {
    if (KestroHelper::IPAddress_StringToAddr(hostText, &hostAddress) != Result_Ok) {
        KLOG_ERROR("[Client] Unable to convert \"%s\" to IP Address for Host", hostText);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        std::memset(&hostCommandAddress, 0, sizeof(hostCommandAddress));
        hostCommandAddress.sin_family = AF_INET;
        hostCommandAddress.sin_port = htons(commandPort);
        hostCommandAddress.sin_addr = hostAddress;
    }
    ResetConnectionRecords(hostAddress.s_addr);
    return true;
}

void ClientCore::RequestSizeCommandReceiveBuffer() {
    int size = kCommandReceiveBufferBytes;
    setsockopt(commandSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    int granted = 0;
    socklen_t length = sizeof(granted);
    getsockopt(commandSocket, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    if (granted != kCommandReceiveBufferBytes) KLOG_ERROR("[Client] Receive Buffer Size: %d", granted);
}

ResultCode ClientCore::InitializeCommandListener() {
    if (KestroHelper::IsSocketValid(commandSocket)) return Result_Ok;
    commandSocket = KestroHelper::CreateSocketForBroadcasting(localAddress.s_addr, commandLocalPort);
    if (!KestroHelper::IsSocketValid(commandSocket)) {
        commandSocket = -1;
        KLOG_ERROR("[Client] Error initializing broadcast socket.");
        return Result_NetworkError;
    }
    RequestSizeCommandReceiveBuffer();
    if (!commandWake.Open()) {
        KLOG_ERROR("[Client] Unable to create the command listener's wake-up event; too many open descriptors?");
        return Result_NetworkError;
    }
    stopCommandListen.store(false);
    StartThread(commandListenThread, [this] { HostListenThread_Func(); });
    return Result_Ok;
}

ResultCode ClientCore::InitializeDataListener() {
    if (KestroHelper::IsSocketValid(dataSocket)) KestroHelper::ShutdownSocket(&dataSocket);
    dataSocket = KestroHelper::CreateMultiCast(localAddress, dataPort, multicastAddress);
    if (!KestroHelper::IsSocketValid(dataSocket)) {
        dataSocket = -1;
        KLOG_ERROR("[Client] Unable to initialize multicast socket reader.");
        return Result_NetworkError;
    }
    if (!dataWake.Open()) {
        KLOG_ERROR("[Client] Unable to create the data listener's wake-up event; too many open descriptors?");
        return Result_NetworkError;
    }
    // The data thread is not running yet, so the record is ours to clear.
    kestro::ReleaseDecodedFrame(&dataFrame);
    std::memset(&dataFrame, 0, sizeof(dataFrame));
    dataPacket.messageId = dataPacket.nDataBytes = 0;
    stopDataRead.store(false);
    StartThread(dataReadThread, [this] { ReadDataThread_Func(); });
    return Result_Ok;
}

void ClientCore::StopAndJoin(std::thread& thread, std::atomic<bool>& stopFlag, kestro::WakeEvent* wake) {
    if (!thread.joinable()) return;
    stopFlag.store(true);
    if (wake) wake->Signal();
    thread.join();
    if (wake) wake->Reset();
}

void ClientCore::StopTimedThread(std::thread& thread, std::atomic<bool>& stopFlag) {
    if (!thread.joinable()) return;
    {
        // Set under the sleep lock so the sleeper cannot miss the change
        // between testing the flag and starting to wait.
        std::lock_guard<std::mutex> lock(sleepMutex);
        stopFlag.store(true);
    }
    sleepCondition.notify_all();
    thread.join();
}

bool ClientCore::SleepUnlessStopped(std::atomic<bool>& stopFlag, int ms) {
    std::unique_lock<std::mutex> lock(sleepMutex);
    return sleepCondition.wait_for(lock, std::chrono::milliseconds(ms), [&stopFlag] { return stopFlag.load(); });
}

ResultCode ClientCore::ExitCore() {
    StopAndJoin(dataReadThread, stopDataRead, &dataWake);
    StopAndJoin(commandListenThread, stopCommandListen, &commandWake);
    if (hostNameThread.joinable()) hostNameThread.join();
    StopTimedThread(roundTripThread, stopRoundTrip);
    if (KestroHelper::IsSocketValid(commandSocket)) KestroHelper::ShutdownSocket(&commandSocket);
    if (KestroHelper::IsSocketValid(dataSocket)) KestroHelper::ShutdownSocket(&dataSocket);
    commandWake.Close();
    dataWake.Close();
    if (socketsInitialized) {
        KestroHelper::UninitializeSockets();
        socketsInitialized = false;
    }
    if (!initialized) return Result_BadState;
    initialized = false;
    return Result_Ok;
}

ResultCode ClientCore::Exit() {
    return ExitCore();
}

ResultCode ClientCore::SetUserFrameReceivedCallback(KestroFrameCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    frameCallback = callback;
    frameCallbackContext = context;
    return Result_Ok;
}

void ClientCore::GetUserFrameReceivedCallback(KestroFrameCallback* callback, void** context) {
    std::lock_guard<std::mutex> lock(callbackMutex);
    *callback = frameCallback;
    *context = frameCallbackContext;
}

ResultCode ClientCore::SetPacketTap(KestroPacketTap tap, void* context) {
    std::lock_guard<std::mutex> lock(packetTapMutex);
    packetTap = tap;
    packetTapContext = context;
    packetTapInstalled.store(tap != nullptr, std::memory_order_relaxed);
    return Result_Ok;
}

void ClientCore::GetPacketTap(KestroPacketTap* tap, void** context) {
    std::lock_guard<std::mutex> lock(packetTapMutex);
    *tap = packetTap;
    *context = packetTapContext;
}

void ClientCore::CallPacketTap(const sPacket& buffer, long received, const sockaddr_in& from, int channel) {
    KestroPacketTap tap;
    void* context;
    {
        std::lock_guard<std::mutex> lock(packetTapMutex);
        tap = packetTap;
        context = packetTapContext;
    }
    if (!tap) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long long ns =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(now.tv_nsec);
    // recvfrom never reports more than the buffer holds, so the length fits an int.
    tap(reinterpret_cast<const unsigned char*>(&buffer), static_cast<int>(received), channel, from.sin_addr.s_addr,
        ntohs(from.sin_port), ns, context);
}

void ClientCore::DeliverFrame() {
    KestroFrameCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        callback = frameCallback;
        context = frameCallbackContext;
    }
    if (callback) callback(&dataFrame, context);
}

// ---------------------------------------------------------------------------
// Reverse lookup of the host's name
// ---------------------------------------------------------------------------

void ClientCore::GetHostName_ASync() {
    // Called on a receiving thread, which must never wait for the resolver
    // (a silent name server holds a lookup for many seconds). While a lookup
    // runs, a new one is skipped: within one connection the host's address,
    // and so its name, stays the same. A finished lookup is joined at once;
    // a running one only by Exit.
    if (hostNameLookupRunning.load()) {
        KLOG_DEBUG("[Client] The host name lookup is still running; not starting another.");
        return;
    }
    if (hostNameThread.joinable()) hostNameThread.join();
    uint8_t address[4];
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        std::memcpy(address, serverDescription.hostComputerAddress, 4);
    }
    // Set before the thread starts, so that it cannot be cleared first.
    hostNameLookupRunning.store(true);
    try {
        hostNameThread = std::thread([this, a0 = address[0], a1 = address[1], a2 = address[2], a3 = address[3]] {
            const uint8_t a[4] = {a0, a1, a2, a3};
            char name[kMaxNameLength];
            if (GetHostByAddr(a, name, sizeof(name)) == Result_Ok) {
                std::lock_guard<std::mutex> lock(hostMutex);
                std::memcpy(serverDescription.hostComputerName, name, sizeof(name));
            }
            hostNameLookupRunning.store(false);
        });
    } catch (const std::exception&) {
        hostNameLookupRunning.store(false);
        // Runs on the command thread, which cannot unwind the core: the name
        // is optional, so report it and carry on without.
        KLOG_ERROR("[Client] Unable to start the host name lookup; the host name stays empty.");
    }
}

ResultCode ClientCore::GetHostByAddr(const uint8_t address[4], char* name, size_t nameCapacity) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, address, 4);
    char host[NI_MAXHOST];
    // Re-entrant, unlike gethostbyaddr: several cores may look up at once.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0, NI_NAMEREQD) !=
        0) {
        KLOG_ERROR("[Client] Unable to get host information for %s.", DottedAddress(sa).text);
        return Result_NetworkError;
    }
    size_t len = std::strlen(host);
    if (len > nameCapacity - 1) len = nameCapacity - 1;
    std::memcpy(name, host, len);
    name[len] = '\0';
    return Result_Ok;
}

// ---------------------------------------------------------------------------
// Command channel
// ---------------------------------------------------------------------------

int ClientCore::SendToHost(const sPacket* packet) {
    sockaddr_in to;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        to = hostCommandAddress;
    }
    return static_cast<int>(sendto(commandSocket, packet, static_cast<size_t>(kestro::WireSize(*packet)), 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

void ClientCore::ReceiveLoop(int socket, const kestro::WakeEvent& wake, int waitMs, std::atomic<bool>& stopFlag,
                             sPacket& buffer, int channel, Handler handler) {
    while (!stopFlag.load()) {
        kestro::WaitResult wait = kestro::WaitReadable(socket, wake, waitMs);
        if (wait == kestro::WaitResult::Error) {
            KestroHelper::ProcessSocketError();
            continue;
        }
        if (wait != kestro::WaitResult::Readable) continue;
        sockaddr_in from;
        socklen_t fromLength = sizeof(from);
        std::memset(&from, 0, sizeof(from));
        ssize_t n = recvfrom(socket, &buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) {
            KestroHelper::ProcessSocketError();
            continue;
        }
        TapDatagram(buffer, static_cast<long>(n), from, channel);
        (this->*handler)(buffer, from, static_cast<long>(n));
    }
    // The worker clears its own flag, so the core can be started again.
    stopFlag.store(false);
}

void ClientCore::CommandReceiveLoop(Handler handler) {
    ReceiveLoop(commandSocket, commandWake, kCommandWaitMs, stopCommandListen, commandReceivePacket,
                PacketChannel_Command, handler);
}

void ClientCore::HostListenThread_Func() {
    KestroHelper::SetCurrentThreadName("Host Listen Thread");
    CommandReceiveLoop(&ClientCore::HandleCommandDatagram);
}

bool ClientCore::FromKnownHost(const sockaddr_in& from) const {
    uint32_t host = hostIp.load();
    return host == 0 || from.sin_addr.s_addr == host;
}

uint16_t ClientCore::HostCommandPort() const {
    std::lock_guard<std::mutex> lock(hostMutex);
    return ntohs(hostCommandAddress.sin_port);
}

kestro::ProtocolVersion ClientCore::HostVersion() const {
    const uint16_t word = hostVersion.load();
    return kestro::ProtocolVersion(static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFFu));
}

void ClientCore::StoreHostVersion(uint8_t major, uint8_t minor) {
    hostVersion.store(static_cast<uint16_t>(major << 8 | minor));
}

void ClientCore::StoreDescriptions(sDataDescriptions* list) {
    sDataDescriptions* unclaimed;
    {
        std::lock_guard<std::mutex> lock(descriptionsMutex);
        unclaimed = dataDescriptions;
        dataDescriptions = list;
    }
    // A list no caller received would otherwise be lost here.
    KestroHelper::FreeDescriptions(unclaimed);
}

void ClientCore::HandleCommandDatagram(const sPacket& packet, const sockaddr_in& from, long received) {
    if (!kestro::DatagramComplete(packet, received)) {
        KLOG_DEBUG("[Client] Dropping short command channel datagram from %s: %ld bytes received.",
                   DottedAddress(from).text, received);
        return;
    }
    switch (packet.messageId) {
        case KST_CONNECT: {
            kestro::IdentityPayload identity;
            if (!kestro::ParseIdentity(packet, &identity)) {
                KLOG_DEBUG("[Client] Dropping KST_PING from %s: %d payload bytes, 264 needed.",
                           DottedAddress(from).text, packet.nDataBytes);
                return;
            }
            KLOG_DEBUG("KST_PING: %s, Version %d.%d.%d.%d", identity.applicationName, identity.applicationVersion[0],
                       identity.applicationVersion[1], identity.applicationVersion[2], identity.applicationVersion[3]);
            return;
        }
        case KST_HOST_INFO:
            AcceptHostInfo(packet, from);
            return;
        case KST_MESSAGESTRING: {
            char text[kestro::kMaxWirePayload + 1];
            KLOG_DEBUG("[Client] Received message: %s\n", kestro::PayloadText(packet, text, sizeof(text)));
            return;
        }
        case KST_COMMAND_REPLY:
        case KST_DESCRIPTIONS:
        case KST_FRAME:
        case KST_ECHO_REPLY:
        case KST_UNRECOGNIZED_REQUEST:
            break;
        default:
            KLOG_DEBUG("[Client] Received unrecognized command channel message from %s: Message=%d, nDataBytes=%d",
                       DottedAddress(from).text, packet.messageId, packet.nDataBytes);
            return;
    }

    HandleReply(packet, from, false);
}

void ClientCore::HandleReply(const sPacket& packet, const sockaddr_in& from, bool unicast) {
    // Only the host we talk to may confirm a request, deliver a frame or move the clock.
    if (!FromKnownHost(from)) {
        KLOG_DEBUG("[Client] Ignoring reply (Message=%d) from %s: not the connected host.", packet.messageId,
                   DottedAddress(from).text);
        return;
    }
    switch (packet.messageId) {
        case KST_DESCRIPTIONS:
            if (!HostVersionKnown()) {
                // The unicast listener has always reported this with the frame text.
                KLOG_WARNING(unicast
                                 ? "[Client] Error unpacking frame of data.  Server version not established.\n"
                                 : "[Client] Error unpacking data descriptions.  Server version not established.\n");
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
            if (!unicast) {
                // Every frame on the command channel answers a request.
                UnpackFrameOfData(packet.payload, packet.nDataBytes, &requestedFrame);
                OnCommandConfirmed(packet);
                return;
            }
            // In unicast the host answers requests from its command port and
            // streams from another.
            const bool requested = ntohs(from.sin_port) == HostCommandPort();
            sFrameOfMocapData* target = requested ? &requestedFrame : &dataFrame;
            if (UnpackFrameOfData(packet.payload, packet.nDataBytes, target,
                                  requested ? nullptr : &streamOverCapacity) == 1) {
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

void ClientCore::AcceptHostInfo(const sPacket& packet, const sockaddr_in& from) {
    kestro::HostInfoPayload info;
    if (!kestro::ParseHostInfo(packet, &info)) {
        KLOG_DEBUG("[Client] Dropping host information from %s: %d payload bytes, at least 264 needed.",
                   DottedAddress(from).text, packet.nDataBytes);
        return;
    }
    bool accepted = false;
    bool wasPresent = false;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        uint32_t recorded = AddressBytesToU32(serverDescription.hostComputerAddress);
        if (recorded == 0 || recorded == from.sin_addr.s_addr) {
            accepted = true;
            hostCommandAddress = from;
            std::memcpy(serverDescription.hostApp, info.hostApp, sizeof(serverDescription.hostApp));
            std::memcpy(serverDescription.hostAppVersion, info.hostAppVersion, 4);
            std::memcpy(serverDescription.protocolVersion, info.protocolVersion, 4);
            std::memcpy(serverDescription.hostComputerAddress, &from.sin_addr.s_addr, 4);
            if (info.extended) {
                serverDescription.connectionInfoValid = true;
                serverDescription.highResClockFrequency = info.highResClockFrequency;
                serverDescription.connectionDataPort = info.dataPort;
                serverDescription.connectionMulticast = info.multicast != 0;
                std::memcpy(serverDescription.connectionMulticastAddress, info.multicastAddress, 4);
            } else {
                serverDescription.highResClockFrequency = 0;
                serverDescription.connectionInfoValid = false;
            }
            hostIp.store(from.sin_addr.s_addr);
            StoreHostVersion(info.protocolVersion[0], info.protocolVersion[1]);
            hostClockFrequency.store(serverDescription.highResClockFrequency);
            wasPresent = serverDescription.hostPresent;
        }
    }
    if (!accepted) {
        KLOG_DEBUG("[Client] Received ping from another Client.  Ignoring.");
        return;
    }
    GetHostName_ASync();
    // hostPresent is set before the confirmation: the handshake reads it
    // as soon as it is woken.
    if (!wasPresent) SetHostPresent();
    if (awaitingHostInfo.load()) {
        OnCommandConfirmed(packet);
    } else {
        KLOG_DEBUG("[Client] Host information from %s answers no pending connect; not taken as a reply.",
                   DottedAddress(from).text);
    }
}

void ClientCore::SetHostPresent() {
    sServerDescription copy;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        serverDescription.hostPresent = true;
        copy = serverDescription;
    }
    KLOG_INFO("[Client] Host information received. (HostApp: %s  HostVer: %d.%d.%d.%d  HostIP: %d.%d.%d.%d (%s)",
              copy.hostApp, copy.hostAppVersion[0], copy.hostAppVersion[1], copy.hostAppVersion[2],
              copy.hostAppVersion[3], copy.hostComputerAddress[0], copy.hostComputerAddress[1],
              copy.hostComputerAddress[2], copy.hostComputerAddress[3], copy.hostComputerName);
}

ResultCode ClientCore::GetServerDescription(sServerDescription* out) {
    if (!out) return Result_BadArgument;
    std::lock_guard<std::mutex> lock(hostMutex);
    if (serverDescription.hostComputerAddress[0] == 0) return Result_NetworkError;
    *out = serverDescription;
    return Result_Ok;
}

// ---------------------------------------------------------------------------
// Reply hand-over and requests
// ---------------------------------------------------------------------------

void ClientCore::ClearCommandConfirmation() {
    std::lock_guard<std::mutex> lock(commandMutex);
    replyReceived.store(false);
    // Marked here, before the request is sent, so that however fast the
    // reply comes back it is copied for this caller.
    awaitingReply.store(true);
}

bool ClientCore::WaitForCommandConfirmation(int64_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(commandMutex);
    if (replyReceived.load()) return true;
    awaitingReply.store(true);
    commandCondition.wait_until(lock, deadline, [this] { return replyReceived.load(); });
    return replyReceived.load();
}

void ClientCore::OnCommandConfirmed(const sPacket& reply) {
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        if (awaitingReply.load()) {
            // Only the bytes that arrived carry meaning; the rest of the
            // buffer is never read.
            std::memcpy(&replyPacket, &reply, static_cast<size_t>(kestro::WireSize(reply)));
            awaitingReply.store(false);
        }
        replyReceived.store(true);
    }
    commandCondition.notify_all();
}

ResultCode ClientCore::Request(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength,
                               bool quiet) {
    void* replyDummy = nullptr;
    int lengthDummy = 0;
    if (!reply) reply = &replyDummy;
    if (!replyLength) replyLength = &lengthDummy;
    *replyLength = 0;
    if (!command) {
        KLOG_ERROR("[Client] Request: no command text given.");
        *reply = nullptr;
        return Result_BadArgument;
    }
    // Every line of a request is logged with no lock held: a log callback
    // may make a request of its own, or wait for a thread that does.
    if (!quiet) KLOG_DEBUG("[Client] Requesting: %s", command);
    ResultCode result;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        result = RequestLocked(command, attempts, timeoutMs, reply, replyLength);
    }
    if (result == Result_BadArgument)
        KLOG_ERROR("[Client] Command of %zu characters is too long to send; at most %d characters fit in one request.",
                   std::strlen(command), kestro::kMaxCommandTextLength);
    else if (result == Result_Unrecognized && !quiet)
        KLOG_DEBUG("[Client] Server returned KST_UNRECOGNIZED_REQUEST.");
    else if (result == Result_Failed && !quiet)
        KLOG_DEBUG("[Client] internal error processing request.");
    return result;
}

ResultCode ClientCore::RequestLocked(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength) {
    if (!kestro::BuildCommand(commandPacket, command)) {
        *reply = nullptr;
        return Result_BadArgument;
    }
    for (int attempt = 0; attempt < attempts; ++attempt) {
        ClearCommandConfirmation();
        SendToHost(&commandPacket);
        if (!WaitForCommandConfirmation(timeoutMs)) continue;
        if (replyPacket.messageId == KST_COMMAND_REPLY) {
            *reply = replyPacket.payload;
            *replyLength = replyPacket.nDataBytes;
            return Result_Ok;
        }
        if (replyPacket.messageId == KST_UNRECOGNIZED_REQUEST) {
            *reply = nullptr;
            return Result_Unrecognized;
        }
        return Result_Failed;
    }
    *reply = nullptr;
    return Result_NetworkError;
}

ResultCode ClientCore::GetDataDescriptionList(sDataDescriptions** out) {
    if (!out) return Result_BadArgument;
    bool answered = false;
    sDataDescriptions* list = nullptr;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        kestro::BuildEmpty(commandPacket, KST_DESCRIPTIONS_REQUEST);
        for (int attempt = 0; attempt < kDescriptionAttempts && !answered; ++attempt) {
            ClearCommandConfirmation();
            SendToHost(&commandPacket);
            if (WaitForCommandConfirmation(kDescriptionWaitMs) && replyPacket.messageId == KST_DESCRIPTIONS) {
                std::lock_guard<std::mutex> descriptionsLock(descriptionsMutex);
                // From here the caller owns the list; the core forgets it.
                list = dataDescriptions;
                dataDescriptions = nullptr;
                answered = true;
            }
        }
    }
    if (!answered) {
        KLOG_ERROR("[Client] Request model definition received no response from server.");
        return Result_Failed;
    }
    if (!list) {
        // The decoder has logged why; a caller checking the result must never
        // be handed a null list as a success.
        *out = nullptr;
        KLOG_ERROR("[Client] The host's data descriptions could not be decoded; no list is returned.");
        return Result_Failed;
    }
    *out = list;
    return Result_Ok;
}

sFrameOfMocapData* ClientCore::RequestFrame() {
    bool confirmed;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        kestro::BuildEmpty(commandPacket, KST_FRAME_REQUEST);
        ClearCommandConfirmation();
        SendToHost(&commandPacket);
        confirmed = WaitForCommandConfirmation(kFrameRequestWaitMs);
    }
    if (confirmed) return &requestedFrame;
    KLOG_ERROR("[Client] Timed out while waiting for response.");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Handshake and host check
// ---------------------------------------------------------------------------

bool ClientCore::ValidateHostConnection() {
    int sendError = 0;
    bool passed;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        passed = ValidateHostConnectionLocked(&sendError);
    }
    // Reported once the lock is released, like every line of a request.
    if (sendError != 0) {
        errno = sendError;
        KestroHelper::ProcessSocketError();
    }
    return passed;
}

bool ClientCore::ValidateHostConnectionLocked(int* sendError) {
    kestro::BuildClientIdentity(commandPacket, KST_CONNECT);
    bool answered = false;
    awaitingHostInfo.store(true);
    for (int attempt = 0; attempt < kHandshakeAttempts && !answered; ++attempt) {
        ClearCommandConfirmation();
        if (SendToHost(&commandPacket) == -1) {
            *sendError = errno;
            awaitingHostInfo.store(false);
            return false;
        }
        if (WaitForCommandConfirmation(kHandshakeWaitMs)) {
            std::lock_guard<std::mutex> hostLock(hostMutex);
            answered = serverDescription.hostPresent;
        }
    }
    awaitingHostInfo.store(false);
    if (!answered) return false;

    uint8_t challenge[kestro::kChallengeBytes];
    for (uint8_t& byte : challenge) {
        uint32_t value;
        do {
            value = randomEngine() & 0xFFu;
        } while (value > 253);
        byte = static_cast<uint8_t>(value + 1);
    }
    char text[32] = "service20,-1,";
    size_t prefix = std::strlen(text);
    std::memcpy(text + prefix, challenge, sizeof(challenge));
    text[prefix + sizeof(challenge)] = '\0';

    void* reply = nullptr;
    int replyLength = 0;
    if (RequestLocked(text, kHandshakeAttempts, kHandshakeWaitMs, &reply, &replyLength) != Result_Ok ||
        replyLength != kestro::kHostCheckReplyBytes)
        return false;

    uint32_t key[4];
    kestro::CurrentHostCheckKey(key);
    uint8_t expected[kestro::kChallengeBytes];
    kestro::HostCheckAnswer(challenge, key, expected);
    std::memset(key, 0, sizeof(key));
    // Byte 0 of the reply carries nothing; the answer follows it.
    return std::memcmp(static_cast<const uint8_t*>(reply) + 1, expected, sizeof(expected)) == 0;
}

// ---------------------------------------------------------------------------
// Data channel
// ---------------------------------------------------------------------------

void ClientCore::ReadDataThread_Func() {
    KestroHelper::SetCurrentThreadName("Read Data Thread");
    ReceiveLoop(dataSocket, dataWake, kDataWaitMs, stopDataRead, dataPacket, PacketChannel_Data,
                &ClientCore::HandleDataDatagram);
}

void ClientCore::HandleDataDatagram(const sPacket& packet, const sockaddr_in& from, long received) {
    if (from.sin_addr.s_addr != hostIp.load()) {
        KLOG_DEBUG("[Client] Ignoring packet from %s", DottedAddress(from).text);
        return;
    }
    if (!kestro::DatagramComplete(packet, received)) {
        KLOG_DEBUG("[Client] Dropping short data channel datagram from %s: %ld bytes received.",
                   DottedAddress(from).text, received);
        return;
    }
    switch (packet.messageId) {
        case KST_FRAME:
            if (!HostVersionKnown()) {
                KLOG_WARNING("[Client] Error unpacking frame of data.  Server version not established.\n");
                return;
            }
            if (UnpackFrameOfData(packet.payload, packet.nDataBytes, &dataFrame, &streamOverCapacity) == 1) {
                KLOG_DEBUG("[Client] Error unpacking frame of data\n");
                return;
            }
            DeliverFrame();
            return;
        case KST_CONNECT:
        case KST_HOST_INFO:
            return;  // the host is already known whenever this thread runs
        case KST_MESSAGESTRING: {
            char text[kestro::kMaxWirePayload + 1];
            KLOG_DEBUG("[Client] MESSAGESTRING: %s\n", kestro::PayloadText(packet, text, sizeof(text)));
            return;
        }
        default:
            KLOG_DEBUG("[Client] Received unrecognized data channel message from %s: Message=%d, nDataBytes=%d",
                       DottedAddress(from).text, packet.messageId, packet.nDataBytes);
            return;
    }
}

int ClientCore::UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame,
                                  kestro::OverCapacityCounts* overCapacity) {
    return kestro::UnpackFrameOfData(payload, length, frame, HostVersion(), overCapacity);
}

sDataDescriptions* ClientCore::UnpackDataDescriptions(const char* payload, int length) {
    return kestro::UnpackDataDescriptions(payload, length, HostVersion());
}

// ---------------------------------------------------------------------------
// Host clock
// ---------------------------------------------------------------------------

uint64_t ClientCore::Timestamp() const {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    double ns = static_cast<double>(ts.tv_sec) * 1000000000.0 + static_cast<double>(ts.tv_nsec);
    return static_cast<uint64_t>(ns);
}

void ClientCore::RoundTripThread_Func() {
    KestroHelper::SetCurrentThreadName("Round-Trip Timing Thread");
    sPacket probe;
    const int periodMs = 1000 / echoRate;
    while (!stopRoundTrip.load()) {
        uint8_t major = HostVersion().major;
        if (major == 1 || major == 2) return;  // such hosts do not answer probes
        kestro::BuildEchoRequest(probe, Timestamp());
        if (SendToHost(&probe) == -1) KestroHelper::ProcessSocketError();
        if (SleepUnlessStopped(stopRoundTrip, periodMs)) return;
    }
}

void ClientCore::ProcessRoundTripResponse(const sPacket& packet) {
    uint64_t now = Timestamp();
    kestro::EchoReply echo;
    if (!kestro::ParseEchoReply(packet, &echo)) {
        KLOG_DEBUG("[Client] Dropping echo reply of %d payload bytes; 16 needed.", packet.nDataBytes);
        return;
    }
    const int64_t trip = static_cast<int64_t>(now - echo.clientTimestamp);
    if (trip <= 0) {
        // The local clock stepped back while the probe was out, or the reply
        // carries a time it was never sent at. As a reference it would win
        // every comparison and wrap the midpoint.
        KLOG_DEBUG("[Client] Ignoring echo reply with a round trip of %lld ns; the local clock may have stepped.",
                   static_cast<long long>(trip));
        return;
    }
    const uint64_t hostFrequency = hostClockFrequency.load();
    std::lock_guard<std::mutex> lock(clockMutex);
    int64_t best = static_cast<int64_t>(echoReceiveTime - echoSendTime);
    if (trip < best || best == 0) {
        echoHostTime = echo.hostTimestamp;
        echoSendTime = echo.clientTimestamp;
        echoReceiveTime = now;
        return;
    }
    // Let the reference age: widen it about its midpoint so that a later
    // probe with a shorter round trip than the widened interval takes over.
    const uint64_t rate = static_cast<uint64_t>(static_cast<int64_t>(echoRate));
    const uint64_t hostPart = (((hostFrequency / 20000) / rate) >> 2) * (hostFrequency / localClockFrequency);
    const uint64_t localPart = ((localClockFrequency / 20000) / rate) >> 2;
    const uint64_t widening = hostPart + localPart;
    echoSendTime -= widening;
    echoReceiveTime += widening;
}

double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const {
    uint64_t now = Timestamp();
    const uint64_t hostFrequency = hostClockFrequency.load();
    std::lock_guard<std::mutex> lock(clockMutex);
    // Without a reference, or without the host's clock rate, there is nothing
    // to convert with; the lowest double says "no estimate" rather than a NaN.
    if (echoSendTime == 0 || echoReceiveTime == 0 || echoHostTime == 0 || hostFrequency == 0) return kNoEstimate;
    uint64_t mid = echoSendTime + ((echoReceiveTime - echoSendTime) >> 1);
    double localSeconds =
        static_cast<double>(static_cast<int64_t>(now - mid)) / static_cast<double>(localClockFrequency);
    double hostSeconds =
        static_cast<double>(static_cast<int64_t>(hostTimestamp - echoHostTime)) / static_cast<double>(hostFrequency);
    return localSeconds - hostSeconds;
}
