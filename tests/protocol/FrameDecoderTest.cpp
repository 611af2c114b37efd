// Frame decoder: per-version round trips through the encoder, byte counts of
// hand-built payloads, the failure table, truncation, over-capacity input and
// the heap-array rules of a reused frame record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "encode/Encoders.h"
#include "protocol/FrameDecoder.h"

namespace kestro::test {
namespace {

using ::testing::HasSubstr;

// Returns a malloc'd array that the frame record it is stored in takes over. Values follow the
// index: `Positions(3, 10)` gives marker 1 the position 11, 9, 6. A count of 0 still allocates one
// element, so the sample's empty set "B" has a pointer although it has no markers; tests must
// therefore go by the count and not compare pointers with the sample.
MarkerData* Positions(int count, float base) {
    auto* p = static_cast<MarkerData*>(std::malloc(sizeof(MarkerData) * static_cast<size_t>(count ? count : 1)));
    for (int i = 0; i < count; ++i) {
        p[i][0] = base + static_cast<float>(i);
        p[i][1] = base - static_cast<float>(i);
        p[i][2] = base * 0.5f + static_cast<float>(i);
    }
    return p;
}

// Derives the fields from `id` and `base`, so that two bodies with different bases differ in
// position, `qx` and `meanError`, and a body stored in the wrong slot is noticed. The quaternion
// is not normalised; the tests compare its components only as numbers. The cast keeps the low 16
// bits of the flags: id 3 gives 0x0103, and bone id 0x10001 gives 0x0101.
sRigidBodyData Body(int id, float base) {
    sRigidBodyData b;
    b.id = id;
    b.x = base;
    b.y = base + 1;
    b.z = base + 2;
    b.qx = 0.1f * base;
    b.qy = 0.2f;
    b.qz = 0.3f;
    b.qw = 0.9f;
    b.meanError = 0.001f * base;
    b.params = static_cast<uint16_t>(0x100 + id);
    return b;
}

// A frame touching every section: two marker sets (3 and 0 markers), four
// unlabeled markers, three rigid bodies, two skeletons (2 and 0 bones), three
// labeled markers, two force plates and one device.
OwnedFramePtr SampleFrame() {
    // Zero-filled, so whatever is not set below is a zero count or a null pointer. The second
    // skeleton relies on this: its bone array stays null next to its count of 0.
    OwnedFramePtr f(static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData))));
    f->frameNumber = 4711;
    f->markerSetCount = 2;
    std::strcpy(f->markerSets[0].name, "Alpha");
    f->markerSets[0].markerCount = 3;
    f->markerSets[0].markers = Positions(3, 10);
    std::strcpy(f->markerSets[1].name, "B");
    f->markerSets[1].markerCount = 0;
    f->markerSets[1].markers = Positions(0, 0);
    f->unlabeledMarkerCount = 4;
    f->unlabeledMarkers = Positions(4, -3);
    f->rigidBodyCount = 3;
    // The bases are 1.5, 3 and 4.5, so the third body has a `qx` of about 0.45, the value the
    // prefix test compares.
    for (int i = 0; i < 3; ++i) f->rigidBodies[i] = Body(i + 1, 1.5f * static_cast<float>(i + 1));
    f->skeletonCount = 2;
    f->skeletons[0].id = 77;
    f->skeletons[0].rigidBodyCount = 2;
    f->skeletons[0].rigidBodies = static_cast<sRigidBodyData*>(std::malloc(2 * sizeof(sRigidBodyData)));
    f->skeletons[0].rigidBodies[0] = Body(0x10001, 20);
    f->skeletons[0].rigidBodies[1] = Body(0x10002, 21);
    f->skeletons[1].id = 78;
    f->skeletons[1].rigidBodyCount = 0;
    f->labeledMarkerCount = 3;
    for (int i = 0; i < 3; ++i) {
        sLabeledMarkerData& m = f->labeledMarkers[i];
        // The ids run from 500 to 502; a later test looks for 502 in the last slot as proof that
        // the whole section was stored.
        m.id = 500 + i;
        m.x = 1.25f * static_cast<float>(i);
        m.y = 2.5f;
        m.z = -1;
        m.size = 0.02f;
        m.params = static_cast<uint16_t>(0x10 + i);
        // Gives 0.0005, 0.001 and 0.0015, none of which can be mistaken for the -7 that the round
        // trip puts in the target beforehand.
        m.residual = 0.0005f * static_cast<float>(i + 1);
    }
    f->forcePlateCount = 2;
    f->forcePlates[0].id = 1;
    f->forcePlates[0].channelCount = 2;
    for (int c = 0; c < 2; ++c) {
        f->forcePlates[0].channels[c].frameCount = 3;
        // Each value names its place: channel 1, value 2 holds 12.5. A decoder that lost count of
        // the values would store recognisably wrong numbers.
        for (int v = 0; v < 3; ++v) f->forcePlates[0].channels[c].values[v] = static_cast<float>(c * 10 + v) + 0.5f;
    }
    f->forcePlates[1].id = 2;
    f->forcePlates[1].channelCount = 1;
    // A channel without values is still sent as its 4-byte value count, which `SampleLength`
    // counts for the second plate.
    f->forcePlates[1].channels[0].frameCount = 0;
    f->deviceCount = 1;
    f->devices[0].id = 9;
    f->devices[0].channelCount = 1;
    f->devices[0].channels[0].frameCount = 2;
    f->devices[0].channels[0].values[0] = 3.25f;
    f->devices[0].channels[0].values[1] = -3.25f;
    f->timecode = 0x01020304;
    f->timecodeSubframe = 5;
    f->timestamp = 1234.5678;
    // The three clock values need more than 32 bits, so a read that dropped the upper half would
    // not compare equal.
    f->hostClockTimestamps[0] = 111111111111ull;
    f->hostClockTimestamps[1] = 222222222222ull;
    f->hostClockTimestamps[2] = 333333333333ull;
    f->params = 0x0003;
    return f;
}

// Encodes into a fixed buffer of 100,000 bytes and cuts the result to what was written, so its
// size is the wire length. `rigidBodyMarkers` is the number of synthetic markers per body and adds
// bytes only before 3.0, where a body carries a marker list. A failed encode is reported, but the
// bytes written so far are still returned.
std::vector<char> Encode(const sFrameOfMocapData& frame, ProtocolVersion v, int rigidBodyMarkers = 0) {
    std::vector<char> bytes(100000);
    ByteWriter w(bytes.data(), bytes.size());
    FrameEncodeOptions options;
    options.rigidBodyMarkers = rigidBodyMarkers;
    EXPECT_TRUE(EncodeFrameOfData(frame, v, w, options));
    bytes.resize(w.Position());
    return bytes;
}

// Passes on the decoder's result: the length of the frame on success, 1 on failure. The two cannot
// be confused, since even an empty 2.0 frame takes 38 bytes.
int Decode(const std::vector<char>& bytes, sFrameOfMocapData* frame, ProtocolVersion v) {
    return UnpackFrameOfData(bytes.data(), static_cast<int>(bytes.size()), frame, v);
}

// Floats are compared exactly, because they travel as stored bits and no arithmetic may change
// them. With `params` false the version sends no body flags, and the target must still hold
// `keptParams`, the value it had before decoding.
void ExpectBodyEq(const sRigidBodyData& want, const sRigidBodyData& got, bool params, uint16_t keptParams) {
    EXPECT_EQ(want.id, got.id);
    EXPECT_EQ(want.x, got.x);
    EXPECT_EQ(want.y, got.y);
    EXPECT_EQ(want.z, got.z);
    EXPECT_EQ(want.qx, got.qx);
    EXPECT_EQ(want.qy, got.qy);
    EXPECT_EQ(want.qz, got.qz);
    EXPECT_EQ(want.qw, got.qw);
    EXPECT_EQ(want.meanError, got.meanError);
    EXPECT_EQ(params ? want.params : keptParams, got.params);
}

