// KestroServerDiscovery: one broadcast socket per running IPv4 interface and
// one thread that repeats the discovery every five seconds and collects the
// hosts that answer.
//
// Threads and locks:
//  - application threads call Start/End/GetAll* and the destructor; they hold
//    discoveryMutex for the whole of StartDiscovery, EndDiscovery (including
//    the join) and GetAllDiscoveredServers;
//  - the discovery thread never takes discoveryMutex and never changes the
//    entry list. It alone writes the entries' discoveredServers lists and
//    followupConnectSent flags while it runs;
//  - serversMutex guards the discoveredServers lists: the thread holds it only
//    around the duplicate check and around the append (never across the
//    callback), GetAllDiscoveredServers holds it during the copy.
// The thread only ever holds serversMutex; GetAllDiscoveredServers takes it
// inside discoveryMutex, the one place the two are held together, so the pair
// cannot deadlock and the thread never waits for discoveryMutex.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "KestroLib.h"
#include "client/HostRecord.h"
#include "discovery/DiscoveryImpl.h"
#include "log/Log.h"
#include "net/Addresses.h"
#include "net/Datagram.h"
#include "net/Netlink.h"
#include "protocol/Packet.h"

namespace {

constexpr unsigned short kDefaultDiscoveryPort = 1510;
constexpr int64_t kCycleIntervalNs = 5'000'000'000LL;
constexpr int kAnswerWaitMs = 100;

int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

using kestro::DottedAddress;

void CopyDotted(char (&out)[16], in_addr a) {
    DottedAddress d(a);
    std::memset(out, 0, sizeof(out));
    std::memcpy(out, d.text, std::strlen(d.text));  // at most 15 characters
}

// The discovery whose loop runs on this thread; null on every other thread.
thread_local const KestroServerDiscovery* tRunningDiscovery = nullptr;

}  // namespace

bool kestro::discovery::OnOwnThread(const KestroServerDiscovery* discovery) noexcept {
    return discovery && tRunningDiscovery == discovery;
}

KestroServerDiscovery::Impl::Impl() : receivePacket(new sPacket()), sendPacket(new sPacket()) {
    // Without a wake event EndDiscovery still returns, after at most one
    // 100 ms wait of the thread.
    wake.Open();
}

KestroServerDiscovery::Impl::~Impl() = default;

KestroServerDiscovery::KestroServerDiscovery() : impl(new Impl()) {
    KestroHelper::InitializeSockets();
}

KestroServerDiscovery::~KestroServerDiscovery() {
    EndDiscovery();
    // The sockets close with their entries, before the socket layer is
    // released: a platform that needs UninitializeSockets frees what they use.
    impl->outstandingBroadcasts.clear();
    KestroHelper::UninitializeSockets();
    delete impl;
}

std::vector<KestroServerDiscovery::InterfacePair> KestroServerDiscovery::GetAllInterfaceBroadcasts() const {
    std::vector<InterfacePair> result;
    ifaddrs* raw = nullptr;
    if (kestro::netlink::GetIfAddrs(&raw) != 0) {
        std::perror("getifaddrs");
        return result;
    }
    // Released on every way out, a failed append included.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, kestro::netlink::FreeIfAddrs);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!(entry->ifa_flags & IFF_RUNNING)) continue;
        // An entry without address or netmask cannot give a broadcast address.
        if (!entry->ifa_addr || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in address;
        sockaddr_in netmask;
        std::memcpy(&address, entry->ifa_addr, sizeof(address));
        std::memcpy(&netmask, entry->ifa_netmask, sizeof(netmask));

        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr = address.sin_addr;
        // Computed from address and mask: the enumeration's own broadcast
        // field is absent on some interfaces and is not relied on.
        sockaddr_in broadcast{};
        broadcast.sin_family = AF_INET;
        broadcast.sin_addr.s_addr = ~netmask.sin_addr.s_addr | address.sin_addr.s_addr;
        result.emplace_back(local, broadcast);

        KLOG_DEBUG("Server Discovery: Discovering on interface '%s' (Local %s, subnet %s, broadcast %s)",
                   entry->ifa_name ? entry->ifa_name : "", DottedAddress(address.sin_addr).text,
                   DottedAddress(netmask.sin_addr).text, DottedAddress(broadcast.sin_addr).text);
    }
    return result;
}

