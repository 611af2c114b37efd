/*
 * Keeps one connection's host record and the atomic mirrors that are read without the lock. Reset
 * clears the record and sets the expected address, Accept filters and stores host infos, and
 * MarkPresent sets the flag that Accept reads to report a first answer. Mirror republishes the
 * address, version and clock rate whenever Reset or Accept changes them. The name arrives
 * separately, from a lookup thread that takes the lock only to store its result.
 */
#include "client/HostRecord.h"

#include <arpa/inet.h>

#include <cstring>
#include <exception>

#include "log/Log.h"
#include "net/Addresses.h"

namespace kestro {

void FillServerDescription(const HostInfoPayload& info, sServerDescription* out) {
    // Only the name itself: whatever the host left after its NUL stays out.
    std::memset(out->hostApp, 0, sizeof(out->hostApp));
    // Stopping one byte short of the field leaves the last zero in place, so a name that fills the
    // field is still terminated.
    std::memcpy(out->hostApp, info.hostApp, strnlen(info.hostApp, sizeof(out->hostApp) - 1));
    std::memcpy(out->hostAppVersion, info.hostAppVersion, 4);
    std::memcpy(out->protocolVersion, info.protocolVersion, 4);
    if (info.extended) {
        out->connectionInfoValid = true;
        out->highResClockFrequency = info.highResClockFrequency;
        out->connectionDataPort = info.dataPort;
        out->connectionMulticast = info.multicast != 0;
        std::memcpy(out->connectionMulticastAddress, info.multicastAddress, 4);
    } else {
        out->highResClockFrequency = 0;
        out->connectionInfoValid = false;
    }
}

ResultCode LookUpHostName(const uint8_t address[4], char* name, size_t capacity) {
    if (ReverseLookup(address, name, capacity)) return Result_Ok;
    in_addr a;
    std::memcpy(&a, address, 4);
    KLOG_ERROR("[Client] Unable to get host information for %s.", DottedAddress(a).text);
    return Result_NetworkError;
}

HostRecord::HostRecord(const void* owner) : lookup_(owner) {
    std::memset(&serverDescription, 0, sizeof(serverDescription));
}

HostRecord::~HostRecord() {
    // The lookup thread writes to this object's members, so it must have ended before they are
    // destroyed.
    JoinNameLookup();
}

// The caller holds hostMutex and has already updated the record. The port is passed in because it
// is taken from the socket address or the Reset argument, not from the record. These are separate
// stores, so a reader combining two mirrors may see one old and one new.
void HostRecord::Mirror(uint16_t commandPortNetworkOrder) {
    uint32_t address;
    std::memcpy(&address, serverDescription.hostComputerAddress, 4);  // both in network byte order
    address_.store(address);
    commandAddress_.store(Pack(address, commandPortNetworkOrder));
    // Version 3.1 becomes 0x0301, which Version() splits again.
    version_.store(
        static_cast<uint16_t>(serverDescription.protocolVersion[0] << 8 | serverDescription.protocolVersion[1]));
    clockFrequency_.store(serverDescription.highResClockFrequency);
}

void HostRecord::Reset(in_addr host, uint16_t commandPort) {
    std::lock_guard<std::mutex> lock(hostMutex);
    std::memset(&serverDescription, 0, sizeof(serverDescription));
    std::memcpy(serverDescription.hostComputerAddress, &host.s_addr, 4);
    // Converted here because Accept passes a port already in network byte order, and the mirror
    // must hold one form.
    Mirror(htons(commandPort));
}

HostRecord::Answer HostRecord::Accept(const HostInfoPayload& info, const sockaddr_in& from) {
    Answer answer;
    std::lock_guard<std::mutex> lock(hostMutex);
    // All four bytes are compared: 0.0.0.0 means "not known yet", and only
    // then may any sender answer.
    uint32_t recorded;
    std::memcpy(&recorded, serverDescription.hostComputerAddress, 4);
    // A refused info leaves record and mirrors as they were, and both answer flags stay false.
    if (recorded != 0 && recorded != from.sin_addr.s_addr) return answer;
    answer.accepted = true;
    // Nothing in this method sets hostPresent, so each accepted info counts as a first answer
    // until MarkPresent runs.
    answer.firstAnswer = !serverDescription.hostPresent;
    FillServerDescription(info, &serverDescription);
    std::memcpy(serverDescription.hostComputerAddress, &from.sin_addr.s_addr, 4);
    // Every later command goes where this answer came from.
    Mirror(from.sin_port);
    return answer;
}

void HostRecord::MarkPresent() {
    // Logging works from a copy, so the lock is not held while the line is written.
    sServerDescription copy;
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        serverDescription.hostPresent = true;
        copy = serverDescription;
    }
    KLOG_INFO("[Client] Host information received. (HostApp: %s  HostVer: %d.%d.%d.%d  HostIP: %d.%d.%d.%d (%s)",
              copy.hostApp, copy.hostAppVersion[0], copy.hostAppVersion[1], copy.hostAppVersion[2],
              copy.hostAppVersion[3], copy.hostComputerAddress[0], copy.hostComputerAddress[1],
              copy.hostComputerAddress[2], copy.hostComputerAddress[3], copy.hostComputerName);
}

bool HostRecord::Present() const {
    std::lock_guard<std::mutex> lock(hostMutex);
    return serverDescription.hostPresent;
}

bool HostRecord::Copy(sServerDescription* out) const {
    std::lock_guard<std::mutex> lock(hostMutex);
    if (serverDescription.hostComputerAddress[0] == 0) return false;
    *out = serverDescription;
    return true;
}

sockaddr_in HostRecord::CommandAddress() const {
    // A single load supplies both address and port, so they come from the same update. Both are
    // already in network byte order and need no conversion.
    const uint64_t command = commandAddress_.load(std::memory_order_relaxed);
    sockaddr_in to;
    std::memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = AddressOf(command);
    to.sin_port = PortOf(command);
    return to;
}

void HostRecord::StartNameLookup() {
    if (lookupRunning_.load()) {
        KLOG_DEBUG("[Client] The host name lookup is still running; not starting another.");
        return;
    }
    lookup_.Stop();  // the previous lookup has finished: only joined here
    uint8_t address[4];
    {
        std::lock_guard<std::mutex> lock(hostMutex);
        std::memcpy(address, serverDescription.hostComputerAddress, 4);
    }
    // Set before the thread starts, so that it cannot be cleared first.
    lookupRunning_.store(true);
    try {
        // The address bytes are captured by value because the thread can outlast this call and its
        // local array.
        lookup_.Start([this, a0 = address[0], a1 = address[1], a2 = address[2], a3 = address[3]] {
            const uint8_t a[4] = {a0, a1, a2, a3};
            char name[kMaxNameLength];
            // The lookup itself runs without the lock, so a slow resolver does not hold up Accept
            // or Copy. On failure the recorded name is left alone.
            if (LookUpHostName(a, name, sizeof(name)) == Result_Ok) {
                std::lock_guard<std::mutex> lock(hostMutex);
                std::memcpy(serverDescription.hostComputerName, name, sizeof(name));
            }
            // Cleared after a failed lookup too, so that a later call can try again.
            lookupRunning_.store(false);
        });
    } catch (const std::exception&) {
        // No thread was started to clear the flag, and leaving it set would block every later
        // lookup.
        lookupRunning_.store(false);
        // Runs on a receiving thread, which cannot unwind the engine: the name
        // is optional, so report it and carry on without.
        KLOG_ERROR("[Client] Unable to start the host name lookup; the host name stays empty.");
    }
}

}  // namespace kestro