// Compares one force plate or device, both of which use the same channel records. The two counts
// are asserted before they serve as loop bounds. A failed ASSERT leaves only this helper; the
// calling test carries on with its next check.
void ExpectAnalogEq(int32_t wantId, int32_t wantCount, const sAnalogChannelData* want, int32_t gotId, int32_t gotCount,
                    const sAnalogChannelData* got) {
    EXPECT_EQ(wantId, gotId);
    ASSERT_EQ(wantCount, gotCount);
    for (int c = 0; c < wantCount; ++c) {
        ASSERT_EQ(want[c].frameCount, got[c].frameCount) << "channel " << c;
        for (int v = 0; v < want[c].frameCount; ++v) EXPECT_EQ(want[c].values[v], got[c].values[v]);
    }
}

// Which parts of the sample a version carries, and the sizes the protocol
// gives them, written out by hand rather than asked of the layout rules.
struct VersionCase {
    // The expected sizes and sections come from this table, so a mistake shared by encoder and
    // decoder through their common layout rules still shows up as a wrong length.
    ProtocolVersion version;
    bool skeletons, labeled, plates, devices, doubleTimestamp, clocks;
    // These flags tell the round trip whether a field must match the sample or must still hold the
    // value planted in the target.
    bool bodyParams, markerParams, markerResidual;
    // Before 3.0 a body without markers is 40 bytes: id 4, pose 28, marker count 4, mean error 4.
    // Flags add 2 from version 2.6. From 3.0 the marker count is gone, which gives 40 + 2 - 4 =
    // 38.
    int bodyBytes;    // one rigid body with the two synthetic markers
    int markerBytes;  // one labeled marker
};

const VersionCase kVersions[] = {
    {{1, 5}, false, false, false, false, false, false, false, false, false, 40 + 12 * 2, 20},
    {{2, 0}, false, false, false, false, false, false, false, false, false, 40 + 20 * 2, 20},
    {{2, 1}, true, false, false, false, false, false, false, false, false, 40 + 20 * 2, 20},
    {{2, 3}, true, true, false, false, false, false, false, false, false, 40 + 20 * 2, 20},
    {{2, 6}, true, true, false, false, false, false, true, true, false, 42 + 20 * 2, 22},
    {{2, 7}, true, true, false, false, true, false, true, true, false, 42 + 20 * 2, 22},
    {{2, 9}, true, true, true, false, true, false, true, true, false, 42 + 20 * 2, 22},
    {{2, 11}, true, true, true, false, true, false, true, true, false, 42 + 20 * 2, 22},
    {{3, 0}, true, true, true, true, true, true, true, true, true, 38, 26},
    {{4, 1}, true, true, true, true, true, true, true, true, true, 38, 26},
};

// Bytes of the sample frame in the layout of `c`.
int SampleLength(const VersionCase& c) {
    // "Alpha" takes 6 bytes with its NUL, then a 4-byte count and 3 markers of 12 bytes; "B" is 2
    // bytes and a count. The whole sample comes to 330 bytes for 1.5 and 534 for 3.0.
    int n = 4 + 4 + (6 + 4 + 36) + (2 + 4);  // frame number, marker sets "Alpha" (3) and "B" (0)
    n += 4 + 4 * 12;                         // unlabeled markers
    n += 4 + 3 * c.bodyBytes;
    // The section count, then id and bone count (8 bytes) with two bones for the first skeleton,
    // and the bare 8 bytes for the empty one. Bones have the same size as rigid bodies.
    if (c.skeletons) n += 4 + (8 + 2 * c.bodyBytes) + 8;
    if (c.labeled) n += 4 + 3 * c.markerBytes;
    // The first plate has id and channel count, then two channels of a value count and three
    // floats. The second has a single channel with a count of 0, hence 8 + 4.
    if (c.plates) n += 4 + (8 + 2 * (4 + 12)) + (8 + 4);
    if (c.devices) n += 4 + (8 + 4 + 8);
    if (!c.devices) n += 4;  // the bytes before the timecode of hosts before 3.0
    // The fixed 8 bytes are timecode and subframe. The timestamp field is 4 bytes wide before 2.7
    // and 8 bytes after, and the three clocks of 8 bytes each come with 3.0.
    n += 8 + (c.doubleTimestamp ? 8 : 4) + (c.clocks ? 24 : 0);
    // Two bytes of frame flags and the four closing bytes, which a truncated frame may lack and
    // still decode.
    return n + 2 + 4;
}

// Has no state of its own; each test builds its frames anew from the version row it gets as
// parameter.
class FrameVersionTest : public ::testing::TestWithParam<VersionCase> {};

