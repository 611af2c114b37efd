/*
 * Runs one connection to a host: it opens the sockets, starts the worker threads, checks the host
 * and carries requests, replies and frames until shutdown. Start does what both transports share
 * and takes the differing steps from a TransportSteps table. The receiving threads run
 * ReceiveLoop, which passes datagrams to the dispatcher, while a request is sent on the caller's
 * thread and waits in `replies` for its answer. Requests share one send packet and one reply, so
 * they take turns under RequestLock. ExitCore undoes a complete or partial start and can be
 * repeated.
 */
#include "client/ClientCore.h"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "log/Log.h"
#include "net/Addresses.h"
#include "net/Datagram.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/HostCheck.h"

namespace {

// The two receive waits bound how long a blocked receive lasts before its loop looks at the stop
// request again. The other values are the attempts and waits, in milliseconds, given to the
// exchanges further down.
constexpr int kCommandWaitMs = 100;
constexpr int kDataWaitMs = 1000;
constexpr int kHandshakeAttempts = 3;
constexpr int kHandshakeWaitMs = 500;
constexpr int kDescriptionAttempts = 3;
constexpr int kDescriptionWaitMs = 100;
constexpr int kFrameRequestWaitMs = 500;
constexpr int kCommandReceiveBufferBytes = 1048576;
constexpr const char* kDefaultGroup = "239.255.42.99";

using kestro::DottedAddress;

}  // namespace

ClientCore::ClientCore() : ClientCore(kestro::Transport::Multicast) {}

// Both addresses are kept in network byte order, hence the htonl for the loopback constant.
// INADDR_NONE stands for a host not yet known until Start converts the caller's text.
ClientCore::ClientCore(kestro::Transport transport) : dispatcher(transport, host, replies, clock, stream) {
    localAddress.s_addr = htonl(INADDR_LOOPBACK);
    multicastAddress.s_addr = inet_addr(kDefaultGroup);
    hostAddress.s_addr = INADDR_NONE;
    // The packet buffers are large; only their headers need a defined start.
    commandPacket.messageId = commandPacket.nDataBytes = 0;
    // std::random_device throws if it cannot open its source, and then no engine comes into being.
    // KestroClient::Connect relies on such failures happening before it gives up the old engine.
    std::random_device device("/dev/urandom");
    randomEngine.seed(device());
}

// The qualified call avoids virtual dispatch, which in a destructor would no longer reach a
// derived class anyway. A derived engine's own threads must therefore be stopped through Exit
// before deletion, as KestroClient does. ExitCore then runs a second time, finds nothing left to
// stop, and its Result_BadState is ignored.
ClientCore::~ClientCore() {
    ClientCore::ExitCore();
}

// ---------------------------------------------------------------------------
// Start-up and shutdown
// ---------------------------------------------------------------------------

ResultCode ClientCore::Initialize(const char* localText, const char* hostText, int commandPortArg, int dataPortArg,
                                  const char* multicastText) {
    // The steps are how to pick a local address, how to open the command socket, how to start the
    // frame stream and what the listener thread runs. The lambda captures nothing and receives the
    // core as its argument, so one static table serves all instances.
    static const TransportSteps kMulticast = {
        &ClientCore::ChooseBestLocalAddress, &KestroHelper::CreateSocketForBroadcasting,
        &ClientCore::StartMulticastStream, [](ClientCore& core) { core.HostListenThread_Func(); }};
    return Start({localText, hostText, commandPortArg, dataPortArg, multicastText}, kMulticast);
}

