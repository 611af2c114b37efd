// ClientCore: the multicast connection engine, and the base of the unicast one.
//
// Threads and what they touch:
//  - application threads: Initialize/Exit (never concurrently), requests
//    (serialised by requestMutex), GetServerDescription, the callback setter;
//  - command thread: commandSocket, commandReceivePacket, serverDescription
//    and hostCommandAddress (under hostMutex), dataDescriptions (under
//    descriptionsMutex), requestedFrame, the reply hand-over (commandMutex);
//  - data thread: dataSocket, dataPacket, dataFrame, the frame callback;
//  - every receiving thread: the packet tap (pair under packetTapMutex);
//  - round-trip thread: sends echo probes from a packet of its own;
//  - reverse lookup: serverDescription.hostComputerName (under hostMutex).
// Locks are never held together, with one exception: requestMutex is the
// outermost lock of an application request and is held while that request
// takes commandMutex or hostMutex. No worker thread ever takes requestMutex,
// and nothing is logged while it is held (a log callback may make requests).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "KestroLib.h"
#include "client/WakeEvent.h"
#include "protocol/FrameDecoder.h"
#include "protocol/Packet.h"
#include "protocol/WireFormat.h"

class KESTRO_API ClientCore {
public:
    ClientCore();
    virtual ~ClientCore();
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    virtual ResultCode Initialize(const char* localAddress, const char* hostAddress, int commandPort, int dataPort,
                                  const char* multicastAddress);
    virtual ResultCode Exit();
    virtual bool Internal_IsMulticast() const { return true; }

    ResultCode SetUserFrameReceivedCallback(KestroFrameCallback callback, void* context);
    // The installed pair, read together; a transport switch hands it to the new engine.
    void GetUserFrameReceivedCallback(KestroFrameCallback* callback, void** context);
    // The packet tap pair, set and read like the frame callback pair.
    ResultCode SetPacketTap(KestroPacketTap tap, void* context);
    void GetPacketTap(KestroPacketTap* tap, void** context);
    ResultCode GetServerDescription(sServerDescription* out);

    // Requests: one at a time per core (serialised internally).
    ResultCode Request(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength, bool quiet);
    ResultCode GetDataDescriptionList(sDataDescriptions** out);
    sFrameOfMocapData* RequestFrame();

    uint64_t Timestamp() const;
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;
    void ProcessRoundTripResponse(const sPacket& packet);

    // Decoders, with the host's protocol version from serverDescription.
    // `overCapacity` is the tally of the receive path decoding (streamed
    // frames pass theirs); null logs every over-capacity warning.
    int UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame,
                          kestro::OverCapacityCounts* overCapacity = nullptr);
    sDataDescriptions* UnpackDataDescriptions(const char* payload, int length);

    // Per-datagram handling, separated from the sockets so that tests and
    // fuzzers can drive it: `received` is the byte count recvfrom reported and
    // `from` the sender. Each runs on the thread that owns its receive path.
    void HandleCommandDatagram(const sPacket& packet, const sockaddr_in& from, long received);
    void HandleDataDatagram(const sPacket& packet, const sockaddr_in& from, long received);

