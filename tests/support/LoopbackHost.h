// A test host on 127.0.0.1 with a fresh multicast group and data port, and
// the connect parameters that reach it. Needs the test host (kestro_host).
#pragma once

#include <cstdint>
#include <cstring>

#include "KestroLib.h"
#include "TestHost.h"
#include "support/Net.h"

namespace kestro_test {

inline kestro::host::HostOptions LoopbackHost(bool multicast, double frameRate = 200) {
    kestro::host::HostOptions o;
    o.address = "127.0.0.1";
    o.multicast = multicast;
    o.multicastGroup = FreshGroup();
    o.dataPort = FreeUdpPort();
    o.frameRate = frameRate;
    return o;
}

inline sKestroClientConnectParams ParamsFor(const kestro::host::HostOptions& o, uint16_t commandPort) {
    sKestroClientConnectParams p;
    std::memset(&p, 0, sizeof(p));
    p.connectionType = o.multicast ? ConnectionType_Multicast : ConnectionType_Unicast;
    p.serverCommandPort = commandPort;
    p.serverDataPort = o.dataPort;
    p.serverAddress = "127.0.0.1";
    p.localAddress = "127.0.0.1";
    p.multicastAddress = o.multicastGroup.c_str();
    return p;
}

}  // namespace kestro_test