// Checks the encoder's length against the hand-written sizes first, then decodes into a record
// filled with marker values. Fields the version carries must equal the sample and the others must
// still hold their marker values, so both a missing store and an unwanted one are caught.
TEST_P(FrameVersionTest, RoundTripStoresWhatTheVersionCarriesAndKeepsTheRest) {
    const VersionCase& c = GetParam();
    OwnedFramePtr sample = SampleFrame();
    std::vector<char> bytes = Encode(*sample, c.version, 2);
    // Asserted before decoding, so that an encoder fault is not taken for a decoder fault.
    ASSERT_EQ(SampleLength(c), static_cast<int>(bytes.size()));

    // Stale contents a version without the section must leave alone.
    FramePtr got = NewFrame();
    // With these counts at 0, a section the version lacks must still read 0 at the end, while the
    // sample's own counts are all above 0.
    got->skeletonCount = 0;
    got->labeledMarkerCount = 0;
    got->forcePlateCount = 0;
    got->deviceCount = 0;
    // The sample contains neither -9.5 nor 42 in these fields, so finding them afterwards proves
    // that the decoder did not write there.
    got->timestamp = -9.5;
    got->hostClockTimestamps[1] = 42;
    // Only fields that depend on the version are planted here; ids, positions and the like are
    // overwritten whenever their section is present.
    for (int i = 0; i < 3; ++i) {
        got->rigidBodies[i].params = 0xBEEF;
        got->labeledMarkers[i].params = 0xCAFE;
        got->labeledMarkers[i].residual = -7;
    }
    LogCapture log;
    // The decoder must account for the whole payload, closing bytes included, and must not log
    // anything about a well-formed frame.
    ASSERT_EQ(SampleLength(c), Decode(bytes, got.get(), c.version));
    EXPECT_TRUE(log.Take().empty());

    const sFrameOfMocapData& want = *sample;
    EXPECT_EQ(want.frameNumber, got->frameNumber);
    ASSERT_EQ(2, got->markerSetCount);
    for (int s = 0; s < 2; ++s) {
        EXPECT_STREQ(want.markerSets[s].name, got->markerSets[s].name);
        // An ASSERT, because the count bounds the loop below, and a mismatch would make it index
        // past one of the arrays.
        ASSERT_EQ(want.markerSets[s].markerCount, got->markerSets[s].markerCount);
        // An empty set has no array; a record's owner frees only lists with a positive count.
        EXPECT_EQ(want.markerSets[s].markerCount == 0, got->markerSets[s].markers == nullptr);
        for (int m = 0; m < want.markerSets[s].markerCount; ++m)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(want.markerSets[s].markers[m][k], got->markerSets[s].markers[m][k]);
    }
    ASSERT_EQ(4, got->unlabeledMarkerCount);
    for (int m = 0; m < 4; ++m)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(want.unlabeledMarkers[m][k], got->unlabeledMarkers[m][k]);
    ASSERT_EQ(3, got->rigidBodyCount);
    // 0xBEEF is the flag value planted above; it has to survive in versions before 2.6, whose
    // bodies carry no flags.
    for (int i = 0; i < 3; ++i) ExpectBodyEq(want.rigidBodies[i], got->rigidBodies[i], c.bodyParams, 0xBEEF);

    if (c.skeletons) {
        ASSERT_EQ(2, got->skeletonCount);
        EXPECT_EQ(77, got->skeletons[0].id);
        ASSERT_EQ(2, got->skeletons[0].rigidBodyCount);
        // Bones start with params 0, which a version without flags leaves.
        for (int b = 0; b < 2; ++b)
            ExpectBodyEq(want.skeletons[0].rigidBodies[b], got->skeletons[0].rigidBodies[b], c.bodyParams, 0);
        EXPECT_EQ(78, got->skeletons[1].id);
        EXPECT_EQ(0, got->skeletons[1].rigidBodyCount);
        EXPECT_EQ(nullptr, got->skeletons[1].rigidBodies);  // an empty skeleton has no array
    } else {
        EXPECT_EQ(0, got->skeletonCount);
    }
    if (c.labeled) {
        ASSERT_EQ(3, got->labeledMarkerCount);
        for (int i = 0; i < 3; ++i) {
            const sLabeledMarkerData& w = want.labeledMarkers[i];
            const sLabeledMarkerData& g = got->labeledMarkers[i];
            EXPECT_EQ(w.id, g.id);
            EXPECT_EQ(w.x, g.x);
            EXPECT_EQ(w.y, g.y);
            EXPECT_EQ(w.z, g.z);
            EXPECT_EQ(w.size, g.size);
            // Versions 2.3 to 2.5 send labeled markers without flags, so the planted 0xCAFE stays.
            // The residual follows the same rule up to 3.0.
            EXPECT_EQ(c.markerParams ? w.params : 0xCAFE, g.params);
            EXPECT_EQ(c.markerResidual ? w.residual : -7.0f, g.residual);
        }
    } else {
        EXPECT_EQ(0, got->labeledMarkerCount);
    }
    if (c.plates) {
        ASSERT_EQ(2, got->forcePlateCount);
        for (int p = 0; p < 2; ++p)
            ExpectAnalogEq(want.forcePlates[p].id, want.forcePlates[p].channelCount, want.forcePlates[p].channels,
                           got->forcePlates[p].id, got->forcePlates[p].channelCount, got->forcePlates[p].channels);
    } else {
        EXPECT_EQ(0, got->forcePlateCount);
    }
    if (c.devices) {
        ASSERT_EQ(1, got->deviceCount);
        // The device has one channel with the values 3.25 and -3.25; it comes last of the counted
        // sections, so it also shows that the force plates before it were walked to their exact
        // end.
        ExpectAnalogEq(want.devices[0].id, want.devices[0].channelCount, want.devices[0].channels, got->devices[0].id,
                       got->devices[0].channelCount, got->devices[0].channels);
    } else {
        EXPECT_EQ(0, got->deviceCount);
    }
    EXPECT_EQ(want.timecode, got->timecode);
    EXPECT_EQ(want.timecodeSubframe, got->timecodeSubframe);
    // Before 2.7 the decoder steps over a 4-byte field here and does not store it as the
    // timestamp, so the earlier -9.5 remains.
    EXPECT_EQ(c.doubleTimestamp ? want.timestamp : -9.5, got->timestamp);
    EXPECT_EQ(c.clocks ? want.hostClockTimestamps[1] : 42u, got->hostClockTimestamps[1]);
    // Only slot 1 was given a value to keep, so the other two slots are compared just where the
    // version sends clocks.
    if (c.clocks) {
        EXPECT_EQ(want.hostClockTimestamps[0], got->hostClockTimestamps[0]);
        EXPECT_EQ(want.hostClockTimestamps[2], got->hostClockTimestamps[2]);
    }
    EXPECT_EQ(want.params, got->params);
    // The decoder never writes the analog records' own flags.
    EXPECT_EQ(0, got->forcePlates[0].params);
}

// Every prefix of a valid frame either fails with one error line or, once
// only the closing bytes are missing, decodes exactly as the whole frame.
TEST_P(FrameVersionTest, EveryPrefixFailsCleanlyOrDecodesIdentically) {
    // Cuts the frame at each possible length, so every read in the decoder meets the end of the
    // data at some point. For version 3.0, with 534 bytes, the lengths 0 to 529 must fail and 530
    // to 533 must decode.
    const VersionCase& c = GetParam();
    OwnedFramePtr sample = SampleFrame();
    std::vector<char> bytes = Encode(*sample, c.version, 2);
    FramePtr whole = NewFrame();
    const int full = Decode(bytes, whole.get(), c.version);
    ASSERT_EQ(static_cast<int>(bytes.size()), full);

    // One record serves all prefixes. Each decode therefore starts from what the previous cut left
    // behind, and arrays stored before a failure have to be released or replaced correctly by the
    // next round.
    FramePtr got = NewFrame();
    LogCapture log;
    for (size_t length = 0; length < bytes.size(); ++length) {
        // A heap copy of exactly the prefix, so a read past it is caught.
        std::vector<char> prefix(bytes.begin(), bytes.begin() + static_cast<long>(length));
        // `data()` of an empty vector may be null, and a null payload fails without a log line.
        // The empty literal gives a valid pointer, so that length 0 takes the path that logs.
        int result =
            UnpackFrameOfData(prefix.empty() ? "" : prefix.data(), static_cast<int>(length), got.get(), c.version);
        std::vector<LogLine> lines = log.Take();
        // The 4 is added on the left because `bytes.size()` is unsigned. The boundary is the four
        // closing bytes: a prefix that has everything before them counts as complete.
        if (length + 4 < bytes.size()) {
            ASSERT_EQ(1, result) << "prefix of " << length << " bytes";
            ASSERT_EQ(1u, lines.size()) << "prefix of " << length << " bytes";
            EXPECT_EQ(Verbosity_Error, lines[0].level);
            // `rfind` with position 0 can match only at the start of the text, so this tests for
            // the prefix.
            EXPECT_EQ(0, lines[0].text.rfind("[Client] ", 0)) << lines[0].text;
        } else {
            // The result is the full frame length although up to four of those bytes were not
            // supplied. A caller must not take it as proof that the buffer was that long.
            ASSERT_EQ(full, result) << "prefix of " << length << " bytes";
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(whole->rigidBodies[2].qx, got->rigidBodies[2].qx);
            EXPECT_EQ(whole->timecode, got->timecode);
            EXPECT_EQ(whole->params, got->params);
        }
        // Counts always match their arrays, whatever was refused.
        for (int s = 0; s < got->markerSetCount; ++s) {
            // Checked after failures too, since anyone who walks or releases the record trusts a
            // positive count to have an array behind it.
            if (got->markerSets[s].markerCount > 0) {
                ASSERT_NE(nullptr, got->markerSets[s].markers);
            }
        }
    }
}

// Runs both tests once per row. GoogleTest accepts only letters, digits and underscores in
// parameter names, so version 2.11 becomes "v2_11" and not "v2.11".
INSTANTIATE_TEST_SUITE_P(Versions, FrameVersionTest, ::testing::ValuesIn(kVersions),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return "v" + std::to_string(info.param.version.major) + "_" +
                                    std::to_string(info.param.version.minor);
                         });

