// HostRecord: what is known of the host of one connection.
//
// The record (sServerDescription) and the host's command address are written
// by the thread that takes the host's answers (the command thread, or the
// unicast listener) and by the reverse lookup (the host's name only);
// application threads copy the record out. hostMutex guards the record and is
// never held together with another lock. The receive paths test the sender of
// every datagram and read the host's protocol version and clock rate for
// every frame and echo, so those values are mirrored in atomics: written
// together with the record, under the lock, and read without it.
//
// FillServerDescription is the one mapping from a host info to the record;
// discovery fills its records with it too.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "KestroLib.h"
#include "client/Worker.h"
#include "protocol/Packet.h"
#include "protocol/WireFormat.h"

namespace kestro {

// What a host info tells of its host: the application name (up to its NUL;
// the rest of the field zero), both versions and, from the 279-byte form, the
// clock rate and the connection fields, then marked valid. A shorter form
// sets the rate to 0 and marks the connection fields invalid; their values
// stay. The address, the name and hostPresent are the caller's to set.
void FillServerDescription(const HostInfoPayload& info, sServerDescription* out);

// The reverse lookup of `address` into `name` (capacity bytes); logs a failure
// and leaves `name` untouched then.
ResultCode LookUpHostName(const uint8_t address[4], char* name, size_t capacity);

class HostRecord {
public:
    // `owner`: the engine the reverse lookup's thread works for (Worker).
    explicit HostRecord(const void* owner = nullptr);
    ~HostRecord();  // waits for a running reverse lookup
    HostRecord(const HostRecord&) = delete;
    HostRecord& operator=(const HostRecord&) = delete;

    // A connection starts (no receiving thread runs): the record is cleared
    // and `host` becomes the only accepted address, and host:commandPort
    // (host byte order) the command address.
    void Reset(in_addr host, uint16_t commandPort);

    struct Answer {
        bool accepted = false;     // the info came from the host and was stored
        bool firstAnswer = false;  // the host was not marked present before it
    };
    // A host info from `from`. Taken when the recorded address is 0.0.0.0 or
    // the sender's; from then on the sender's address and port are the host's
    // address and command address.
    Answer Accept(const HostInfoPayload& info, const sockaddr_in& from);
    // Marks the host present and logs the line that says so.
    void MarkPresent();
    bool Present() const;
    // Copies the record; false (and `out` untouched) while no host address is
    // recorded.
    bool Copy(sServerDescription* out) const;

    // The lock-free reads of the receive paths and of every send.
    // From the host's address; any sender while that is 0.0.0.0.
    bool FromHost(const sockaddr_in& from) const {
        const uint32_t host = address_.load(std::memory_order_relaxed);
        return host == 0 || from.sin_addr.s_addr == host;
    }
    // From the host's command address: the address (any while it is 0.0.0.0)
    // and the port.
    bool FromCommandAddress(const sockaddr_in& from) const {
        const uint64_t command = commandAddress_.load(std::memory_order_relaxed);
        return from.sin_port == PortOf(command) &&
               (AddressOf(command) == 0 || from.sin_addr.s_addr == AddressOf(command));
    }
    bool FromCommandPort(const sockaddr_in& from) const {
        return from.sin_port == PortOf(commandAddress_.load(std::memory_order_relaxed));
    }
    sockaddr_in CommandAddress() const;
    ProtocolVersion Version() const {
        const uint16_t word = version_.load(std::memory_order_relaxed);
        return ProtocolVersion(static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFFu));
    }
    uint64_t ClockFrequency() const { return clockFrequency_.load(std::memory_order_relaxed); }

    // The reverse lookup of the host's name, on a thread of its own: called on
    // a receiving thread, which must never wait for the resolver. While one
    // runs, another is not started (the address, and so the name, stays the
    // same within a connection).
    void StartNameLookup();
    // Waits for a running lookup (Exit, and the destructor).
    void JoinNameLookup() { lookup_.Stop(); }

private:
    // Address and port, both in network byte order, in one word, so that a
    // reader never sees the port of one host info with the address of another.
    static uint64_t Pack(uint32_t address, uint16_t port) { return static_cast<uint64_t>(address) << 16 | port; }
    static uint32_t AddressOf(uint64_t word) { return static_cast<uint32_t>(word >> 16); }
    static uint16_t PortOf(uint64_t word) { return static_cast<uint16_t>(word & 0xFFFFu); }
    // Under hostMutex: the mirrors follow the record.
    void Mirror(uint16_t commandPortNetworkOrder);

    mutable std::mutex hostMutex;
    sServerDescription serverDescription;  // guarded by hostMutex
    std::atomic<uint32_t> address_{0};
    std::atomic<uint64_t> commandAddress_{0};
    // Major << 8 | minor in one word: a decoder never sees the major of one
    // host info with the minor of another.
    std::atomic<uint16_t> version_{0};
    std::atomic<uint64_t> clockFrequency_{0};

    Worker lookup_;
    // True from a lookup's start until its last step, so a receiving thread
    // can tell a running lookup from a finished one without joining it.
    std::atomic<bool> lookupRunning_{false};
};

}  // namespace kestro
