// UnicastClientCore: the unicast engine. One socket carries commands, replies,
// streamed frames and echo replies; a keep-alive tells the host every 250 ms
// that this client still wants its stream.
//
// It differs from the multicast engine only in the steps a transport chooses
// (ClientCore::TransportSteps): how the local address is found, which socket
// factory makes the command socket, and that a keep-alive thread follows the
// host check where the multicast engine starts its data thread. The single
// listener is the command thread, whose dispatcher knows the transport.
//
// Threads: the listener (the only reader of commandSocket), the keep-alive
// and round-trip threads (both only send), the reverse lookup, and
// application threads making requests.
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

protected:
    void UnicastKeepaliveThread_Func();
    // The single listener: the command thread's loop, whose dispatcher tells
    // streamed frames from replies by the sender's port.
    void UnicastHostListenThread_Func();

    bool ChooseFirstLocalAddress(const char* hostText);
    ResultCode StartKeepAlive(const StartArguments& arguments);

    kestro::Worker keepAlive{static_cast<ClientCore*>(this)};  // "Unicast Keepalive Thread"

private:
    ResultCode ExitUnicast();
};
