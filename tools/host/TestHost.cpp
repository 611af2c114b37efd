#include "TestHost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "Scene.h"
#include "encode/Encoders.h"
#include "protocol/ByteReader.h"
#include "protocol/HostCheck.h"
#include "protocol/Packet.h"

namespace kestro::host {

HostOptions::HostOptions() {
    kestro::DefaultHostCheckKey(key);
}

namespace {

using Clock = std::chrono::steady_clock;

// The host check text: "service20", ",", "-1", "," and then the challenge.
constexpr char kHostCheckPrefix[] = "service20,-1,";
constexpr size_t kHostCheckPrefixLength = sizeof kHostCheckPrefix - 1;
constexpr char kHostCheckCommand[] = "service20";

// A frame schedule that has fallen this far behind (a stalled machine, a
// debugger) starts afresh instead of sending a burst to catch up.
constexpr auto kMaxScheduleLag = std::chrono::milliseconds(100);

// One owned descriptor, opened close-on-exec.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

sockaddr_in SocketAddress(in_addr address, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = address;
    a.sin_port = htons(port);
    return a;
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string Errno(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

uint16_t BoundPort(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    std::memset(&a, 0, sizeof a);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// Elapsed nanoseconds to ticks of `frequency` without overflow for any
// frequency below about 18 GHz: whole seconds and the rest apart.
uint64_t TicksFor(uint64_t ns, uint64_t frequency) {
    const uint64_t kNs = 1000000000ull;
    return ns / kNs * frequency + ns % kNs * frequency / kNs;
}

int64_t ToNs(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

struct Client {
    sockaddr_in address;
    Clock::time_point lastSeen;
};

struct PendingDatagram {
    Clock::time_point due;
    std::vector<char> bytes;
    sockaddr_in to;  // command replies only
};

}  // namespace

struct TestHost::Impl {
    explicit Impl(HostOptions o)
        : options(std::move(o)), scene(NormalizedScene(options.scene)), recording(options.replay.recording.get()) {
        version = recording ? recording->version : options.version;
        std::memcpy(key, options.key, sizeof key);
        faults = options.faults;
    }

    // Fixed after construction.
    const HostOptions options;
    const SceneOptions scene;          // normalized
    const Recording* const recording;  // owned by options.replay; null: the scene

    // Settings that hooks change while the host runs.
    mutable std::mutex settingsMutex;
    ProtocolVersion version;
    uint32_t key[4];
    FaultOptions faults;
    std::map<std::string, std::string> replies;
    std::map<uint16_t, std::vector<char>> rawReplies;
    std::string lastCommand;
    std::atomic<bool> answering{true};
    std::atomic<bool> streaming{true};
    std::atomic<bool> sending{false};  // the stream thread is composing or sending a frame

    // The host clock: ticks = base + elapsed since origin.
    mutable std::mutex clockMutex;
    Clock::time_point clockOrigin;
    uint64_t clockBase = 0;

    // Unicast clients, by address and port (command thread writes, stream
    // thread and hooks read).
    mutable std::mutex clientsMutex;
    std::vector<Client> clients;

    // Sockets: opened by Start before the threads and closed by Stop after
    // they are joined, so the threads see them stable.
    Fd commandSocket, dataSocket, wake;
    sockaddr_in group{};
    std::atomic<uint16_t> commandPort{0}, dataSourcePort{0};
    uint16_t lastCommandPort = 0;  // kept so that a restarted host reopens its port

    sDataDescriptions* descriptions = nullptr;  // built by Start, read by the command thread

    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::mutex streamWakeMutex;  // only pairs with streamWake
    std::condition_variable streamWake;
    std::thread commandThread, streamThread;

    std::atomic<int> currentFrame{0};
    // The replay's newest frame as sent, for frame requests.
    mutable std::mutex replayedMutex;  // guards lastReplayed only
    std::vector<char> lastReplayed;
    std::atomic<bool> replayFinished{false};
    std::atomic<uint64_t> framesSent{0}, keepAlives{0}, echoRequests{0}, connects{0}, discoveries{0}, hostChecks{0},
        commands{0}, descriptionRequests{0}, frameRequests{0};

    uint64_t HostClockNow() const {
        std::lock_guard<std::mutex> lock(clockMutex);
        int64_t ns = ToNs(Clock::now() - clockOrigin);
        if (ns < 0) ns = 0;
        if (recording) {
            // The recording's clock at the replay time now being served (the
            // origin is the replay's start, when the first frame went out):
            // it runs `speed` times as fast as real time, as the frames do.
            const uint64_t hz = recording->clockFrequency ? recording->clockFrequency : 1000000000ull;
            const uint64_t replayNs = static_cast<uint64_t>(static_cast<double>(ns) * options.replay.speed);
            // Unsigned: a recording's clock may start anywhere.
            const uint64_t ticks = static_cast<uint64_t>(recording->clockAtFirstFrame) + TicksFor(replayNs, hz);
            return static_cast<int64_t>(ticks) > 0 ? ticks : 1;  // never zero: a client reads 0 as no reading
        }
        return clockBase + TicksFor(static_cast<uint64_t>(ns), options.clockFrequency);
    }
    // The rate a replay announces: the recording's clock runs `speed` times
    // as fast as real time, and clients convert its ticks by this rate.
    uint64_t ReplayClockRate() const {
        const uint64_t hz = recording->clockFrequency;
        if (hz == 0) return 0;  // the host did not say, and nor does the replay
        const double rate = std::round(static_cast<double>(hz) * options.replay.speed);
        if (rate >= 1.8e19) return UINT64_MAX;  // a rate from a damaged file, sped up
        return rate < 1 ? 1 : static_cast<uint64_t>(rate);
    }
    void ResetClock(uint64_t baseSeconds) {
        std::lock_guard<std::mutex> lock(clockMutex);
        clockOrigin = Clock::now();
        // Never zero: a client treats a zero host time as no reading at all.
        clockBase = baseSeconds * options.clockFrequency + 1;
    }

    ProtocolVersion Version() const {
        std::lock_guard<std::mutex> lock(settingsMutex);
        return version;
    }
    FaultOptions Faults() const {
        std::lock_guard<std::mutex> lock(settingsMutex);
        return faults;
    }

    std::vector<sockaddr_in> ClientAddresses() const {
        std::lock_guard<std::mutex> lock(clientsMutex);
        std::vector<sockaddr_in> out;
        out.reserve(clients.size());
        for (const Client& c : clients) out.push_back(c.address);
        return out;
    }

    // Fills the host clock fields: mid-exposure, data received and transmit.
    void StampHostClock(sFrameOfMocapData* frame) const {
        uint64_t now = HostClockNow();
        uint64_t f = options.clockFrequency;
        frame->hostClockTimestamps[0] = now - std::min(now - 1, f / 500);  // 2 ms earlier
        frame->hostClockTimestamps[1] = now - std::min(now - 1, f / 2000);
        frame->hostClockTimestamps[2] = now;
    }

    // Encodes `frame` into `packet` for the current version.
    bool EncodeFrame(const sFrameOfMocapData& frame, ProtocolVersion v, sPacket& packet) const {
        ByteWriter w(packet.payload, kMaxDatagramPayload);
        FrameEncodeOptions eo;
        eo.rigidBodyMarkers = scene.rigidBodyMarkers;
        if (!EncodeFrameOfData(frame, v, w, eo) || !w.Ok()) return false;
        packet.messageId = KST_FRAME;
        packet.nDataBytes = static_cast<uint16_t>(w.Position());
        return true;
    }

    void BuildHostInfo(sPacket& p) const {
        HostInfoPayload info;
        std::memset(info.hostApp, 0, sizeof info.hostApp);
        std::snprintf(info.hostApp, sizeof info.hostApp, "%s", options.appName.c_str());
        std::memcpy(info.hostAppVersion, options.appVersion, 4);
        ProtocolVersion v = Version();
        info.protocolVersion[0] = v.major;
        info.protocolVersion[1] = v.minor;
        info.protocolVersion[2] = 0;
        info.protocolVersion[3] = 0;
        info.extended = options.extendedHostInfo;
        info.highResClockFrequency = options.clockFrequency;
        if (recording) {
            // Who the captured host said it was; where frames go is this host's own.
            info.highResClockFrequency = ReplayClockRate();
            info.extended = true;
            if (recording->haveHostInfo) {
                std::memcpy(info.hostApp, recording->hostInfo.hostApp, sizeof info.hostApp);
                std::memcpy(info.hostAppVersion, recording->hostInfo.hostAppVersion, 4);
                std::memcpy(info.protocolVersion, recording->hostInfo.protocolVersion, 4);
                info.extended = recording->hostInfo.extended;
            }
        }
        info.dataPort = options.dataPort;
        info.multicast = options.multicast ? 1 : 0;
        std::memcpy(info.multicastAddress, &group.sin_addr.s_addr, 4);
        kestro::BuildHostInfo(p, info);
    }

    // ----- command side (command thread) -----

    void Register(const sockaddr_in& from) {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (Client& c : clients) {
            if (SameEndpoint(c.address, from)) {
                c.lastSeen = Clock::now();
                return;
            }
        }
        clients.push_back({from, Clock::now()});
    }

    void ExpireClients() {
        auto limit = std::chrono::milliseconds(options.clientTimeoutMs);
        auto now = Clock::now();
        std::lock_guard<std::mutex> lock(clientsMutex);
        clients.erase(
            std::remove_if(clients.begin(), clients.end(), [&](const Client& c) { return now - c.lastSeen > limit; }),
            clients.end());
    }

    void SendCommandDatagram(const sockaddr_in& to, const char* data, size_t length) {
        ::sendto(commandSocket.Get(), data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // Every answer of the command thread goes through here, so the answering
    // switch and the reply faults apply to all of them alike.
    void Reply(const sockaddr_in& to, const void* data, size_t length, std::deque<PendingDatagram>& pending,
               std::mt19937& rng) {
        if (!answering.load()) return;
        FaultOptions f = Faults();
        if (f.replyDropShare > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < f.replyDropShare) return;
        const char* bytes = static_cast<const char*>(data);
        if (f.replyDelayMs > 0) {
            pending.push_back({Clock::now() + std::chrono::milliseconds(f.replyDelayMs),
                               std::vector<char>(bytes, bytes + length), to});
            return;
        }
        SendCommandDatagram(to, bytes, length);
    }
    void ReplyPacket(const sockaddr_in& to, const sPacket& p, std::deque<PendingDatagram>& pending, std::mt19937& rng) {
        Reply(to, &p, static_cast<size_t>(WireSize(p)), pending, rng);
    }

    void Handle(const sPacket& in, const sockaddr_in& from, sPacket& out, sFrameOfMocapData* frame,
                std::deque<PendingDatagram>& pending, std::mt19937& rng) {
        const uint16_t id = in.messageId;
        switch (id) {
            case KST_CONNECT:
                ++connects;
                Register(from);
                break;
            case KST_KEEP_ALIVE:
                ++keepAlives;
                Register(from);
                break;
            case KST_DISCOVERY:
                ++discoveries;
                break;
            case KST_ECHO_REQUEST:
                ++echoRequests;
                break;
            case KST_COMMAND:
                ++commands;
                break;
            case KST_DESCRIPTIONS_REQUEST:
                ++descriptionRequests;
                break;
            case KST_FRAME_REQUEST:
                ++frameRequests;
                break;
            default:
                break;
        }
        {
            std::unique_lock<std::mutex> lock(settingsMutex);
            auto raw = rawReplies.find(id);
            if (raw != rawReplies.end()) {
                std::vector<char> bytes = raw->second;
                lock.unlock();
                if (id == KST_COMMAND) NoteCommand(in);
                Reply(from, bytes.data(), bytes.size(), pending, rng);
                return;
            }
        }
        switch (id) {
            case KST_CONNECT:
                BuildHostInfo(out);
                ReplyPacket(from, out, pending, rng);
                break;
            case KST_DISCOVERY:
                // An older host knows no discovery message; the client then
                // follows up with KST_CONNECT, which is answered as always.
                if (options.legacyDiscovery)
                    BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
                else
                    BuildHostInfo(out);
                ReplyPacket(from, out, pending, rng);
                break;
            case KST_KEEP_ALIVE:
                break;  // no answer: the stream itself is the answer
            case KST_ECHO_REQUEST: {
                uint64_t clientTime = 0;
                if (!ParseEchoRequest(in, &clientTime)) break;  // too short to echo anything
                BuildEchoReply(out, clientTime, HostClockNow());
                ReplyPacket(from, out, pending, rng);
                break;
            }
            case KST_COMMAND:
                HandleCommand(in, from, out, pending, rng);
                break;
            case KST_DESCRIPTIONS_REQUEST: {
                if (recording) {
                    if (recording->haveDescriptions) {
                        out.messageId = KST_DESCRIPTIONS;
                        out.nDataBytes = static_cast<uint16_t>(recording->descriptions.size());
                        std::memcpy(out.payload, recording->descriptions.data(), recording->descriptions.size());
                    } else {
                        BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
                    }
                    ReplyPacket(from, out, pending, rng);
                    break;
                }
                ByteWriter w(out.payload, kMaxDatagramPayload);
                if (!descriptions || !EncodeDataDescriptions(*descriptions, Version(), w) || !w.Ok()) {
                    BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
                } else {
                    out.messageId = KST_DESCRIPTIONS;
                    out.nDataBytes = static_cast<uint16_t>(w.Position());
                }
                ReplyPacket(from, out, pending, rng);
                break;
            }
            case KST_FRAME_REQUEST:
                // Answered from the command port: that is how a unicast client
                // tells a requested frame from a streamed one.
                if (recording) {
                    std::lock_guard<std::mutex> lock(replayedMutex);
                    if (lastReplayed.empty())
                        BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
                    else
                        std::memcpy(&out, lastReplayed.data(), lastReplayed.size());
                    ReplyPacket(from, out, pending, rng);
                    break;
                }
                ComposeSceneFrame(scene, currentFrame.load(), frame);
                StampHostClock(frame);
                if (!EncodeFrame(*frame, Version(), out)) BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
                ReplyPacket(from, out, pending, rng);
                break;
            // Answers from another host or client are never answered, so two
            // peers cannot keep each other busy.
            case KST_HOST_INFO:
            case KST_COMMAND_REPLY:
            case KST_DESCRIPTIONS:
            case KST_FRAME:
            case KST_MESSAGESTRING:
            case KST_ECHO_REPLY:
            case KST_UNRECOGNIZED_REQUEST:
                break;
            default:
                BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
                ReplyPacket(from, out, pending, rng);
                break;
        }
    }

    std::string NoteCommand(const sPacket& in) {
        char text[kMaxWirePayload + 1];
        PayloadText(in, text, sizeof text);
        std::lock_guard<std::mutex> lock(settingsMutex);
        lastCommand = text;
        return lastCommand;
    }

    void HandleCommand(const sPacket& in, const sockaddr_in& from, sPacket& out, std::deque<PendingDatagram>& pending,
                       std::mt19937& rng) {
        std::string text = NoteCommand(in);
        if (text.compare(0, sizeof kHostCheckCommand - 1, kHostCheckCommand) == 0) {
            ++hostChecks;
            // The challenge is taken from the raw payload: its bytes are not
            // text and are read exactly as many as were received.
            if (in.nDataBytes < kHostCheckPrefixLength + kChallengeBytes ||
                std::memcmp(in.payload, kHostCheckPrefix, kHostCheckPrefixLength) != 0) {
                BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
            } else {
                uint32_t k[4];
                {
                    std::lock_guard<std::mutex> lock(settingsMutex);
                    std::memcpy(k, key, sizeof k);
                }
                uint8_t challenge[kChallengeBytes];
                std::memcpy(challenge, in.payload + kHostCheckPrefixLength, kChallengeBytes);
                out.messageId = KST_COMMAND_REPLY;
                out.nDataBytes = kHostCheckReplyBytes;
                out.payload[0] = 0;
                HostCheckAnswer(challenge, k, reinterpret_cast<uint8_t*>(out.payload + 1));
            }
            ReplyPacket(from, out, pending, rng);
            return;
        }
        std::string reply;
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(settingsMutex);
            auto it = replies.find(text);
            if (it != replies.end()) known = true, reply = it->second;
        }
        if (known)
            BuildText(out, KST_COMMAND_REPLY, reply.c_str());
        else
            BuildEmpty(out, KST_UNRECOGNIZED_REQUEST);
        ReplyPacket(from, out, pending, rng);
    }

    void CommandThread_Func() {
        pthread_setname_np(pthread_self(), "host-command");
        std::unique_ptr<sPacket> in(new sPacket());
        std::unique_ptr<sPacket> out(new sPacket());
        std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
        std::deque<PendingDatagram> pending;  // delayed replies, in due order
        std::mt19937 rng(scene.seed ^ 0x5EEDC0DEu);
        while (!stop.load()) {
            int timeoutMs = 100;
            if (!pending.empty()) {
                auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now());
                timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeoutMs, wait.count() + 1)));
            }
            pollfd fds[2] = {{commandSocket.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, timeoutMs);
            if (stop.load()) break;
            if (ready > 0 && (fds[0].revents & POLLIN)) {
                sockaddr_in from;
                socklen_t fromLength = sizeof from;
                ssize_t n = ::recvfrom(commandSocket.Get(), in.get(), sizeof(sPacket), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
                // A datagram shorter than its header announces is not a request.
                if (n >= 0 && DatagramComplete(*in, n)) {
                    FaultOptions f = Faults();
                    bool dropped = f.requestDropShare > 0 &&
                                   std::uniform_real_distribution<double>(0, 1)(rng) < f.requestDropShare;
                    if (!dropped) Handle(*in, from, *out, frame.get(), pending, rng);
                }
            }
            auto now = Clock::now();
            while (!pending.empty() && pending.front().due <= now) {
                SendCommandDatagram(pending.front().to, pending.front().bytes.data(), pending.front().bytes.size());
                pending.pop_front();
            }
            ExpireClients();
        }
        FreeSceneFrame(frame.get());
    }

    // ----- stream side (stream thread) -----

    bool SendFrameBytes(const char* data, size_t length) {
        if (options.multicast) {
            return ::sendto(dataSocket.Get(), data, length, 0, reinterpret_cast<const sockaddr*>(&group),
                            sizeof group) == static_cast<ssize_t>(length);
        }
        bool ok = true;
        for (const sockaddr_in& to : ClientAddresses())
            ok = ::sendto(dataSocket.Get(), data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                     static_cast<ssize_t>(length) &&
                 ok;
        return ok;
    }

    // Sends one encoded frame through the stream faults.
    void EmitFrame(const sPacket& packet, Clock::time_point now, std::deque<PendingDatagram>& delayed,
                   std::vector<char>& held, std::mt19937& rng) {
        FaultOptions f = Faults();
        if (f.dropShare > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < f.dropShare) return;
        const char* bytes = reinterpret_cast<const char*>(&packet);
        const size_t length = static_cast<size_t>(WireSize(packet));
        if (!f.reorder && !f.duplicate && f.delayMs <= 0 && held.empty()) {
            if (SendFrameBytes(bytes, length)) ++framesSent;
            return;
        }
        std::vector<char> datagram(bytes, bytes + length);
        const int copies = f.duplicate ? 2 : 1;
        std::vector<std::vector<char>> toSend;
        if (f.reorder && held.empty()) {
            held.swap(datagram);  // goes out after the next frame
            return;
        }
        for (int i = 0; i < copies; ++i) toSend.push_back(datagram);
        if (!held.empty()) {
            // The held frame follows the newer one when reordering; when the
            // fault was just switched off it simply goes out first.
            auto at = f.reorder ? toSend.end() : toSend.begin();
            toSend.insert(at, copies, held);
            held.clear();
        }
        for (auto& d : toSend) {
            if (f.delayMs > 0)
                delayed.push_back({now + std::chrono::milliseconds(f.delayMs), std::move(d), {}});
            else if (SendFrameBytes(d.data(), d.size()))
                ++framesSent;
        }
    }

    // Sends the frames the delay fault held back whose time has come.
    void SendDueDelayed(std::deque<PendingDatagram>& delayed, Clock::time_point now) {
        while (!delayed.empty() && delayed.front().due <= now) {
            if (SendFrameBytes(delayed.front().bytes.data(), delayed.front().bytes.size())) ++framesSent;
            delayed.pop_front();
        }
    }

    // The stream threads' wait: until `until` or the next held-back frame,
    // woken early by a stop or by streaming being switched on or off. (Compared
    // with the switch itself: a host without a frame rate would otherwise never
    // sleep.)
    void WaitForStream(Clock::time_point until, const std::deque<PendingDatagram>& delayed, bool switchedOn) {
        if (!delayed.empty()) until = std::min(until, delayed.front().due);
        std::unique_lock<std::mutex> lock(streamWakeMutex);
        streamWake.wait_until(lock, until, [&] { return stop.load() || streaming.load() != switchedOn; });
    }

    // Puts frame `f` of loop `loop` into `packet`: frame numbers and host
    // clock stamps move on by a whole recording per loop, so that a client
    // sees one stream that never starts over, and the stamps by the frame's
    // own shift, to meet the replay's clock behind a gap it changed.
    void ComposeReplayed(const RecordedFrame& f, uint64_t loop, int64_t numberStep, int64_t clockStep,
                         sPacket& packet) const {
        std::memcpy(&packet, f.datagram.data(), f.datagram.size());
        char* bytes = reinterpret_cast<char*>(&packet);
        const size_t size = f.datagram.size();
        if (loop > 0) {
            ByteReader numberIn(bytes + kPacketHeaderBytes + frame_layout::kFrameNumberOffset,
                                size - kPacketHeaderBytes);
            int32_t number = 0;
            if (numberIn.ReadI32(&number)) {
                const uint32_t moved = static_cast<uint32_t>(number) + static_cast<uint32_t>(loop * numberStep);
                ByteWriter numberOut(bytes + kPacketHeaderBytes + frame_layout::kFrameNumberOffset, 4);
                numberOut.WriteU32(moved);
            }
        }
        const uint64_t shift = loop * static_cast<uint64_t>(clockStep) + static_cast<uint64_t>(f.clockShift);
        if (f.clockOffset < 0 || shift == 0) return;
        const size_t at = static_cast<size_t>(f.clockOffset);
        ByteReader clockIn(bytes + at, size - std::min(size, at));
        uint64_t stamps[3];
        if (!clockIn.ReadU64(&stamps[0]) || !clockIn.ReadU64(&stamps[1]) || !clockIn.ReadU64(&stamps[2])) return;
        ByteWriter clockOut(bytes + at, frame_layout::kHostClockBytes);
        for (uint64_t stamp : stamps) clockOut.WriteU64(stamp + shift);
    }

    // The stream thread of a replay: the recording's frames on its schedule
    // (the captured gaps, none negative and none too long) divided by the
    // speed, through the same faults as the scene's.
    void ReplayThread_Func() {
        pthread_setname_np(pthread_self(), "host-replay");
        const std::vector<RecordedFrame>& frames = recording->frames;
        std::unique_ptr<sPacket> packet(new sPacket());
        std::deque<PendingDatagram> delayed;
        std::vector<char> held;
        std::mt19937 rng(scene.seed ^ 0xF4A3E5u);
        const uint64_t span = frames.back().replayNs;
        // One loop lasts the recording and one mean frame interval more, so the
        // first frame of a loop follows the last at the usual spacing.
        const uint64_t interval = frames.size() > 1 ? span / (frames.size() - 1) : 1000000000ull / 120;
        const uint64_t loopNs = span + std::max<uint64_t>(interval, 1000);
        int64_t numberStep = static_cast<int64_t>(frames.back().frameNumber) - frames.front().frameNumber + 1;
        if (numberStep <= 0) numberStep = static_cast<int64_t>(frames.size());
        const uint64_t hz = recording->clockFrequency ? recording->clockFrequency : 1000000000ull;
        const int64_t clockStep = static_cast<int64_t>(TicksFor(loopNs, hz));
        Clock::time_point start;
        {
            std::lock_guard<std::mutex> lock(clockMutex);
            start = clockOrigin;
        }
        size_t next = 0;
        uint64_t loop = 0;
        while (!stop.load()) {
            auto now = Clock::now();
            SendDueDelayed(delayed, now);
            const bool finished = next == frames.size();
            if (finished && delayed.empty()) break;
            const double replayNs = finished ? 0
                                             : static_cast<double>(frames[next].replayNs) +
                                                   static_cast<double>(loop) * static_cast<double>(loopNs);
            // Held below what the clock's duration holds (some 30 years).
            const double realNs = std::min(replayNs / options.replay.speed, 1e18);
            const auto due = start + std::chrono::nanoseconds(static_cast<int64_t>(realNs));
            const bool switchedOn = streaming.load();
            if (finished || now < due) {
                WaitForStream(finished ? now + std::chrono::milliseconds(20) : due, delayed, switchedOn);
                continue;
            }
            // Late frames still go out, in order: the clients should see every
            // frame of the recording. A frame due while streaming is off is skipped,
            // so the stream stays in step with the echo clock.
            sending.store(true);
            if (streaming.load()) {
                ComposeReplayed(frames[next], loop, numberStep, clockStep, *packet);
                {
                    std::lock_guard<std::mutex> lock(replayedMutex);
                    const char* bytes = reinterpret_cast<const char*>(packet.get());
                    lastReplayed.assign(bytes, bytes + WireSize(*packet));
                }
                EmitFrame(*packet, now, delayed, held, rng);
            }
            sending.store(false);
            if (++next == frames.size() && options.replay.loop) {
                next = 0;
                ++loop;
            }
        }
        replayFinished.store(true);
    }

    void StreamThread_Func() {
        if (recording) {
            ReplayThread_Func();
            return;
        }
        pthread_setname_np(pthread_self(), "host-stream");
        std::unique_ptr<sPacket> packet(new sPacket());
        std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
        std::deque<PendingDatagram> delayed;  // frames held back by the delay fault, in due order
        std::vector<char> held;               // the first frame of a swapped pair
        std::mt19937 rng(scene.seed ^ 0xF4A3E5u);
        const bool streams = options.frameRate > 0;
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(streams ? 1.0 / options.frameRate : 1.0));
        auto next = Clock::now();
        int frameNumber = 1;

        while (!stop.load()) {
            auto now = Clock::now();
            SendDueDelayed(delayed, now);
            const bool switchedOn = streaming.load();
            bool active = streams && switchedOn;
            if (!active) next = now;
            if (!active || now < next) {
                WaitForStream(active ? next : now + std::chrono::milliseconds(20), delayed, switchedOn);
                continue;
            }

            // Marked busy before streaming is looked at again, so that
            // SetStreaming(false) can wait out a frame already under way.
            sending.store(true);
            if (streaming.load()) {
                ComposeSceneFrame(scene, frameNumber, frame.get());
                StampHostClock(frame.get());
                currentFrame.store(frameNumber);
                if (EncodeFrame(*frame, Version(), *packet)) EmitFrame(*packet, now, delayed, held, rng);
                ++frameNumber;
            }
            sending.store(false);
            next += period;
            if (now - next > kMaxScheduleLag) next = now;
        }
        FreeSceneFrame(frame.get());
    }

    bool OpenSockets(std::string* error);
    void CloseSockets() {
        commandSocket.Reset();
        dataSocket.Reset();
        wake.Reset();
        commandPort = 0;
        dataSourcePort = 0;
    }
};

bool TestHost::Impl::OpenSockets(std::string* error) {
    in_addr address, interfaceAddress;
    if (::inet_pton(AF_INET, options.address.c_str(), &address) != 1) {
        *error = "the bind address \"" + options.address + "\" is not a dotted IPv4 address";
        return false;
    }
    const std::string& ifText = options.multicastInterface.empty() ? options.address : options.multicastInterface;
    if (::inet_pton(AF_INET, ifText.c_str(), &interfaceAddress) != 1) {
        *error = "the multicast interface \"" + ifText + "\" is not a dotted IPv4 address";
        return false;
    }
    in_addr groupAddress;
    if (::inet_pton(AF_INET, options.multicastGroup.c_str(), &groupAddress) != 1 ||
        !IN_MULTICAST(ntohl(groupAddress.s_addr))) {
        *error = "the multicast group \"" + options.multicastGroup + "\" is not an IPv4 multicast address";
        return false;
    }
    if (options.multicast && interfaceAddress.s_addr == htonl(INADDR_ANY)) {
        // Without an explicit interface the frames would leave by the default
        // route, onto whatever network that is.
        *error = "multicast from the wildcard address needs an explicit multicast interface address";
        return false;
    }
    group = SocketAddress(groupAddress, options.dataPort);

    commandSocket = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    dataSocket = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!commandSocket.Valid() || !dataSocket.Valid() || !wake.Valid()) {
        *error = Errno("cannot open the host's sockets");
        return false;
    }
    uint16_t port = options.commandPort ? options.commandPort : lastCommandPort;
    sockaddr_in bindCommand = SocketAddress(address, port);
    if (::bind(commandSocket.Get(), reinterpret_cast<sockaddr*>(&bindCommand), sizeof bindCommand) != 0) {
        *error = Errno(("cannot bind the command socket to " + options.address + ":" + std::to_string(port)).c_str());
        return false;
    }
    int big = 1 << 20;
    ::setsockopt(commandSocket.Get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(dataSocket.Get(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

    // The data socket gets a port of its own, so frames never come from the
    // command port. Its multicast interface is always set explicitly and the
    // frames go no further than one hop.
    sockaddr_in bindData = SocketAddress(address, 0);
    if (::bind(dataSocket.Get(), reinterpret_cast<sockaddr*>(&bindData), sizeof bindData) != 0) {
        *error = Errno("cannot bind the data socket");
        return false;
    }
    unsigned char ttl = 1, loop = 1;
    if (::setsockopt(dataSocket.Get(), IPPROTO_IP, IP_MULTICAST_IF, &interfaceAddress, sizeof interfaceAddress) != 0 ||
        ::setsockopt(dataSocket.Get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(dataSocket.Get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        *error = Errno(("cannot set the multicast interface " + ifText).c_str());
        return false;
    }
    commandPort = BoundPort(commandSocket.Get());
    dataSourcePort = BoundPort(dataSocket.Get());
    lastCommandPort = commandPort;
    return true;
}

TestHost::TestHost(HostOptions options) : impl_(new Impl(std::move(options))) {}

TestHost::~TestHost() {
    Stop();
    KestroHelper::FreeDescriptions(impl_->descriptions);
}

bool TestHost::Start(std::string* error) {
    std::string ignored;
    if (!error) error = &ignored;
    Impl& h = *impl_;
    if (h.running.load()) return true;
    if (!h.OpenSockets(error)) {
        h.CloseSockets();
        return false;
    }
    if (h.recording && h.recording->frames.empty()) {
        *error = "the recording holds no frames";
        h.CloseSockets();
        return false;
    }
    if (!h.descriptions && !h.recording) h.descriptions = BuildSceneDescriptions(h.scene);
    // The scene must fit one datagram in the announced layout; better to say
    // so now than to stream nothing.
    if (!h.recording) {
        std::unique_ptr<sPacket> packet(new sPacket());
        std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
        ComposeSceneFrame(h.scene, 0, frame.get());
        bool fits = h.EncodeFrame(*frame, h.Version(), *packet);
        FreeSceneFrame(frame.get());
        ByteWriter w(packet->payload, kMaxDatagramPayload);
        bool descriptionsFit = h.descriptions && EncodeDataDescriptions(*h.descriptions, h.Version(), w) && w.Ok();
        if (!fits || !descriptionsFit) {
            *error = std::string("the scene's ") + (fits ? "descriptions do" : "frame does") +
                     " not fit one datagram (" + std::to_string(kMaxDatagramPayload) +
                     " payload bytes); make the scene smaller";
            h.CloseSockets();
            return false;
        }
    }
    h.ResetClock(1000);
    h.stop = false;
    h.replayFinished = false;
    try {
        h.commandThread = std::thread(&Impl::CommandThread_Func, &h);
        h.streamThread = std::thread(&Impl::StreamThread_Func, &h);
    } catch (const std::system_error& e) {
        *error = std::string("cannot start the host's threads: ") + e.what();
        h.running = true;  // let Stop unwind whatever did start
        Stop();
        return false;
    }
    h.running = true;
    return true;
}

void TestHost::Stop() {
    Impl& h = *impl_;
    if (!h.running.load()) return;
    {
        std::lock_guard<std::mutex> lock(h.streamWakeMutex);
        h.stop = true;
    }
    h.streamWake.notify_all();
    uint64_t one = 1;
    if (h.wake.Valid()) (void)!::write(h.wake.Get(), &one, sizeof one);
    if (h.commandThread.joinable()) h.commandThread.join();
    if (h.streamThread.joinable()) h.streamThread.join();
    h.CloseSockets();
    {
        std::lock_guard<std::mutex> lock(h.clientsMutex);
        h.clients.clear();
    }
    h.running = false;
}

bool TestHost::Running() const {
    return impl_->running.load();
}
uint16_t TestHost::CommandPort() const {
    return impl_->commandPort.load();
}
uint16_t TestHost::DataSourcePort() const {
    return impl_->dataSourcePort.load();
}
uint64_t TestHost::HostClockNow() const {
    return impl_->HostClockNow();
}
bool TestHost::ReplayFinished() const {
    return impl_->replayFinished.load();
}

uint64_t TestHost::FramesSent() const {
    return impl_->framesSent.load();
}
int TestHost::UnicastClientCount() const {
    std::lock_guard<std::mutex> lock(impl_->clientsMutex);
    return static_cast<int>(impl_->clients.size());
}
uint64_t TestHost::KeepAlivesReceived() const {
    return impl_->keepAlives.load();
}
uint64_t TestHost::EchoRequestsReceived() const {
    return impl_->echoRequests.load();
}
uint64_t TestHost::ConnectsReceived() const {
    return impl_->connects.load();
}
uint64_t TestHost::DiscoveriesReceived() const {
    return impl_->discoveries.load();
}
uint64_t TestHost::HostChecksReceived() const {
    return impl_->hostChecks.load();
}
uint64_t TestHost::CommandsReceived() const {
    return impl_->commands.load();
}
uint64_t TestHost::DescriptionRequestsReceived() const {
    return impl_->descriptionRequests.load();
}
uint64_t TestHost::FrameRequestsReceived() const {
    return impl_->frameRequests.load();
}
std::string TestHost::LastCommand() const {
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    return impl_->lastCommand;
}

namespace {
template <typename Pred>
bool WaitUntil(int ms, Pred done) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

bool TestHost::WaitForFramesSent(uint64_t n, int ms) const {
    return WaitUntil(ms, [&] { return FramesSent() >= n; });
}
bool TestHost::WaitForUnicastClients(int n, int ms) const {
    return WaitUntil(ms, [&] { return UnicastClientCount() == n; });
}
bool TestHost::WaitForKeepAlives(uint64_t n, int ms) const {
    return WaitUntil(ms, [&] { return KeepAlivesReceived() >= n; });
}
bool TestHost::WaitForEchoRequests(uint64_t n, int ms) const {
    return WaitUntil(ms, [&] { return EchoRequestsReceived() >= n; });
}
bool TestHost::WaitForConnects(uint64_t n, int ms) const {
    return WaitUntil(ms, [&] { return ConnectsReceived() >= n; });
}

void TestHost::SetStreaming(bool on) {
    {
        std::lock_guard<std::mutex> lock(impl_->streamWakeMutex);
        impl_->streaming = on;
    }
    impl_->streamWake.notify_all();
    // Once off, a frame already under way is waited for, so that FramesSent
    // is final when this returns. It takes at most one frame's work.
    while (!on && impl_->sending.load()) std::this_thread::yield();
}
void TestHost::SetAnswering(bool on) {
    impl_->answering = on;
}
void TestHost::SetCommandReply(const std::string& command, const std::string& reply) {
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    impl_->replies[command] = reply;
}
void TestHost::ClearCommandReply(const std::string& command) {
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    impl_->replies.erase(command);
}
void TestHost::SetRawReply(uint16_t requestId, const void* datagram, size_t length) {
    const char* bytes = static_cast<const char*>(datagram);
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    impl_->rawReplies[requestId] = std::vector<char>(bytes, bytes + length);
}
void TestHost::ClearRawReply(uint16_t requestId) {
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    impl_->rawReplies.erase(requestId);
}

bool TestHost::SendRawToClients(const void* datagram, size_t length) {
    Impl& h = *impl_;
    if (!h.running.load() || !datagram) return false;
    if (!h.options.multicast && h.ClientAddresses().empty()) return false;
    return h.SendFrameBytes(static_cast<const char*>(datagram), length);
}

bool TestHost::SendRawFromCommandPort(const void* datagram, size_t length) {
    Impl& h = *impl_;
    if (!h.running.load() || !datagram) return false;
    std::vector<sockaddr_in> to = h.ClientAddresses();
    bool ok = !to.empty();
    for (const sockaddr_in& a : to)
        ok = ::sendto(h.commandSocket.Get(), datagram, length, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
                 static_cast<ssize_t>(length) &&
             ok;
    return ok;
}

void TestHost::SetFaults(const FaultOptions& f) {
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    impl_->faults = f;
}
void TestHost::RestartClock() {
    impl_->ResetClock(1);
}
void TestHost::SetVersion(ProtocolVersion v) {
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    impl_->version = v;
}
void TestHost::SetKey(const uint32_t key[4]) {
    std::lock_guard<std::mutex> lock(impl_->settingsMutex);
    std::memcpy(impl_->key, key, sizeof impl_->key);
}

}  // namespace kestro::host