ResultCode ClientCore::Start(const StartArguments& a, const TransportSteps& steps) {
    // Returns directly instead of through `fail`, because `fail` calls Exit and would tear down
    // the connection that is already running.
    if (initialized) {
        KLOG_WARNING("[Client] Already initialized.");
        return Result_BadState;
    }
    // Every failure unwinds through the transport's own Exit.
    auto fail = [this](ResultCode rc) {
        // Exit itself answers Result_BadState here, since `initialized` is not yet set. That
        // answer is dropped so that the caller sees the reason the start failed.
        Exit();
        return rc;
    };

    if (!socketsInitialized) {
        const int rc = KestroHelper::InitializeSockets();
        if (rc != 0) {
            KLOG_ERROR("[Client] InitializeSockets failed (error: %d)\n", rc);
            return fail(Result_NetworkError);
        }
        // Set only after success, so that ExitCore calls UninitializeSockets exactly when there is
        // an InitializeSockets to balance.
        socketsInitialized = true;
    }
    // Zero and negative ports select the defaults; larger values are cut to 16 bits, so 70000
    // would become 4464. Through KestroClient the value is already 16 bits wide, so a -1 given
    // there arrives as 65535 and is used as such.
    commandPort = static_cast<uint16_t>(a.commandPort > 0 ? a.commandPort : 1510);
    dataPort = static_cast<uint16_t>(a.dataPort > 0 ? a.dataPort : 1511);

    // The address conversions need a text; a null one is a caller's mistake.
    if (!a.hostAddress) {
        KLOG_ERROR("[Client] No host address given. Pass the host's IPv4 address, for example \"127.0.0.1\".");
        return fail(Result_NetworkError);
    }
    // A null or empty local address means "choose for me", which the transport's own step does
    // from the host's address text. A text that is given but cannot be converted fails the start
    // and does not fall back to that choice.
    if (a.localAddress && a.localAddress[0]) {
        if (KestroHelper::IPAddress_StringToAddr(a.localAddress, &localAddress) != Result_Ok) {
            KLOG_ERROR("[Client] Unable to find NIC Card Address \"%s\"", a.localAddress);
            return fail(Result_NetworkError);
        }
        KLOG_INFO("[Client] Initializing using my address: %s", DottedAddress(localAddress).text);
    } else {
        if (!(this->*steps.chooseLocalAddress)(a.hostAddress)) return fail(Result_NetworkError);
        KLOG_INFO("[Client] Initializing using ethernet address: %s", DottedAddress(localAddress).text);
    }
    if (KestroHelper::IPAddress_StringToAddr(a.hostAddress, &hostAddress) != Result_Ok) {
        KLOG_ERROR("[Client] Unable to convert \"%s\" to IP Address for Host", a.hostAddress);
        return fail(Result_NetworkError);
    }

    // No worker runs yet, so every record is ours alone.
    host.Reset(hostAddress, commandPort);
    clock.Reset();
    stream.Reset();
    replies.ResetRequestedFrame();
    replies.ResetCounts();
    dispatcher.ResetCounts();
    kernelDrops.Reset();

    KLOG_INFO("[Client] Initializing command listener.");
    if (!commandSocket.Valid()) {
        commandSocket = kestro::OwnedDescriptor(steps.openCommandSocket(localAddress.s_addr, commandLocalPort));
        if (!commandSocket.Valid()) {
            KLOG_ERROR("[Client] Error initializing broadcast socket.");
            return fail(Result_NetworkError);
        }
        // The kernel may grant a different size from the one asked for. That is logged but does
        // not stop the start, as a smaller buffer still receives.
        const int granted = kestro::RequestReceiveBuffer(commandSocket.Get(), kCommandReceiveBufferBytes);
        if (granted != kCommandReceiveBufferBytes) KLOG_ERROR("[Client] Receive Buffer Size: %d", granted);
    }
    // In unicast this one socket carries the frames.
    if (dispatcher.GetTransport() == kestro::Transport::Unicast) kernelDrops.Watch(commandSocket.Get());
    // Must be set before the listener starts, because the new thread calls `listenerBody` as its
    // whole body.
    listenerBody = steps.listen;
    const ResultCode rc = InitializeCommandListener();
    if (rc != Result_Ok) return fail(rc);

    // Give the command thread time to start waiting before the host answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The handshake sends on this thread, but its answers come in through the command listener, so
    // it cannot run any earlier. The frame stream is started only once the host has passed.
    if (!ValidateHostConnection()) {
        KLOG_ERROR("[Client] Timed out while connecting to server.");
        return fail(Result_NetworkError);
    }

    const ResultCode streaming = (this->*steps.startStream)(a);
    if (streaming != Result_Ok) return fail(streaming);

    // Started after the handshake because the probe loop decides by the host's version whether to
    // run at all, and that version is known only once the host has described itself.
    StartWorker(roundTrip, [this] { RoundTripThread_Func(); });

    KLOG_INFO("[Client] Connected.");
    initialized = true;
    // The mailbox is opened last here and closed first in ExitCore, so it is open only while the
    // threads that can fill it are running.
    stream.Mailbox().Open();
    return Result_Ok;
}