// Hand-built payloads, independent of the encoder.
void WriteEmptyCounts(ByteWriter& w, ProtocolVersion v) {
    w.WriteI32(1);  // frame number
    w.WriteI32(0);  // marker sets
    w.WriteI32(0);  // unlabeled markers
    w.WriteI32(0);  // rigid bodies
    // The counts a version lacks are left out altogether and not sent as 0: skeletons from 2.1,
    // labeled markers from 2.3, force plates from 2.9, devices from 3.0. That makes 16 bytes for
    // 2.0 and 32 for 3.0.
    if (v.AtLeast(2, 1)) w.WriteI32(0);
    if (v.AtLeast(2, 3)) w.WriteI32(0);
    if (v.AtLeast(2, 9)) w.WriteI32(0);
    if (v.major >= 3) w.WriteI32(0);
}

// Adds the sizes up by hand. Version 3.0 has 32 bytes of counts, 8 of timecode, 8 of timestamp, 24
// of clocks, 2 of flags and 4 closing bytes, 78 in all. Version 2.0 has 16 of counts, 4 before the
// timecode, 8 of timecode, 4 for the timestamp, 2 and 4, which is 38.
TEST(FrameByteCounts, EmptyFramesCount78From30And38From20) {
    {
        std::vector<char> b(200);
        ByteWriter w(b.data(), b.size());
        WriteEmptyCounts(w, {3, 0});
        w.WriteU32(0x0A0B0C0D);  // timecode
        w.WriteU32(2);           // subframe
        w.WriteDouble(17.25);    // timestamp
        w.WriteU64(1);
        w.WriteU64(2);
        w.WriteU64(3);
        w.WriteU16(0x0102);
        w.WriteZeros(4);
        // Confirms that the hand-built payload has the intended size before the decoder is judged
        // by it. The buffer is larger than the frame, so the length argument alone marks the end.
        ASSERT_EQ(78u, w.Position());
        FramePtr f = NewFrame();
        EXPECT_EQ(78, UnpackFrameOfData(b.data(), 78, f.get(), {3, 0}));
        EXPECT_EQ(0x0A0B0C0Du, f->timecode);
        EXPECT_EQ(17.25, f->timestamp);
        EXPECT_EQ(3u, f->hostClockTimestamps[2]);
        EXPECT_EQ(0x0102, f->params);
    }
    {
        std::vector<char> b(200);
        ByteWriter w(b.data(), b.size());
        WriteEmptyCounts(w, {2, 0});
        w.WriteZeros(4);  // before the timecode
        w.WriteU32(0x01020304);
        w.WriteU32(9);
        w.WriteZeros(4);  // in place of the timestamp
        w.WriteU16(7);
        w.WriteZeros(4);
        ASSERT_EQ(38u, w.Position());
        FramePtr f = NewFrame();
        EXPECT_EQ(38, UnpackFrameOfData(b.data(), 38, f.get(), {2, 0}));
        // The timecode is found only if the decoder steps over exactly four bytes before it;
        // reading them as the timecode would give 0.
        EXPECT_EQ(0x01020304u, f->timecode);
        EXPECT_EQ(9u, f->timecodeSubframe);
        EXPECT_EQ(7, f->params);
    }
}

// Decodes a single body without a frame around it, so the byte count returned is that of the body
// alone and no other section can hide an error.
TEST(FrameByteCounts, RigidBodySizePerVersion) {
    struct Case {
        ProtocolVersion version;
        int markers;
        int bytes;
    };
    // Pairs lie on both sides of each change: 1.9 and 2.0 for the marker size, 2.5 and 2.6 for the
    // flags, 2.11 and 3.0 for the marker list. The 2.5 case has 20 markers, the largest number
    // accepted, and is 40 + 400 = 440 bytes long.
    const Case cases[] = {{{1, 9}, 3, 40 + 12 * 3}, {{2, 0}, 3, 40 + 20 * 3}, {{2, 5}, 20, 40 + 20 * 20},
                          {{2, 6}, 3, 42 + 20 * 3}, {{2, 11}, 0, 42},         {{3, 0}, 0, 38},
                          {{4, 2}, 0, 38}};
    for (const Case& c : cases) {
        SCOPED_TRACE(VersionName(c.version));
        std::vector<char> b(1000);
        ByteWriter w(b.data(), b.size());
        w.WriteI32(31);
        const float pose[7] = {1, 2, 3, 0.5f, 0.5f, 0.5f, 0.5f};
        w.WriteFloats(pose, 7);
        // From 3.0 a body has no marker list, not even a count, so the mean error directly follows
        // the pose.
        if (c.version.major < 3) {
            w.WriteI32(c.markers);
            // Positions of 99 match no expected field, so a decoder that stopped short in the
            // marker list would show it in `meanError`.
            for (int m = 0; m < c.markers * 3; ++m) w.WriteFloat(99);
            // Version 2.x sends 8 further bytes per marker, which brings it from 12 to 20. They
            // come after all the positions and not after each one.
            if (c.version.major == 2) w.WriteZeros(static_cast<size_t>(c.markers) * 8);
        }
        w.WriteFloat(0.25f);
        if (c.version.AtLeast(2, 6)) w.WriteU16(0x8001);
        ASSERT_EQ(static_cast<size_t>(c.bytes), w.Position());
        // The reader is given these four bytes as well, so a body decoder that read too far would
        // not hit the end; it would show as a larger byte count.
        w.WriteU32(0xFFFFFFFF);  // whatever follows is not the body's

        ByteReader r(b.data(), w.Position());
        sRigidBodyData body;
        // A value to be kept: versions before 2.6 have no flags in the body and must leave it in
        // place.
        body.params = 0x1234;
        ASSERT_EQ(c.bytes, FrameDecoder(c.version).UnpackRigidBodyData(r, &body));
        EXPECT_EQ(31, body.id);
        EXPECT_EQ(3.0f, body.z);
        EXPECT_EQ(0.5f, body.qw);
        EXPECT_EQ(0.25f, body.meanError);
        EXPECT_EQ(c.version.AtLeast(2, 6) ? 0x8001 : 0x1234, body.params);
    }
}

// A marker is an id and four floats, 20 bytes, with 2 bytes of flags from 2.6 and a 4-byte
// residual from 3.0. With a wrong size the sections after it would be read from the wrong offset,
// and the returned length would not match.
TEST(FrameByteCounts, LabeledMarkerIs20Then22From26Then26From30) {
    const std::pair<ProtocolVersion, int> cases[] = {{{2, 3}, 20}, {{2, 5}, 20}, {{2, 6}, 22}, {{3, 0}, 26}};
    for (const auto& [version, size] : cases) {
        SCOPED_TRACE(VersionName(version));
        std::vector<char> b(300);
        ByteWriter w(b.data(), b.size());
        w.WriteI32(1);
        w.WriteI32(0);
        w.WriteI32(0);
        w.WriteI32(0);
        w.WriteI32(0);  // skeletons
        w.WriteI32(1);  // one labeled marker, written out by hand
        w.WriteI32(64);
        const float values[4] = {1, 2, 3, 0.5f};
        w.WriteFloats(values, 4);
        // The expected size selects the fields written, so the table alone decides what the
        // payload contains.
        if (size >= 22) w.WriteU16(0x21);
        if (size == 26) w.WriteFloat(0.125f);
        if (version.AtLeast(2, 9)) w.WriteI32(0);
        if (version.major >= 3) w.WriteI32(0);
        // Hosts before 3.0 send four bytes ahead of the timecode, where 3.0 has its device count;
        // either way the section takes four bytes here.
        if (version.major < 3) w.WriteZeros(4);
        // Timecode and subframe, timestamp, clocks, flags and closing bytes, all zero. For 3.0
        // this is 8 + 8 + 24 + 2 + 4 = 46 bytes.
        w.WriteZeros(8 + (version.AtLeast(2, 7) ? 8 : 4) + (version.major >= 3 ? 24 : 0) + 2 + 4);
        FramePtr f = NewFrame();
        ASSERT_EQ(static_cast<int>(w.Position()),
                  UnpackFrameOfData(b.data(), static_cast<int>(w.Position()), f.get(), version));
        ASSERT_EQ(1, f->labeledMarkerCount);
        EXPECT_EQ(64, f->labeledMarkers[0].id);
        EXPECT_EQ(0.5f, f->labeledMarkers[0].size);
        // Expecting 0 for a field the version lacks relies on `NewFrame` handing out a zeroed
        // record.
        EXPECT_EQ(size >= 22 ? 0x21 : 0, f->labeledMarkers[0].params);
        EXPECT_EQ(size == 26 ? 0.125f : 0.0f, f->labeledMarkers[0].residual);
    }
}

