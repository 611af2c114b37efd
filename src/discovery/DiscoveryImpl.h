// The private state of KestroServerDiscovery. Which thread touches which
// member is described at the top of ServerDiscovery.cpp.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KestroLib.h"
#include "net/OwnedDescriptor.h"
#include "net/WakeEvent.h"
#include "protocol/Packet.h"

// The discovery state of one interface. Hidden like Impl: nested in an
// exported class, it and the containers made of it (a Debug build emits the
// vector's members) would otherwise be exported with it.
struct __attribute__((visibility("hidden"))) KestroServerDiscovery::OutstandingBroadcast {
    sockaddr_in localAddress{};                              // the interface address, port 0
    sockaddr_in broadcastAddress{};                          // directed broadcast address and discovery port
    kestro::OwnedDescriptor broadcastSocket;                 // closed when the entry goes (the destructor)
    std::vector<sKestroDiscoveredServer> discoveredServers;  // first answer first; guarded by serversMutex
    bool followupConnectSent = false;                        // the one legacy KST_CONNECT of this interface went out
};

// Hidden: nested in an exported class, it would otherwise be exported with it.
struct __attribute__((visibility("hidden"))) KestroServerDiscovery::Impl {
    Impl();
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void SendDiscoveryPacket(const OutstandingBroadcast& entry);
    void SendConnectPacket(const OutstandingBroadcast& entry);
    void DiscoveryThreadProc();

    // Stops and joins the thread if it runs. The caller holds discoveryMutex,
    // so no start can slip in between the stop and what the caller does next.
    void StopThreadLocked();

    void SendIdentity(const OutstandingBroadcast& entry, uint16_t messageId);
    void HandlePacket(OutstandingBroadcast& entry, const sPacket& packet, long received, const sockaddr_in& from);
    void HandleAnswer(OutstandingBroadcast& entry, const sPacket& packet, const sockaddr_in& from);

    // Set while no discovery runs; read by the thread.
    KestroDiscoveryCallback serverDiscoveredCallback = nullptr;
    void* serverDiscoveredContext = nullptr;

    // Appended to only by StartDiscovery with the thread stopped.
    std::vector<OutstandingBroadcast> outstandingBroadcasts;
    std::mutex discoveryMutex;  // starting, ending, and reading the hosts found
    std::mutex serversMutex;    // the entries' discoveredServers lists
    std::thread discoveryThread;
    std::atomic<bool> stopDiscovery{false};
    int64_t lastBroadcastTime = 0;  // steady clock, ns; StartDiscovery before the thread, then the thread

    // One packet each way, on the heap: 100,004 bytes is too much for a stack.
    std::unique_ptr<sPacket> receivePacket;
    std::unique_ptr<sPacket> sendPacket;
    // Wakes the thread's wait for EndDiscovery; not open if it could not be made.
    kestro::WakeEvent wake;
};

namespace kestro {
namespace discovery {

// True on the thread that runs `discovery`'s loop (and so its callback): the
// one thread that must not end, restart or destroy that discovery.
bool OnOwnThread(const KestroServerDiscovery* discovery) noexcept;

}  // namespace discovery
}  // namespace kestro
