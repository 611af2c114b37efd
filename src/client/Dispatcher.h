// Dispatcher: what a received datagram means, for both transports.
//
// One table (kMessages, in Dispatcher.cpp) says for every message the engines
// understand who may send it and what is done with it, on the command
// channel and on the data channel. Adding a message is one row there and,
// when it needs one, a handler here. A transport says only which of its
// sockets a datagram arrived on and who sent it.
//
// Who may send what:
//  - a reply (KST_COMMAND_REPLY, KST_DESCRIPTIONS, KST_FRAME on the command
//    channel, KST_ECHO_REPLY, KST_UNRECOGNIZED_REQUEST) only the host's
//    command address, address and port: the host answers from the address
//    and port that receive all commands. Its address alone is not enough: a
//    unicast host keeps streaming to a client that has gone away, and when a
//    new client's command socket gets that port again, the stray frame comes
//    from the host's address (but its data port) and would end whatever
//    request waits, the host check included. A frame on the command
//    channel is taken only while a frame request waits for it, and dropped
//    (counted) otherwise;
//  - a streamed frame (on the data channel) the host's address. In unicast
//    one socket carries both channels: the host answers requests, a
//    requested frame included, from its command port and streams from
//    another, so a frame from any other port of the host is streamed;
//  - the host info the host's address, or anyone while no address is known;
//  - pings and message strings anyone, since they are only logged.
// A datagram that does not hold the whole payload its header announces is
// dropped before anything reads it. Every dropped datagram passes Dropped.
//
// Runs on the thread that received the datagram (each socket has one). It
// holds no lock of its own; the parts it feeds take theirs. It counts what it
// drops, and when the host was last heard, per socket: each socket's
// counters are written only by that socket's thread (OwnedCounter).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "client/Counter.h"
#include "client/FrameStream.h"
#include "client/HostClock.h"
#include "client/HostRecord.h"
#include "client/ReplySlot.h"
#include "protocol/Packet.h"

namespace kestro {

enum class Transport { Multicast, Unicast };
// The engine's socket a datagram arrived on. The unicast engine has only the
// command socket.
enum class Socket { Command, Data };

class Dispatcher {
public:
    Dispatcher(Transport transport, HostRecord& host, ReplySlot& replies, HostClock& clock, FrameStream& stream);
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    Transport GetTransport() const { return transport_; }

    // One received datagram: `received` bytes (as the receive reported them)
    // in `packet`, sent by `from`, on `socket`.
    void Dispatch(const sPacket& packet, const sockaddr_in& from, long received, Socket socket);

    // An echo reply's effect on the host clock.
    void TakeEchoReply(const sPacket& packet);

    // The health counters (short and foreign datagrams, the last foreign
    // sender, when the host was last heard); any thread reads them.
    void ReadCounts(sKestroStreamStats* out) const;
    // A connection starts (no receiving thread runs).
    void ResetCounts();
    // Frames from the host's command address that no frame request waited
    // for, dropped; the command thread's count, any thread reads it.
    uint64_t UnrequestedFrames() const { return unrequestedFrames_.Get(); }
    // Off: nothing counted, for the benchmark's baseline; on by default.
    void SetCounting(bool on) { counting_ = on; }

    // Who may send a message.
    enum class Sender : uint8_t {
        Anyone,
        Host,         // the host's address (any port); anyone while it is not known
        HostCommand,  // the host's command address: address and port
    };

private:
    struct Datagram {
        const sPacket& packet;
        const sockaddr_in& from;
        long received;
        Socket socket;
    };
    using Handler = void (Dispatcher::*)(const Datagram&);
    struct Route {
        Sender sender = Sender::Anyone;
        Handler handle = nullptr;       // null: the message means nothing on this channel
        const char* refusal = nullptr;  // logged for a sender the rule refuses, instead of the usual line
    };
    struct Message {
        uint16_t id;
        Route command;  // the command channel
        Route data;     // the data channel
    };
    static const Message kMessages[];

    enum class Drop { Short, Foreign, Unrecognized };

    const Route* RouteFor(const Datagram& d) const;
    bool SenderMay(Sender sender, const sockaddr_in& from) const;
    // The one place a datagram that means nothing here ends.
    void Dropped(Drop why, const Datagram& d, const Route* route);
    // Stamps when the host was last heard on d's socket, when d comes from
    // the host. Streamed frames are stamped by the frame stream instead,
    // from a clock read its path takes anyway.
    void Heard(const Datagram& d);

    // Handlers (the table's second and third columns).
    void Ignore(const Datagram&) {}
    void LogPing(const Datagram& d);
    void LogCommandText(const Datagram& d);
    void LogDataText(const Datagram& d);
    void TakeHostInfo(const Datagram& d);
    void TakeReply(const Datagram& d);
    void TakeDescriptions(const Datagram& d);
    void TakeRequestedFrame(const Datagram& d);
    void TakeStreamedFrame(const Datagram& d);
    void TakeEcho(const Datagram& d) { TakeEchoReply(d.packet); }
    // Runs `decode(payload, length, version)` on a KST_FRAME. A
    // KestroFrameRefusal: FrameRefusal_None when the frame was decoded, else
    // why not (the host's version is not known yet, or the decoder refused
    // the frame), with the line that says so.
    template <class Decode>
    int32_t FrameDecoded(const Datagram& d, Decode&& decode) const;

    // Message ids run from 0 to 100; each datagram finds its row in one step.
    static constexpr size_t kIndexedIds = 101;
    uint8_t rowOf_[kIndexedIds];  // 1 + the id's row in kMessages; 0: not a message of the table

    const Transport transport_;
    HostRecord& host_;
    ReplySlot& replies_;
    HostClock& clock_;
    FrameStream& stream_;

    // A line each: the two sockets' threads write them at the same time.
    struct alignas(64) SocketCounts {
        OwnedCounter shortDatagrams, foreign;
        OwnedCounter lastHeardNs;  // CoarseMonotonicNs of the host's last datagram but a streamed frame; 0: none
    };
    SocketCounts counts_[2];  // by Socket, each written by that socket's thread only
    // The last foreign sender: its address (network order) << 16 | its port;
    // 0 while none. Either thread stores it whole; nobody adds to it.
    std::atomic<uint64_t> lastForeign_{0};
    OwnedCounter unrequestedFrames_;  // the command socket's thread only
    bool counting_ = true;
};

}  // namespace kestro