// The failure table: each payload, the one log line it must give and what
// the frame must look like afterwards.
struct FailureCase {
    // Names the case in failure output. "NegativeLength" is also compared by the test loop, so
    // renaming that entry changes the length the decoder is given.
    const char* name;
    ProtocolVersion version;
    // Writes the payload up to the point of failure; the bytes written are all the decoder gets.
    std::function<void(ByteWriter&)> write;
    std::string message;  // exact, or a distinctive part when `exact` is false; empty: no line
    bool exact;
    // May be null, in which case only the result and the log line are tested.
    std::function<void(const sFrameOfMocapData&)> check;
};

// Adds one complete body in the layout of `v`, which has to agree with the version of the case;
// otherwise the decoder would fail at a different place than the one under test. In 3.0 it is 38
// bytes, whatever `markers` says.
void WriteBody(ByteWriter& w, ProtocolVersion v, int id, int markers) {
    sRigidBodyData b = Body(id, 1);
    EncodeRigidBodyData(b, v, w, markers);
}

std::vector<FailureCase> FailureCases() {
    const ProtocolVersion v30{3, 0};
    const ProtocolVersion v20{2, 0};
    auto head = [](ByteWriter& w, int markerSets) {
        w.WriteI32(5);
        w.WriteI32(markerSets);
    };
    return {
        {"MarkerSetCountAbove200", v30, [&](ByteWriter& w) { head(w, 201); },
         "[Client] model count out of range error.", true,
         [](const sFrameOfMocapData& f) { EXPECT_EQ(-3, f.markerSetCount); }},
        {"MarkerSetCountNegative", v30, [&](ByteWriter& w) { head(w, -1); }, "[Client] model count out of range error.",
         true, [](const sFrameOfMocapData& f) { EXPECT_EQ(-3, f.markerSetCount); }},
        {"RigidBodyCountAbove1000", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             // One more than the record holds. The count is refused before a body is read and is
             // not stored, so the planted -3 stays.
             w.WriteI32(1001);
         },
         "[Client] rigid body count out of range error.", true,
         [](const sFrameOfMocapData& f) { EXPECT_EQ(-3, f.rigidBodyCount); }},
        {"RigidBodyCountNegative", v20,
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(-2);
         },
         "[Client] rigid body count out of range error.", true, nullptr},
        {"RigidBodiesPastTheEnd", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             // The count is in range and is therefore stored, although the data ends in the third
             // body: 38 + 38 + 10 bytes of the 190 that five bodies need. After a failure
             // `rigidBodyCount` can exceed the number of bodies actually received.
             w.WriteI32(5);
             WriteBody(w, {3, 0}, 1, 0);
             WriteBody(w, {3, 0}, 2, 0);
             w.WriteZeros(10);
         },
         "[Client] Packet data bytes exceeded.", true,
         [](const sFrameOfMocapData& f) {
             EXPECT_EQ(5, f.rigidBodyCount);
             EXPECT_EQ(1, f.rigidBodies[0].id);
             EXPECT_EQ(2, f.rigidBodies[1].id);
             EXPECT_EQ(-3, f.rigidBodies[2].id);  // the body cut short leaves its slot alone
         }},
        {"RigidBodyWith21Markers", v20,
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(2);
             // The first body has the 20 markers still allowed and must be stored; the second has
             // 21 and ends the frame. This refusal gives result 1 without a log line.
             WriteBody(w, {2, 0}, 1, 20);
             WriteBody(w, {2, 0}, 2, 21);
             // More data follows the refused body, so the failure comes from its marker count and
             // not from reaching the end.
             w.WriteZeros(64);
         },
         "", true, [](const sFrameOfMocapData& f) { EXPECT_EQ(1, f.rigidBodies[0].id); }},
        {"BoneWith21Markers",
         {2, 1},
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(1);  // one skeleton
             w.WriteI32(3);
             w.WriteI32(1);
             // Bones go by the same limit of 20 markers and fail just as silently.
             WriteBody(w, {2, 1}, 1, 21);
             w.WriteZeros(64);
         },
         "",
         true,
         nullptr},
        {"SkeletonCountAbove100",
         {2, 1},
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(101);
         },
         "[Client] skeleton count out of range error.",
         true,
         [](const sFrameOfMocapData& f) { EXPECT_EQ(-3, f.skeletonCount); }},
        {"LabeledMarkerCountAbove1000",
         {2, 3},
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(1001);
         },
         "[Client] labeled marker count out of range error.",
         true,
         nullptr},
        {"ForcePlateCount9",
         {2, 9},
         [&](ByteWriter& w) {
             head(w, 0);
             // The four zero counts are unlabeled markers, rigid bodies, skeletons and labeled
             // markers, so the next value is the force plate count.
             for (int i = 0; i < 4; ++i) w.WriteI32(0);
             w.WriteI32(9);
         },
         "[Client] force plate count out of range error.",
         true,
         nullptr},
        {"ForcePlatePastTheEnd",
         {2, 9},
         [&](ByteWriter& w) {
             head(w, 0);
             for (int i = 0; i < 4; ++i) w.WriteI32(0);
             w.WriteI32(2);
             w.WriteI32(1);  // plate 1, one channel of one value
             w.WriteI32(1);
             w.WriteI32(1);
             w.WriteFloat(2);
             w.WriteI32(2);  // plate 2, cut inside its channel count
         },
         "[Client] Packet data bytes exceeded.",
         true,
         [](const sFrameOfMocapData& f) {
             EXPECT_EQ(2, f.forcePlateCount);
             EXPECT_EQ(1, f.forcePlates[0].id);
         }},
        {"DeviceCount9", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             // One zero more than in the force plate cases: from 3.0 the force plate count also
             // comes before the device count.
             for (int i = 0; i < 5; ++i) w.WriteI32(0);
             w.WriteI32(9);
         },
         "[Client] device count out of range error.", true,
         [](const sFrameOfMocapData& f) { EXPECT_EQ(-3, f.deviceCount); }},
        {"DevicePastTheEnd", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             for (int i = 0; i < 5; ++i) w.WriteI32(0);
             w.WriteI32(1);
             // Only the device's id is there; its channel count is missing, which is reported with
             // the same line as a force plate cut short.
             w.WriteI32(4);
         },
         "[Client] Packet data bytes exceeded.", true, nullptr},
        // Inconsistent input the protocol leaves open: each has its own line.
        {"NegativeLength", v30, [&](ByteWriter& w) { head(w, 0); }, "[Client] Frame payload length -1 is negative",
         false, nullptr},
        {"EmptyPayload", v30, [](ByteWriter&) {}, "[Client] Frame data ended inside the frame number", false, nullptr},
        {"MarkerSetNameWithoutNul", v30,
         [&](ByteWriter& w) {
             head(w, 1);
             // Twelve letters and then the end of the data. The search for the NUL has to stop at
             // the payload's end and not run on into other memory.
             w.WriteBytes("Unterminated", 12);
         },
         "[Client] Name of marker set 0 is not terminated inside the frame data", false, nullptr},
        {"MarkerCountNegative", v30,
         [&](ByteWriter& w) {
             head(w, 1);
             w.WriteString("S");
             w.WriteI32(-1);
         },
         "[Client] Marker set 0 declares -1 markers", false, nullptr},
        {"MarkerCountBeyondPayload", v30,
         [&](ByteWriter& w) {
             head(w, 1);
             w.WriteString("S");
             // This many markers would need 3,221,225,472 bytes, more than a signed 32-bit integer
             // can hold, while the 120 bytes left hold 10. The count has to be refused before it
             // is used to size an allocation or is stored.
             w.WriteI32(0x10000000);
             w.WriteZeros(120);
         },
         "[Client] Marker set 0 declares 268435456 markers, which the 120 bytes left cannot hold", false,
         [](const sFrameOfMocapData& f) {
             EXPECT_EQ(1, f.markerSetCount);
             EXPECT_EQ(-3, f.markerSets[0].markerCount);  // refused counts are not stored
         }},
        {"UnlabeledCountNegative", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(-4);
         },
         "[Client] The frame declares -4 unlabeled markers", false,
         [](const sFrameOfMocapData& f) { EXPECT_EQ(-3, f.unlabeledMarkerCount); }},
        {"UnlabeledCountBeyondPayload", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             // The 40 bytes left hold three markers of 12 bytes. Without the check against the
             // remaining data, a small packet could ask for 12 million bytes.
             w.WriteI32(1000000);
             w.WriteZeros(40);
         },
         "[Client] The frame declares 1000000 unlabeled markers, which the 40 bytes left cannot hold", false, nullptr},
        {"BoneCountBeyondPayload", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(1);
             w.WriteI32(12);
             // The 38 bytes that follow are room for exactly one bone. The skeleton's id is stored
             // before the bone count is checked, so afterwards the record has the id 12 with the
             // earlier count and no array.
             w.WriteI32(0x7FFFFFFF);
             w.WriteZeros(38);
         },
         "[Client] Skeleton 12 declares 2147483647 bones", false,
         [](const sFrameOfMocapData& f) {
             EXPECT_EQ(12, f.skeletons[0].id);
             EXPECT_EQ(-3, f.skeletons[0].rigidBodyCount);
             EXPECT_EQ(nullptr, f.skeletons[0].rigidBodies);
         }},
        {"BonesPastTheEnd", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(1);
             w.WriteI32(12);
             w.WriteI32(2);
             WriteBody(w, {3, 0}, 1, 0);
             // An all-zero bone is valid, so the skeleton decodes completely and the error is
             // reported for the section after it.
             w.WriteZeros(38);  // the second bone's room, but nothing after it
         },
         "[Client] Frame data ended inside the labeled marker count", false, nullptr},
        {"LabeledMarkersPastTheEnd",
         {2, 6},
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(3);
             // 54 bytes where three markers of 22 bytes need 66, so the data ends in the third
             // marker.
             w.WriteZeros(22 * 2 + 10);
         },
         "[Client] Frame data ended inside the labeled markers",
         false,
         nullptr},
        {"ChannelCountNegative", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             for (int i = 0; i < 4; ++i) w.WriteI32(0);
             w.WriteI32(1);
             w.WriteI32(3);
             w.WriteI32(-1);
         },
         "[Client] Force plate 3 declares -1 channels", false, nullptr},
        {"ChannelValuesBeyondPayload", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             for (int i = 0; i < 5; ++i) w.WriteI32(0);
             w.WriteI32(1);
             w.WriteI32(6);
             w.WriteI32(1);
             // Too many values for the record would only be cut with a warning, but 50,000 floats
             // need 200,000 bytes and 100 are left. A count the payload cannot back fails the
             // frame.
             w.WriteI32(50000);
             w.WriteZeros(100);
         },
         "[Client] Channel 0 of Device 6 declares 50000 values, which the 100 bytes left cannot hold", false, nullptr},
        {"TimecodeMissing",
         {2, 0},
         [&](ByteWriter& w) {
             head(w, 0);
             w.WriteI32(0);
             w.WriteI32(0);
             // The four bytes before the timecode are complete, then come six of the eight bytes
             // that timecode and subframe take together.
             w.WriteZeros(4 + 6);
         },
         "[Client] Frame data ended inside the timecode",
         false,
         nullptr},
        {"FlagsMissing", v30,
         [&](ByteWriter& w) {
             head(w, 0);
             for (int i = 0; i < 6; ++i) w.WriteI32(0);
             // Six zero counts, then timecode, timestamp and clocks in full and one byte of the
             // two-byte flags. The flags are required, unlike the closing bytes after them.
             w.WriteZeros(8 + 8 + 24 + 1);
         },
         "[Client] Frame data ended inside the frame flags", false, nullptr},
    };
}

