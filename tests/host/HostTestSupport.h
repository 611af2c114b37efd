// Raw UDP endpoints on loopback for talking to the test host without the
// client library, and a frame comparison that knows which fields a protocol
// version carries.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "KestroLib.h"
#include "protocol/Packet.h"
#include "protocol/WireFormat.h"

namespace kestro::host::testing {

// One received datagram with its sender, as filled in by UdpEndpoint::Receive. The raw bytes are
// kept at their received length, so a test can check the size as well as the content.
struct Datagram {
    std::vector<char> bytes;
    sockaddr_in from{};
    // Reads the first two bytes as a little-endian id, so 0x34 0x12 gives 0x1234. The casts to
    // uint8_t stop a byte of 0x80 or above from being sign-extended into the high half. A datagram
    // shorter than two bytes yields 0xFFFF.
    uint16_t MessageId() const {
        return bytes.size() >= 2 ? static_cast<uint16_t>((uint8_t)bytes[0] | (uint8_t)bytes[1] << 8) : 0xFFFF;
    }
    uint16_t FromPort() const { return ntohs(from.sin_port); }
    // The datagram as a packet (copied into a full-size buffer).
    std::unique_ptr<sPacket> Packet() const {
        std::unique_ptr<sPacket> p(new sPacket());
        // The smaller of the two sizes bounds the copy, so a short datagram is not read past its
        // end and a long one does not overrun the packet.
        std::memcpy(p.get(), bytes.data(), std::min(bytes.size(), sizeof(sPacket)));
        return p;
    }
};

// One UDP socket bound to 127.0.0.1 (port 0 unless given).
class UdpEndpoint {
public:
    explicit UdpEndpoint(uint16_t port = 0, bool anyAddress = false) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(port);
        if (anyAddress) a.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        // With port 0 the kernel picks a free port during bind, so the real number has to be read
        // back before Port() can report it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Asks for 4 MiB (4 << 20 = 4194304 bytes) so that bursts can queue while the test is busy
        // elsewhere. The kernel may grant less, and the result is not checked.
        int big = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~UdpEndpoint() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The object owns the descriptor and closes it in its destructor; a copy would close the same
    // number twice.
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Takes the port in host byte order, as do the other methods here; the conversion to network
    // order happens only in this helper.
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }

    // Joins `group` on the loopback interface. Only this group's datagrams
    // are delivered: by default Linux hands a wildcard-bound socket the
    // traffic of every group anyone on the machine joined, on its port.
    bool Join(const char* group) {
        int all = 0;
        if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0) return false;
        ip_mreq m;
        ::inet_pton(AF_INET, group, &m.imr_multiaddr);
        // Names the loopback interface explicitly, so the membership does not depend on which
        // interface the routing table would choose.
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
    }

    uint16_t Port() const { return port_; }

    // True only if the whole buffer was accepted for sending; it says nothing about delivery.
    bool SendBytes(uint16_t port, const void* data, size_t length) {
        sockaddr_in to = Loopback(port);
        return ::sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(length);
    }
    // Sends just the bytes WireSize reports for the packet, not the full sPacket buffer.
    bool Send(uint16_t port, const sPacket& p) { return SendBytes(port, &p, static_cast<size_t>(WireSize(p))); }

    // The next datagram within `ms`, or false.
    bool Receive(Datagram* out, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd p = {fd_, POLLIN, 0};
            // The cast above drops fractions, so 3.6 ms left becomes 3 and polls for 4. Without
            // the +1, the last partial millisecond would spin on zero-length polls.
            if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
            out->bytes.resize(sizeof(sPacket));
            socklen_t len = sizeof out->from;
            ssize_t n =
                ::recvfrom(fd_, out->bytes.data(), out->bytes.size(), 0, reinterpret_cast<sockaddr*>(&out->from), &len);
            if (n < 0) continue;
            // Trims the buffer to what arrived, since MessageId and Packet rely on the size being
            // the true length.
            out->bytes.resize(static_cast<size_t>(n));
            return true;
        }
    }
    // The next datagram from `fromPort` on loopback within `ms`. Tests run in
    // parallel, and a host elsewhere may still stream to a port this socket
    // got after its earlier owner closed it.
    bool ReceiveFrom(uint16_t fromPort, Datagram* out, int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (!Receive(out, left < 0 ? 0 : left)) return false;
            if (out->FromPort() == fromPort) return true;
        }
    }
    // The next datagram with message id `id` (and from `fromPort`, unless 0)
    // within `ms`.
    bool ReceiveMessage(uint16_t id, Datagram* out, int ms, uint16_t fromPort = 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (!Receive(out, left < 0 ? 0 : left)) return false;
            if (out->MessageId() == id && (fromPort == 0 || out->FromPort() == fromPort)) return true;
        }
        return false;
    }
    // Discards whatever has arrived so far.
    void Drain() {
        Datagram d;
        // Ends at the first short wait that brings nothing, so the sender should have gone quiet
        // before this is called.
        while (Receive(&d, 0)) {
        }
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Compares a decoded frame with the host's prediction, field by field, over
// what version `v` carries (host clock fields aside).
inline void ExpectFrameMatches(const sFrameOfMocapData& got, const sFrameOfMocapData& want, ProtocolVersion v) {
    using namespace frame_layout;
    ASSERT_EQ(got.frameNumber, want.frameNumber);
    ASSERT_EQ(got.markerSetCount, want.markerSetCount);
    for (int i = 0; i < want.markerSetCount; ++i) {
        EXPECT_STREQ(got.markerSets[i].name, want.markerSets[i].name);
        ASSERT_EQ(got.markerSets[i].markerCount, want.markerSets[i].markerCount);
        EXPECT_EQ(0, std::memcmp(got.markerSets[i].markers, want.markerSets[i].markers,
                                 sizeof(MarkerData) * static_cast<size_t>(want.markerSets[i].markerCount)))
            << "marker set " << i;
    }
    ASSERT_EQ(got.unlabeledMarkerCount, want.unlabeledMarkerCount);
    if (want.unlabeledMarkerCount > 0) {
        EXPECT_EQ(0, std::memcmp(got.unlabeledMarkers, want.unlabeledMarkers,
                                 sizeof(MarkerData) * static_cast<size_t>(want.unlabeledMarkerCount)));
    }
    auto sameBody = [&](const sRigidBodyData& a, const sRigidBodyData& b, const std::string& what) {
        EXPECT_EQ(a.id, b.id) << what;
        EXPECT_EQ(a.x, b.x) << what;
        EXPECT_EQ(a.y, b.y) << what;
        EXPECT_EQ(a.z, b.z) << what;
        EXPECT_EQ(a.qx, b.qx) << what;
        EXPECT_EQ(a.qy, b.qy) << what;
        EXPECT_EQ(a.qz, b.qz) << what;
        EXPECT_EQ(a.qw, b.qw) << what;
        EXPECT_EQ(a.meanError, b.meanError) << what;
        // Fields the version does not carry are skipped, as the decoded side cannot be expected to
        // hold them.
        if (RigidBodyHasParams(v)) {
            EXPECT_EQ(a.params, b.params) << what;
        }
    };
    ASSERT_EQ(got.rigidBodyCount, want.rigidBodyCount);
    for (int i = 0; i < want.rigidBodyCount; ++i)
        sameBody(got.rigidBodies[i], want.rigidBodies[i], "rigid body " + std::to_string(i));
    if (HasSkeletons(v)) {
        ASSERT_EQ(got.skeletonCount, want.skeletonCount);
        for (int s = 0; s < want.skeletonCount; ++s) {
            EXPECT_EQ(got.skeletons[s].id, want.skeletons[s].id);
            ASSERT_EQ(got.skeletons[s].rigidBodyCount, want.skeletons[s].rigidBodyCount);
            for (int b = 0; b < want.skeletons[s].rigidBodyCount; ++b)
                sameBody(got.skeletons[s].rigidBodies[b], want.skeletons[s].rigidBodies[b],
                         "bone " + std::to_string(b));
        }
    }
    if (HasLabeledMarkers(v)) {
        ASSERT_EQ(got.labeledMarkerCount, want.labeledMarkerCount);
        for (int i = 0; i < want.labeledMarkerCount; ++i) {
            const sLabeledMarkerData &a = got.labeledMarkers[i], &b = want.labeledMarkers[i];
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.x, b.x);
            EXPECT_EQ(a.y, b.y);
            EXPECT_EQ(a.z, b.z);
            EXPECT_EQ(a.size, b.size);
            if (LabeledMarkerHasParams(v)) {
                EXPECT_EQ(a.params, b.params);
            }
            if (LabeledMarkerHasResidual(v)) {
                EXPECT_EQ(a.residual, b.residual);
            }
        }
    }
    // Shared by force plates and devices, which is why it takes loose fields instead of a struct.
    // An ASSERT in here leaves only the lambda, so the remaining plates or devices are still
    // compared.
    auto sameAnalog = [](int32_t ga, int32_t gc, const sAnalogChannelData* g, int32_t wa, int32_t wc,
                         const sAnalogChannelData* w) {
        EXPECT_EQ(ga, wa);
        ASSERT_EQ(gc, wc);
        for (int c = 0; c < wc; ++c) {
            ASSERT_EQ(g[c].frameCount, w[c].frameCount);
            for (int k = 0; k < w[c].frameCount; ++k) {
                EXPECT_EQ(g[c].values[k], w[c].values[k]);
            }
        }
    };
    if (HasForcePlates(v)) {
        ASSERT_EQ(got.forcePlateCount, want.forcePlateCount);
        for (int i = 0; i < want.forcePlateCount; ++i)
            sameAnalog(got.forcePlates[i].id, got.forcePlates[i].channelCount, got.forcePlates[i].channels,
                       want.forcePlates[i].id, want.forcePlates[i].channelCount, want.forcePlates[i].channels);
    }
    if (HasDevices(v)) {
        ASSERT_EQ(got.deviceCount, want.deviceCount);
        for (int i = 0; i < want.deviceCount; ++i)
            sameAnalog(got.devices[i].id, got.devices[i].channelCount, got.devices[i].channels, want.devices[i].id,
                       want.devices[i].channelCount, want.devices[i].channels);
    }
    EXPECT_EQ(got.timecode, want.timecode);
    EXPECT_EQ(got.timecodeSubframe, want.timecodeSubframe);
    // For versions without the double timestamp, the timestamp is not compared at all.
    if (HasDoubleTimestamp(v)) {
        EXPECT_EQ(got.timestamp, want.timestamp);
    }
    EXPECT_EQ(got.params, want.params);
}

}  // namespace kestro::host::testing