bool ClientCore::ChooseBestLocalAddress(const char* hostText) {
    localAddress = KestroHelper::GetBestLocalAddress(hostText);
    return localAddress.s_addr != INADDR_NONE;  // the helper has said why not
}

ResultCode ClientCore::StartMulticastStream(const StartArguments& a) {
    // Null and empty text both select the default group, so callers need not know its address.
    const char* group = a.multicastAddress && a.multicastAddress[0] ? a.multicastAddress : kDefaultGroup;
    multicastAddress.s_addr = inet_addr(group);
    KLOG_INFO("[Client] Initializing data listener.");
    return InitializeDataListener();
}

ResultCode ClientCore::InitializeCommandListener() {
    StartReceiver(commandListener, commandSocket.Get(), [this] { listenerBody(*this); });
    return Result_Ok;
}

ResultCode ClientCore::InitializeDataListener() {
    // An earlier data socket is let go before its successor is created, so the two do not compete
    // for the same port.
    dataSocket.Shutdown();
    dataSocket = kestro::OwnedDescriptor(KestroHelper::CreateMultiCast(localAddress, dataPort, multicastAddress));
    if (!dataSocket.Valid()) {
        KLOG_ERROR("[Client] Unable to initialize multicast socket reader.");
        return Result_NetworkError;
    }
    kernelDrops.Watch(dataSocket.Get());
    // The data thread is not running yet, so the record is ours to clear.
    stream.Reset();
    // Clearing the header is enough, as the payload is read only after a datagram has been
    // received into it. It has to happen before the reader starts, because from then on that
    // thread writes the packet.
    dataPacket.messageId = dataPacket.nDataBytes = 0;
    StartReceiver(dataReader, dataSocket.Get(), [this] { ReadDataThread_Func(); });
    return Result_Ok;
}

// Works on a core that never started, started halfway or has already exited. The teardown is the
// same in each case; only the result differs, with Result_BadState telling that there was no
// completed connection to end.
ResultCode ClientCore::ExitCore() {
    // Pullers waiting for a frame are woken first (none will come), and have
    // left when Close returns.
    stream.Mailbox().Close();
    // Threads first, in a fixed order, then the sockets they read.
    dataReader.Stop();
    commandListener.Stop();
    host.JoinNameLookup();
    roundTrip.Stop();
    // The frame socket's row in /proc/net/udp goes with it: its drop count is
    // read once more, after the last datagram any thread will ever read.
    kernelDrops.Unwatch();
    // The sockets outlive the threads because ReceiveLoop holds the bare descriptor number and the
    // round-trip thread sends on the command socket. If one were closed earlier, the system could
    // give its number to another file and a thread would go on using that.
    commandSocket.Shutdown();
    dataSocket.Shutdown();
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
    stream.SetCallback(callback, context);
    return Result_Ok;
}

void ClientCore::GetUserFrameReceivedCallback(KestroFrameCallback* callback, void** context) {
    stream.GetCallback(callback, context);
}

ResultCode ClientCore::SetPacketTap(KestroPacketTap tapFunction, void* context) {
    tap.Set(tapFunction, context);
    return Result_Ok;
}

void ClientCore::GetPacketTap(KestroPacketTap* tapFunction, void** context) {
    tap.Get(tapFunction, context);
}

void ClientCore::GetHostName_ASync() {
    host.StartNameLookup();
}

ResultCode ClientCore::GetHostByAddr(const uint8_t address[4], char* name, size_t nameCapacity) {
    return kestro::LookUpHostName(address, name, nameCapacity);
}

void ClientCore::SetHostPresent() {
    host.MarkPresent();
}

ResultCode ClientCore::GetServerDescription(sServerDescription* out) {
    if (!out) return Result_BadArgument;
    return host.Copy(out) ? Result_Ok : Result_NetworkError;
}

// ---------------------------------------------------------------------------
// Receiving
// ---------------------------------------------------------------------------

