// The Wireshark dissector under tshark, on captures written here from the
// encoders: the frames and descriptions of every protocol version shown as
// the library decodes them (what a client of that host receives), and a
// corpus of malformed datagrams of every message that tshark must get through
// without a Lua error, flagging exactly the frames and description lists the
// library refuses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestHost.h"
#include "capture/CaptureTestSupport.h"
#include "capture/PcapFile.h"
#include "encode/Encoders.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/FrameDecoder.h"
#include "protocol/Packet.h"
#include "support/LogCapture.h"
#include "support/Timing.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kestro::ProtocolVersion;

// Every version whose frame layout differs from the one before it.
const ProtocolVersion kVersions[] = {{1, 0}, {2, 0}, {2, 1},  {2, 3}, {2, 5}, {2, 6},
                                     {2, 7}, {2, 9}, {2, 11}, {3, 0}, {3, 1}, {4, 0}};

constexpr uint64_t kClockFrequency = 10000000;

// The one version whose host info in the first test leaves out the clock rate.
bool HostSaysClockRate(ProtocolVersion v) {
    return !(v.major == 3 && v.minor == 0);
}

std::string VersionText(ProtocolVersion v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

// The address of the host that speaks version number `index` of kVersions.
std::string HostAddress(size_t index) {
    return "127.0.0." + std::to_string(10 + index);
}

// A scene with a few of everything, so that every section of every version is there.
kestro::host::SceneOptions SmallScene() {
    kestro::host::SceneOptions s;
    s.markerSets = 1;
    s.markersPerSet = 2;
    s.unlabeledMarkers = 2;
    s.rigidBodies = 2;
    s.skeletons = 1;
    s.bonesPerSkeleton = 3;
    s.labeledMarkers = 2;
    s.forcePlates = 1;
    s.devices = 1;
    s.analogChannels = 2;
    s.samplesPerChannel = 3;
    s.rigidBodyMarkers = 2;
    return s;
}

Bytes Wire(const sPacket& p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&p);
    return Bytes(b, b + kestro::WireSize(p));
}