// Runs each case on a new record whose counts are set to -3. No payload can put that number there,
// as negative counts are refused, so a count that still reads -3 was never written.
TEST(FrameFailures, EachFailureGivesItsLineAndResultOne) {
    for (const FailureCase& c : FailureCases()) {
        SCOPED_TRACE(c.name);
        std::vector<char> b(4096);
        ByteWriter w(b.data(), b.size());
        c.write(w);
        ASSERT_TRUE(w.Ok());
        // Exactly the payload on the heap, so that any read past it is caught.
        std::vector<char> payload(b.begin(), b.begin() + static_cast<long>(w.Position()));
        payload.reserve(payload.size());

        FramePtr f = NewFrame();
        // Earlier contents that refused counts must leave in place.
        f->markerSetCount = f->rigidBodyCount = f->skeletonCount = f->deviceCount = -3;
        f->unlabeledMarkerCount = -3;
        f->markerSets[0].markerCount = -3;
        f->skeletons[0].rigidBodyCount = -3;
        f->rigidBodies[2].id = -3;
        LogCapture log;
        // A vector cannot have a negative size, so this one case replaces the length; its payload
        // is an ordinary start of a frame.
        const int length = std::string(c.name) == "NegativeLength" ? -1 : static_cast<int>(payload.size());
        EXPECT_EQ(1, UnpackFrameOfData(payload.empty() ? "" : payload.data(), length, f.get(), c.version));
        std::vector<LogLine> lines = log.Take();
        // Marks the cases that must fail without logging, so an unexpected line is an error as
        // well.
        if (c.message.empty()) {
            EXPECT_TRUE(lines.empty()) << lines.front().text;
        } else {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ(Verbosity_Error, lines[0].level);
            if (c.exact)
                EXPECT_EQ(c.message, lines[0].text);
            else
                EXPECT_THAT(lines[0].text, HasSubstr(c.message));
        }
        if (c.check) c.check(*f);
        // Leave counts consistent for the release of the record.
        f->markerSetCount = f->rigidBodyCount = f->skeletonCount = f->deviceCount = f->unlabeledMarkerCount = 0;
        f->markerSets[0].markerCount = f->skeletons[0].rigidBodyCount = 0;
    }
}

// Null pointers give result 1 like other failures but no log line, in contrast to an empty payload
// behind a valid pointer, which is reported.
TEST(FrameFailures, NullPayloadOrFrameFailsSilently) {
    LogCapture log;
    FramePtr f = NewFrame();
    char byte = 0;
    EXPECT_EQ(1, UnpackFrameOfData(nullptr, 78, f.get(), {3, 0}));
    EXPECT_EQ(1, UnpackFrameOfData(&byte, 1, nullptr, {3, 0}));
    EXPECT_TRUE(log.Take().empty());
}

