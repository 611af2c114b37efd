// UnicastClientCore: the unicast engine. One socket carries commands, replies,
// streamed frames and echo replies; a keep-alive tells the host every 250 ms
// that this client still wants its stream.
//
// Threads: the single listener (the only reader of commandSocket; writes
// dataFrame, requestedFrame and, like the multicast command thread, the host
// record), the keep-alive thread and the round-trip thread (both only send),
// the reverse lookup, and application threads making requests.
#pragma once

#include "client/ClientCore.h"

class KESTRO_API UnicastClientCore : public ClientCore {
public:
    UnicastClientCore();
    ~UnicastClientCore() override;

    ResultCode Initialize(const char* localAddress, const char* hostAddress, int commandPort, int dataPort,
                          const char* multicastAddress) override;
    ResultCode Exit() override;
    bool Internal_IsMulticast() const override { return false; }

    // Per-datagram handling of the single listener, callable without a socket.
    void HandleUnicastDatagram(const sPacket& packet, const sockaddr_in& from, long received);

protected:
    void UnicastKeepaliveThread_Func();
    void UnicastHostListenThread_Func();

    std::thread keepAliveThread;
    std::atomic<bool> stopKeepAlive{false};

private:
    ResultCode ExitUnicast();
};
