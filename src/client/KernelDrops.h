// KernelDrops: datagrams the kernel dropped on the socket that carries the
// frames (the multicast data socket; in unicast the one socket) because its
// receive buffer was full.
//
// Two sources, the same count (the socket's own, from 0 at its creation):
// the counter the kernel attaches to datagrams received after a drop
// (SO_RXQ_OVFL), which the receiving thread stores, and the socket's row in
// /proc/net/udp, which the reader looks up when it asks. Some kernels and
// sandboxes accept the option and never attach the counter, and after the
// last datagram only the table is current, so the reader takes the larger.
// Watch runs as the socket is made, while no receiving thread runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "KestroLib.h"
#include "client/Counter.h"
#include "net/Datagram.h"

namespace kestro {

class KernelDrops {
public:
    // A connection starts: nothing watched, nothing counted.
    void Reset() {
        inode_.store(0);
        carried_.Set(0);
        seenCarried_.store(false);
        lastTable_.Set(0);
    }
    void Watch(int socket) {
        Reset();
        AskForDropCounter(socket);  // refused: the table still serves
        inode_.store(SocketInode(socket));
    }
    // The receiving thread: a datagram carried the counter.
    void Carried(uint32_t drops) {
        carried_.Set(drops);
        seenCarried_.store(true, std::memory_order_relaxed);
    }
    // Any thread. The count and its KestroKernelDropSource.
    uint64_t Read(int32_t* source) {
        uint64_t table = 0;
        const bool haveTable = ReadUdpDrops(inode_.load(std::memory_order_relaxed), &table);
        // A closed socket has no row; its last reading stands.
        if (haveTable) lastTable_.Set(table);
        const bool haveCarried = seenCarried_.load(std::memory_order_relaxed);
        const uint64_t carried = carried_.Get();
        if (haveCarried && carried >= lastTable_.Get()) {
            *source = KernelDropSource_SocketOption;
            return carried;
        }
        *source = haveTable || lastTable_.Get() > 0 ? KernelDropSource_ProcNetUdp : KernelDropSource_None;
        return lastTable_.Get();
    }

private:
    std::atomic<uint64_t> inode_{0};
    OwnedCounter carried_;  // the receiving thread's
    std::atomic<bool> seenCarried_{false};
    OwnedCounter lastTable_;  // readers store the last table reading (a plain store; any of them may)
};

}  // namespace kestro