bool KestroServerDiscovery::StartDiscovery(unsigned short port) {
    if (port == 0) port = kDefaultDiscoveryPort;
    std::vector<InterfacePair> pairs = GetAllInterfaceBroadcasts();
    for (InterfacePair& pair : pairs) pair.second.sin_port = htons(port);
    return StartDiscovery(pairs);
}

bool KestroServerDiscovery::StartDiscovery(const std::vector<InterfacePair>& interfaces) {
    // The stop and the start happen under one hold of the lock: a second
    // caller between them would change the entry list under the new thread,
    // or find the thread handle already taken.
    std::lock_guard<std::mutex> lock(impl->discoveryMutex);
    impl->StopThreadLocked();
    if (interfaces.empty()) return false;
    for (const InterfacePair& pair : interfaces) {
        // Port 0: the system picks the local port; only the address binds.
        OutstandingBroadcast entry;
        entry.broadcastSocket =
            kestro::OwnedDescriptor(KestroHelper::CreateSocketForBroadcasting(pair.first.sin_addr.s_addr, 0));
        if (entry.broadcastSocket.Get() == -1) continue;  // already reported by the socket helper
        entry.localAddress = pair.first;
        entry.localAddress.sin_port = 0;
        entry.broadcastAddress = pair.second;
        entry.followupConnectSent = false;
        // The thread is stopped and discoveryMutex keeps readers out.
        impl->outstandingBroadcasts.push_back(std::move(entry));
    }
    if (impl->outstandingBroadcasts.empty()) return false;

    impl->lastBroadcastTime = SteadyNowNs();
    for (const OutstandingBroadcast& entry : impl->outstandingBroadcasts) impl->SendDiscoveryPacket(entry);
    // A failed thread start throws (std::system_error, std::bad_alloc); the lock guard releases
    // discoveryMutex and the entries stay for a later start or the destructor.
    Impl* self = impl;
    const KestroServerDiscovery* owner = this;
    impl->discoveryThread = std::thread([self, owner] {
        tRunningDiscovery = owner;
        self->DiscoveryThreadProc();
    });
    return true;
}

bool KestroServerDiscovery::EndDiscovery() {
    std::lock_guard<std::mutex> lock(impl->discoveryMutex);
    impl->StopThreadLocked();
    return true;
}

void KestroServerDiscovery::SetServerDiscoveredCallback(KestroDiscoveryCallback callback, void* context) {
    impl->serverDiscoveredCallback = callback;
    impl->serverDiscoveredContext = context;
}

std::vector<sKestroDiscoveredServer> KestroServerDiscovery::GetAllDiscoveredServers() const {
    std::lock_guard<std::mutex> lock(impl->discoveryMutex);
    std::lock_guard<std::mutex> servers(impl->serversMutex);
    std::vector<sKestroDiscoveredServer> all;
    for (const OutstandingBroadcast& entry : impl->outstandingBroadcasts)
        all.insert(all.end(), entry.discoveredServers.begin(), entry.discoveredServers.end());
    return all;
}

// ---------------------------------------------------------------------------
// Impl: the sending and the discovery thread.

void KestroServerDiscovery::Impl::StopThreadLocked() {
    if (!discoveryThread.joinable()) return;
    stopDiscovery.store(true);
    wake.Signal();
    discoveryThread.join();
    wake.Reset();
}

void KestroServerDiscovery::Impl::SendIdentity(const OutstandingBroadcast& entry, uint16_t messageId) {
    // sendPacket is used by StartDiscovery before the thread starts and by
    // the thread afterwards, never by both at once.
    kestro::BuildClientIdentity(*sendPacket, messageId);
    if (kestro::SendDatagram(entry.broadcastSocket.Get(), sendPacket.get(),
                             static_cast<size_t>(kestro::WireSize(*sendPacket)), entry.broadcastAddress) < 0)
        KestroHelper::ProcessSocketError();
}

void KestroServerDiscovery::Impl::SendDiscoveryPacket(const OutstandingBroadcast& entry) {
    SendIdentity(entry, KST_DISCOVERY);
}

void KestroServerDiscovery::Impl::SendConnectPacket(const OutstandingBroadcast& entry) {
    SendIdentity(entry, KST_CONNECT);
}

