// Captures for the replay's tests, made byte by byte: a recorded session
// (a host info, then frames of protocol 3.1 at 120 Hz with a host clock that
// keeps time with the capture), and a corpus of the ways real files go wrong,
// each with what kestro-host --replay must make of it.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "capture/CaptureTestSupport.h"
#include "protocol/Packet.h"

namespace replay_corpus {

using capture_test::Bytes;

constexpr uint64_t kStartNs = 1700000000000000000ull;
constexpr uint64_t kPeriodNs = 8333333;  // 120 Hz
constexpr uint64_t kHostHz = 1000000;
constexpr uint64_t kClockAtStart = 5000000000ull;  // the host clock at the first frame, in ticks
constexpr uint16_t kCommandPort = 1510, kStreamPort = 40001;

inline Bytes HostInfo(uint8_t major, uint8_t minor, uint64_t hz = kHostHz) {
    sPacket p;
    kestro::HostInfoPayload info;
    std::memset(info.hostApp, 0, sizeof(info.hostApp));
    std::strcpy(info.hostApp, "Recorded");
    std::memset(info.hostAppVersion, 1, 4);
    const uint8_t v[4] = {major, minor, 0, 0};
    std::memcpy(info.protocolVersion, v, 4);
    info.extended = true;
    info.highResClockFrequency = hz;
    kestro::BuildHostInfo(p, info);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
    return Bytes(b, b + kestro::WireSize(p));
}

// A frame of protocol 3.x with every count 0 (78 payload bytes) and host
// clock stamps 2 ms, 1 ms and 0 ms before `transmit` (0: no stamps), padded
// to `bytes` in all where that is more (the padding as part of the payload,
// which the decoder does not read).
inline Bytes Frame(int32_t number, uint64_t transmit = 0, size_t bytes = 0) {
    const size_t payload = bytes > 4 + 78 ? bytes - 4 : 78;
    Bytes b = {KST_FRAME, 0, static_cast<uint8_t>(payload), static_cast<uint8_t>(payload >> 8)};
    capture_test::AppendLE(b, static_cast<uint32_t>(number), 4);
    b.resize(4 + 48, 0);
    const uint64_t stamps[3] = {transmit ? transmit - kHostHz / 500 : 0, transmit ? transmit - kHostHz / 1000 : 0,
                                transmit};
    for (uint64_t s : stamps) capture_test::AppendLE(b, s, 8);
    b.resize(4 + 78, 0);
    b.resize(4 + payload, 0xA5);
    return b;
}

// One UDP datagram as a capture holds it.
struct Datagram {
    uint64_t timeNs;
    uint32_t source;
    uint16_t sourcePort;
    Bytes bytes;
    uint32_t destination = htonl(INADDR_LOOPBACK);
    uint16_t destinationPort = 1511;
};

inline uint32_t Loopback(uint8_t last) {
    return htonl(0x7F000000u | last);
}

// The host at 127.0.0.1: its host info, then `frames` frames numbered from 1,
// each at least `bytes` long.
inline std::vector<Datagram> Session(int frames = 20, size_t bytes = 0) {
    std::vector<Datagram> s = {{kStartNs - 5000000, Loopback(1), kCommandPort, HostInfo(3, 1)}};
    for (int i = 0; i < frames; ++i) {
        const uint64_t t = kStartNs + static_cast<uint64_t>(i) * kPeriodNs;
        s.push_back(
            {t, Loopback(1), kStreamPort,
             Frame(i + 1, kClockAtStart + static_cast<uint64_t>(i) * kPeriodNs * kHostHz / 1000000000u, bytes)});
    }
    return s;
}

inline Bytes Packet(const Datagram& d, uint16_t id) {
    return capture_test::UdpPacket(d.source, d.sourcePort, d.destination, d.destinationPort, d.bytes, id);
}

inline capture_test::PcapBytes ToPcap(const std::vector<Datagram>& datagrams, bool nanoseconds = true) {
    capture_test::PcapBytes file(nanoseconds);
    uint16_t id = 1;
    for (const Datagram& d : datagrams) file.Add(Packet(d, id++), d.timeNs);
    return file;
}

// Ethernet frames in pcapng, each datagram in fragments at MTU 1500.
inline capture_test::PcapngFile ToPcapng(const std::vector<Datagram>& datagrams) {
    capture_test::PcapngFile file(1 /* Ethernet */);
    uint16_t id = 1;
    for (const Datagram& d : datagrams)
        for (const Bytes& f : capture_test::Fragments(Packet(d, id++), 1500))
            file.Add(capture_test::Ethernet(f), d.timeNs);
    return file;
}

inline Bytes Cut(Bytes b, size_t less) {
    b.resize(b.size() - less);
    return b;
}

// One malformed (or merely unusual) capture and what the replay makes of it:
// its exit status (0: it replays, 2: it refuses) and what its messages say.
struct Case {
    std::string name;
    Bytes file;
    std::vector<std::string> args;  // more options for kestro-host
    int status;
    std::vector<std::string> says;
};

inline std::vector<Case> Corpus() {
    using capture_test::Ethernet;
    using capture_test::Fragments;
    using capture_test::PcapBytes;
    using capture_test::PcapngFile;
    const std::vector<Datagram> session = Session();
    const Bytes good = ToPcap(session).Contents();
    std::vector<Case> cases;
    cases.push_back({"good", good, {}, 0, {"replaying 20 frames", "left out: nothing"}});

    // Cut inside the last record: its data, or its header.
    const size_t lastRecord = 16 + 28 + session.back().bytes.size();
    cases.push_back({"cut inside the last record", Cut(good, 10), {}, 0, {"ends inside record 21", "replaying 19"}});
    cases.push_back({"cut inside the last record header", Cut(good, lastRecord - 5), {}, 0, {"ends inside record 21"}});
    cases.push_back({"pcapng cut inside its last block",
                     Cut(ToPcapng(session).Contents(), 10),
                     {},
                     0,
                     {"ends inside record 21", "replaying 19"}});
    cases.push_back({"cut inside the first record",
                     Cut(good, good.size() - 24 - 20),
                     {},
                     2,
                     {"no datagram of this protocol", "ends inside record 1"}});

    {
        PcapngFile ng(1);
        uint16_t id = 1;
        for (size_t i = 0; i < session.size(); ++i)
            ng.Add(Ethernet(Packet(session[i], id++)), session[i].timeNs, i == 10 ? 3 : 0);
        cases.push_back({"pcapng block of an unknown interface",
                         ng.Contents(),
                         {},
                         0,
                         {"pcapng blocks that cannot be read, stepped over: 1 (the first: the block after record 10",
                          "replaying 19 frames"}});
    }
    {
        // The fraction of a second that is a second or more, in both units.
        PcapBytes micro(false), nano(true);
        uint16_t id = 1;
        for (size_t i = 0; i < session.size(); ++i) {
            const Bytes p = Packet(session[i], id++);
            const uint32_t seconds = static_cast<uint32_t>(session[i].timeNs / 1000000000u);
            if (i == 4) {
                micro.Raw(seconds, 0xFFFFFFF0u, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size()), p);
                nano.Raw(seconds, 1000000000u, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size()), p);
            } else {
                micro.Add(p, session[i].timeNs);
                nano.Add(p, session[i].timeNs);
            }
        }
        cases.push_back({"microsecond fraction of 0xFFFFFFF0",
                         micro.Contents(),
                         {},
                         0,
                         {"records left out for an impossible time stamp: 1 (the first: record 5 is stamped 1700000000 "
                          "s + 4294967280 us",
                          "replaying 19 frames"}});
        cases.push_back({"nanosecond fraction of a whole second",
                         nano.Contents(),
                         {},
                         0,
                         {"record 5 is stamped", "1000000000 ns, a fraction of a second of more than a second"}});
    }

    // Time stamps that jump: one frame 50 s early, the first frame late (two
    // takes merged the wrong way round), an hour without frames.
    {
        auto early = session;
        early[10].timeNs -= 50000000000ull;
        cases.push_back({"a frame stamped 50 s early",
                         ToPcap(early).Contents(),
                         {"--speed", "4"},
                         0,
                         {"gaps between frames not replayed as captured: 1 where the time stamps step back (by up to "
                          "50.0 s), sent at once; 1 longer than 1.0 s (up to 50.0 s), shortened to 1.0 s",
                          "replaying 20 frames"}});
        auto late = session;
        late[1].timeNs += 60000000000ull;
        cases.push_back({"the first frame stamped late",
                         ToPcap(late).Contents(),
                         {},
                         0,
                         {"1 where the time stamps step back (by up to 60.0 s)"}});
        auto hour = session;
        for (size_t i = 11; i < hour.size(); ++i) hour[i].timeNs += 3600000000000ull;
        cases.push_back({"an hour without frames",
                         ToPcap(hour).Contents(),
                         {},
                         0,
                         {"1 longer than 1.0 s (up to 3600.0 s), shortened to 1.0 s", "(1 to 20, 1.1 s)"}});
        cases.push_back({"an hour without frames, --max-gap 0.1",
                         ToPcap(hour).Contents(),
                         {"--max-gap", "0.1"},
                         0,
                         {"shortened to 0.1 s", "(1 to 20, 0.2 s)"}});
    }

    // Packets the replay cannot use, and what they suggest.
    {
        PcapBytes v6, tcp, noise;
        uint16_t id = 1;
        for (const Datagram& d : session) {
            Bytes p = Packet(d, id++);
            Bytes six = p;
            six[0] = 0x60;
            Bytes t = p;
            t[9] = 6;
            v6.Add(six, d.timeNs);
            tcp.Add(t, d.timeNs);
            noise.Add(p, d.timeNs);
            if (id % 8 == 0) noise.Add(six, d.timeNs), noise.Add(t, d.timeNs);
        }
        cases.push_back({"IPv6 only", v6.Contents(), {}, 2, {"21 not IPv4", "not IPv4 (IPv6?)"}});
        cases.push_back({"TCP only", tcp.Contents(), {}, 2, {"21 not UDP", "not UDP (TCP?)"}});
        cases.push_back({"IPv6 and TCP among the frames",
                         noise.Contents(),
                         {},
                         0,
                         {"replaying 20 frames", "left out: 2 not IPv4, 2 not UDP"}});
    }
    {
        // A capture filtered by port keeps only the first fragment of each
        // frame; later fragments have no UDP header to match.
        PcapBytes firstOnly, cut, overstated;
        uint16_t id = 1;
        for (const Datagram& d : Session(20, 3000)) firstOnly.Add(Fragments(Packet(d, id++), 1500).front(), d.timeNs);
        for (const Datagram& d : session) cut.Add(Packet(d, id++), d.timeNs, 60);
        for (Datagram d : session) {
            if (d.bytes[0] == KST_FRAME) d.bytes[2] = 200;  // a frame of 200 bytes, 78 of them there
            overstated.Add(Packet(d, id++), d.timeNs);
        }
        cases.push_back({"first fragments only (filtered by port)",
                         firstOnly.Contents(),
                         {},
                         2,
                         {"no frames from the host at 127.0.0.1", "20 fragmented (fragments missing)",
                          "fragments are missing: a capture filtered by port"}});
        cases.push_back(
            {"cut by the snap length", cut.Contents(), {}, 2, {"21 cut by the snap length", "tcpdump -s 0"}});
        cases.push_back({"frames shorter than their size field",
                         overstated.Contents(),
                         {},
                         2,
                         {"20 shorter than their size field", "cut short, or are not of this protocol"}});
    }
    {
        // One frame's fragments overlap, with different bytes where they do.
        PcapngFile ng(1);
        uint16_t id = 1;
        for (const Datagram& d : Session(20, 3000)) {
            std::vector<Bytes> parts = Fragments(Packet(d, id++), 1500);
            if (id == 6) {
                Bytes again = parts[1];
                again.back() ^= 0xFF;
                parts.insert(parts.begin() + 1, again);
            }
            for (const Bytes& p : parts) ng.Add(Ethernet(p), d.timeNs);
        }
        cases.push_back({"fragments that disagree",
                         ng.Contents(),
                         {},
                         0,
                         {"replaying 19 frames", "1 fragmented (fragments disagree)"}});
    }

    // Another host's host info first (a discovery answer), then the host that streams.
    {
        auto two = session;
        two.insert(two.begin(), {kStartNs - 9000000, Loopback(9), kCommandPort, HostInfo(3, 1)});
        const Bytes file = ToPcap(two).Contents();
        cases.push_back({"another host answers first",
                         file,
                         {},
                         0,
                         {"replaying the host 127.0.0.1 (20 frames, a host info); the capture also holds 127.0.0.9 "
                          "(0 frames, a host info)",
                          "replaying 20 frames"}});
        cases.push_back({"--replay-host of the host that only answered",
                         file,
                         {"--replay-host", "127.0.0.9"},
                         2,
                         {"no frames from the host at 127.0.0.9"}});
        cases.push_back({"--replay-host of no host in the capture",
                         file,
                         {"--replay-host", "127.0.0.7"},
                         2,
                         {"no host info and no frame from 127.0.0.7; its hosts: 127.0.0.9"}});
        cases.push_back({"--replay-host of the host that streams",
                         file,
                         {"--replay-host", "127.0.0.1"},
                         0,
                         {"replaying 20 frames"}});
    }

    {
        // A record header of a length no packet has: a pcap file cannot be
        // read past it.
        PcapBytes damaged;
        uint16_t id = 1;
        for (size_t i = 0; i < session.size(); ++i) {
            const Bytes p = Packet(session[i], id++);
            if (i == 10)
                damaged.Raw(1700000000u, 0, 0x7FFFFFFFu, 0x7FFFFFFFu, p);
            else
                damaged.Add(p, session[i].timeNs);
        }
        cases.push_back(
            {"a record header of 2 GB", damaged.Contents(), {}, 0, {"damaged after record 10", "replaying 9 frames"}});
    }
    cases.push_back({"text", Bytes{'f', 'r', 'a', 'm', 'e', '\n', '1', '\n'}, {}, 2, {"cannot read"}});
    cases.push_back({"empty", Bytes{}, {}, 2, {"cannot read"}});
    cases.push_back({"header only", PcapBytes().Contents(), {}, 2, {"no datagram of this protocol", "(records: 0"}});
    return cases;
}

}  // namespace replay_corpus