void ClientCore::ReceiveLoop(int socket, kestro::Worker& worker, int waitMs, sPacket& buffer,
                             kestro::Socket arrivedOn) {
    const int channel = arrivedOn == kestro::Socket::Data ? PacketChannel_Data : PacketChannel_Command;
    // True for the command socket in unicast and for the data socket in multicast. For multicast
    // on the command socket the two sides are false and true, which differ, so the result is false
    // and its drop counts are left out of the frame statistics.
    const bool carriesFrames =
        (dispatcher.GetTransport() == kestro::Transport::Unicast) == (arrivedOn == kestro::Socket::Command);
    // The receive itself is the wait, with no poll before it: one system call
    // a datagram instead of two. Stop cuts it short by shutting the socket
    // for reading (the worker was started with it); the time-out only bounds
    // a wait that this somehow does not end.
    if (!kestro::SetReceiveTimeout(socket, waitMs)) KestroHelper::ProcessSocketError();
    while (!worker.StopRequested()) {
        sockaddr_in from;
        uint32_t drops = 0;
        bool carried = false;
        const long received = kestro::ReceiveDatagramCounted(socket, &buffer, sizeof(buffer), &from, &drops, &carried);
        if (received < 0) {
            // A time-out or similar empty wait is normal and stays silent; other errors are
            // logged. Neither ends the thread: `continue` goes back to the stop check, and `from`,
            // which a failed receive leaves without a usable value, is not touched.
            if (!kestro::NothingReceived(errno)) KestroHelper::ProcessSocketError();
            continue;
        }
        // The shut socket's answer, not an empty datagram.
        if (received == 0 && worker.StopRequested()) break;
        // The drop count counts only if this datagram brought one along and the socket is the one
        // with the frames.
        if (carried && carriesFrames) kernelDrops.Carried(drops);
        // The tap runs on this receiving thread and before the dispatcher, so a slow tap delays
        // the handling of this datagram and the reading of the next.
        tap.Show(buffer, received, from, channel);
        dispatcher.Dispatch(buffer, from, received, arrivedOn);
    }
}

void ClientCore::HostListenThread_Func() {
    KestroHelper::SetCurrentThreadName("Host Listen Thread");
    // The two receiving threads fill separate buffers, and neither is `commandPacket`, which
    // belongs to whoever holds RequestLock. That is why receiving needs no lock on its packet.
    ReceiveLoop(commandSocket.Get(), commandListener, kCommandWaitMs, commandReceivePacket, kestro::Socket::Command);
}

void ClientCore::ReadDataThread_Func() {
    KestroHelper::SetCurrentThreadName("Read Data Thread");
    ReceiveLoop(dataSocket.Get(), dataReader, kDataWaitMs, dataPacket, kestro::Socket::Data);
}

void ClientCore::ReadStreamStats(sKestroStreamStats* out) {
    // The counts are gathered one source after another while the threads may still be counting, so
    // the record is not a snapshot of a single moment and its fields can be slightly out of step.
    stream.ReadCounts(out);
    dispatcher.ReadCounts(out);
    out->requestsSent = replies.Sent();
    out->requestsResent = replies.Resent();
    out->requestsTimedOut = replies.TimedOut();
    out->kernelDrops = kernelDrops.Read(&out->kernelDropSource);
}

ResultCode ClientCore::WaitForFrame(sFrameOfMocapData* out, int timeoutMs) {
    return stream.Mailbox().Take(out, timeoutMs);
}

int ClientCore::UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame,
                                  kestro::OverCapacityCounts* overCapacity) {
    return kestro::UnpackFrameOfData(payload, length, frame, host.Version(), overCapacity);
}