// A packet of `id` around `payload`, its size field saying the payload's length.
Bytes Packet(uint16_t id, const Bytes& payload) {
    Bytes b = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(payload.size()),
               static_cast<uint8_t>(payload.size() >> 8)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A host info of `v`; with a clock rate it is the 279-byte form that carries it.
Bytes HostInfo(ProtocolVersion v, uint64_t clock) {
    kestro::HostInfoPayload info;
    std::memset(info.hostApp, 0, sizeof(info.hostApp));
    std::strcpy(info.hostApp, "Recorded");
    const uint8_t app[4] = {1, 2, 0, 0}, protocol[4] = {v.major, v.minor, 0, 0};
    std::memcpy(info.hostAppVersion, app, 4);
    std::memcpy(info.protocolVersion, protocol, 4);
    info.extended = clock != 0;
    info.highResClockFrequency = clock;
    info.dataPort = 1511;
    info.multicast = 1;
    sPacket p;
    kestro::BuildHostInfo(p, info);
    return Wire(p);
}

// The stamps of frame `number` on a host clock that started 1000 s earlier.
uint64_t HostStamp(int number, int k) {
    return 1000 * kClockFrequency + static_cast<uint64_t>(number) * kClockFrequency / 120 + 2000 * k;
}

Bytes FramePacket(const kestro::host::SceneOptions& scene, int number, ProtocolVersion v) {
    sFrameOfMocapData f{};
    kestro::host::TestHost::BuildSceneFrame(scene, number, &f);
    for (int k = 0; k < 3; ++k) f.hostClockTimestamps[k] = HostStamp(number, k);
    Bytes payload(kestro::kMaxWirePayload);
    kestro::ByteWriter out(payload.data(), payload.size());
    kestro::FrameEncodeOptions options;
    options.rigidBodyMarkers = scene.rigidBodyMarkers;
    EXPECT_TRUE(kestro::EncodeFrameOfData(f, v, out, options));
    payload.resize(out.Position());
    kestro::host::FreeSceneFrame(&f);
    return Packet(KST_FRAME, payload);
}

Bytes DescriptionsPacket(const kestro::host::SceneOptions& scene, ProtocolVersion v) {
    sDataDescriptions* list = kestro::host::TestHost::BuildSceneDescriptions(scene);
    Bytes payload(kestro::kMaxWirePayload);
    kestro::ByteWriter out(payload.data(), payload.size());
    EXPECT_TRUE(list && kestro::EncodeDataDescriptions(*list, v, out));
    payload.resize(out.Position());
    KestroHelper::FreeDescriptions(list);
    return Packet(KST_DESCRIPTIONS, payload);
}

struct Datagram {
    std::string source;
    uint16_t destinationPort;
    Bytes bytes;
};

void WriteCapture(const std::string& path, const std::vector<Datagram>& datagrams) {
    kestro::capture::PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    uint64_t t = 1700000000000000000ull;
    for (const Datagram& d : datagrams) {
        in_addr source{};
        ASSERT_EQ(inet_pton(AF_INET, d.source.c_str(), &source), 1) << d.source;
        w.Write(d.bytes.data(), d.bytes.size(), source.s_addr, 1510, htonl(INADDR_LOOPBACK), d.destinationPort,
                t += 1000000);
    }
    ASSERT_TRUE(w.Close(&error)) << error;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.push_back("");
    return parts;
}

// tshark with the dissector on `path`, given options after the file; fails
// the test when it errs or outlasts the deadline (it ignores SIGTERM while a
// Lua loop runs, so the deadline kills it).
std::string RunTshark(const std::string& path, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {KESTRO_TSHARK, "-X", std::string("lua_script:") + KESTRO_DISSECTOR, "-r", path};
    argv.insert(argv.end(), options.begin(), options.end());
    const kestro_test::RunResult r = kestro_test::RunProgram(argv, kestro_test::kHangMs);
    EXPECT_EQ(r.status, 0) << KESTRO_TSHARK << " failed or did not finish within " << kestro_test::kHangMs / 1000
                           << " s (not installed? bash scripts/install-deps.sh):\n"
                           << r.err;
    EXPECT_EQ(r.err.find("Lua"), std::string::npos) << r.err;
    return r.out;
}

// The `fields` of every packet that `filter` selects: one row per packet, one
// entry per field, repeated fields joined by '|'.
std::vector<std::vector<std::string>> Fields(const std::string& path, const std::string& filter,
                                             const std::vector<std::string>& fields) {
    std::vector<std::string> options = {"-Y", filter, "-T", "fields", "-E", "aggregator=|"};
    for (const std::string& f : fields) options.insert(options.end(), {"-e", f});
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : Split(RunTshark(path, options), '\n'))
        if (!line.empty()) rows.push_back(Split(line, '\t'));
    for (const auto& row : rows) EXPECT_EQ(row.size(), fields.size());
    return rows;
}

std::string Joined(const std::vector<long long>& values) {
    std::string s;
    for (long long v : values) s += (s.empty() ? "" : "|") + std::to_string(v);
    return s;
}

// Numbers as tshark printed them against the expected ones, to float precision.
void ExpectNumbers(const std::string& shown, const std::vector<double>& expected, double tolerance,
                   const std::string& what) {
    const std::vector<std::string> parts = shown.empty() ? std::vector<std::string>{} : Split(shown, '|');
    ASSERT_EQ(parts.size(), expected.size()) << what << ": " << shown;
    for (size_t i = 0; i < parts.size(); ++i)
        EXPECT_NEAR(std::strtod(parts[i].c_str(), nullptr), expected[i], tolerance * (1 + std::fabs(expected[i])))
            << what << " " << i << ": " << shown;
}

class Dissector : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir_); }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    const std::string dir_ =
        (std::filesystem::temp_directory_path() / ("kestro-dissector-" + std::to_string(getpid()))).string();
    kestro_test::LogCapture log_;  // the library's refusals, kept off the test's output
};