void KestroServerDiscovery::Impl::DiscoveryThreadProc() {
    KestroHelper::SetCurrentThreadName("Server Discovery Thread");
    // The entry list does not change while this thread runs, so the poll set
    // is built once, in the order of the entries.
    std::vector<int> sockets;
    for (const OutstandingBroadcast& entry : outstandingBroadcasts) sockets.push_back(entry.broadcastSocket.Get());
    kestro::PollSet poll(sockets, wake);

    for (;;) {
        if (stopDiscovery.load()) {
            stopDiscovery.store(false);
            return;
        }
        int64_t now = SteadyNowNs();
        if (now - lastBroadcastTime > kCycleIntervalNs) {
            lastBroadcastTime = now;
            for (const OutstandingBroadcast& entry : outstandingBroadcasts) SendDiscoveryPacket(entry);
        }
        const kestro::WaitResult wait = poll.Wait(kAnswerWaitMs);
        if (wait == kestro::WaitResult::Error) {
            KestroHelper::ProcessSocketError();
            continue;
        }
        if (wait != kestro::WaitResult::Readable) continue;  // a stop is seen at the top
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (!poll.Readable(i)) continue;
            OutstandingBroadcast& entry = outstandingBroadcasts[i];
            sockaddr_in from;
            const long received =
                kestro::ReceiveDatagram(entry.broadcastSocket.Get(), receivePacket.get(), sizeof(sPacket), &from);
            if (received < 0) {
                KestroHelper::ProcessSocketError();
                continue;
            }
            HandlePacket(entry, *receivePacket, received, from);
        }
    }
}

void KestroServerDiscovery::Impl::HandlePacket(OutstandingBroadcast& entry, const sPacket& packet, long received,
                                               const sockaddr_in& from) {
    // Only what arrived is read: a datagram shorter than its header says, or
    // a host info shorter than its layout, would otherwise be completed with
    // bytes of an earlier packet left in the buffer.
    if (!kestro::DatagramComplete(packet, received)) {
        KLOG_DEBUG("Server Discovery: Dropped a %ld-byte datagram that is shorter than its header announces.",
                   received);
        return;
    }
    if (packet.messageId == KST_HOST_INFO) {
        HandleAnswer(entry, packet, from);
    } else if (packet.messageId == KST_UNRECOGNIZED_REQUEST && !entry.followupConnectSent) {
        entry.followupConnectSent = true;
        KLOG_DEBUG(
            "Server Discovery: Received KST_UNRECOGNIZED_REQUEST from legacy server on %s; sending followup "
            "KST_CONNECT",
            DottedAddress(entry.localAddress.sin_addr).text);
        SendConnectPacket(entry);
    }
}

void KestroServerDiscovery::Impl::HandleAnswer(OutstandingBroadcast& entry, const sPacket& packet,
                                               const sockaddr_in& from) {
    uint8_t senderBytes[4];
    std::memcpy(senderBytes, &from.sin_addr.s_addr, 4);
    {
        std::lock_guard<std::mutex> servers(serversMutex);
        for (const sKestroDiscoveredServer& known : entry.discoveredServers)
            if (std::memcmp(known.serverDescription.hostComputerAddress, senderBytes, 4) == 0) return;
    }

    kestro::HostInfoPayload info;
    if (!kestro::ParseHostInfo(packet, &info)) {
        KLOG_DEBUG("Server Discovery: Dropped a %d-byte host info from %s that is too short to describe a host.",
                   packet.nDataBytes, DottedAddress(from.sin_addr).text);
        return;
    }

    sKestroDiscoveredServer record{};
    CopyDotted(record.localAddress, entry.localAddress.sin_addr);
    CopyDotted(record.serverAddress, from.sin_addr);
    record.serverCommandPort = ntohs(entry.broadcastAddress.sin_port);
    sServerDescription& d = record.serverDescription;
    d.hostPresent = true;
    std::memcpy(d.hostComputerAddress, senderBytes, 4);
    kestro::FillServerDescription(info, &d);

    // No lock across the callback: it may take as long as it likes.
    if (serverDiscoveredCallback) serverDiscoveredCallback(&record, serverDiscoveredContext);

    std::lock_guard<std::mutex> servers(serversMutex);
    entry.discoveredServers.push_back(record);
}
