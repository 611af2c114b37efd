// kestro-client --capture: every datagram the client receives, written to a
// pcap file from the library's packet tap.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "KestroLib.h"
#include "capture/PcapFile.h"

namespace kestro_client {

class Capture {
public:
    // `group` and `dataPort` are where multicast frames are addressed, so the
    // data channel's packets get them as their destination. "-" is refused:
    // the capture would go to standard output, among the client's text.
    bool Open(const std::string& path, const std::string& group, int dataPort, std::string* error);
    // Installs the tap on `client`; call before Connect, so the handshake is in the file.
    void Attach(KestroClient& client);
    bool Flush(std::string* error) { return writer_.Flush(error); }
    // After the client is disconnected: no tap runs any more, the file is complete.
    bool Close(std::string* error) { return writer_.Close(error); }
    uint64_t Packets() const { return writer_.Written(); }

    // The packet tap Attach installs (`context` is the Capture). Each record
    // is stamped with a clock that never steps, fixed to the real-time clock
    // once, at Open: the file keeps the real time of day, and a step of the
    // system clock while capturing (which `localTimeNs` follows) does not
    // reach it.
    static void Tap(const unsigned char* datagram, int length, int channel, unsigned int sourceAddress,
                    unsigned short sourcePort, unsigned long long localTimeNs, void* context);

private:
    // The client's command socket, the destination of the command channel.
    void FindCommandSocket();

    kestro::capture::PcapWriter writer_;
    // The real time at Open, and the steady clock then.
    uint64_t startRealNs_ = 0, startSteadyNs_ = 0;
    uint32_t group_ = 0;  // network byte order
    uint16_t dataPort_ = 0;
    // Found once, by the first command-channel tap call (the socket exists by then).
    std::atomic<bool> commandSocketKnown_{false};
    std::atomic<uint32_t> commandAddress_{0};
    std::atomic<uint16_t> commandPort_{0};
};

}  // namespace kestro_client