// Per version: a host info (one without the clock rate, whose stamps then
// show as ticks only), the description list, two frames and an echo reply;
// every value the dissector shows is checked against the library's decode of
// the same bytes.
TEST_F(Dissector, ShowsWhatTheLibraryDecodesInEveryVersion) {
    const kestro::host::SceneOptions scene = SmallScene();
    const uint64_t echoStamp = 1234567890123ull;
    std::vector<Datagram> capture;
    for (size_t i = 0; i < std::size(kVersions); ++i) {
        const ProtocolVersion v = kVersions[i];
        const std::string host = HostAddress(i);
        capture.push_back({host, 40000, HostInfo(v, HostSaysClockRate(v) ? kClockFrequency : 0)});
        capture.push_back({host, 40000, DescriptionsPacket(scene, v)});
        for (int n : {7199, 7200}) capture.push_back({host, 1511, FramePacket(scene, n, v)});
        sPacket echo;
        kestro::BuildEchoReply(echo, 42, echoStamp);
        capture.push_back({host, 40000, Wire(echo)});
    }
    WriteCapture(Path("versions.pcap"), capture);

    const std::vector<std::string> frameFields = {"ip.src",
                                                  "kestro.version",
                                                  "kestro.frame.number",
                                                  "kestro.frame.timecode_text",
                                                  "kestro.frame.host_clock_seconds",
                                                  "kestro.analog.value",
                                                  "kestro.analog.channel_count",
                                                  "kestro.analog.frame_count",
                                                  "kestro.skeleton.bone_count",
                                                  "kestro.bone.skeleton_id",
                                                  "kestro.bone.id",
                                                  "kestro.marker_set.marker_count",
                                                  "kestro.malformed"};
    const auto frames = Fields(Path("versions.pcap"), "kestro.frame.number", frameFields);
    ASSERT_EQ(frames.size(), 2 * std::size(kVersions));
    auto decoded = std::make_unique<sFrameOfMocapData>();
    for (const auto& row : frames) {
        size_t i = 0;
        while (i < std::size(kVersions) && HostAddress(i) != row[0]) ++i;
        ASSERT_LT(i, std::size(kVersions)) << row[0];
        const ProtocolVersion v = kVersions[i];
        SCOPED_TRACE("protocol " + VersionText(v) + ", frame " + row[2]);
        EXPECT_EQ(row[1], VersionText(v));
        EXPECT_EQ(row[12], "") << "flagged as malformed";
        // What a client of this host decodes from the same frame.
        *decoded = sFrameOfMocapData{};
        const Bytes packet = FramePacket(scene, std::stoi(row[2]), v);
        ASSERT_NE(kestro::UnpackFrameOfData(reinterpret_cast<const char*>(packet.data()) + 4,
                                            static_cast<int>(packet.size() - 4), decoded.get(), v),
                  1);
        const sFrameOfMocapData& f = *decoded;
        char timecode[32];
        ASSERT_EQ(Kestro_TimecodeStringify(f.timecode, f.timecodeSubframe, timecode, sizeof(timecode)), Result_Ok);
        EXPECT_EQ(row[3], timecode);
        std::vector<double> seconds;
        if (kestro::frame_layout::HasHostClockTimestamps(v) && HostSaysClockRate(v))
            for (uint64_t stamp : f.hostClockTimestamps)
                seconds.push_back(static_cast<double>(stamp) / static_cast<double>(kClockFrequency));
        ExpectNumbers(row[4], seconds, 1e-12, "host clock seconds");
        std::vector<double> samples;
        std::vector<long long> channels, sampleCounts;
        auto analog = [&](int32_t count, const sAnalogChannelData* data) {
            channels.push_back(count);
            for (int c = 0; c < count; ++c) {
                sampleCounts.push_back(data[c].frameCount);
                for (int k = 0; k < data[c].frameCount; ++k) samples.push_back(data[c].values[k]);
            }
        };
        for (int p = 0; p < f.forcePlateCount; ++p) analog(f.forcePlates[p].channelCount, f.forcePlates[p].channels);
        for (int d = 0; d < f.deviceCount; ++d) analog(f.devices[d].channelCount, f.devices[d].channels);
        ExpectNumbers(row[5], samples, 1e-5, "analog samples");
        EXPECT_EQ(row[6], Joined(channels));
        EXPECT_EQ(row[7], Joined(sampleCounts));
        std::vector<long long> bones, skeletonIds, boneIds;
        for (int s = 0; s < f.skeletonCount; ++s) {
            bones.push_back(f.skeletons[s].rigidBodyCount);
            for (int b = 0; b < f.skeletons[s].rigidBodyCount; ++b) {
                int upper = 0, lower = 0;
                Kestro_DecodeID(f.skeletons[s].rigidBodies[b].id, &upper, &lower);
                skeletonIds.push_back(upper);
                boneIds.push_back(lower);
            }
        }
        EXPECT_EQ(row[8], Joined(bones));
        EXPECT_EQ(row[9], Joined(skeletonIds));
        EXPECT_EQ(row[10], Joined(boneIds));
        std::vector<long long> setMarkers;
        for (int s = 0; s < f.markerSetCount; ++s) setMarkers.push_back(f.markerSets[s].markerCount);
        EXPECT_EQ(row[11], Joined(setMarkers));
        if (v.major >= 3) {
            // The scene has all of these from 3.0, so none of the checks above is empty there.
            EXPECT_FALSE(samples.empty() || boneIds.empty() || setMarkers.empty());
            EXPECT_EQ(seconds.empty(), !HostSaysClockRate(v));
        }
        kestro::ReleaseDecodedFrame(decoded.get());
    }

    const auto echoes =
        Fields(Path("versions.pcap"), "kestro.echo.host_timestamp", {"ip.src", "kestro.echo.host_seconds"});
    ASSERT_EQ(echoes.size(), std::size(kVersions));
    for (const auto& row : echoes) {
        SCOPED_TRACE(row[0]);
        size_t i = 0;
        while (i < std::size(kVersions) && HostAddress(i) != row[0]) ++i;
        ASSERT_LT(i, std::size(kVersions));
        std::vector<double> seconds;
        if (HostSaysClockRate(kVersions[i])) seconds.push_back(static_cast<double>(echoStamp) / kClockFrequency);
        ExpectNumbers(row[1], seconds, 1e-12, "echo host seconds");
    }

    // Descriptions: the names in wire order, and each rigid body's line names it.
    const auto lists = Fields(Path("versions.pcap"), "kestro.descriptions.count",
                              {"ip.src", "kestro.description.name", "kestro.malformed"});
    ASSERT_EQ(lists.size(), std::size(kVersions));
    const std::string separator = "--- next packet ---";
    const std::string verbose = RunTshark(Path("versions.pcap"), {"-Y", "kestro", "-V", "-S", separator});
    // Every count in every packet says what it counts.
    EXPECT_EQ(verbose.find(" Count: "), std::string::npos);
    std::vector<std::string> packets;
    for (size_t at = 0, next; at < verbose.size(); at = next + separator.size()) {
        next = std::min(verbose.find(separator, at), verbose.size());
        packets.push_back(verbose.substr(at, next - at));
    }
    for (size_t i = 0; i < std::size(kVersions); ++i) {
        const ProtocolVersion v = kVersions[i];
        SCOPED_TRACE("protocol " + VersionText(v));
        const Bytes packet = DescriptionsPacket(scene, v);
        sDataDescriptions* list = kestro::UnpackDataDescriptions(reinterpret_cast<const char*>(packet.data()) + 4,
                                                                 static_cast<int>(packet.size() - 4), v);
        ASSERT_NE(list, nullptr);
        std::string names;
        std::vector<std::string> bodyLines;
        auto name = [&names](const char* n) { names += (names.empty() ? "" : "|") + std::string(n); };
        auto body = [&](const char* label, const sRigidBodyDescription& b) {
            std::string line = std::string(label) + ": ";
            if (v.major >= 2) {
                name(b.name);
                line += std::string(b.name) + ", ";
            }
            bodyLines.push_back(line + "id " + std::to_string(b.id) + ", parent " + std::to_string(b.parentId));
        };
        for (int d = 0; d < list->descriptionCount; ++d) {
            const sDataDescription& e = list->descriptions[d];
            const std::string label = "Description " + std::to_string(d + 1);
            if (e.type == DescriptionType_MarkerSet) name(e.data.markerSetDescription->name);
            if (e.type == DescriptionType_RigidBody)
                body((label + " (rigid body)").c_str(), *e.data.rigidBodyDescription);
            if (e.type == DescriptionType_Skeleton) {
                name(e.data.skeletonDescription->name);
                for (int b = 0; b < e.data.skeletonDescription->rigidBodyCount; ++b)
                    body(("Bone " + std::to_string(b + 1)).c_str(), e.data.skeletonDescription->rigidBodies[b]);
            }
            if (e.type == DescriptionType_Device) name(e.data.deviceDescription->name);
        }
        KestroHelper::FreeDescriptions(list);
        const auto row =
            std::find_if(lists.begin(), lists.end(), [&](const auto& r) { return r[0] == HostAddress(i); });
        ASSERT_NE(row, lists.end());
        EXPECT_EQ((*row)[1], names);
        EXPECT_EQ((*row)[2], "") << "flagged as malformed";
        const auto text = std::find_if(packets.begin(), packets.end(), [&](const std::string& p) {
            return p.find("Src: " + HostAddress(i) + ",") != std::string::npos &&
                   p.find("Message: KST_DESCRIPTIONS") != std::string::npos;
        });
        ASSERT_NE(text, packets.end());
        for (const std::string& line : bodyLines) EXPECT_NE(text->find(line), std::string::npos) << line;
    }
}

