// ClientCore: the multicast connection engine, and the base of the unicast one.
//
// It wires small parts together (docs/ARCHITECTURE.md draws them):
//  - host (HostRecord): what is known of the host, and its name lookup;
//  - replies (ReplySlot): one request at a time and the hand-over of its reply;
//  - clock (HostClock): the echo reference behind SecondsSinceHostTimestamp;
//  - stream (FrameStream): streamed frames and the application's callback;
//  - tap (PacketTap): the application's view of every datagram that enters;
//  - dispatcher (Dispatcher): what each received datagram means;
//  - the sockets (OwnedDescriptor) and the threads (Worker).
//
// Threads and what they touch:
//  - application threads: Initialize and Exit (never at the same time as
//    each other or another call), requests, GetServerDescription, the setters;
//  - the command thread, "Host Listen Thread": reads commandSocket into
//    commandReceivePacket, shows each datagram to the tap and dispatches it;
//  - the data thread, "Read Data Thread": the same with dataSocket and dataPacket;
//  - the round-trip thread: sends echo probes from a packet of its own;
//  - the host record's reverse lookup.
// Locks, each inside its part: hostMutex (HostRecord), requestMutex and
// replyMutex (ReplySlot), clockMutex (HostClock), the setters' lock of the
// callback and tap pairs (CallbackPair; readers take none), and each
// worker's sleep. None is held with another, except that requestMutex, the
// outermost lock of a request, is held while the request takes replyMutex or
// hostMutex. No worker takes requestMutex, and nothing is logged while it is
// held (a log callback may make requests).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>

#include "KestroLib.h"
#include "client/Dispatcher.h"
#include "client/FrameStream.h"
#include "client/HostClock.h"
#include "client/HostRecord.h"
#include "client/KernelDrops.h"
#include "client/PacketTap.h"
#include "client/ReplySlot.h"
#include "client/Worker.h"
#include "net/OwnedDescriptor.h"
#include "protocol/FrameDecoder.h"
#include "protocol/Packet.h"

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

    // The stream health counters, every field of the record (the size aside).
    void ReadStreamStats(sKestroStreamStats* out);
    // The newest streamed frame (FrameMailbox::Take). Safe while Exit runs on
    // another thread: Exit wakes it and returns once it has left.
    ResultCode WaitForFrame(sFrameOfMocapData* out, int timeoutMs);

    uint64_t Timestamp() const;
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;
    void ProcessRoundTripResponse(const sPacket& packet);

    // The decoders, with the host's protocol version. `overCapacity` tallies
    // over-capacity input (null: every warning is logged).
    int UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame,
                          kestro::OverCapacityCounts* overCapacity = nullptr);
    sDataDescriptions* UnpackDataDescriptions(const char* payload, int length);

protected:
    // The engine of a transport; the unicast engine passes its own.
    explicit ClientCore(kestro::Transport transport);

    // Returns what the send returned: bytes sent, or -1 (errno set).
    int SendToHost(const sPacket* packet);

    // One attempt's reply hand-over (ReplySlot).
    void ClearCommandConfirmation();
    bool WaitForCommandConfirmation(int64_t timeoutMs);
    void OnCommandConfirmed(const sPacket& reply);

    bool ValidateHostConnection();
    void SetHostPresent();

    ResultCode InitializeCommandListener();
    ResultCode InitializeDataListener();
    void GetHostName_ASync();
    ResultCode GetHostByAddr(const uint8_t address[4], char* name, size_t nameCapacity);

    void HostListenThread_Func();
    void ReadDataThread_Func();
    void RoundTripThread_Func();

    // What the transports do differently while a connection starts; the
    // rest of the start is one path (Start).
    struct StartArguments {
        const char* localAddress;
        const char* hostAddress;
        int commandPort;
        int dataPort;
        const char* multicastAddress;
    };
    struct TransportSteps {
        // Chooses localAddress when the application names none; logs why not.
        bool (ClientCore::*chooseLocalAddress)(const char* hostText);
        // The command socket's factory (KestroHelper).
        int (*openCommandSocket)(unsigned int localAddress, unsigned short port);
        // Starts what follows a passed host check, before the round-trip thread.
        ResultCode (ClientCore::*startStream)(const StartArguments& arguments);
        // The command thread's body: HostListenThread_Func, or the unicast
        // engine's single listener.
        void (*listen)(ClientCore& core);
    };
    ResultCode Start(const StartArguments& arguments, const TransportSteps& steps);
    // Stops every worker of the core in the fixed order and closes the sockets.
    ResultCode ExitCore();

    bool ChooseBestLocalAddress(const char* hostText);
    ResultCode StartMulticastStream(const StartArguments& arguments);
    // Starts `worker` on `body`; if the system cannot start a thread, what
    // already runs is stopped (Exit) before the error propagates.
    template <class Body>
    void StartWorker(kestro::Worker& worker, Body&& body) {
        StartReceiver(worker, -1, std::forward<Body>(body));
    }
    // The same for a body that waits in receives on `socket` (Worker::StartReceiving).
    template <class Body>
    void StartReceiver(kestro::Worker& worker, int socket, Body&& body) {
        try {
            worker.StartReceiving(socket, std::forward<Body>(body));
        } catch (...) {
            Exit();
            throw;
        }
    }
    // Receives into `buffer` (each receive waiting up to `waitMs`), shows the
    // datagram to the tap and dispatches it, until `worker` is stopped: the
    // one place a datagram enters the engine. `worker` was started with
    // `socket` as the socket it receives from.
    void ReceiveLoop(int socket, kestro::Worker& worker, int waitMs, sPacket& buffer, kestro::Socket arrivedOn);

    kestro::HostRecord host{this};
    kestro::ReplySlot replies;
    kestro::HostClock clock;
    kestro::FrameStream stream;
    kestro::PacketTap tap;
    kestro::Dispatcher dispatcher;
    kestro::KernelDrops kernelDrops;  // of the socket that carries the frames

    sPacket commandPacket;         // application threads, under the request lock
    sPacket dataPacket;            // data thread only
    sPacket commandReceivePacket;  // command thread (or unicast listener) only

    std::mt19937 randomEngine;  // the host check's challenge; the starting thread only

    bool initialized = false;
    bool socketsInitialized = false;
    in_addr localAddress;
    in_addr multicastAddress;
    in_addr hostAddress;
    uint16_t commandLocalPort = 0;
    uint16_t commandPort = 1510;
    uint16_t dataPort = 1511;
    kestro::OwnedDescriptor commandSocket;
    kestro::OwnedDescriptor dataSocket;

    // Every thread of the engine names it as its owner (Worker), so that a
    // call from inside a callback can be told from an application thread.
    kestro::Worker commandListener{this};  // "Host Listen Thread" (and the unicast listener)
    // What commandListener runs; set by Start from the transport's steps.
    void (*listenerBody)(ClientCore& core) = nullptr;
    kestro::Worker dataReader{this};  // "Read Data Thread"
    kestro::Worker roundTrip{this};   // "Round-Trip Timing Thread"

private:
    // The bodies of Request and ValidateHostConnection, run under the request
    // lock. They log nothing: their callers report the outcome once the lock
    // is released. A failed send leaves its errno in `sendError`.
    ResultCode RequestLocked(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength);
    bool ValidateHostConnectionLocked(int* sendError);
};
