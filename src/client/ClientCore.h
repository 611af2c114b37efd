// ClientCore: the multicast connection engine, and the base of the unicast one.
//
// Threads and what they touch (see the .cpp for the full picture):
//  - application threads: Initialize/Exit (never concurrently), requests
//    (serialised by requestMutex), GetServerDescription, the callback setter;
//  - command thread: commandSocket, commandReceivePacket, serverDescription,
//    hostCommandAddress, dataDescriptions, requestedFrame;
//  - data thread: dataSocket, dataPacket, dataFrame, the frame callback;
//  - round-trip thread: sends echo probes from a packet of its own;
//  - reverse lookup: serverDescription.hostComputerName.
// Locks are never held together.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

#include "KestroLib.h"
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
    ResultCode GetServerDescription(sServerDescription* out);

    // Requests: one at a time per core (serialised internally).
    ResultCode Request(const char* command, int attempts, int timeoutMs, void** reply, int* replyLength, bool quiet);
    ResultCode GetDataDescriptionList(sDataDescriptions** out);
    sFrameOfMocapData* RequestFrame();

    uint64_t Timestamp() const;
    double SecondsSinceHostTimestamp(uint64_t hostTimestamp) const;
    void ProcessRoundTripResponse(const sPacket& packet);

    // Decoders, with the host's protocol version from serverDescription.
    int UnpackFrameOfData(const char* payload, int length, sFrameOfMocapData* frame);
    sDataDescriptions* UnpackDataDescriptions(const char* payload, int length);

protected:
    // Members, threads and the remaining operations of the engine follow here.
};
