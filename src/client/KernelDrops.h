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
// Watch runs as the socket is made, while no receiving thread runs; Unwatch
// just before it closes, once no receiving thread runs, so that the count
// read after a disconnect is the socket's last, not whatever a reader last
// happened to see.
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
        lastTable_.store(0);
        tableRead_.store(false);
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
    // The socket is about to close: its last reading stands from here on.
    void Unwatch() {
        int32_t source;
        Read(&source);
        inode_.store(0);
    }
    // Any thread. The count and its KestroKernelDropSource.
    uint64_t Read(int32_t* source) {
        uint64_t table = 0;
        const bool haveTable = ReadUdpDrops(inode_.load(std::memory_order_relaxed), &table);
        if (haveTable) {
            // The count only grows; a reader that read before another must not
            // put back its older value.
            uint64_t last = lastTable_.load(std::memory_order_relaxed);
            while (table > last && !lastTable_.compare_exchange_weak(last, table, std::memory_order_relaxed)) {
            }
            tableRead_.store(true, std::memory_order_relaxed);
        }
        const uint64_t lastTable = lastTable_.load(std::memory_order_relaxed);
        const bool haveCarried = seenCarried_.load(std::memory_order_relaxed);
        const uint64_t carried = carried_.Get();
        if (haveCarried && carried >= lastTable) {
            *source = KernelDropSource_SocketOption;
            return carried;
        }
        *source = tableRead_.load(std::memory_order_relaxed) ? KernelDropSource_ProcNetUdp : KernelDropSource_None;
        return lastTable;
    }

private:
    std::atomic<uint64_t> inode_{0};  // 0: no socket watched (none yet, or closed)
    OwnedCounter carried_;            // the receiving thread's
    std::atomic<bool> seenCarried_{false};
    std::atomic<uint64_t> lastTable_{0};  // the highest table reading; any reader raises it
    std::atomic<bool> tableRead_{false};  // the socket's row was found at least once
};

}  // namespace kestro
