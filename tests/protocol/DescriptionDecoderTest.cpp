// Description decoder: round trips of every kind per major version, the byte
// counts of hand-built blocks, the unknown-type rule, over-capacity input
// (kept and walked past) and inconsistent input (null, nothing leaked).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProtocolTestSupport.h"
#include "encode/Encoders.h"
#include "protocol/DescriptionDecoder.h"

namespace kestro::test {
namespace {

using ::testing::HasSubstr;

// Builds description lists in memory, encodes them or writes the bytes by hand, decodes the result
// and compares fields, returned byte counts and log lines. SampleList, Encode, Decode and
// ExpectRigidBodyEq form the round-trip path, while the hand-written payloads drive
// UnpackDataDescriptions or a single DescriptionDecoder method. Built and decoded lists are both
// held in a ListPtr, so a failed assertion that leaves a test early still releases them. A
// LogCapture has to exist before the decode whose lines are checked.
struct ListDeleter {
    void operator()(sDataDescriptions* list) const { KestroHelper::FreeDescriptions(list); }
};
using ListPtr = std::unique_ptr<sDataDescriptions, ListDeleter>;

// The test builds its lists with the decoder's own allocator (calloc/free),
// so that FreeDescriptions can release them too.
template <typename T>
T* Zeroed() {
    // Zeroed memory means null pointers, zero counts and empty strings, so the code that fills a
    // record sets just what differs from that.
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Derives the values from the id, so that a mixed-up body, marker or component shows in a
// comparison. Id 3 with three markers gives parent 2, offsetX 1.5, and for marker 2 the position
// (32, 0.125, -2) and label 3002. The body must come in zeroed and the name must fit its field, as
// strcpy checks nothing.
void FillRigidBody(sRigidBodyDescription* body, const char* name, int id, int markers) {
    std::strcpy(body->name, name);
    body->id = id;
    body->parentId = id - 1;
    body->offsetX = 0.5f * static_cast<float>(id);
    body->offsetY = -1;
    body->offsetZ = 2.25f;
    body->markerCount = markers;
    // Without markers the two array pointers keep the null they had in the zeroed record.
    if (markers > 0) {
        body->markerPositions = static_cast<MarkerData*>(std::calloc(static_cast<size_t>(markers), sizeof(MarkerData)));
        body->markerLabels = static_cast<int32_t*>(std::calloc(static_cast<size_t>(markers), sizeof(int32_t)));
        for (int m = 0; m < markers; ++m) {
            body->markerPositions[m][0] = static_cast<float>(id * 10 + m);
            body->markerPositions[m][1] = 0.125f;
            body->markerPositions[m][2] = -static_cast<float>(m);
            body->markerLabels[m] = 1000 * id + m;
        }
    }
}

// One description of every kind: a marker set of three names, a rigid body
// with three markers, a skeleton of two bones with markers, a force plate
// with two channels and a device with one.
ListPtr SampleList() {
    // The list is owned from here on, and each record attached below is released along with it.
    ListPtr list(Zeroed<sDataDescriptions>());
    // Must equal the number of entries filled below. The tests find the kinds by these positions,
    // 0 for the marker set up to 4 for the device.
    list->descriptionCount = 5;

    auto* set = Zeroed<sMarkerSetDescription>();
    std::strcpy(set->name, "Wand");
    set->markerCount = 3;
    // Names take two levels of allocation: an array of pointers, and for each pointer a buffer of
    // kMaxNameLength bytes of its own.
    set->markerNames = static_cast<char**>(std::calloc(3, sizeof(char*)));
    for (int i = 0; i < 3; ++i) {
        set->markerNames[i] = static_cast<char*>(std::calloc(kMaxNameLength, 1));
        std::snprintf(set->markerNames[i], kMaxNameLength, "Wand_%d", i + 1);
    }
    // The type has to match the pointer set on the next line, because code that walks a list picks
    // the member of data by type.
    list->descriptions[0] = {DescriptionType_MarkerSet, {}};
    list->descriptions[0].data.markerSetDescription = set;

    auto* body = Zeroed<sRigidBodyDescription>();
    FillRigidBody(body, "Cube", 3, 3);
    list->descriptions[1] = {DescriptionType_RigidBody, {}};
    list->descriptions[1].data.rigidBodyDescription = body;

    auto* skeleton = Zeroed<sSkeletonDescription>();
    std::strcpy(skeleton->name, "Actor");
    skeleton->id = 8;
    skeleton->rigidBodyCount = 2;
    // Bones lie inside the skeleton record itself; just their marker arrays are separate
    // allocations.
    FillRigidBody(&skeleton->rigidBodies[0], "Hips", 1, 2);
    FillRigidBody(&skeleton->rigidBodies[1], "Spine", 2, 1);
    list->descriptions[2] = {DescriptionType_Skeleton, {}};
    list->descriptions[2].data.skeletonDescription = skeleton;

    auto* plate = Zeroed<sForcePlateDescription>();
    plate->id = 1;
    std::strcpy(plate->serialNumber, "FP-0001");
    for (int i = 0; i < 5; ++i) plate->plateGeometry[i] = static_cast<float>(i) + 0.5f;
    // Each cell holds its own row-major index, [1][2] being 14, so a transposed or shifted matrix
    // cannot compare equal.
    for (int r = 0; r < 12; ++r)
        for (int c = 0; c < 12; ++c) plate->plateMatrix[r][c] = static_cast<float>(r * 12 + c);
    // Some of these values are negative: point 0 is (0, -1, -2) and point 3 is (3, 2, 1).
    for (int p = 0; p < 4; ++p)
        for (int k = 0; k < 3; ++k) plate->platePoints[p][k] = static_cast<float>(p) - static_cast<float>(k);
    plate->plateType = 2;
    plate->channelDataType = 1;
    plate->channelCount = 2;
    std::strcpy(plate->channelNames[0], "Fx");
    std::strcpy(plate->channelNames[1], "Fy");
    list->descriptions[3] = {DescriptionType_ForcePlate, {}};
    list->descriptions[3].data.forcePlateDescription = plate;

    auto* device = Zeroed<sDeviceDescription>();
    device->id = 40;
    std::strcpy(device->name, "EMG");
    std::strcpy(device->serialNumber, "EMG-7");
    device->deviceType = 5;
    device->channelDataType = 3;
    device->channelCount = 1;
    std::strcpy(device->channelNames[0], "Biceps");
    list->descriptions[4] = {DescriptionType_Device, {}};
    list->descriptions[4].data.deviceDescription = device;
    return list;
}

// The buffer is far larger than the sample list needs, then cut to the bytes written, so that the
// payload ends exactly where the last description does. A failed encode is recorded but does not
// stop the caller.
std::vector<char> Encode(const sDataDescriptions& list, ProtocolVersion v) {
    std::vector<char> bytes(200000);
    ByteWriter w(bytes.data(), bytes.size());
    EXPECT_TRUE(EncodeDataDescriptions(list, v, w));
    bytes.resize(w.Position());
    return bytes;
}

// The raw pointer gets its owner at once. A refused payload gives an empty ListPtr, which the
// deleter is not called for.
ListPtr Decode(const std::vector<char>& bytes, ProtocolVersion v) {
    return ListPtr(UnpackDataDescriptions(bytes.data(), static_cast<int>(bytes.size()), v));
}

// Compares against what the version can carry: names travel from major 2 on and markers from major
// 3 on. What a version leaves out must arrive empty. Floats are compared exactly because they are
// copied, not computed.
void ExpectRigidBodyEq(const sRigidBodyDescription& want, const sRigidBodyDescription& got, ProtocolVersion v) {
    EXPECT_STREQ(v.major >= 2 ? want.name : "", got.name);
    EXPECT_EQ(want.id, got.id);
    EXPECT_EQ(want.parentId, got.parentId);
    EXPECT_EQ(want.offsetX, got.offsetX);
    EXPECT_EQ(want.offsetY, got.offsetY);
    EXPECT_EQ(want.offsetZ, got.offsetZ);
    // The wanted body does have markers here; the decoded one must show a zero count and null
    // arrays, with no pointer left unset.
    if (v.major < 3) {
        EXPECT_EQ(0, got.markerCount);
        EXPECT_EQ(nullptr, got.markerPositions);
        EXPECT_EQ(nullptr, got.markerLabels);
        return;
    }
    // Returns from this helper alone, before the loop could index decoded arrays that are shorter
    // than expected.
    ASSERT_EQ(want.markerCount, got.markerCount);
    for (int m = 0; m < want.markerCount; ++m) {
        for (int k = 0; k < 3; ++k) EXPECT_EQ(want.markerPositions[m][k], got.markerPositions[m][k]);
        EXPECT_EQ(want.markerLabels[m], got.markerLabels[m]);
    }
}

// Runs each TEST_P below once per version in the list given to INSTANTIATE_TEST_SUITE_P.
class DescriptionVersionTest : public ::testing::TestWithParam<ProtocolVersion> {};

TEST_P(DescriptionVersionTest, EveryKindRoundTrips) {
    const ProtocolVersion v = GetParam();
    ListPtr want = SampleList();
    LogCapture log;
    // The capture is already in place, so a line logged by the encoder would fail the test just as
    // one from the decoder would.
    ListPtr got = Decode(Encode(*want, v), v);
    // Has to be fatal, since the rest of the test dereferences the list.
    ASSERT_NE(nullptr, got);
    EXPECT_TRUE(log.Take().empty());
    ASSERT_EQ(5, got->descriptionCount);

    // Each type is asserted before its member of data is read, because a pointer read through the
    // wrong member would make the checks after it meaningless.
    ASSERT_EQ(DescriptionType_MarkerSet, got->descriptions[0].type);
    const sMarkerSetDescription& set = *got->descriptions[0].data.markerSetDescription;
    EXPECT_STREQ("Wand", set.name);
    ASSERT_EQ(3, set.markerCount);
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(want->descriptions[0].data.markerSetDescription->markerNames[i], set.markerNames[i]);

    ASSERT_EQ(DescriptionType_RigidBody, got->descriptions[1].type);
    ExpectRigidBodyEq(*want->descriptions[1].data.rigidBodyDescription, *got->descriptions[1].data.rigidBodyDescription,
                      v);

    ASSERT_EQ(DescriptionType_Skeleton, got->descriptions[2].type);
    const sSkeletonDescription& skeleton = *got->descriptions[2].data.skeletonDescription;
    EXPECT_STREQ("Actor", skeleton.name);
    EXPECT_EQ(8, skeleton.id);
    ASSERT_EQ(2, skeleton.rigidBodyCount);
    for (int b = 0; b < 2; ++b)
        ExpectRigidBodyEq(want->descriptions[2].data.skeletonDescription->rigidBodies[b], skeleton.rigidBodies[b], v);

    ASSERT_EQ(DescriptionType_ForcePlate, got->descriptions[3].type);
    const sForcePlateDescription& wp = *want->descriptions[3].data.forcePlateDescription;
    const sForcePlateDescription& gp = *got->descriptions[3].data.forcePlateDescription;
    EXPECT_EQ(wp.id, gp.id);
    EXPECT_STREQ(wp.serialNumber, gp.serialNumber);
    // Compares the whole array byte for byte, which is stricter than comparing float values: 0 and
    // -0 would differ.
    EXPECT_EQ(0, std::memcmp(wp.plateGeometry, gp.plateGeometry, sizeof(wp.plateGeometry)));
    EXPECT_EQ(0, std::memcmp(wp.plateMatrix, gp.plateMatrix, sizeof(wp.plateMatrix)));
    EXPECT_EQ(0, std::memcmp(wp.platePoints, gp.platePoints, sizeof(wp.platePoints)));
    EXPECT_EQ(wp.plateType, gp.plateType);
    EXPECT_EQ(wp.channelDataType, gp.channelDataType);
    ASSERT_EQ(2, gp.channelCount);
    EXPECT_STREQ("Fx", gp.channelNames[0]);
    EXPECT_STREQ("Fy", gp.channelNames[1]);

    ASSERT_EQ(DescriptionType_Device, got->descriptions[4].type);
    const sDeviceDescription& gd = *got->descriptions[4].data.deviceDescription;
    EXPECT_EQ(40, gd.id);
    EXPECT_STREQ("EMG", gd.name);
    EXPECT_STREQ("EMG-7", gd.serialNumber);
    EXPECT_EQ(5, gd.deviceType);
    EXPECT_EQ(3, gd.channelDataType);
    ASSERT_EQ(1, gd.channelCount);
    EXPECT_STREQ("Biceps", gd.channelNames[0]);
}

// Every strict prefix of a list of known kinds is inconsistent: null, with
// everything built so far released (LeakSanitizer) and one line saying why.
TEST_P(DescriptionVersionTest, EveryPrefixIsRefusedWithoutLeaks) {
    const ProtocolVersion v = GetParam();
    ListPtr want = SampleList();
    std::vector<char> bytes = Encode(*want, v);
    LogCapture log;
    // Starts with no bytes at all and stops one short of the full payload, the only length that
    // decodes.
    for (size_t length = 0; length < bytes.size(); ++length) {
        // A copy of exactly this length puts the end of the heap block at the end of the data, so
        // a memory checker can catch a read past it. Reading from the full vector would hide such
        // a read.
        std::vector<char> prefix(bytes.begin(), bytes.begin() + static_cast<long>(length));
        ListPtr got(UnpackDataDescriptions(prefix.data(), static_cast<int>(length), v));
        ASSERT_EQ(nullptr, got) << "prefix of " << length << " bytes";
        std::vector<std::string> errors = log.Take(Verbosity_Error);
        ASSERT_FALSE(errors.empty()) << "prefix of " << length << " bytes";
        // rfind with start position 0 can match nowhere but at the front, so a result of 0 means
        // that the line begins with the prefix.
        for (const std::string& e : errors) EXPECT_EQ(0u, e.rfind("[Client] ", 0)) << e;
    }
}

// Covers each side of the layout changes: 1.4 has neither body names nor markers, 2.9 has names
// only, and 3.0 and 4.1 have both.
INSTANTIATE_TEST_SUITE_P(Versions, DescriptionVersionTest,
                         ::testing::Values(ProtocolVersion{1, 4}, ProtocolVersion{2, 9}, ProtocolVersion{3, 0},
                                           ProtocolVersion{4, 1}),
                         [](const ::testing::TestParamInfo<ProtocolVersion>& info) {
                             // Test names may not contain a dot, so version 2.9 becomes v2_9.
                             return "v" + std::to_string(info.param.major) + "_" + std::to_string(info.param.minor);
                         });

// Each unpack method returns the number of bytes it consumed, which is checked against a sum
// worked out by hand. The blocks reuse one buffer, so each reader is limited to w.Position() to
// keep an earlier block's leftovers out of reach.
TEST(DescriptionByteCounts, RigidBodyForcePlateAndDeviceBlocks) {
    std::vector<char> b(20000);
    {
        // 1.x: no name, 20 bytes.
        ByteWriter w(b.data(), b.size());
        // Id and parent id take 8 bytes and the three offsets 12.
        w.WriteI32(4);
        w.WriteI32(-1);
        w.WriteFloat(1);
        w.WriteFloat(2);
        w.WriteFloat(3);
        ByteReader r(b.data(), w.Position());
        sRigidBodyDescription body{};
        EXPECT_EQ(20, DescriptionDecoder({1, 0}).UnpackRigidBodyDescription(r, &body));
        EXPECT_EQ(4, body.id);
        EXPECT_EQ(-1, body.parentId);
        EXPECT_EQ(3.0f, body.offsetZ);
        EXPECT_STREQ("", body.name);
    }
    {
        // 3.0 with three markers: 20 + name + 1 + 4 + 48.
        ByteWriter w(b.data(), b.size());
        w.WriteString("Cube");
        w.WriteI32(4);
        w.WriteI32(0);
        // Stands for the three offset floats.
        w.WriteZeros(12);
        w.WriteI32(3);
        // All positions come first and all labels after them, not marker by marker: nine floats 0
        // to 8, then the labels 70, 71 and 72.
        for (int i = 0; i < 9; ++i) w.WriteFloat(static_cast<float>(i));
        for (int i = 0; i < 3; ++i) w.WriteI32(70 + i);
        ByteReader r(b.data(), w.Position());
        sRigidBodyDescription body{};
        // Adds up to 77: 20 fixed bytes, "Cube" with its NUL, the marker count, and three markers
        // of 12 position and 4 label bytes.
        EXPECT_EQ(20 + 5 + 4 + 48, DescriptionDecoder({3, 0}).UnpackRigidBodyDescription(r, &body));
        ASSERT_EQ(3, body.markerCount);
        // Component 2 of marker 1 is float number 1 * 3 + 2 = 5, and each float holds its own
        // number.
        EXPECT_EQ(5.0f, body.markerPositions[1][2]);
        EXPECT_EQ(72, body.markerLabels[2]);
        // The body itself is on the stack, so only the marker arrays it points to are released.
        ReleaseRigidBodyDescription(&body);
    }
    {
        ByteWriter w(b.data(), b.size());
        w.WriteI32(2);
        w.WriteString("SN12");
        // 5 geometry values, 144 matrix cells and 12 point coordinates make 161 floats. As each
        // holds its index, the matrix runs from 5 to 148 and the points from 149 to 160.
        for (int i = 0; i < 161; ++i) w.WriteFloat(static_cast<float>(i));
        w.WriteI32(3);  // plate type
        w.WriteI32(1);  // channel data type
        w.WriteI32(2);
        w.WriteString("Fz");
        w.WriteString("Mx");
        ByteReader r(b.data(), w.Position());
        auto plate = std::make_unique<sForcePlateDescription>();
        // The id, "SN12" with its NUL, then 656 bytes for 161 floats and three integers, then two
        // channel names of 3 bytes each: 671 in all.
        EXPECT_EQ(4 + 5 + 656 + 3 + 3, DescriptionDecoder({3, 0}).UnpackForcePlateDescription(r, plate.get()));
        EXPECT_EQ(4.0f, plate->plateGeometry[4]);
        EXPECT_EQ(5.0f, plate->plateMatrix[0][0]);
        EXPECT_EQ(148.0f, plate->plateMatrix[11][11]);
        EXPECT_EQ(160.0f, plate->platePoints[3][2]);
        EXPECT_EQ(3, plate->plateType);
        EXPECT_STREQ("Mx", plate->channelNames[1]);
    }
    {
        ByteWriter w(b.data(), b.size());
        w.WriteI32(7);
        w.WriteString("Glove");
        w.WriteString("G1");
        w.WriteI32(1);
        w.WriteI32(2);
        w.WriteI32(1);
        w.WriteString("Thumb");
        ByteReader r(b.data(), w.Position());
        auto device = std::make_unique<sDeviceDescription>();
        // The id, "Glove" and "G1" with their NULs, three integers and "Thumb" with its NUL: 31
        // bytes.
        EXPECT_EQ(4 + 6 + 3 + 12 + 6, DescriptionDecoder({2, 0}).UnpackDeviceDescription(r, device.get()));
        EXPECT_STREQ("Glove", device->name);
        EXPECT_STREQ("G1", device->serialNumber);
        EXPECT_STREQ("Thumb", device->channelNames[0]);
    }
}

TEST(Descriptions, EmptyListIsAListNotNull) {
    const char zero[4] = {0, 0, 0, 0};
    // A count of zero is a complete payload of four bytes. Null is kept for payloads that cannot
    // be decoded, so callers can tell the two apart.
    ListPtr got(UnpackDataDescriptions(zero, 4, {3, 0}));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0, got->descriptionCount);
}

TEST(Descriptions, UnknownTypeRepeatsForTheRestOfTheList) {
    ListPtr want = SampleList();
    std::vector<char> b(20000);
    ByteWriter w(b.data(), b.size());
    // Declares five descriptions although just two readable ones follow.
    w.WriteI32(5);
    for (int i = 0; i < 2; ++i) {
        // The type is written here because EncodeDataDescription writes the body alone.
        w.WriteI32(want->descriptions[i].type);
        EncodeDataDescription(want->descriptions[i], {3, 0}, w);
    }
    w.WriteI32(17);  // a type this library does not know, then bytes nobody can read
    w.WriteString("mystery body");
    ListPtr got(UnpackDataDescriptions(b.data(), static_cast<int>(w.Position()), {3, 0}));
    ASSERT_NE(nullptr, got);
    ASSERT_EQ(5, got->descriptionCount);
    EXPECT_NE(nullptr, got->descriptions[0].data.markerSetDescription);
    EXPECT_NE(nullptr, got->descriptions[1].data.rigidBodyDescription);
    // An unknown body has no length to skip by, so the place where the next type starts cannot be
    // found. Entries 2 to 4 therefore all carry type 17 and a null pointer, and the list still
    // counts as decoded.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(17, got->descriptions[i].type);
        EXPECT_EQ(nullptr, got->descriptions[i].data.markerSetDescription);
    }
}

// Consistent lists that hold more than a record can: what fits is kept and
// the rest is walked past, so that what follows still decodes.
TEST(DescriptionOverCapacity, LongNamesAreCutAndTheCursorMovesPastThem) {
    std::vector<char> b(20000);
    ByteWriter w(b.data(), b.size());
    const std::string longName(300, 'm');
    const std::string longSerial(200, 's');
    w.WriteI32(3);
    w.WriteI32(DescriptionType_MarkerSet);
    w.WriteString("Set");
    w.WriteI32(2);
    // 300 characters go into a 256-byte name buffer, which leaves room for 255 and the NUL.
    w.WriteString(longName.c_str());
    w.WriteString("Short");
    w.WriteI32(DescriptionType_Device);
    w.WriteI32(1);
    w.WriteString(longSerial.c_str());  // device name, 128-byte field
    w.WriteString(longSerial.c_str());  // serial number
    // Device type, channel data type and a channel count of zero.
    w.WriteI32(0);
    w.WriteI32(0);
    w.WriteI32(0);
    w.WriteI32(DescriptionType_RigidBody);
    // Decodes properly only if the cursor skipped the full length of each long name above, not
    // just the part that was kept.
    w.WriteString("After");
    w.WriteI32(1);
    w.WriteI32(0);
    w.WriteZeros(12);
    w.WriteI32(0);
    LogCapture log;
    ListPtr got(UnpackDataDescriptions(b.data(), static_cast<int>(w.Position()), {3, 0}));
    ASSERT_NE(nullptr, got);
    ASSERT_EQ(3, got->descriptionCount);
    const sMarkerSetDescription& set = *got->descriptions[0].data.markerSetDescription;
    EXPECT_EQ(std::string(255, 'm'), set.markerNames[0]);
    EXPECT_EQ(0, set.markerNames[0][255]);
    EXPECT_STREQ("Short", set.markerNames[1]);
    // The rest of each name buffer is NUL.
    for (int i = 6; i < kMaxNameLength; ++i) ASSERT_EQ(0, set.markerNames[1][i]);
    EXPECT_EQ(std::string(127, 's'), got->descriptions[1].data.deviceDescription->name);
    EXPECT_EQ(std::string(127, 's'), got->descriptions[1].data.deviceDescription->serialNumber);
    EXPECT_STREQ("After", got->descriptions[2].data.rigidBodyDescription->name);
    std::vector<LogLine> lines = log.Take();
    // One warning for each shortened string: the marker name, the device name and the serial
    // number. Cutting a name is no error.
    ASSERT_EQ(3u, lines.size());
    for (const LogLine& line : lines) EXPECT_EQ(Verbosity_Warning, line.level);
    EXPECT_THAT(lines[0].text, HasSubstr("The marker name is 300 bytes long; keeping its first 255"));
    EXPECT_THAT(lines[1].text, HasSubstr("The device name is 200 bytes long; keeping its first 127"));
}

TEST(DescriptionOverCapacity, ListsBonesAndChannelsBeyondCapacityKeepTheFirst) {
    std::vector<char> b(400000);
    ByteWriter w(b.data(), b.size());
    const ProtocolVersion v{3, 0};
    // Declares 203 descriptions, three more than the list can hold.
    w.WriteI32(kMaxDescriptions + 3);
    // A skeleton of 203 bones, the last of which carries markers.
    w.WriteI32(DescriptionType_Skeleton);
    w.WriteString("Crowd");
    w.WriteI32(1);
    w.WriteI32(kMaxSkeletonRigidBodies + 3);
    for (int i = 0; i < kMaxSkeletonRigidBodies + 3; ++i) {
        sRigidBodyDescription bone{};
        std::snprintf(bone.name, sizeof(bone.name), "bone%d", i);
        bone.id = i;
        MarkerData position = {1, 2, 3};
        int32_t label = 5;
        // Bones 199 to 202 get a marker. Bone 199 is the last one kept; the other three must be
        // walked past with their markers included, or the force plate after them would be read
        // from the wrong place.
        if (i >= kMaxSkeletonRigidBodies - 1) {
            bone.markerCount = 1;
            // Points at locals of this pass through the loop, which is enough because the bone is
            // encoded before they go out of scope.
            bone.markerPositions = &position;
            bone.markerLabels = &label;
        }
        ASSERT_TRUE(EncodeRigidBodyDescription(bone, v, w));
    }
    // A force plate of 34 channel names.
    w.WriteI32(DescriptionType_ForcePlate);
    w.WriteI32(1);
    w.WriteString("P");
    // The 161 floats, then plate type and channel data type at 4 bytes each.
    w.WriteZeros(161 * 4 + 8);
    w.WriteI32(kMaxAnalogChannels + 2);
    for (int c = 0; c < kMaxAnalogChannels + 2; ++c) w.WriteString(("ch" + std::to_string(c)).c_str());
    // Then rigid bodies up to 203 descriptions in all.
    for (int i = 2; i < kMaxDescriptions + 3; ++i) {
        w.WriteI32(DescriptionType_RigidBody);
        sRigidBodyDescription body{};
        std::snprintf(body.name, sizeof(body.name), "rb%d", i);
        body.id = i;
        ASSERT_TRUE(EncodeRigidBodyDescription(body, v, w));
    }
    // Covers the writes above whose results were not checked one by one; a full buffer would
    // otherwise look like a decoder failure.
    ASSERT_TRUE(w.Ok());

    LogCapture log;
    ListPtr got(UnpackDataDescriptions(b.data(), static_cast<int>(w.Position()), v));
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(kMaxDescriptions, got->descriptionCount);
    const sSkeletonDescription& skeleton = *got->descriptions[0].data.skeletonDescription;
    ASSERT_EQ(kMaxSkeletonRigidBodies, skeleton.rigidBodyCount);
    EXPECT_STREQ("bone199", skeleton.rigidBodies[199].name);
    EXPECT_EQ(1, skeleton.rigidBodies[199].markerCount);
    const sForcePlateDescription& plate = *got->descriptions[1].data.forcePlateDescription;
    ASSERT_EQ(kMaxAnalogChannels, plate.channelCount);
    EXPECT_STREQ("ch31", plate.channelNames[31]);
    EXPECT_STREQ("rb199", got->descriptions[199].data.rigidBodyDescription->name);
    std::vector<std::string> warnings = log.Take(Verbosity_Warning);
    // One line per overfull list, however many entries it drops. The description count is read
    // first, so its warning comes before those of the skeleton and the plate.
    ASSERT_EQ(3u, warnings.size());
    EXPECT_THAT(warnings[0], HasSubstr("sends 203 descriptions; keeping the first 200"));
    EXPECT_THAT(warnings[1], HasSubstr("Skeleton \"Crowd\" has 203 bones; keeping the first 200"));
    EXPECT_THAT(warnings[2], HasSubstr("Force plate 1 has 34 channels; keeping the first 32"));
}

// Inconsistent payloads fail the whole decode, after descriptions were built.
TEST(DescriptionFailures, InconsistentInputReturnsNullAndReleasesEverything) {
    // write produces the whole payload, and reason must appear in the first error logged. A
    // std::function is needed because several of the lambdas capture rigidBody.
    struct Case {
        const char* name;
        std::function<void(ByteWriter&)> write;
        const char* reason;
    };
    // Writes a complete, valid description, type included. Its two markers make the decoder
    // allocate arrays, so a failure later in the payload has something to release.
    auto rigidBody = [](ByteWriter& w) {
        w.WriteI32(DescriptionType_RigidBody);
        w.WriteString("First");
        w.WriteI32(1);
        w.WriteI32(0);
        w.WriteZeros(12);
        w.WriteI32(2);
        w.WriteZeros(2 * 16);
    };
    const Case cases[] = {
        {"NegativeCount", [](ByteWriter& w) { w.WriteI32(-1); }, "[Client] Description count -1 is negative."},
        {"CountBeyondData",
         [&](ByteWriter& w) {
             // The data ends cleanly after the first of three declared descriptions, so the error
             // concerns the list and not a body.
             w.WriteI32(3);
             rigidBody(w);
         },
         "[Client] Description data ended inside the description list."},
        {"NegativeMarkerNames",
         [&](ByteWriter& w) {
             w.WriteI32(2);
             rigidBody(w);
             w.WriteI32(DescriptionType_MarkerSet);
             w.WriteString("S");
             w.WriteI32(-2);
         },
         "[Client] Marker set \"S\" declares -2 marker names"},
        {"MarkerNameWithoutNul",
         [&](ByteWriter& w) {
             w.WriteI32(2);
             rigidBody(w);
             w.WriteI32(DescriptionType_MarkerSet);
             w.WriteString("S");
             w.WriteI32(2);
             w.WriteString("one");
             // Writes the three letters without a NUL as the last bytes of the payload, so the
             // search for the end of the name runs out of data.
             w.WriteBytes("two", 3);
         },
         "[Client] The marker name is not terminated inside the description data."},
        {"RigidBodyMarkersBeyondData",
         [&](ByteWriter& w) {
             w.WriteI32(1);
             w.WriteI32(DescriptionType_RigidBody);
             w.WriteString("R");
             w.WriteI32(1);
             w.WriteI32(0);
             w.WriteZeros(12);
             // A million markers would need 16,000,000 bytes, while 32 follow. The expected
             // message shows that the count is held against the bytes left.
             w.WriteI32(1000000);
             w.WriteZeros(32);
         },
         "[Client] Rigid body 1 declares 1000000 markers, which the 32 bytes left cannot hold."},
        {"NegativeBones",
         [&](ByteWriter& w) {
             w.WriteI32(2);
             rigidBody(w);
             w.WriteI32(DescriptionType_Skeleton);
             w.WriteString("K");
             w.WriteI32(1);
             w.WriteI32(-5);
         },
         "[Client] Skeleton \"K\" declares -5 bones"},
        {"BoneCutShort",
         [&](ByteWriter& w) {
             w.WriteI32(1);
             w.WriteI32(DescriptionType_Skeleton);
             w.WriteString("K");
             w.WriteI32(1);
             w.WriteI32(2);
             w.WriteString("B1");  // a whole first bone with one marker
             w.WriteI32(1);
             w.WriteI32(0);
             w.WriteZeros(12);
             w.WriteI32(1);
             w.WriteZeros(16);
             w.WriteString("B2");  // the second ends inside its offsets
             // Ten bytes cover the id, the parent id and two of the twelve offset bytes. By then
             // the first bone already owns marker arrays, which must be released though the
             // skeleton is never finished.
             w.WriteZeros(10);
         },
         "[Client] Description data ended inside the rigid body description."},
        {"NegativeChannels",
         [&](ByteWriter& w) {
             w.WriteI32(1);
             w.WriteI32(DescriptionType_Device);
             w.WriteI32(3);
             w.WriteString("D");
             w.WriteString("S");
             w.WriteI32(0);
             w.WriteI32(0);
             w.WriteI32(-1);
         },
         "[Client] Device 3 declares -1 channel names"},
        {"ExtraDescriptionInconsistent",
         [&](ByteWriter& w) {
             // The marker set is entry 201, one beyond capacity. It would be dropped anyway, but
             // it is still checked while being walked past, and its negative count fails the whole
             // list.
             w.WriteI32(kMaxDescriptions + 1);
             for (int i = 0; i < kMaxDescriptions; ++i) rigidBody(w);
             w.WriteI32(DescriptionType_MarkerSet);
             w.WriteString("late");
             w.WriteI32(-1);
         },
         "[Client] Marker set \"late\" declares -1 marker names"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> b(200000);
        ByteWriter w(b.data(), b.size());
        c.write(w);
        ASSERT_TRUE(w.Ok());
        // Trimmed to the written bytes, so that the cases which run out of data meet the real end
        // of the block and not the zeros behind it.
        std::vector<char> payload(b.begin(), b.begin() + static_cast<long>(w.Position()));
        LogCapture log;
        ListPtr got(UnpackDataDescriptions(payload.data(), static_cast<int>(payload.size()), {3, 0}));
        EXPECT_EQ(nullptr, got);
        std::vector<std::string> errors = log.Take(Verbosity_Error);
        ASSERT_FALSE(errors.empty());
        // The first error names the cause and the last one the outcome; others may stand between
        // them.
        EXPECT_THAT(errors.front(), HasSubstr(c.reason));
        EXPECT_THAT(errors.back(), HasSubstr("could not be decoded; no list is returned."));
    }
}

// Every float of the sample list's rigid body, skeleton and force plate.
void ForEachFloat(sDataDescriptions& list, const std::function<void(float*)>& visit) {
    // Visits floats in a fixed order, which lets the values collected from two lists be compared
    // position by position. Marker sets and devices are passed over.
    auto body = [&](sRigidBodyDescription& b) {
        for (float* x : {&b.offsetX, &b.offsetY, &b.offsetZ}) visit(x);
        for (int m = 0; m < b.markerCount; ++m)
            for (float& x : b.markerPositions[m]) visit(&x);
    };
    for (int i = 0; i < list.descriptionCount; ++i) {
        sDataDescription& d = list.descriptions[i];
        if (d.type == DescriptionType_RigidBody) body(*d.data.rigidBodyDescription);
        if (d.type == DescriptionType_Skeleton)
            for (int b = 0; b < d.data.skeletonDescription->rigidBodyCount; ++b)
                body(d.data.skeletonDescription->rigidBodies[b]);
        if (d.type == DescriptionType_ForcePlate) {
            sForcePlateDescription& p = *d.data.forcePlateDescription;
            for (float& x : p.plateGeometry) visit(&x);
            for (auto& row : p.plateMatrix)
                for (float& x : row) visit(&x);
            for (auto& point : p.platePoints)
                for (float& x : point) visit(&x);
        }
    }
}

// Each float is stored exactly as received, signalling NaNs included (see the
// frame decoder's test of the same name).
TEST(DescriptionFloats, SignallingNaNsArriveBitForBit) {
    // Any major version below 3 would drop the marker positions and with them part of the floats.
    const ProtocolVersion v{3, 1};
    ListPtr want = SampleList();
    // All exponent bits are set, the top mantissa bit is clear and the rest is not zero, which
    // makes a signalling NaN. Counting up gives each float a pattern of its own, so exchanged
    // values show as well.
    uint32_t next = 0x7fa00001u;
    ForEachFloat(*want, [&](float* x) {
        // Copies the bits without a float assignment, which on some processors turns a signalling
        // NaN into a quiet one.
        std::memcpy(x, &next, sizeof(next));
        ++next;
    });
    ListPtr got = Decode(Encode(*want, v), v);
    ASSERT_NE(nullptr, got);
    std::vector<uint32_t> wantBits, gotBits;
    auto collect = [](std::vector<uint32_t>* into) {
        return [into](float* x) {
            uint32_t bits;
            std::memcpy(&bits, x, sizeof(bits));
            into->push_back(bits);
        };
    };
    ForEachFloat(*want, collect(&wantBits));
    ForEachFloat(*got, collect(&gotBits));
    // The force plate alone has 161 floats. The rigid body adds 12 and the two bones 15, for 188,
    // so passing 161 shows that the bodies were visited too.
    ASSERT_GT(wantBits.size(), 161u);
    // Compares integers because a NaN is not equal even to itself.
    EXPECT_EQ(wantBits, gotBits);
}

TEST(DescriptionFailures, NegativeLengthOrNullPayloadGiveNull) {
    LogCapture log;
    // A null pointer with a plausible length here, and a valid pointer with a negative length
    // below; each must log exactly one error.
    EXPECT_EQ(nullptr, UnpackDataDescriptions(nullptr, 8, {3, 0}));
    const char bytes[4] = {};
    EXPECT_EQ(nullptr, UnpackDataDescriptions(bytes, -4, {3, 0}));
    EXPECT_EQ(2u, log.Take(Verbosity_Error).size());
}

}  // namespace
}  // namespace kestro::test