// One valid packet of every message but frames and description lists, which
// have one per version.
std::vector<Bytes> OtherMessages() {
    std::vector<Bytes> m;
    sPacket p;
    for (uint16_t id : {KST_CONNECT, KST_KEEP_ALIVE, KST_DISCOVERY}) {
        kestro::BuildClientIdentity(p, id);
        m.push_back(Wire(p));
    }
    m.push_back(HostInfo({3, 1}, kClockFrequency));
    m.push_back(HostInfo({2, 9}, 0));
    EXPECT_TRUE(kestro::BuildCommand(p, "TimelinePlay"));
    m.push_back(Wire(p));
    kestro::BuildText(p, KST_COMMAND_REPLY, "OK");
    m.push_back(Wire(p));
    kestro::BuildText(p, KST_MESSAGESTRING, "Recording started");
    m.push_back(Wire(p));
    for (uint16_t id : {KST_DESCRIPTIONS_REQUEST, KST_FRAME_REQUEST, KST_UNRECOGNIZED_REQUEST}) {
        kestro::BuildEmpty(p, id);
        m.push_back(Wire(p));
    }
    kestro::BuildEchoRequest(p, 42);
    m.push_back(Wire(p));
    kestro::BuildEchoReply(p, 42, 4242);
    m.push_back(Wire(p));
    return m;
}