// Sections are stored as they are read and nothing is undone on failure. A caller that gets 1
// holds a record with new data up to the failing section and old data after it.
TEST(FrameFailures, SectionsBeforeTheFailingOneAreComplete) {
    OwnedFramePtr sample = SampleFrame();
    sample->deviceCount = 9;  // more than a frame may carry
    std::vector<char> bytes = Encode(*sample, {3, 0});
    FramePtr f = NewFrame();
    LogCapture log;
    EXPECT_EQ(1, Decode(bytes, f.get(), {3, 0}));
    // Also shows that the device count error is the only error logged: decoding stops there and
    // produces no follow-up messages.
    EXPECT_EQ(std::vector<std::string>{"[Client] device count out of range error."}, log.Take(Verbosity_Error));
    EXPECT_EQ(2, f->forcePlateCount);
    EXPECT_EQ(3, f->labeledMarkerCount);
    EXPECT_EQ(502, f->labeledMarkers[2].id);
    EXPECT_EQ(0u, f->timecode);  // never reached
}

// Consistent input with more than the record holds keeps the frame: what
// fits is stored, the rest walked past, and a warning says so.
TEST(FrameOverCapacity, LongNamesAndAnalogExcessAreCutAndLaterSectionsStillDecode) {
    const ProtocolVersion v{3, 0};
    std::vector<char> b(20000);
    ByteWriter w(b.data(), b.size());
    w.WriteI32(8);
    w.WriteI32(1);
    // The record keeps 255 characters of a name, so 45 of these have to be skipped for the marker
    // count after the name to be found.
    const std::string longName(300, 'n');
    w.WriteString(longName.c_str());
    w.WriteI32(1);
    const float p[3] = {1, 2, 3};
    w.WriteFloats(p, 3);
    w.WriteI32(0);  // unlabeled
    w.WriteI32(0);  // rigid bodies
    w.WriteI32(0);  // skeletons
    w.WriteI32(0);  // labeled
    w.WriteI32(1);  // one force plate with 34 channels, channel 0 of 33 values
    w.WriteI32(4);
    w.WriteI32(34);
    for (int c = 0; c < 34; ++c) {
        // Channel 0 exceeds the 30 values a channel keeps by three, and the 34 channels exceed the
        // 32 a plate keeps by two, so both limits are passed in the same plate.
        const int values = c == 0 ? 33 : 2;
        w.WriteI32(values);
        // The value gives its channel and index: channel 31, value 1 is 3101. This tells apart a
        // correct skip of the three surplus values in channel 0 from one that shifts all later
        // channels.
        for (int i = 0; i < values; ++i) w.WriteFloat(static_cast<float>(c * 100 + i));
    }
    w.WriteI32(1);  // one device after it, which must still be found
    w.WriteI32(6);
    w.WriteI32(1);
    w.WriteI32(1);
    w.WriteFloat(-1.5f);
    w.WriteU32(0x11223344);
    w.WriteU32(0);
    w.WriteDouble(2.5);
    w.WriteZeros(24);
    w.WriteU16(1);
    w.WriteZeros(4);

    FramePtr f = NewFrame();
    LogCapture log;
    // The result covers the skipped bytes too; it is the length on the wire and not the amount
    // stored.
    ASSERT_EQ(static_cast<int>(w.Position()), UnpackFrameOfData(b.data(), static_cast<int>(w.Position()), f.get(), v));
    // The comparison reads `name` up to its NUL, so it also proves that the shortened name is
    // terminated.
    EXPECT_EQ(std::string(255, 'n'), f->markerSets[0].name);
    EXPECT_EQ(3.0f, f->markerSets[0].markers[0][2]);
    ASSERT_EQ(32, f->forcePlates[0].channelCount);
    EXPECT_EQ(30, f->forcePlates[0].channels[0].frameCount);
    EXPECT_EQ(29.0f, f->forcePlates[0].channels[0].values[29]);
    EXPECT_EQ(2, f->forcePlates[0].channels[31].frameCount);
    EXPECT_EQ(3101.0f, f->forcePlates[0].channels[31].values[1]);
    ASSERT_EQ(1, f->deviceCount);
    EXPECT_EQ(6, f->devices[0].id);
    EXPECT_EQ(-1.5f, f->devices[0].channels[0].values[0]);
    EXPECT_EQ(0x11223344u, f->timecode);
    EXPECT_EQ(2.5, f->timestamp);

    std::vector<LogLine> lines = log.Take();
    // One line for each kind of excess, in the order met on the wire. The two channels beyond the
    // limit share one warning and are not reported singly.
    ASSERT_EQ(3u, lines.size());
    for (const LogLine& line : lines) EXPECT_EQ(Verbosity_Warning, line.level) << line.text;
    EXPECT_THAT(lines[0].text, HasSubstr("Name of marker set 0 is 300 bytes long; keeping its first 255"));
    EXPECT_THAT(lines[1].text, HasSubstr("Force plate 4 sends 34 channels; keeping the first 32"));
    EXPECT_THAT(lines[2].text, HasSubstr("Force plate 4 sends channels of more than 30 values"));
}

// The counterpart of the failure table: a count equal to the capacity must be accepted without a
// warning, while one more is refused.
TEST(FrameCapacity, EveryCountAtItsCapacityDecodes) {
    OwnedFramePtr full(static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData))));
    full->markerSetCount = kMaxMarkerSets;
    for (int i = 0; i < kMaxMarkerSets; ++i) {
        std::snprintf(full->markerSets[i].name, sizeof(full->markerSets[i].name), "set%d", i);
        full->markerSets[i].markerCount = 0;
    }
    full->rigidBodyCount = kMaxRigidBodies;
    // The id equals the index, so finding 999 in slot 999 shows that no body was skipped. At 38
    // bytes each, the 1,000 bodies take 38,000 of the 100,000 bytes `Encode` has to offer.
    for (int i = 0; i < kMaxRigidBodies; ++i) full->rigidBodies[i] = Body(i, static_cast<float>(i));
    // The skeletons keep a bone count of 0 and take 8 bytes each; likewise the plates and devices
    // have no channels. The test reaches the limits of the counts and not those of the lists
    // inside.
    full->skeletonCount = kMaxSkeletons;
    full->labeledMarkerCount = kMaxLabeledMarkers;
    full->forcePlateCount = kMaxForcePlates;
    full->deviceCount = frame_layout::kMaxFrameDevices;
    std::vector<char> bytes = Encode(*full, {3, 0});
    FramePtr f = NewFrame();
    LogCapture log;
    ASSERT_EQ(static_cast<int>(bytes.size()), Decode(bytes, f.get(), {3, 0}));
    EXPECT_EQ(kMaxMarkerSets, f->markerSetCount);
    EXPECT_STREQ("set199", f->markerSets[199].name);
    EXPECT_EQ(kMaxRigidBodies, f->rigidBodyCount);
    EXPECT_EQ(999, f->rigidBodies[999].id);
    EXPECT_EQ(kMaxSkeletons, f->skeletonCount);
    EXPECT_EQ(kMaxLabeledMarkers, f->labeledMarkerCount);
    EXPECT_EQ(kMaxForcePlates, f->forcePlateCount);
    EXPECT_EQ(8, f->deviceCount);
    EXPECT_TRUE(log.Take().empty());
}

