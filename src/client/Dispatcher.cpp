/*
 * Decides what a received datagram means and hands its content on. A table pairs each known
 * message id with a sender rule and a handler for each channel; the constructor indexes it by id,
 * so finding a route takes one lookup. A datagram passes the length check, the route lookup and
 * the sender check, then goes to its handler; one that fails on the way is counted and logged
 * instead. Handlers run on the receiving thread and pass their results to the host record, the
 * reply slot that wakes a waiting request, the clock or the frame stream. Other threads read the
 * counters meanwhile, without a lock.
 */
#include "client/Dispatcher.h"

#include <algorithm>
#include <cstring>

#include "log/Log.h"
#include "net/Addresses.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/FrameDecoder.h"

namespace kestro {

namespace {

using Sender = Dispatcher::Sender;

constexpr const char* kFrameVersionUnknown =
    "[Client] Error unpacking frame of data.  Server version not established.\n";
constexpr const char* kDescriptionsVersionUnknown =
    "[Client] Error unpacking data descriptions.  Server version not established.\n";

// The lines that differ by channel.
struct ChannelLines {
    // Dropped uses both texts as printf formats, so a conversion changed here must still match the
    // arguments there in order and type.
    const char* shortDatagram;  // "%s" the sender, "%ld" the bytes received
    const char* unrecognized;   // sender, identifier, nDataBytes
    Verbosity unrecognizedLevel;
};

// Unicast is tested first because its one socket carries both channels, so `socket` cannot tell
// them apart there. It is also the only case that reports unknown messages at Info rather than
// Debug.
ChannelLines LinesFor(Transport transport, Socket socket) {
    if (transport == Transport::Unicast)
        return {"[Client] Dropping short datagram from %s: %ld bytes received.",
                "[Client] Received unrecognized message from %s: Message=%d, nDataBytes=%d", Verbosity_Info};
    if (socket == Socket::Data)
        return {"[Client] Dropping short data channel datagram from %s: %ld bytes received.",
                "[Client] Received unrecognized data channel message from %s: Message=%d, nDataBytes=%d",
                Verbosity_Debug};
    return {"[Client] Dropping short command channel datagram from %s: %ld bytes received.",
            "[Client] Received unrecognized command channel message from %s: Message=%d, nDataBytes=%d",
            Verbosity_Debug};
}

}  // namespace

// clang-format off
const Dispatcher::Message Dispatcher::kMessages[] = {
    // message                  command channel                                   data channel
    {KST_CONNECT,              {Sender::Anyone, &Dispatcher::LogPing},           {Sender::Host, &Dispatcher::Ignore}},
    {KST_HOST_INFO,            {Sender::Host, &Dispatcher::TakeHostInfo,
                                "[Client] Received ping from another Client.  Ignoring."},
                                                                                 {Sender::Host, &Dispatcher::Ignore}},
    {KST_COMMAND_REPLY,        {Sender::HostCommand, &Dispatcher::TakeReply},    {}},
    {KST_DESCRIPTIONS,         {Sender::HostCommand, &Dispatcher::TakeDescriptions}, {}},
    {KST_FRAME,                {Sender::HostCommand, &Dispatcher::TakeRequestedFrame},
                                                                                 {Sender::Host, &Dispatcher::TakeStreamedFrame}},
    {KST_MESSAGESTRING,        {Sender::Anyone, &Dispatcher::LogCommandText},    {Sender::Host, &Dispatcher::LogDataText}},
    {KST_ECHO_REPLY,           {Sender::HostCommand, &Dispatcher::TakeEcho},     {}},
    {KST_UNRECOGNIZED_REQUEST, {Sender::HostCommand, &Dispatcher::TakeReply},    {}},
};
// clang-format on

Dispatcher::Dispatcher(Transport transport, HostRecord& host, ReplySlot& replies, HostClock& clock, FrameStream& stream)
    : transport_(transport), host_(host), replies_(replies), clock_(clock), stream_(stream) {
    // Zero means "no row", so rows are stored counting from one: KST_CONNECT, the first row, gets
    // 1, and RouteFor subtracts 1 again. The loop does not check the index, so every id in
    // kMessages must be below kIndexedIds.
    std::memset(rowOf_, 0, sizeof(rowOf_));
    uint8_t row = 0;
    for (const Message& m : kMessages) rowOf_[m.id] = ++row;
}

// Inline, like SenderMay: both run for every datagram.
inline const Dispatcher::Route* Dispatcher::RouteFor(const Datagram& d) const {
    const uint16_t id = d.packet.messageId;
    // The range test must come first: the id is taken from the wire and would otherwise index past
    // rowOf_.
    if (id >= kIndexedIds || rowOf_[id] == 0) return nullptr;
    const Message& m = kMessages[rowOf_[id] - 1];
    bool dataChannel = d.socket == Socket::Data;
    // One unicast socket carries both channels; what the host streams comes
    // from a port other than its command port.
    if (transport_ == Transport::Unicast && id == KST_FRAME && !host_.FromCommandPort(d.from)) dataChannel = true;
    const Route& route = dataChannel ? m.data : m.command;
    // An empty `{}` in the table has no handler and counts as no route. A KST_COMMAND_REPLY on the
    // data channel, for example, is handled like an unknown id.
    return route.handle ? &route : nullptr;
}

// Sender::Anyone is what reaches the default, so a new Sender value without a case of its own
// would let everybody through.
inline bool Dispatcher::SenderMay(Sender sender, const sockaddr_in& from) const {
    switch (sender) {
        case Sender::Host:
            return host_.FromHost(from);
        case Sender::HostCommand:
            return host_.FromCommandAddress(from);
        default:
            return true;
    }
}

void Dispatcher::Dispatch(const sPacket& packet, const sockaddr_in& from, long received, Socket socket) {
    const Datagram d{packet, from, received, socket};
    // Checked before anything reads the packet's fields, since a short datagram may not have
    // filled them.
    if (!DatagramComplete(packet, received)) return Dropped(Drop::Short, d, nullptr);
    const Route* route = RouteFor(d);
    // Unknown messages are only logged, but on the data channel nothing from
    // another sender is even looked at.
    const Sender sender = route ? route->sender : (socket == Socket::Data ? Sender::Host : Sender::Anyone);
    // The sender is judged before the missing route, so an unknown message on the data channel
    // counts as foreign when it comes from another sender, and as unrecognized only when the host
    // sent it.
    if (!SenderMay(sender, from)) return Dropped(Drop::Foreign, d, route);
    if (!route) return Dropped(Drop::Unrecognized, d, nullptr);
    // Streamed frames skip this stamp because the stream keeps its own; ReadCounts takes the later
    // of the two.
    if (route->handle != &Dispatcher::TakeStreamedFrame) Heard(d);
    (this->*route->handle)(d);
}

// Only datagrams from the host move the stamp. Dropped calls this too, so even a short or
// unrecognized datagram shows that the host is still sending.
void Dispatcher::Heard(const Datagram& d) {
    if (counting_ && host_.FromHost(d.from)) counts_[static_cast<int>(d.socket)].lastHeardNs.Set(CoarseMonotonicNs());
}

// `route` is null for Short and Unrecognized, and may be null for Foreign, when an unknown message
// reaches the data channel from another sender.
void Dispatcher::Dropped(Drop why, const Datagram& d, const Route* route) {
    Heard(d);
    // Counts are kept per socket because an OwnedCounter allows one writing thread, and each
    // socket has its own receiving thread.
    SocketCounts& counts = counts_[static_cast<int>(d.socket)];
    const DottedAddress sender(d.from);
    const ChannelLines lines = LinesFor(transport_, d.socket);
    switch (why) {
        case Drop::Short:
            if (counting_) counts.shortDatagrams.Add();
            KLOG_DEBUG(lines.shortDatagram, sender.text, d.received);
            return;
        case Drop::Foreign:
            if (counting_) {
                counts.foreign.Add();
                // Address and port share one 64-bit value, so a reader cannot pair one sender's
                // address with another's port. The address, still in network byte order, sits
                // above the low 16 bits, which hold the port in host order: port 1510 is stored as
                // 0x05E6.
                lastForeign_.store(static_cast<uint64_t>(d.from.sin_addr.s_addr) << 16 | ntohs(d.from.sin_port),
                                   std::memory_order_relaxed);
            }
            if (route && route->refusal)
                KLOG_DEBUG("%s", route->refusal);
            else if (route && route->sender == Sender::HostCommand)
                KLOG_DEBUG("[Client] Ignoring reply (Message=%d) from %s:%u: not the host's command address.",
                           d.packet.messageId, sender.text, ntohs(d.from.sin_port));
            else
                KLOG_DEBUG("[Client] Ignoring packet from %s", sender.text);
            return;
        case Drop::Unrecognized:
            KestroHelper::LogMessage(lines.unrecognizedLevel, lines.unrecognized, sender.text, d.packet.messageId,
                                     d.packet.nDataBytes);
            return;
    }
}

void Dispatcher::LogPing(const Datagram& d) {
    IdentityPayload identity;
    if (!ParseIdentity(d.packet, &identity)) {
        KLOG_DEBUG("[Client] Dropping KST_PING from %s: %d payload bytes, 264 needed.", DottedAddress(d.from).text,
                   d.packet.nDataBytes);
        return;
    }
    KLOG_DEBUG("KST_PING: %s, Version %d.%d.%d.%d", identity.applicationName, identity.applicationVersion[0],
               identity.applicationVersion[1], identity.applicationVersion[2], identity.applicationVersion[3]);
}

void Dispatcher::LogCommandText(const Datagram& d) {
    // The extra byte leaves room for a terminator after a payload of the largest size.
    char text[kMaxWirePayload + 1];
    KLOG_DEBUG("[Client] Received message: %s\n", PayloadText(d.packet, text, sizeof(text)));
}

void Dispatcher::LogDataText(const Datagram& d) {
    char text[kMaxWirePayload + 1];
    KLOG_DEBUG("[Client] MESSAGESTRING: %s\n", PayloadText(d.packet, text, sizeof(text)));
}

void Dispatcher::TakeHostInfo(const Datagram& d) {
    HostInfoPayload info;
    if (!ParseHostInfo(d.packet, &info)) {
        KLOG_DEBUG("[Client] Dropping host information from %s: %d payload bytes, at least 264 needed.",
                   DottedAddress(d.from).text, d.packet.nDataBytes);
        return;
    }
    // Accept decides whether this sender is our host; a refused answer changes nothing further
    // down.
    const HostRecord::Answer answer = host_.Accept(info, d.from);
    if (!answer.accepted) {
        KLOG_DEBUG("[Client] Received ping from another Client.  Ignoring.");
        return;
    }
    host_.StartNameLookup();
    // A host information after the connection's first may come from a
    // restarted host: its frame numbers start again.
    if (!answer.firstAnswer) stream_.RestartSequence();
    // The host is marked present before the confirmation: the handshake
    // reads it as soon as it is woken.
    if (answer.firstAnswer) host_.MarkPresent();
    // Without this test, a late or repeated host information could complete a different request
    // that is waiting for its own reply.
    if (replies_.ExpectingHostInfo())
        replies_.Deliver(d.packet);
    else
        KLOG_DEBUG("[Client] Host information from %s answers no pending connect; not taken as a reply.",
                   DottedAddress(d.from).text);
}

// Also serves KST_UNRECOGNIZED_REQUEST, so a request the host does not know gets an answer instead
// of waiting out its timeout.
void Dispatcher::TakeReply(const Datagram& d) {
    replies_.Deliver(d.packet);
}

void Dispatcher::TakeDescriptions(const Datagram& d) {
    const ProtocolVersion version = host_.Version();
    if (!version.Known()) {
        // The unicast engine has always reported this with the frame's line.
        KLOG_WARNING("%s", transport_ == Transport::Unicast ? kFrameVersionUnknown : kDescriptionsVersionUnknown);
        // Nothing is delivered here, so the request goes on waiting until its attempt times out.
        return;
    }
    // A list the decoder could not make is null; the request then fails with
    // its own line instead of handing out nothing as a success.
    replies_.StoreDescriptions(UnpackDataDescriptions(d.packet.payload, d.packet.nDataBytes, version));
    // Delivered last, because the woken request may read the stored list at once.
    replies_.Deliver(d.packet);
}

// The steps both frame handlers share. `decode` must return true for a frame it accepted, and is
// not called while the host's version is unknown.
template <class Decode>
int32_t Dispatcher::FrameDecoded(const Datagram& d, Decode&& decode) const {
    const ProtocolVersion version = host_.Version();
    if (!version.Known()) {
        KLOG_WARNING("%s", kFrameVersionUnknown);
        return FrameRefusal_HostVersionUnknown;
    }
    if (!decode(d.packet.payload, d.packet.nDataBytes, version)) {
        KLOG_DEBUG("[Client] Error unpacking frame of data\n");
        return FrameRefusal_Malformed;
    }
    return FrameRefusal_None;
}

void Dispatcher::TakeRequestedFrame(const Datagram& d) {
    // The requested frame belongs to the caller of the last frame request
    // until its next one; only an answer a request waits for may replace it.
    if (!replies_.FrameAwaited()) {
        if (counting_) unrequestedFrames_.Add();
        KLOG_DEBUG(
            "[Client] Dropping a frame from the host's command port that no frame request waits for (a repeated or "
            "late answer).");
        return;
    }
    // Decodes straight into the frame the request hands out; a result of 1 means the decoder gave
    // up.
    auto decode = [this](const char* payload, int length, ProtocolVersion version) {
        return UnpackFrameOfData(payload, length, &replies_.RequestedFrame(), version) != 1;
    };
    if (FrameDecoded(d, decode) == FrameRefusal_None) replies_.Deliver(d.packet);
}

void Dispatcher::TakeStreamedFrame(const Datagram& d) {
    // Called before decoding, so that refused frames are seen as arrivals too.
    stream_.Arrived();
    ProtocolVersion version;
    auto decode = [this, &version](const char* payload, int length, ProtocolVersion v) {
        version = v;
        return stream_.Decode(payload, length, v);
    };
    // The lambda keeps the version it was given, so Deliver below gets the one the frame was
    // decoded with, even if the host record changes in between. It is set whenever the refusal is
    // None.
    const int32_t refusal = FrameDecoded(d, decode);
    if (refusal != FrameRefusal_None) return stream_.Refused(refusal);
    stream_.Deliver(d.packet.payload, d.packet.nDataBytes, version);
}

// Each counter is read on its own, so the totals may come from slightly different moments.
void Dispatcher::ReadCounts(sKestroStreamStats* out) const {
    const SocketCounts& c = counts_[static_cast<int>(Socket::Command)];
    const SocketCounts& data = counts_[static_cast<int>(Socket::Data)];
    out->datagramsShort = c.shortDatagrams.Get() + data.shortDatagrams.Get();
    out->datagramsForeign = c.foreign.Get() + data.foreign.Get();
    // The stamps share one origin and 0 means never, so the largest is the latest. With stamps of
    // 0, 5 s and 7 s and a clock at 9 s the result is 2.0; if all are 0 it is -1.
    out->secondsSinceLastHeard =
        SecondsSince(std::max({c.lastHeardNs.Get(), data.lastHeardNs.Get(), stream_.LastFrameNs()}));
    // Loaded once, so that address and port belong to the same datagram. Zero means no foreign
    // sender yet, and leaves an empty address and port 0.
    const uint64_t foreign = lastForeign_.load(std::memory_order_relaxed);
    std::memset(out->lastForeignAddress, 0, sizeof(out->lastForeignAddress));
    out->lastForeignPort = static_cast<uint32_t>(foreign & 0xFFFFu);
    if (foreign != 0) {
        in_addr a;
        a.s_addr = static_cast<uint32_t>(foreign >> 16);
        std::memcpy(out->lastForeignAddress, DottedAddress(a).text, sizeof(out->lastForeignAddress));
    }
}

// Must not overlap with counting: Add is a separate load and store, so one running at the same
// time could write the old total back.
void Dispatcher::ResetCounts() {
    for (SocketCounts& c : counts_) {
        c.shortDatagrams.Set(0);
        c.foreign.Set(0);
        c.lastHeardNs.Set(0);
    }
    lastForeign_.store(0);
    unrequestedFrames_.Set(0);
}

void Dispatcher::TakeEchoReply(const sPacket& packet) {
    const uint64_t now = WallClockNs();  // read first: the reply's arrival
    EchoReply echo;
    if (!ParseEchoReply(packet, &echo)) {
        KLOG_DEBUG("[Client] Dropping echo reply of %d payload bytes; 16 needed.", packet.nDataBytes);
        return;
    }
    // The subtraction in the log line is unsigned and the cast makes a backward step readable:
    // sent at 1000 and received at 400 wraps around, then prints as -600.
    if (clock_.TakeReply(echo.clientTimestamp, echo.hostTimestamp, now, host_.ClockFrequency()) ==
        HostClock::Reply::Ignored)
        KLOG_DEBUG("[Client] Ignoring echo reply with a round trip of %lld ns; the local clock may have stepped.",
                   static_cast<long long>(now - echo.clientTimestamp));
}

}  // namespace kestro