// The malformed relatives of one valid packet: every cut of its payload (the
// size field following the cut, so that the heuristic takes them on any
// port); for a packet `withCounts`, the largest and a negative count written
// over every int32 of the payload that holds a small count (0..1000), which is
// where its counts are, whatever the layout; random bytes written over it; and
// two whose size field disagrees with the datagram.
std::vector<Bytes> Malformed(const Bytes& packet, std::mt19937& random, bool withCounts) {
    std::vector<Bytes> out;
    const size_t payload = packet.size() - 4;
    for (size_t cut = 0; cut < payload; ++cut) {
        Bytes b(packet.begin(), packet.begin() + static_cast<long>(4 + cut));
        b[2] = static_cast<uint8_t>(cut);
        b[3] = static_cast<uint8_t>(cut >> 8);
        out.push_back(b);
    }
    for (size_t at = 4; withCounts && at + 4 <= packet.size(); ++at) {
        int32_t value = 0;
        std::memcpy(&value, packet.data() + at, 4);
        if (value < 0 || value > 1000) continue;
        for (uint32_t count : {0x7fffffffu, 0xffffffffu}) {
            Bytes b = packet;
            for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(count >> (8 * k));
            out.push_back(b);
        }
    }
    for (int n = 0; n < 10 && payload > 0; ++n) {
        Bytes b = packet;
        for (unsigned k = 0, changes = 1 + random() % 4; k < changes; ++k)
            b[4 + random() % payload] = static_cast<uint8_t>(random());
        out.push_back(b);
    }
    Bytes longer = packet, shorter = packet;
    longer[3] = static_cast<uint8_t>(longer[3] + 1);  // 256 bytes more than follow
    shorter.push_back(0);                             // one byte after the payload
    out.push_back(longer);
    out.push_back(shorter);
    return out;
}