// A record reused frame after frame: entries past the new counts keep their
// contents, marker set and bone arrays are replaced on every decode, and an
// empty unlabeled list keeps the previous array.
TEST(FrameReuse, StaleEntriesStayAndArraysFollowTheOwnershipRules) {
    const ProtocolVersion v{3, 0};
    OwnedFramePtr first = SampleFrame();
    // Two bodies more than the second frame sends, so slots 3 and 4 show whether the decoder
    // touches entries past the new count.
    first->rigidBodyCount = 5;
    first->rigidBodies[3] = Body(40, 4);
    first->rigidBodies[4] = Body(50, 5);
    FramePtr f = NewFrame();
    ASSERT_NE(1, Decode(Encode(*first, v), f.get(), v));
    // Pointer and value are both remembered: the pointer shows that the array was not replaced,
    // the value that it was not overwritten.
    const MarkerData* unlabeled = f->unlabeledMarkers;
    const float unlabeledX = f->unlabeledMarkers[3][0];

    OwnedFramePtr second = SampleFrame();
    second->rigidBodyCount = 3;
    second->rigidBodies[0].x = 123;
    second->unlabeledMarkerCount = 0;
    second->markerSetCount = 1;
    // The sample's array still holds three markers, of which the encoder now sends one. The
    // record's array for slot 0 is replaced by one for the new count.
    second->markerSets[0].markerCount = 1;
    ASSERT_NE(1, Decode(Encode(*second, v), f.get(), v));
    EXPECT_EQ(3, f->rigidBodyCount);
    EXPECT_EQ(123.0f, f->rigidBodies[0].x);
    EXPECT_EQ(40, f->rigidBodies[3].id);
    EXPECT_EQ(50, f->rigidBodies[4].id);
    EXPECT_EQ(0, f->unlabeledMarkerCount);
    EXPECT_EQ(unlabeled, f->unlabeledMarkers);
    EXPECT_EQ(unlabeledX, f->unlabeledMarkers[3][0]);  // still the previous frame's array, still live
    EXPECT_EQ(1, f->markerSets[0].markerCount);
    // Slot 1 is past the count and keeps the array of the first frame.
    EXPECT_STREQ("B", f->markerSets[1].name);
    EXPECT_EQ(nullptr, f->markerSets[1].markers);  // B was empty: it got no array
    // The frame deleter releases every slot's array; LeakSanitizer checks that
    // none of the replaced ones was lost.
}

// The sample has a device, which the encoder leaves out for 2.11. Taking the four bytes before the
// timecode for a device count would overwrite the 3 planted below.
TEST(FrameVersions, A211HostSendsNoDeviceSection) {
    OwnedFramePtr sample = SampleFrame();
    std::vector<char> v211 = Encode(*sample, {2, 11});
    FramePtr f = NewFrame();
    f->deviceCount = 3;  // from an earlier frame; a 2.x frame must not touch it
    f->devices[0].id = 99;
    ASSERT_EQ(static_cast<int>(v211.size()), Decode(v211, f.get(), {2, 11}));
    EXPECT_EQ(3, f->deviceCount);
    EXPECT_EQ(99, f->devices[0].id);
    EXPECT_EQ(2, f->forcePlateCount);
    // Timecode and timestamp come right after the missing section, so they match only if the
    // decoder went on at the correct offset.
    EXPECT_EQ(sample->timecode, f->timecode);
    EXPECT_EQ(sample->timestamp, f->timestamp);
}

// Every float field a frame of version `v` carries, in wire order.
void ForEachFloat(sFrameOfMocapData& f, ProtocolVersion v, const std::function<void(float*)>& visit) {
    // Passes addresses and never loads a float itself. Whether the bits pass through a
    // floating-point register is left to the visitor, which the NaN test depends on.
    auto body = [&](sRigidBodyData& b) {
        for (float* x : {&b.x, &b.y, &b.z, &b.qx, &b.qy, &b.qz, &b.qw, &b.meanError}) visit(x);
    };
    auto analog = [&](int32_t channels, sAnalogChannelData* c) {
        for (int i = 0; i < channels; ++i)
            for (int k = 0; k < c[i].frameCount; ++k) visit(&c[i].values[k]);
    };
    for (int i = 0; i < f.markerSetCount; ++i)
        for (int m = 0; m < f.markerSets[i].markerCount; ++m)
            for (float& x : f.markerSets[i].markers[m]) visit(&x);
    for (int m = 0; m < f.unlabeledMarkerCount; ++m)
        for (float& x : f.unlabeledMarkers[m]) visit(&x);
    for (int i = 0; i < f.rigidBodyCount; ++i) body(f.rigidBodies[i]);
    // The layout rules decide which sections are visited, because a field the version does not
    // send would hold the sample's bits on one side and old contents on the other. The timestamp
    // is a double and is not visited.
    if (frame_layout::HasSkeletons(v))
        for (int i = 0; i < f.skeletonCount; ++i)
            for (int b = 0; b < f.skeletons[i].rigidBodyCount; ++b) body(f.skeletons[i].rigidBodies[b]);
    if (frame_layout::HasLabeledMarkers(v))
        for (int i = 0; i < f.labeledMarkerCount; ++i) {
            sLabeledMarkerData& m = f.labeledMarkers[i];
            for (float* x : {&m.x, &m.y, &m.z, &m.size}) visit(x);
            if (frame_layout::LabeledMarkerHasResidual(v)) visit(&m.residual);
        }
    if (frame_layout::HasForcePlates(v))
        for (int i = 0; i < f.forcePlateCount; ++i) analog(f.forcePlates[i].channelCount, f.forcePlates[i].channels);
    if (frame_layout::HasDevices(v))
        for (int i = 0; i < f.deviceCount; ++i) analog(f.devices[i].channelCount, f.devices[i].channels);
}

// Each float is stored exactly as received, signalling NaNs included. Copying
// a float by value through the 32-bit x87 unit quiets one (0x7fa00001 becomes
// 0x7fe00001), which an unoptimised -m32 build shows.
TEST(FrameFloats, SignallingNaNsArriveBitForBit) {
    // Version 3.1 covers devices and residuals; 2.9 covers the older body layout and has no
    // devices, so its floats end with the force plates.
    for (ProtocolVersion v : {ProtocolVersion{3, 1}, ProtocolVersion{2, 9}}) {
        SCOPED_TRACE(std::to_string(v.major) + "." + std::to_string(v.minor));
        OwnedFramePtr sample = SampleFrame();
        // 13 values: runs of 8 and 4 and a single one, each read its own way.
        sample->devices[0].channels[0].frameCount = 13;
        // Written and read as bytes only: any float assignment could quiet it.
        uint32_t next = 0x7fa00001u;
        // Each field gets its own bit pattern, counted up from 0x7fa00001, so two exchanged fields
        // show up as well as a changed bit. Fewer than a hundred fields are filled, which leaves
        // the bit that separates quiet from signalling NaNs clear throughout.
        ForEachFloat(*sample, v, [&](float* x) {
            std::memcpy(x, &next, sizeof(next));
            ++next;
        });
        std::vector<char> bytes = Encode(*sample, v);
        FramePtr got = NewFrame();
        ASSERT_EQ(static_cast<int>(bytes.size()), Decode(bytes, got.get(), v));
        std::vector<uint32_t> want, have;
        // Returns a visitor that appends the raw bits to the given vector. Comparing the floats
        // themselves could not work, since a NaN is not equal even to itself.
        auto collect = [](std::vector<uint32_t>* into) {
            return [into](float* x) {
                uint32_t bits;
                std::memcpy(&bits, x, sizeof(bits));
                into->push_back(bits);
            };
        };
        ForEachFloat(*sample, v, collect(&want));
        ForEachFloat(*got, v, collect(&have));
        // Keeps the comparison from passing on nearly empty lists. By the sample's counts there
        // are 95 floats for 3.1 and 79 for 2.9.
        ASSERT_GT(want.size(), 60u);
        EXPECT_EQ(want, have);
    }
}

}  // namespace
}  // namespace kestro::test