sDataDescriptions* ClientCore::UnpackDataDescriptions(const char* payload, int length) {
    return kestro::UnpackDataDescriptions(payload, length, host.Version());
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

int ClientCore::SendToHost(const sPacket* packet) {
    // Sends the used part of the packet, as computed by WireSize, and not the whole large
    // structure. Callers test for -1 and take the cause from errno, so nothing that could change
    // errno belongs between the send and the return.
    return static_cast<int>(kestro::SendDatagram(
        commandSocket.Get(), packet, static_cast<size_t>(kestro::WireSize(*packet)), host.CommandAddress()));
}

void ClientCore::ClearCommandConfirmation() {
    replies.Arm();
}

bool ClientCore::WaitForCommandConfirmation(int64_t timeoutMs) {
    return replies.Wait(timeoutMs);
}

void ClientCore::OnCommandConfirmed(const sPacket& reply) {
    replies.Deliver(reply);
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
        // Held from building the packet until the reply has been sorted out, since a second
        // request in between would overwrite `commandPacket` and the awaited reply.
        std::lock_guard<std::mutex> lock(replies.RequestLock());
        result = RequestLocked(command, attempts, timeoutMs, reply, replyLength);
    }
    // A null command has already returned above, so this result can only come from BuildCommand
    // refusing the text. It is logged even for quiet requests, unlike the two cases below.
    if (result == Result_BadArgument)
        KLOG_ERROR("[Client] Command of %zu characters is too long to send; at most %d characters fit in one request.",
                   std::strlen(command), kestro::kMaxCommandTextLength);
    else if (result == Result_Unrecognized && !quiet)
        KLOG_DEBUG("[Client] Server returned KST_UNRECOGNIZED_REQUEST.");
    else if (result == Result_Failed && !quiet)
        KLOG_DEBUG("[Client] internal error processing request.");
    return result;
}

// The caller must hold RequestLock. The handshake calls this form because it already has the lock;
// going through Request would lock the same std::mutex twice on one thread and hang.
ResultCode ClientCore::RequestLocked(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength) {
    if (!kestro::BuildCommand(commandPacket, command)) {
        *reply = nullptr;
        return Result_BadArgument;
    }
    // Any reply ends the exchange; which kind it is decides the result.
    const kestro::Exchange exchange = replies.Request(
        attempts, timeoutMs, [this] { return SendToHost(&commandPacket) != -1; }, [](const sPacket&) { return true; },
        false);
    if (exchange != kestro::Exchange::Answered) {
        *reply = nullptr;
        return Result_NetworkError;
    }
    // The caller gets a pointer into the shared reply, not a copy. It must not be freed, and its
    // content should be used or copied before another request is made on this client.
    sPacket& answer = replies.Reply();
    if (answer.messageId == KST_COMMAND_REPLY) {
        *reply = answer.payload;
        *replyLength = answer.nDataBytes;
        return Result_Ok;
    }
    if (answer.messageId == KST_UNRECOGNIZED_REQUEST) {
        *reply = nullptr;
        return Result_Unrecognized;
    }
    return Result_Failed;
}