// The library's verdict on one datagram from a host of version `v`, as its
// receivers reach it: whole, then decoded. The reason for a refusal is logged.
bool LibraryAccepts(const Bytes& d, ProtocolVersion v, sFrameOfMocapData* frame) {
    const int size = d[2] | d[3] << 8;
    if (size > static_cast<int>(d.size()) - 4) return false;
    const char* payload = reinterpret_cast<const char*>(d.data()) + 4;
    if (d[0] == KST_FRAME) {
        const bool ok = kestro::UnpackFrameOfData(payload, size, frame, v) != 1;
        kestro::ReleaseDecodedFrame(frame);
        return ok;
    }
    sDataDescriptions* list = kestro::UnpackDataDescriptions(payload, size, v);
    KestroHelper::FreeDescriptions(list);
    return list != nullptr;
}

// A small description list whose one rigid body declares the largest int32 of
// markers: without a bound the dissector made one tree item per marker label
// it declared, for minutes.
Bytes HugeMarkerCount() {
    Bytes payload;
    capture_test::AppendLE(payload, 1, 4);  // one description
    capture_test::AppendLE(payload, DescriptionType_RigidBody, 4);
    for (char c : std::string("Wand")) payload.push_back(static_cast<uint8_t>(c));
    payload.push_back(0);
    capture_test::AppendLE(payload, 7, 4);                              // id
    capture_test::AppendLE(payload, 0xffffffff, 4);                     // parent -1
    for (int k = 0; k < 3; ++k) capture_test::AppendLE(payload, 0, 4);  // offset
    capture_test::AppendLE(payload, 0x7fffffff, 4);                     // markers
    payload.resize(payload.size() + 12);                                // one marker's position
    return Packet(KST_DESCRIPTIONS, payload);
}

