// Writes the seed corpora of the fuzz targets from the encoders, for every
// protocol version whose layout differs:
//
//   kestro_fuzz_gen_corpus OUTDIR     (OUTDIR/<target>/<name>)
//
// Seeds are small on purpose: the fuzzer grows them, and the committed
// corpus stays quick to replay in every test run.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "encode/Encoders.h"
#include "protocol/Packet.h"
#include "protocol/WireFormat.h"

namespace {

using kestro::ProtocolVersion;

// main writes four files for each entry: an empty and a small frame for frame_decoder, the same
// small frame for copy_frame, and one description list. Twelve entries make 48 files.
const ProtocolVersion kVersions[] = {{1, 0}, {2, 0}, {2, 1},  {2, 3}, {2, 5}, {2, 6},
                                     {2, 7}, {2, 9}, {2, 11}, {3, 0}, {3, 1}, {4, 0}};

// main sets this before the first WriteFile call, which builds each path from it.
std::string outDir;
// Counts only files that were written in full and closed without error, so the closing summary
// stays right when some seeds fail.
int written = 0;

// The mkdir results are ignored because the directories usually exist already; a directory that
// really could not be made shows up as a failed fopen. mkdir creates one level at a time, so the
// parent of OUTDIR must exist. A file of the same name is replaced.
bool WriteFile(const std::string& target, const std::string& name, const std::vector<char>& bytes) {
    std::string dir = outDir + "/" + target;
    mkdir(outDir.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose flushes what is still buffered, so a full disk may only show here. It stands before
    // ok in the expression so that the file is closed even after a short write.
    ok = std::fclose(f) == 0 && ok;
    if (ok) ++written;
    return ok;
}

// Names the version in seed file names: {2, 11} becomes "2_11".
std::string VersionName(ProtocolVersion v) {
    return std::to_string(v.major) + "_" + std::to_string(v.minor);
}

// A target's input: a few leading bytes that steer it, then the data. Sized
// once and copied into: GCC 12 at -O3 misreads an insert behind a vector
// built from a braced list as an out-of-bounds copy (-Warray-bounds).
std::vector<char> Prefixed(std::initializer_list<char> head, const char* data, size_t length) {
    std::vector<char> bytes(head.size() + length);
    std::copy(head.begin(), head.end(), bytes.begin());
    // The test keeps memcpy from being called with a null data pointer, which is undefined even
    // for zero bytes.
    if (length > 0) std::memcpy(bytes.data() + head.size(), data, length);
    return bytes;
}

// Input of the decoder targets: the version, then the payload.
std::vector<char> WithVersion(ProtocolVersion v, const char* payload, size_t length) {
    return Prefixed({static_cast<char>(v.major), static_cast<char>(v.minor)}, payload, length);
}

// Arrays for the small frame; the frame record only points at them.
MarkerData setMarkers[2][3];
MarkerData unlabeled[2];
sRigidBodyData bones[3];

// Sets only the fields the seeds need and leaves the others alone, so the record must arrive
// value-initialized. The marker and bone pointers lead to static arrays, which this record does
// not own.
void FillSmallFrame(sFrameOfMocapData* f) {
    f->frameNumber = 42;
    f->markerSetCount = 2;
    for (int s = 0; s < 2; ++s) {
        std::snprintf(f->markerSets[s].name, sizeof(f->markerSets[s].name), "set%d", s);
        // The second set has a name but no markers, so every small frame also carries an empty
        // set.
        f->markerSets[s].markerCount = s == 0 ? 3 : 0;
        f->markerSets[s].markers = setMarkers[s];
        // Both rows are filled, though set 1 has a count of 0. Marker 2 of set 0, for example,
        // gets 2, 2.5 and 3.
        for (int m = 0; m < 3; ++m)
            for (int k = 0; k < 3; ++k) setMarkers[s][m][k] = static_cast<float>(s * 10 + m + k * 0.5);
    }
    f->unlabeledMarkerCount = 2;
    f->unlabeledMarkers = unlabeled;
    // Some coordinates come out negative: marker 0 gets 0, -1, -2 and marker 1 gets 1, 0, -1.
    for (int m = 0; m < 2; ++m)
        for (int k = 0; k < 3; ++k) unlabeled[m][k] = static_cast<float>(m - k);
    f->rigidBodyCount = 2;
    for (int i = 0; i < 2; ++i) {
        sRigidBodyData& b = f->rigidBodies[i];
        b.id = i + 1;
        b.x = 0.1f * i;
        // With qx, qy and qz left at zero this is the identity rotation.
        b.qw = 1;
        b.meanError = 0.001f;
        b.params = 1;
    }
    // Copies the first rigid body, so the loop above must have run. The ids carry the skeleton's
    // id, 1, above the low 16 bits and the bone number in them: 65537, 65538, 65539.
    for (int i = 0; i < 3; ++i) {
        bones[i] = f->rigidBodies[0];
        bones[i].id = (1 << 16) | (i + 1);
    }
    f->skeletonCount = 1;
    f->skeletons[0].id = 1;
    f->skeletons[0].rigidBodyCount = 3;
    f->skeletons[0].rigidBodies = bones;
    f->labeledMarkerCount = 2;
    for (int i = 0; i < 2; ++i) {
        f->labeledMarkers[i].id = (1 << 16) | (i + 1);
        f->labeledMarkers[i].size = 0.014f;
        f->labeledMarkers[i].params = 4;
        f->labeledMarkers[i].residual = 0.0002f;
    }
    f->forcePlateCount = 1;
    f->forcePlates[0].id = 1;
    f->forcePlates[0].channelCount = 2;
    // Each channel gets its own run of values: 0, 1, 2 for channel 0 and 1, 2, 3 for channel 1.
    for (int c = 0; c < 2; ++c) {
        f->forcePlates[0].channels[c].frameCount = 3;
        for (int k = 0; k < 3; ++k) f->forcePlates[0].channels[c].values[k] = static_cast<float>(c + k);
    }
    f->deviceCount = 1;
    f->devices[0].id = 1;
    f->devices[0].channelCount = 1;
    // The two values of this channel stay at the zeros the record was created with.
    f->devices[0].channels[0].frameCount = 2;
    // Four different bytes, so a mix-up in byte order would change the value.
    f->timecode = 0x01020304;
    f->timecodeSubframe = 1;
    f->timestamp = 12.5;
    f->hostClockTimestamps[0] = 1000;
    f->hostClockTimestamps[1] = 2000;
    f->hostClockTimestamps[2] = 3000;
    f->params = 0;
}

// Puts a distinct signalling NaN into every float of the small frame, as
// bytes: a float assigned by value could come out quiet on a 32-bit build.
void FillWithSignallingNaNs(sFrameOfMocapData* f) {
    // All exponent bits are set, the top mantissa bit (the quiet bit) is clear and the rest is not
    // zero, which makes a signalling NaN. Counting up by one keeps that form for about two million
    // values. The small frame takes 73, ending at 0x7fa00049, and since no two floats are equal, a
    // swapped or repeated field can be told apart.
    uint32_t next = 0x7fa00001u;
    auto put = [&next](float* x) {
        std::memcpy(x, &next, sizeof(next));
        ++next;
    };
    // Follows the counts, so the empty second set takes no value: set 0 uses 0x7fa00001 to
    // 0x7fa00009 and the first unlabeled coordinate gets 0x7fa0000a.
    for (int s = 0; s < f->markerSetCount; ++s)
        for (int m = 0; m < f->markerSets[s].markerCount; ++m)
            for (float& x : f->markerSets[s].markers[m]) put(&x);
    for (int m = 0; m < f->unlabeledMarkerCount; ++m)
        for (float& x : f->unlabeledMarkers[m]) put(&x);
    // Shared by the free rigid bodies and the skeleton's bones. Only the eight floats change; id
    // and params keep their values, so the frame's structure stays as it was.
    auto body = [&put](sRigidBodyData& b) {
        for (float* x : {&b.x, &b.y, &b.z, &b.qx, &b.qy, &b.qz, &b.qw, &b.meanError}) put(x);
    };
    for (int i = 0; i < f->rigidBodyCount; ++i) body(f->rigidBodies[i]);
    for (int i = 0; i < f->skeletons[0].rigidBodyCount; ++i) body(f->skeletons[0].rigidBodies[i]);
    for (int i = 0; i < f->labeledMarkerCount; ++i) {
        sLabeledMarkerData& m = f->labeledMarkers[i];
        for (float* x : {&m.x, &m.y, &m.z, &m.size, &m.residual}) put(x);
    }
    // Walks every channel slot, not just channelCount of them. The unused slots have a frameCount
    // of 0 from the record's initialization, so nothing is written there.
    for (sAnalogChannelData& c : f->forcePlates[0].channels)
        for (int k = 0; k < c.frameCount; ++k) put(&c.values[k]);
    for (sAnalogChannelData& c : f->devices[0].channels)
        for (int k = 0; k < c.frameCount; ++k) put(&c.values[k]);
}

// Encodes into a buffer of the largest payload size, then trims it to the bytes written. On
// failure the payload is left untrimmed at full size, so the result must be checked before the
// bytes are taken for a frame. rigidBodyMarkers is passed on to the encoder as an option; the
// callers here use a nonzero value only below version 3.0.
bool EncodeFrame(const sFrameOfMocapData& f, ProtocolVersion v, int rigidBodyMarkers, std::vector<char>* payload) {
    payload->assign(kestro::kMaxPacketPayload, 0);
    kestro::ByteWriter out(payload->data(), payload->size());
    kestro::FrameEncodeOptions options;
    options.rigidBodyMarkers = rigidBodyMarkers;
    if (!kestro::EncodeFrameOfData(f, v, out, options)) return false;
    payload->resize(out.Position());
    return true;
}

// Description records for one small list of every type.
struct SmallList {
    // After construction this points at the other members, so a SmallList must stay in place and
    // outlive every use of the list. A copy would still point into the object it was copied from.
    sDataDescriptions list{};
    sMarkerSetDescription markerSet{};
    char nameBuffers[2][kMaxNameLength]{};
    // The pointer array that markerNames needs; each entry leads to the buffer of the same index
    // in nameBuffers.
    char* names[2];
    sRigidBodyDescription rigidBody{};
    MarkerData rbPositions[2]{};
    int32_t rbLabels[2]{};
    sSkeletonDescription skeleton{};
    sForcePlateDescription plate{};
    sDeviceDescription device{};

    SmallList() {
        std::snprintf(markerSet.name, sizeof(markerSet.name), "set0");
        markerSet.markerCount = 2;
        for (int i = 0; i < 2; ++i) {
            std::snprintf(nameBuffers[i], sizeof(nameBuffers[i]), "m%d", i);
            names[i] = nameBuffers[i];
        }
        markerSet.markerNames = names;
        std::snprintf(rigidBody.name, sizeof(rigidBody.name), "body");
        rigidBody.id = 1;
        rigidBody.parentId = -1;
        // Must match the length of rbPositions and rbLabels, since both arrays are handed over as
        // bare pointers.
        rigidBody.markerCount = 2;
        rigidBody.markerPositions = rbPositions;
        rigidBody.markerLabels = rbLabels;
        rbLabels[0] = 1;
        rbLabels[1] = 2;
        std::snprintf(skeleton.name, sizeof(skeleton.name), "skel");
        skeleton.id = 1;
        skeleton.rigidBodyCount = 2;
        for (int i = 0; i < 2; ++i) {
            std::snprintf(skeleton.rigidBodies[i].name, kMaxNameLength, "bone%d", i);
            skeleton.rigidBodies[i].id = i + 1;
            // Forms a chain: bone0 has id 1 and parent 0, bone1 has id 2 and parent 1, which is
            // bone0.
            skeleton.rigidBodies[i].parentId = i;
        }
        plate.id = 1;
        std::snprintf(plate.serialNumber, sizeof(plate.serialNumber), "FP-1");
        plate.channelCount = 2;
        std::snprintf(plate.channelNames[0], kMaxNameLength, "Fx");
        std::snprintf(plate.channelNames[1], kMaxNameLength, "Fy");
        device.id = 2;
        std::snprintf(device.name, sizeof(device.name), "daq");
        std::snprintf(device.serialNumber, sizeof(device.serialNumber), "D-2");
        device.channelCount = 1;
        std::snprintf(device.channelNames[0], kMaxNameLength, "ch0");
        // Must equal the number of entries filled in below. In each entry the type tells which
        // pointer in data is meant, so the two have to be set as a pair.
        list.descriptionCount = 5;
        list.descriptions[0].type = DescriptionType_MarkerSet;
        list.descriptions[0].data.markerSetDescription = &markerSet;
        list.descriptions[1].type = DescriptionType_RigidBody;
        list.descriptions[1].data.rigidBodyDescription = &rigidBody;
        list.descriptions[2].type = DescriptionType_Skeleton;
        list.descriptions[2].data.skeletonDescription = &skeleton;
        list.descriptions[3].type = DescriptionType_ForcePlate;
        list.descriptions[3].data.forcePlateDescription = &plate;
        list.descriptions[4].type = DescriptionType_Device;
        list.descriptions[4].data.deviceDescription = &device;
    }
};

// Works like EncodeFrame: the reused buffer is cleared to full size, filled and trimmed, and on
// failure it stays untrimmed.
bool EncodeList(const sDataDescriptions& list, ProtocolVersion v, std::vector<char>* payload) {
    payload->assign(kestro::kMaxPacketPayload, 0);
    kestro::ByteWriter out(payload->data(), payload->size());
    if (!kestro::EncodeDataDescriptions(list, v, out)) return false;
    payload->resize(out.Position());
    return true;
}

// Input of the dispatch targets: version, flags, then the datagram.
std::vector<char> Dispatch(ProtocolVersion v, uint8_t flags, const sPacket& p, size_t cut = 0) {
    // cut drops bytes from the end while the header keeps its full length, which gives a datagram
    // shorter than it claims. It must not exceed the wire size, or the unsigned subtraction wraps
    // around.
    size_t n = static_cast<size_t>(kestro::WireSize(p)) - cut;
    return Prefixed({static_cast<char>(v.major), static_cast<char>(v.minor), static_cast<char>(flags)},
                    reinterpret_cast<const char*>(&p), n);
}

// The payload must fit both the packet's array and the 16-bit length field. Bytes of a longer
// earlier message stay behind the new payload; only nDataBytes marks where the new one ends.
void PacketFrom(uint16_t id, const std::vector<char>& payload, sPacket* p) {
    p->messageId = id;
    p->nDataBytes = static_cast<uint16_t>(payload.size());
    std::memcpy(p->payload, payload.data(), payload.size());
}

bool DispatchSeeds(const sFrameOfMocapData& frame, const sDataDescriptions& list) {
    // In the lines below the call stands before "&& ok", so each seed is still tried after an
    // earlier one failed, and one failure is enough to make the result false.
    bool ok = true;
    // One packet serves all the seeds. Every builder overwrites it, so the files for one message
    // must be written before the next message is built.
    auto* p = new sPacket();
    std::vector<char> payload;
    for (ProtocolVersion v : {ProtocolVersion(2, 6), ProtocolVersion(3, 0), ProtocolVersion(3, 1)}) {
        const std::string vn = VersionName(v);
        // Version 2.6 is encoded with one marker per rigid body, 3.0 and 3.1 with none.
        ok = EncodeFrame(frame, v, v.AtLeast(3, 0) ? 0 : 1, &payload) && ok;
        PacketFrom(KST_FRAME, payload, p);
        // The seven frame seeds share one packet and differ only in flags and cut. The flags are
        // bits: the spoofed seeds add 2 to the plain value, so 1 becomes 3 here and 4 becomes 6
        // for the unicast target.
        ok = WriteFile("command_dispatch", vn + "_frame_data", Dispatch(v, 1, *p)) && ok;
        ok = WriteFile("command_dispatch", vn + "_frame_requested", Dispatch(v, 0, *p)) && ok;
        ok = WriteFile("command_dispatch", vn + "_frame_spoofed", Dispatch(v, 3, *p)) && ok;
        // Lacks its last five bytes, while nDataBytes still gives the whole payload.
        ok = WriteFile("command_dispatch", vn + "_frame_short", Dispatch(v, 1, *p, 5)) && ok;
        ok = WriteFile("unicast_dispatch", vn + "_frame_streamed", Dispatch(v, 4, *p)) && ok;
        ok = WriteFile("unicast_dispatch", vn + "_frame_requested", Dispatch(v, 0, *p)) && ok;
        ok = WriteFile("unicast_dispatch", vn + "_frame_spoofed", Dispatch(v, 6, *p)) && ok;
        ok = EncodeList(list, v, &payload) && ok;
        PacketFrom(KST_DESCRIPTIONS, payload, p);
        ok = WriteFile("command_dispatch", vn + "_descriptions", Dispatch(v, 0, *p)) && ok;
        ok = WriteFile("unicast_dispatch", vn + "_descriptions", Dispatch(v, 0, *p)) && ok;
    }
    // The messages from here on are written for this one version only.
    const ProtocolVersion v(3, 1);
    kestro::HostInfoPayload info;
    // Clears the whole name field first, so the bytes behind the terminator are zero and the seed
    // comes out the same on every run.
    std::memset(info.hostApp, 0, sizeof(info.hostApp));
    std::snprintf(info.hostApp, sizeof(info.hostApp), "SeedHost");
    const uint8_t appVersion[4] = {1, 2, 3, 4};
    std::memcpy(info.hostAppVersion, appVersion, 4);
    info.protocolVersion[0] = 3;
    info.protocolVersion[1] = 1;
    info.protocolVersion[2] = info.protocolVersion[3] = 0;
    // Builds the message twice from the same values, with only the extended flag changed.
    for (bool extended : {false, true}) {
        info.extended = extended;
        info.highResClockFrequency = 10000000;
        info.dataPort = 1511;
        info.multicast = 1;
        kestro::BuildHostInfo(*p, info);
        const std::string name = extended ? "host_info_279" : "host_info_264";
        ok = WriteFile("command_dispatch", name, Dispatch(v, 0, *p)) && ok;
        ok = WriteFile("command_dispatch", name + "_spoofed", Dispatch(v, 2, *p)) && ok;
        ok = WriteFile("unicast_dispatch", name, Dispatch(v, 0, *p)) && ok;
    }
    // Binary data that starts with a zero byte: read as a C string, this reply would be empty.
    const char check[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    PacketFrom(KST_COMMAND_REPLY, std::vector<char>(check, check + 9), p);
    ok = WriteFile("command_dispatch", "command_reply", Dispatch(v, 0, *p)) && ok;
    ok = WriteFile("unicast_dispatch", "command_reply", Dispatch(v, 0, *p)) && ok;
    // Two different numbers, so a decoder that swaps them gives a visibly wrong result.
    kestro::BuildEchoReply(*p, 123456789, 987654321);
    ok = WriteFile("command_dispatch", "echo_reply", Dispatch(v, 0, *p)) && ok;
    ok = WriteFile("unicast_dispatch", "echo_reply", Dispatch(v, 0, *p)) && ok;
    kestro::BuildText(*p, KST_MESSAGESTRING, "hello from the host");
    ok = WriteFile("command_dispatch", "message_command", Dispatch(v, 0, *p)) && ok;
    ok = WriteFile("command_dispatch", "message_data", Dispatch(v, 1, *p)) && ok;
    ok = WriteFile("unicast_dispatch", "message", Dispatch(v, 4, *p)) && ok;
    kestro::BuildEmpty(*p, KST_UNRECOGNIZED_REQUEST);
    ok = WriteFile("command_dispatch", "unrecognized", Dispatch(v, 0, *p)) && ok;
    ok = WriteFile("unicast_dispatch", "unrecognized", Dispatch(v, 0, *p)) && ok;
    kestro::BuildClientIdentity(*p, KST_CONNECT);
    ok = WriteFile("command_dispatch", "connect", Dispatch(v, 0, *p)) && ok;
    ok = WriteFile("unicast_dispatch", "connect", Dispatch(v, 0, *p)) && ok;
    kestro::BuildEmpty(*p, 42);
    ok = WriteFile("command_dispatch", "message_42", Dispatch(v, 1, *p)) && ok;
    ok = WriteFile("unicast_dispatch", "message_42", Dispatch(v, 0, *p)) && ok;
    delete p;
    return ok;
}

// Netlink messages, built as the kernel lays them out.
void Attribute(std::vector<char>* m, uint16_t type, const void* value, size_t length) {
    rtattr a;
    // The length covers the four-byte header and the value but not the padding. For "lo" with its
    // terminator it is 4 + 3 = 7, while the attribute takes up 8 bytes.
    a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    a.rta_type = type;
    const char* raw = reinterpret_cast<const char*>(&a);
    m->insert(m->end(), raw, raw + sizeof(a));
    const char* v = static_cast<const char*>(value);
    m->insert(m->end(), v, v + length);
    // Pads with zeros to a multiple of four, where the next attribute has to start. A six-byte
    // hardware address gets two bytes.
    m->resize(m->size() + (RTA_ALIGN(length) - length), 0);
}

void Message(std::vector<char>* dump, uint16_t type, const void* body, size_t bodyLength,
             const std::vector<char>& attributes) {
    nlmsghdr h;
    std::memset(&h, 0, sizeof(h));
    // Counts the 16-byte header, the padded body and the attributes, which Attribute has already
    // padded. The address message for "lo" comes to 16 + 8 + 24 = 48 bytes.
    h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(NLMSG_ALIGN(bodyLength) + attributes.size()));
    h.nlmsg_type = type;
    // Marks the message as one part of a dump that runs until NLMSG_DONE.
    h.nlmsg_flags = NLM_F_MULTI;
    // Sequence and port must equal kId in FuzzNetlinkWalk.cpp, or the messages would not be
    // answers to the dump that target asks about.
    h.nlmsg_seq = 7;
    h.nlmsg_pid = 0x4b53;
    const char* raw = reinterpret_cast<const char*>(&h);
    dump->insert(dump->end(), raw, raw + sizeof(h));
    const char* b = static_cast<const char*>(body);
    dump->insert(dump->end(), b, b + bodyLength);
    dump->resize(dump->size() + (NLMSG_ALIGN(bodyLength) - bodyLength), 0);
    dump->insert(dump->end(), attributes.begin(), attributes.end());
}

void Link(std::vector<char>* dump, int index, const char* name, unsigned flags) {
    ifinfomsg info;
    std::memset(&info, 0, sizeof(info));
    info.ifi_family = AF_UNSPEC;
    info.ifi_type = index == 1 ? ARPHRD_LOOPBACK : ARPHRD_ETHER;
    info.ifi_index = index;
    info.ifi_flags = flags;
    std::vector<char> attributes;
    Attribute(&attributes, IFLA_IFNAME, name, std::strlen(name) + 1);
    // The first byte, 0x02, marks a locally administered unicast address; the last one tells the
    // links apart.
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, static_cast<unsigned char>(index)};
    Attribute(&attributes, IFLA_ADDRESS, mac, sizeof(mac));
    // The length is given as 6 to leave out the string literal's own terminator.
    Attribute(&attributes, IFLA_BROADCAST, "\xff\xff\xff\xff\xff\xff", 6);
    Message(dump, RTM_NEWLINK, &info, sizeof(info), attributes);
}

// Both addresses must be valid dotted IPv4 text. A null broadcast leaves that attribute out, as
// for the loopback entry.
void Address(std::vector<char>* dump, int index, const char* label, const char* address, const char* broadcast,
             int prefix) {
    ifaddrmsg a;
    std::memset(&a, 0, sizeof(a));
    a.ifa_family = AF_INET;
    a.ifa_prefixlen = static_cast<unsigned char>(prefix);
    a.ifa_index = static_cast<unsigned>(index);
    std::vector<char> attributes;
    in_addr ip;
    inet_pton(AF_INET, address, &ip);
    Attribute(&attributes, IFA_ADDRESS, &ip, 4);
    // On an interface that is not point-to-point, the local address and IFA_ADDRESS are the same,
    // so ip is written twice.
    Attribute(&attributes, IFA_LOCAL, &ip, 4);
    if (broadcast) {
        // ip can be reused here because Attribute has already copied its earlier bytes into the
        // vector.
        inet_pton(AF_INET, broadcast, &ip);
        Attribute(&attributes, IFA_BROADCAST, &ip, 4);
    }
    Attribute(&attributes, IFA_LABEL, label, std::strlen(label) + 1);
    Message(dump, RTM_NEWADDR, &a, sizeof(a), attributes);
}

// Ends a dump with a zero status and no attributes, 20 bytes in all. Each of the two dumps needs
// its own.
void Done(std::vector<char>* dump) {
    const int32_t status = 0;
    Message(dump, NLMSG_DONE, &status, sizeof(status), {});
}

bool NetlinkSeeds() {
    std::vector<char> links, addresses;
    Link(&links, 1, "lo", IFF_UP | IFF_LOOPBACK | IFF_RUNNING);
    Link(&links, 2, "veth0", IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST);
    Done(&links);
    Address(&addresses, 1, "lo", "127.0.0.1", nullptr, 8);
    Address(&addresses, 2, "veth0", "10.200.0.1", "10.200.0.255", 24);
    Address(&addresses, 9, "ghost", "10.201.0.1", nullptr, 24);  // no such link: skipped
    Done(&addresses);
    bool ok = true;
    // 0 never fails. The target subtracts one from other values, so 1 makes the very first
    // allocation fail, and 4 lets three succeed and fails the fourth.
    for (uint8_t failAfter : {0, 1, 4}) {
        // The split is the size of the link dump, low byte first, so that dump must stay below
        // 65536 bytes. Here it is 64 + 68 + 20 = 152, stored as 0x98, 0x00.
        std::vector<char> input{static_cast<char>(links.size() & 0xff), static_cast<char>(links.size() >> 8),
                                static_cast<char>(failAfter)};
        input.insert(input.end(), links.begin(), links.end());
        input.insert(input.end(), addresses.begin(), addresses.end());
        ok = WriteFile("netlink_walk", "two_links_fail_" + std::to_string(failAfter), input) && ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    outDir = argv[1];
    bool ok = true;
    // Stays value-initialized, so its seeds are frames in which every count is zero.
    auto* empty = new sFrameOfMocapData();
    auto* small = new sFrameOfMocapData();
    FillSmallFrame(small);
    SmallList descriptions;
    std::vector<char> payload;
    for (ProtocolVersion v : kVersions) {
        const std::string vn = VersionName(v);
        // A failed encode only clears ok; the file is still written, and the exit status reports
        // the failure.
        if (!EncodeFrame(*empty, v, 0, &payload)) ok = false;
        ok = WriteFile("frame_decoder", vn + "_empty", WithVersion(v, payload.data(), payload.size())) && ok;
        // Below version 3.0 each rigid body is encoded with two markers, from 3.0 on with none.
        if (!EncodeFrame(*small, v, v.AtLeast(3, 0) ? 0 : 2, &payload)) ok = false;
        // Both targets read the version and then a frame payload, so the same bytes serve for
        // both.
        std::vector<char> frameInput = WithVersion(v, payload.data(), payload.size());
        ok = WriteFile("frame_decoder", vn + "_small", frameInput) && ok;
        ok = WriteFile("copy_frame", vn + "_small", frameInput) && ok;

        if (!EncodeList(descriptions.list, v, &payload)) ok = false;
        ok = WriteFile("description_decoder", vn + "_all_types", WithVersion(v, payload.data(), payload.size())) && ok;
    }
    // A list with no descriptions, the smallest input of its kind.
    sDataDescriptions none{};
    if (!EncodeList(none, ProtocolVersion(3, 1), &payload)) ok = false;
    ok = WriteFile("description_decoder", "3_1_none", WithVersion({3, 1}, payload.data(), payload.size())) && ok;
    ok = DispatchSeeds(*small, descriptions.list) && ok;
    ok = NetlinkSeeds() && ok;
    // Last, as it overwrites the small frame's shared arrays: the decoders
    // must carry every bit pattern through, signalling NaNs included.
    FillWithSignallingNaNs(small);
    if (!EncodeFrame(*small, {3, 1}, 0, &payload)) ok = false;
    const std::vector<char> nanInput = WithVersion({3, 1}, payload.data(), payload.size());
    ok = WriteFile("frame_decoder", "3_1_signalling_nans", nanInput) && ok;
    ok = WriteFile("copy_frame", "3_1_signalling_nans", nanInput) && ok;
    delete empty;
    delete small;
    std::printf("wrote %d seed files under %s\n", written, outDir.c_str());
    if (!ok) std::fprintf(stderr, "some seeds could not be encoded or written\n");
    // 1 means at least one seed failed, though the others were still attempted; 2, above, is kept
    // for wrong usage.
    return ok ? 0 : 1;
}