ResultCode ClientCore::GetDataDescriptionList(sDataDescriptions** out) {
    if (!out) return Result_BadArgument;
    kestro::Exchange exchange;
    sDataDescriptions* list = nullptr;
    {
        std::lock_guard<std::mutex> lock(replies.RequestLock());
        kestro::BuildEmpty(commandPacket, KST_DESCRIPTIONS_REQUEST);
        // Only a message with the descriptions id ends this exchange as answered; a reply of
        // another kind does not. The list is taken while the lock is still held, so that a
        // following request cannot replace it first.
        exchange = replies.Request(
            kDescriptionAttempts, kDescriptionWaitMs, [this] { return SendToHost(&commandPacket) != -1; },
            [](const sPacket& reply) { return reply.messageId == KST_DESCRIPTIONS; }, false);
        // From here the caller owns the list; the core forgets it.
        if (exchange == kestro::Exchange::Answered) list = replies.TakeDescriptions();
    }
    if (exchange != kestro::Exchange::Answered) {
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

// The frame returned is the core's own record, which later requests fill again. The caller must
// not free it, and should copy it to keep it beyond the next call.
sFrameOfMocapData* ClientCore::RequestFrame() {
    kestro::Exchange exchange;
    {
        std::lock_guard<std::mutex> lock(replies.RequestLock());
        kestro::BuildEmpty(commandPacket, KST_FRAME_REQUEST);
        // Whatever confirms the attempt answers it. Frames are decoded for
        // this request only while it runs.
        replies.ExpectFrame(true);
        exchange = replies.Request(
            1, kFrameRequestWaitMs, [this] { return SendToHost(&commandPacket) != -1; },
            [](const sPacket&) { return true; }, false);
        replies.ExpectFrame(false);
    }
    if (exchange == kestro::Exchange::Answered) return &replies.RequestedFrame();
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
        std::lock_guard<std::mutex> lock(replies.RequestLock());
        passed = ValidateHostConnectionLocked(&sendError);
    }
    // Reported once the lock is released, like every line of a request.
    if (sendError != 0) {
        // ProcessSocketError reports what errno holds, and releasing the lock or other calls since
        // the failed send may have changed it, so the saved value is put back first.
        errno = sendError;
        KestroHelper::ProcessSocketError();
    }
    return passed;
}

// Needs RequestLock held and the command listener running. It first gets the host to describe
// itself, then sends it random bytes and compares the answer with one computed here; a failure of
// either part gives false.
bool ClientCore::ValidateHostConnectionLocked(int* sendError) {
    kestro::BuildClientIdentity(commandPacket, KST_CONNECT);
    // Host information is expected only during the connect exchange. The exchange is complete once
    // the host record says the host is present, so a reply that does not achieve this is not
    // enough.
    replies.ExpectHostInfo(true);
    const kestro::Exchange connect = replies.Request(
        kHandshakeAttempts, kHandshakeWaitMs,
        [this, sendError] {
            // errno is saved at once, before the waiting and retrying can overwrite it. If several
            // attempts fail to send, the last cause is the one reported.
            if (SendToHost(&commandPacket) != -1) return true;
            *sendError = errno;
            return false;
        },
        [this](const sPacket&) { return host.Present(); }, true);
    replies.ExpectHostInfo(false);
    if (connect != kestro::Exchange::Answered) return false;

    uint8_t challenge[kestro::kChallengeBytes];
    // Draws bytes from 1 to 254. Masking gives 0 to 255, 254 and 255 are drawn again, and one is
    // added: 0 becomes 1 and 253 becomes 254. A zero must not occur, because the bytes travel
    // inside a null-terminated command and would cut it short. Drawing again, unlike a remainder,
    // keeps all values equally likely.
    for (uint8_t& byte : challenge) {
        uint32_t value;
        do {
            value = randomEngine() & 0xFFu;
        } while (value > 253);
        byte = static_cast<uint8_t>(value + 1);
    }
    // The prefix takes 13 characters, the challenge follows directly and a terminator closes it.
    // With 32 bytes in the array, the challenge can be at most 18 bytes long.
    char text[32] = "service20,-1,";
    const size_t prefix = std::strlen(text);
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
// Host clock
// ---------------------------------------------------------------------------

uint64_t ClientCore::Timestamp() const {
    return kestro::WallClockNs();
}

void ClientCore::RoundTripThread_Func() {
    KestroHelper::SetCurrentThreadName("Round-Trip Timing Thread");
    // The probe has its own packet because this thread sends without taking RequestLock; using
    // `commandPacket` would overwrite a request another thread is building or resending.
    sPacket probe;
    // The rate is read once, so a change takes effect only when the thread is next started. It
    // must be at least 1, and the division drops the remainder: a rate of 3 gives 333 ms.
    const int periodMs = 1000 / clock.EchoRate();
    while (!roundTrip.StopRequested()) {
        const uint8_t major = host.Version().major;
        if (major == 1 || major == 2) return;  // such hosts do not answer probes
        kestro::BuildEchoRequest(probe, Timestamp());
        if (SendToHost(&probe) == -1) KestroHelper::ProcessSocketError();
        // Waiting through the worker lets a stop request end the pause and the thread, so ExitCore
        // need not sit out the period.
        if (roundTrip.Sleep(periodMs)) return;
    }
}

void ClientCore::ProcessRoundTripResponse(const sPacket& packet) {
    dispatcher.TakeEchoReply(packet);
}

// The time now comes from the same Timestamp that stamps the echo probes, which keeps this
// calculation and the clock's measurements on one time base. The host's clock frequency is what
// relates its tick count to seconds.
double ClientCore::SecondsSinceHostTimestamp(uint64_t hostTimestamp) const {
    const uint64_t now = Timestamp();  // before the lock, so waiting for it does not age the answer
    return clock.SecondsSince(hostTimestamp, now, host.ClockFrequency());
}