protected:
    // Returns what sendto returned: bytes sent, or -1.
    int SendToHost(const sPacket* packet);

    // Reply hand-over. ClearCommandConfirmation also marks the caller as
    // waiting before the request is sent, so a reply that lands before
    // WaitForCommandConfirmation is entered is still copied for this caller.
    void ClearCommandConfirmation();
    bool WaitForCommandConfirmation(int64_t timeoutMs);
    void OnCommandConfirmed(const sPacket& reply);

    bool ValidateHostConnection();
    void SetHostPresent();
    void AcceptHostInfo(const sPacket& packet, const sockaddr_in& from);

    ResultCode InitializeCommandListener();
    ResultCode InitializeDataListener();
    void GetHostName_ASync();
    ResultCode GetHostByAddr(const uint8_t address[4], char* name, size_t nameCapacity);

    void HostListenThread_Func();
    void ReadDataThread_Func();
    void RoundTripThread_Func();

    // Shared by both engines.
    ResultCode PrepareStart(int commandPort, int dataPort);
    void ResetConnectionRecords(uint32_t host);
    void StopAndJoin(std::thread& thread, std::atomic<bool>& stopFlag, kestro::WakeEvent* wake);
    void StopTimedThread(std::thread& thread, std::atomic<bool>& stopFlag);
    // Sleeps up to `ms`, returning early (true) once `stopFlag` is set.
    bool SleepUnlessStopped(std::atomic<bool>& stopFlag, int ms);
    ResultCode ExitCore();
    void DeliverFrame();
    bool HostVersionKnown() const { return HostVersion().Known(); }
    kestro::ProtocolVersion HostVersion() const;
    void StoreHostVersion(uint8_t major, uint8_t minor);
    bool FromKnownHost(const sockaddr_in& from) const;
    uint16_t HostCommandPort() const;
    void StoreDescriptions(sDataDescriptions* list);
    void RequestSizeCommandReceiveBuffer();
    // Starts a worker running `body`; if the system cannot start it,
    // whatever already runs is stopped before the error propagates.
    template <class Body>
    void StartThread(std::thread& thread, Body body) {
        try {
            thread = std::thread(std::move(body));
        } catch (...) {
            Exit();
            throw;
        }
    }

    using Handler = void (ClientCore::*)(const sPacket&, const sockaddr_in&, long);
    // Wait, receive into `buffer`, show it to the packet tap as `channel`,
    // hand it to `handler`, until `stopFlag` is set.
    void ReceiveLoop(int socket, const kestro::WakeEvent& wake, int waitMs, std::atomic<bool>& stopFlag,
                     sPacket& buffer, int channel, Handler handler);
    // Shows one received datagram to the packet tap. Without a tap this is a
    // single relaxed load, so the receive path pays nothing for the feature.
    void TapDatagram(const sPacket& buffer, long received, const sockaddr_in& from, int channel) {
        if (packetTapInstalled.load(std::memory_order_relaxed)) CallPacketTap(buffer, received, from, channel);
    }
    void CallPacketTap(const sPacket& buffer, long received, const sockaddr_in& from, int channel);
    // The command thread's loop; the unicast listener runs it with its own handler.
    void CommandReceiveLoop(Handler handler);
    // Replies and frames that only the connected host may send: confirm a
    // request, feed the clock, or (unicast) deliver a streamed frame.
    void HandleReply(const sPacket& packet, const sockaddr_in& from, bool unicast);
    // Start-up steps both engines share; each logs its own failure.
    bool HostTextGiven(const char* hostText);
    bool AdoptLocalAddressText(const char* localText);
    bool AdoptHostAddress(const char* hostText);

    // What is known of the host; written by the command thread and the
    // reverse lookup, copied by application threads. Guarded by hostMutex.
    sServerDescription serverDescription;
    // The newest decoded list; owned by the core until a caller receives it,
    // then set to null. Guarded by descriptionsMutex.
    sDataDescriptions* dataDescriptions = nullptr;

    sPacket commandPacket;         // application threads, under requestMutex
    sPacket dataPacket;            // data thread only
    sPacket commandReceivePacket;  // command thread (or unicast listener) only
    sPacket replyPacket;           // written under commandMutex, read by the requester

    sFrameOfMocapData dataFrame;  // data thread (unicast: the listener)
    // Over-capacity input in the streamed frames of this connection: the
    // thread that decodes dataFrame owns it; cleared when a connection starts.
    // Requested frames, fetched one at a time, log every warning.
    kestro::OverCapacityCounts streamOverCapacity;
    sFrameOfMocapData requestedFrame;  // command thread; read by the requester once confirmed

    std::mt19937 randomEngine;

    bool initialized = false;
    bool socketsInitialized = false;
    in_addr localAddress;
    in_addr multicastAddress;
    in_addr hostAddress;
    sockaddr_in hostCommandAddress;  // guarded by hostMutex
    uint16_t commandLocalPort = 0;
    uint16_t commandPort = 1510;
    uint16_t dataPort = 1511;
    int commandSocket = -1;
    int dataSocket = -1;

    std::mutex commandMutex;
    std::atomic<bool> awaitingReply{false};
    std::atomic<bool> replyReceived{false};
    // True while the handshake waits for KST_HOST_INFO. A host answers every
    // KST_CONNECT, so a second answer to a retried connect can arrive while the
    // host check waits; it refreshes the host record but must not be taken as
    // the check's reply.
    std::atomic<bool> awaitingHostInfo{false};
    std::condition_variable commandCondition;

    std::thread commandListenThread;
    std::atomic<bool> stopCommandListen{false};
    std::thread dataReadThread;
    std::atomic<bool> stopDataRead{false};
    // The reverse lookup. Started and joined by the receiving thread once it
    // has finished, by Exit while it runs; the flag is true from its start
    // until its last step.
    std::thread hostNameThread;
    std::atomic<bool> hostNameLookupRunning{false};

    int32_t echoRate = 4;
    std::thread roundTripThread;
    std::atomic<bool> stopRoundTrip{false};

    // The clock reference (the three echo times), guarded by clockMutex;
    // cleared whenever a connection starts, zero meaning no estimate.
    mutable std::mutex clockMutex;
    uint64_t localClockFrequency = 1000000000ULL;
    uint64_t echoSendTime = 0;
    uint64_t echoReceiveTime = 0;
    uint64_t echoHostTime = 0;

    // The pair is always read and written together under callbackMutex.
    std::mutex callbackMutex;
    KestroFrameCallback frameCallback = nullptr;
    void* frameCallbackContext = nullptr;

    // The packet tap pair, read and written together under packetTapMutex; the
    // flag only says whether a tap may be installed, so receivers without one
    // never take the lock.
    std::mutex packetTapMutex;
    KestroPacketTap packetTap = nullptr;
    void* packetTapContext = nullptr;
    std::atomic<bool> packetTapInstalled{false};

    // Guards serverDescription and hostCommandAddress; never held with another.
    mutable std::mutex hostMutex;
    // Mirrors of serverDescription fields that the receive paths read for
    // every datagram, updated together with the record under hostMutex.
    std::atomic<uint32_t> hostIp{0};
    // Major and minor protocol version in one word (major << 8 | minor), so
    // that a decoder never sees the major of one host info with the minor of
    // another.
    std::atomic<uint16_t> hostVersion{0};
    std::atomic<uint64_t> hostClockFrequency{0};

    std::mutex descriptionsMutex;

    // Serialises application requests (and the handshake) on one core.
    std::mutex requestMutex;

    // Wakes the command and data threads out of their waits on Exit.
    kestro::WakeEvent commandWake;
    kestro::WakeEvent dataWake;
    // Wakes the round-trip and keep-alive threads out of their sleeps.
    std::mutex sleepMutex;
    std::condition_variable sleepCondition;

private:
    // The bodies of Request and ValidateHostConnection, run under
    // requestMutex. They log nothing: their callers report the outcome once
    // the lock is released. A failed send leaves its errno in `sendError`.
    ResultCode RequestLocked(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength);
    bool ValidateHostConnectionLocked(int* sendError);
};