// Random and cut payloads of every message, and of frames and description
// lists in every version, through tshark: it ends well inside the deadline
// with every datagram dissected, no Lua error, and kestro.malformed on exactly
// the frames and description lists that the library refuses.
TEST_F(Dissector, MalformedDatagramsOfEveryMessageEndQuicklyWithoutALuaError) {
    std::mt19937 random(20240611);
    std::vector<Datagram> corpus;
    struct Judged {
        size_t index;  // in the corpus
        ProtocolVersion version;
    };
    std::vector<Judged> judged;
    // Hosts of every version, each announcing itself first; the datagram that
    // made tshark hang comes right after the first announcement.
    for (size_t i = 0; i < std::size(kVersions); ++i)
        corpus.push_back({HostAddress(i), 1510, HostInfo(kVersions[i], kClockFrequency)});
    const size_t huge = corpus.size();
    corpus.push_back({HostAddress(10), 1510, HugeMarkerCount()});
    judged.push_back({huge, kVersions[10]});
    // One of everything in every section, each list one long.
    kestro::host::SceneOptions scene = SmallScene();
    scene.markersPerSet = scene.unlabeledMarkers = scene.rigidBodies = scene.bonesPerSkeleton = scene.labeledMarkers =
        scene.analogChannels = scene.rigidBodyMarkers = 1;
    scene.samplesPerChannel = 2;
    for (size_t i = 0; i < std::size(kVersions); ++i) {
        const ProtocolVersion v = kVersions[i];
        const Bytes frame = FramePacket(scene, 360, v);
        // Descriptions differ only by the major version.
        std::vector<Bytes> packets = {frame};
        if (i == 0 || v.major != kVersions[i - 1].major) packets.push_back(DescriptionsPacket(scene, v));
        for (const Bytes& valid : packets) {
            std::vector<Bytes> all = Malformed(valid, random, true);
            all.push_back(valid);
            for (Bytes& b : all) {
                judged.push_back({corpus.size(), v});
                corpus.push_back({HostAddress(i), 1511, std::move(b)});
            }
        }
    }
    // Every other message from a host of its own, which no version depends on;
    // random payloads of every message id go to another port, for the heuristic.
    const std::string other = "127.0.0.2";
    for (const Bytes& valid : OtherMessages()) {
        corpus.push_back({other, 1510, valid});
        for (Bytes& b : Malformed(valid, random, false)) corpus.push_back({other, 1510, std::move(b)});
    }
    for (uint16_t id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 100}) {
        for (int n = 0; n < 10; ++n) {
            Bytes payload(random() % 400);
            for (uint8_t& b : payload) b = static_cast<uint8_t>(random() % 4 == 0 ? 0 : random());
            corpus.push_back({other, static_cast<uint16_t>(40000 + n), Packet(id, payload)});
        }
    }
    for (size_t n = 1; n < 4; ++n) corpus.push_back({other, 1510, Bytes(n, 0x07)});  // shorter than the header
    WriteCapture(Path("corpus.pcap"), corpus);

    const auto start = std::chrono::steady_clock::now();
    const auto rows = Fields(Path("corpus.pcap"), "frame",
                             {"frame.protocols", "kestro.message_id", "kestro.malformed", "_ws.expert.message"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("tshark dissected the corpus of %zu datagrams in %.1f s\n", corpus.size(), seconds);
    ASSERT_EQ(rows.size(), corpus.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i + 1));
        EXPECT_NE(rows[i][0].find("kestro"), std::string::npos) << rows[i][0];
        EXPECT_EQ(rows[i][3].find("dissector error"), std::string::npos) << rows[i][3];
        if (corpus[i].bytes.size() < 4) {
            EXPECT_EQ(rows[i][2], "1") << "a datagram shorter than the header";
        }
    }
    EXPECT_NE(rows[huge][3].find("rigid body marker count 2147483647, but the payload ends after 1 of them"),
              std::string::npos)
        << rows[huge][3];

    auto frame = std::make_unique<sFrameOfMocapData>();
    size_t refused = 0, disagreements = 0;
    for (const Judged& j : judged) {
        const Bytes& d = corpus[j.index].bytes;
        log_.Take();
        const bool accepted = LibraryAccepts(d, j.version, frame.get());
        refused += !accepted;
        const bool flagged = rows[j.index][2] == "1";
        if (accepted == flagged && ++disagreements <= 10) {
            std::string why;
            for (const kestro_test::LogLine& l : log_.Take()) why += l.text;
            ADD_FAILURE() << "datagram " << j.index + 1 << " (message " << int(d[0]) << ", protocol "
                          << VersionText(j.version) << "): the library " << (accepted ? "accepts" : "refuses") << " it "
                          << why << "; the dissector says: " << rows[j.index][3];
        }
    }
    EXPECT_EQ(disagreements, 0u);
    // Most of the corpus is malformed, and some of it is not.
    EXPECT_GT(refused, judged.size() / 2);
    EXPECT_LT(refused, judged.size());
}

}  // namespace
