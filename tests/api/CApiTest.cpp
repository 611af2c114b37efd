// The functions with C linkage: argument checks, their order and messages,
// and the accessors' reads of a frame.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "KestroLib.h"
#include "api/CApiGuard.h"
#include "support/LogCapture.h"

using kestro_test::LogCapture;

namespace {

// A small frame: three rigid bodies; two skeletons, the first with two bones,
// the second with none.
struct FrameFixture {
    // The frame record holds its rigid bodies inline, up to 1000 of them, so it lives on the heap
    // and not on the test's stack. The empty parentheses value-initialise it, and the constructor
    // then fills only what the tests read.
    std::unique_ptr<sFrameOfMocapData> frame{new sFrameOfMocapData()};
    // Skeleton 0 of the frame points straight into this array, so the fixture has to outlive every
    // read of its bones. Moving a fixture would leave the frame pointing at the old object's
    // array.
    sRigidBodyData bones[2]{};

    // The values depend on the index so that reading the wrong element shows. Body 0 has id 100
    // and params 1, while body 2 has id 102, x 3.0 and params 3.
    FrameFixture() {
        frame->rigidBodyCount = 3;
        for (int i = 0; i < 3; ++i) {
            sRigidBodyData& rb = frame->rigidBodies[i];
            rb.id = 100 + i;
            rb.x = 1.5f * i;
            rb.y = -2.0f;
            rb.z = 3.25f;
            rb.qx = 0.1f;
            rb.qy = 0.2f;
            rb.qz = 0.3f;
            rb.qw = 0.9f;
            rb.meanError = 0.01f * i;
            rb.params = static_cast<uint16_t>(i + 1);
        }
        bones[0].id = 7;
        // The two bones differ in id, and only this one gets a qw, so a test that asks for bone 1
        // can tell it from bone 0 by either field.
        bones[1].id = 8;
        bones[1].qw = 1.0f;
        frame->skeletonCount = 2;
        // The initialiser gives id, bone count and bone array in that order. Only the pointer is
        // stored here, so a later change to bones is seen through the frame as well.
        frame->skeletons[0] = {41, 2, bones};
        // A null array is valid here because the count is 0. The count accessor succeeds with 0,
        // and bone 0 is refused as out of range, not as a missing array.
        frame->skeletons[1] = {42, 0, nullptr};
    }
};

// Frames with counts the record cannot hold: past the inline arrays, below
// zero, and a skeleton that counts bones but has no array for them.
struct BrokenFrames {
    // Each broken frame is a separate record so that one case meets one kind of damage. The rigid
    // body and skeleton counts can share a record, since an accessor's message names only the
    // count it looked at.
    std::unique_ptr<sFrameOfMocapData> tooMany{new sFrameOfMocapData()};
    std::unique_ptr<sFrameOfMocapData> negative{new sFrameOfMocapData()};
    std::unique_ptr<sFrameOfMocapData> noBones{new sFrameOfMocapData()};

    BrokenFrames() {
        // One past the capacity is the smallest count that is too large, so this pins the
        // boundary: 1001 is refused where the messages give 0 to 1000 as the range.
        tooMany->rigidBodyCount = kMaxRigidBodies + 1;
        // This makes the count 150 for an array of 100. Indexes such as 100, 120 and 149 are then
        // below the count but outside the array, so an index check against the count alone would
        // let them through.
        tooMany->skeletonCount = kMaxSkeletons + 50;
        negative->rigidBodyCount = -4;
        negative->skeletonCount = -1;
        noBones->skeletonCount = 1;
        // Three bones are counted, so bone index 1 passes the range check and the call can only be
        // refused because the array is null.
        noBones->skeletons[0] = {5, 3, nullptr};
    }
};

// Outputs every case may be handed; each starts from the same sentinels so a
// failed check can be shown to have written nothing.
struct Outputs {
    int count = 12345;
    // This member and the two server records have no initialiser here; the constructor fills them
    // byte by byte.
    sRigidBodyData rigidBody;
    // The pointer sentinels are non-null and differ from one another, so a function that resets
    // its output to null before failing is caught too. They are only compared and must not be
    // dereferenced.
    KestroClientHandle_t* client = reinterpret_cast<KestroClientHandle_t*>(0x1);
    sDataDescriptions* descriptions = reinterpret_cast<sDataDescriptions*>(0x2);
    KestroDiscovery_t* discovery = reinterpret_cast<KestroDiscovery_t*>(0x3);
    sKestroDiscoveredServer servers[2];
    sServerDescription server;
    void* reply = reinterpret_cast<void*>(0x4);
    int replyLength = 777;
    double seconds = 1.5;

    // Filling whole records with 0x5A also sets their padding bytes. Two fresh Outputs are
    // therefore equal under memcmp, which the comparison below depends on.
    Outputs() {
        std::memset(&rigidBody, 0x5A, sizeof(rigidBody));
        std::memset(servers, 0x5A, sizeof(servers));
        std::memset(&server, 0x5A, sizeof(server));
    }
    // Records are compared as raw bytes, so a write to any field counts without naming the fields.
    // A new member has to be given a sentinel and added here, or writes to it go unnoticed.
    bool operator==(const Outputs& o) const {
        return count == o.count && std::memcmp(&rigidBody, &o.rigidBody, sizeof(rigidBody)) == 0 &&
               client == o.client && descriptions == o.descriptions && discovery == o.discovery &&
               std::memcmp(servers, o.servers, sizeof(servers)) == 0 &&
               std::memcmp(&server, &o.server, sizeof(server)) == 0 && reply == o.reply &&
               replyLength == o.replyLength && seconds == o.seconds;
    }
};

// The three callbacks below do nothing. They exist so that a case can pass a valid callback and
// leave the null handle or null out pointer as the only bad argument.
void IgnoreFrame(sFrameOfMocapData*, void*) {}
void IgnoreDatagram(const unsigned char*, int, int, unsigned int, unsigned short, unsigned long long, void*) {}
void IgnoreServer(const sKestroDiscoveredServer*, void*) {}

// One row of the table: the call gets fresh outputs and has to return Result_BadArgument, and
// message is the complete log line, compared letter by letter.
struct BadArgumentCase {
    // Shown by SCOPED_TRACE when a check fails, since all rows share the same lines of test code.
    const char* name;
    std::function<ResultCode(Outputs&)> call;
    std::string message;
};

// The table pairs each bad call with its message, and one loop applies the same four demands to
// every row: the result code, untouched outputs, exactly one log line, and its level and text.
// Where a row has two bad arguments, the message shows which check runs first.
TEST(CApi, BadArgumentsAreRejectedInOrderWithTheirMessage) {
    FrameFixture f;
    const sFrameOfMocapData* frame = f.frame.get();
    BrokenFrames broken;
    LogCapture log;
    // Starting from null lets the check after the call show that a handle really was written.
    KestroClientHandle_t* client = nullptr;
    // A real client is needed because the handle is checked first: with a null handle, the rows
    // about other arguments would never reach their own check. Anything logged here is dropped by
    // the Clear at the start of each row.
    ASSERT_EQ(Kestro_Client_Create(&client), Result_Ok);
    ASSERT_NE(client, nullptr);

    // Many lambdas capture client, frame and broken by reference, so the table must not outlive
    // these locals. For the order of checks, see the row with index -1 and a null output: it has
    // to report the pointer, not the index. Likewise skeleton -1 with bone -1 reports the
    // skeleton.
    const std::vector<BadArgumentCase> cases = {
        {"create null out", [](Outputs&) { return Kestro_Client_Create(nullptr); },
         "Kestro_Client_Create: Pointer receiving created client handle cannot be null."},
        {"destroy null", [](Outputs&) { return Kestro_Client_Destroy(nullptr); },
         "Kestro_Client_Init: Invalid client handle."},
        {"connect null handle and params", [](Outputs&) { return Kestro_Client_Connect(nullptr, nullptr); },
         "Kestro_Client_Connect: Invalid client handle."},
        {"connect null params", [&](Outputs&) { return Kestro_Client_Connect(client, nullptr); },
         "Kestro_Client_Connect: Connect params cannot be null."},
        {"disconnect null", [](Outputs&) { return Kestro_Client_Disconnect(nullptr); },
         "Kestro_Client_Disconnect: Invalid client handle."},
        {"callback null handle", [](Outputs&) { return Kestro_Client_SetFrameReceivedCallback(nullptr, IgnoreFrame); },
         "Kestro_Client_SetFrameReceivedCallback: Invalid client handle."},
        {"tap null handle", [](Outputs&) { return Kestro_Client_SetPacketTap(nullptr, IgnoreDatagram, nullptr); },
         "Kestro_Client_SetPacketTap: Invalid client handle."},
        {"descriptions null handle",
         [](Outputs& o) { return Kestro_Client_GetDataDescriptionList(nullptr, &o.descriptions); },
         "Kestro_Client_GetDataDescriptions: Invalid client handle."},
        {"descriptions null out", [&](Outputs&) { return Kestro_Client_GetDataDescriptionList(client, nullptr); },
         "Kestro_Client_GetDataDescriptions: Pointer receiving pointer to descriptions cannot be null."},
        {"server null handle", [](Outputs& o) { return Kestro_Client_GetServerDescription(nullptr, &o.server); },
         "Kestro_Client_GetServerDescription: Invalid client handle."},
        {"server null out", [&](Outputs&) { return Kestro_Client_GetServerDescription(client, nullptr); },
         "Kestro_Client_GetServerDescription: Pointer receiving the server description cannot be null."},
        {"command null handle",
         [](Outputs& o) { return Kestro_Client_SendMessageAndWait(nullptr, "x", 1, 10, &o.reply, &o.replyLength); },
         "Kestro_Client_SendMessageAndWait: Invalid client handle."},
        {"command null reply before null text",
         [&](Outputs& o) { return Kestro_Client_SendMessageAndWait(client, nullptr, 1, 10, nullptr, &o.replyLength); },
         "Kestro_Client_SendMessageAndWait: Pointers receiving the reply and its length cannot be null."},
        {"command null length",
         [&](Outputs& o) { return Kestro_Client_SendMessageAndWait(client, "x", 1, 10, &o.reply, nullptr); },
         "Kestro_Client_SendMessageAndWait: Pointers receiving the reply and its length cannot be null."},
        {"command null text",
         [&](Outputs& o) { return Kestro_Client_SendMessageAndWait(client, nullptr, 1, 10, &o.reply, &o.replyLength); },
         "Kestro_Client_SendMessageAndWait: Command text cannot be null."},
        {"command 0 attempts",
         [&](Outputs& o) { return Kestro_Client_SendMessageAndWait(client, "x", 0, 10, &o.reply, &o.replyLength); },
         "Kestro_Client_SendMessageAndWait: 0 attempts of 10 ms cannot be sent; give at least 1 attempt and a "
         "time-out of 0 ms or more."},
        {"command negative time-out",
         [&](Outputs& o) { return Kestro_Client_SendMessageAndWait(client, "x", 3, -1, &o.reply, &o.replyLength); },
         "Kestro_Client_SendMessageAndWait: 3 attempts of -1 ms cannot be sent; give at least 1 attempt and a "
         "time-out of 0 ms or more."},
        {"seconds null handle",
         [](Outputs& o) { return Kestro_Client_SecondsSinceHostTimestamp(nullptr, 5, &o.seconds); },
         "Kestro_Client_SecondsSinceHostTimestamp: Invalid client handle."},
        {"seconds null out", [&](Outputs&) { return Kestro_Client_SecondsSinceHostTimestamp(client, 5, nullptr); },
         "Kestro_Client_SecondsSinceHostTimestamp: Pointer receiving the seconds cannot be null."},

        {"rb count null frame", [](Outputs& o) { return Kestro_Frame_GetRigidBodyCount(nullptr, &o.count); },
         "Kestro_Frame_GetRigidBodyCount: Pointer to data frame cannot be null."},
        {"rb count null out", [&](Outputs&) { return Kestro_Frame_GetRigidBodyCount(frame, nullptr); },
         "Kestro_Frame_GetRigidBodyCount: Pointer receiving rigid body count cannot be null."},
        {"rb null frame", [](Outputs& o) { return Kestro_Frame_GetRigidBody(nullptr, 0, &o.rigidBody); },
         "Kestro_Frame_GetRigidBody: Pointer to data frame cannot be null."},
        {"rb null out before bad index", [&](Outputs&) { return Kestro_Frame_GetRigidBody(frame, -1, nullptr); },
         "Kestro_Frame_GetRigidBody: Pointer receiving rigid body data cannot be null."},
        {"rb index -1", [&](Outputs& o) { return Kestro_Frame_GetRigidBody(frame, -1, &o.rigidBody); },
         "Kestro_Frame_GetRigidBody: Specified rigid body index (-1) is invalid; less than zero."},
        {"rb index == count", [&](Outputs& o) { return Kestro_Frame_GetRigidBody(frame, 3, &o.rigidBody); },
         "Kestro_Frame_GetRigidBody: Specified rigid body index (3) is invalid; >= total rigid body count (3)."},

        {"skel count null frame", [](Outputs& o) { return Kestro_Frame_GetSkeletonCount(nullptr, &o.count); },
         "Kestro_Frame_GetSkeletonCount: Pointer to data frame cannot be null."},
        {"skel count null out", [&](Outputs&) { return Kestro_Frame_GetSkeletonCount(frame, nullptr); },
         "Kestro_Frame_GetSkeletonCount: Pointer receiving skeleton count cannot be null."},

        {"skel id null frame", [](Outputs& o) { return Kestro_Frame_Skeleton_GetId(nullptr, 0, &o.count); },
         "Kestro_Frame_GetSkeletonId: Pointer to data frame cannot be null."},
        {"skel id null out", [&](Outputs&) { return Kestro_Frame_Skeleton_GetId(frame, -5, nullptr); },
         "Kestro_Frame_GetSkeletonId: Pointer receiving skeleton ID cannot be null."},
        {"skel id -1", [&](Outputs& o) { return Kestro_Frame_Skeleton_GetId(frame, -1, &o.count); },
         "Kestro_Frame_GetSkeletonId: Specified skeleton index (-1) is invalid; less than zero."},
        {"skel id == count", [&](Outputs& o) { return Kestro_Frame_Skeleton_GetId(frame, 2, &o.count); },
         "Kestro_Frame_GetSkeletonId: Specified skeleton index (2) is invalid; >= total skeleton count (2)."},

        {"skel rb count null frame",
         [](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBodyCount(nullptr, 0, &o.count); },
         "Kestro_Frame_GetSkeletonRigidBodyCount: Pointer to data frame cannot be null."},
        {"skel rb count null out", [&](Outputs&) { return Kestro_Frame_Skeleton_GetRigidBodyCount(frame, 0, nullptr); },
         "Kestro_Frame_GetSkeletonRigidBodyCount: Pointer receiving skeleton rigid body count cannot be null."},
        {"skel rb count -1", [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBodyCount(frame, -1, &o.count); },
         "Kestro_Frame_GetSkeletonRigidBodyCount: Specified skeleton index (-1) is invalid; less than zero."},
        {"skel rb count too big",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBodyCount(frame, 9, &o.count); },
         "Kestro_Frame_GetSkeletonRigidBodyCount: Specified skeleton index (9) is invalid; >= total skeleton count "
         "(2)."},

        {"skel rb null frame",
         [](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(nullptr, 0, 0, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: Pointer to data frame cannot be null."},
        {"skel rb null out", [&](Outputs&) { return Kestro_Frame_Skeleton_GetRigidBody(frame, -1, -1, nullptr); },
         "Kestro_Frame_GetSkeletonRigidBody: Pointer receiving rigid body data cannot be null."},
        {"skel rb skeleton -1 before bone -1",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(frame, -1, -1, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: Specified skeleton index (-1) is invalid; less than zero."},
        {"skel rb skeleton == count",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(frame, 2, 0, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: Specified skeleton index (2) is invalid; >= total skeleton count (2)."},
        {"skel rb bone -1", [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(frame, 0, -1, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (-1) is invalid; less than zero."},
        {"skel rb bone == count",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(frame, 0, 2, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (2) is invalid; >= total skeleton "
         "rigid body count (2)."},
        {"skel rb bone 0 of empty skeleton",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(frame, 1, 0, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: Specified skeleton rigid body index (0) is invalid; >= total skeleton "
         "rigid body count (0)."},

        // Counts the frame cannot hold are refused before they bound a read.
        {"rb count past capacity",
         [&](Outputs& o) { return Kestro_Frame_GetRigidBodyCount(broken.tooMany.get(), &o.count); },
         "Kestro_Frame_GetRigidBodyCount: The frame's rigid body count (1001) is invalid; outside 0 to 1000. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},
        {"rb count negative",
         [&](Outputs& o) { return Kestro_Frame_GetRigidBodyCount(broken.negative.get(), &o.count); },
         "Kestro_Frame_GetRigidBodyCount: The frame's rigid body count (-4) is invalid; outside 0 to 1000. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},
        {"rb past capacity",
         [&](Outputs& o) { return Kestro_Frame_GetRigidBody(broken.tooMany.get(), 1000, &o.rigidBody); },
         "Kestro_Frame_GetRigidBody: The frame's rigid body count (1001) is invalid; outside 0 to 1000. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},
        {"skel count past capacity",
         [&](Outputs& o) { return Kestro_Frame_GetSkeletonCount(broken.tooMany.get(), &o.count); },
         "Kestro_Frame_GetSkeletonCount: The frame's skeleton count (150) is invalid; outside 0 to 100. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},
        {"skel count negative",
         [&](Outputs& o) { return Kestro_Frame_GetSkeletonCount(broken.negative.get(), &o.count); },
         "Kestro_Frame_GetSkeletonCount: The frame's skeleton count (-1) is invalid; outside 0 to 100. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},
        {"skel id past capacity",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetId(broken.tooMany.get(), 120, &o.count); },
         "Kestro_Frame_GetSkeletonId: The frame's skeleton count (150) is invalid; outside 0 to 100. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},
        {"skel rb count past capacity",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBodyCount(broken.tooMany.get(), 100, &o.count); },
         "Kestro_Frame_GetSkeletonRigidBodyCount: The frame's skeleton count (150) is invalid; outside 0 to 100. "
         "Pass a frame from the frame callback or from Kestro_CopyFrame."},
        {"skel rb past capacity",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(broken.tooMany.get(), 149, 0, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: The frame's skeleton count (150) is invalid; outside 0 to 100. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},
        {"skel rb without array",
         [&](Outputs& o) { return Kestro_Frame_Skeleton_GetRigidBody(broken.noBones.get(), 0, 1, &o.rigidBody); },
         "Kestro_Frame_GetSkeletonRigidBody: Skeleton 0 counts 3 rigid bodies but holds no rigid body array. Pass a "
         "frame from the frame callback or from Kestro_CopyFrame."},

        // Discovery: every case fails its checks before any socket is made.
        {"broadcast null array and count",
         [](Outputs&) { return Kestro_BroadcastServerDiscovery(nullptr, nullptr, 0); },
         "Kestro_BroadcastServerDiscovery: Server output array cannot be null."},
        {"broadcast null count", [](Outputs& o) { return Kestro_BroadcastServerDiscovery(o.servers, nullptr, 0); },
         "Kestro_BroadcastServerDiscovery: In/out server count cannot be null."},
        {"broadcast capacity 0",
         [](Outputs& o) {
             // The count is both input and output: on entry it gives the array size. The sentinel
             // 12345 would pass as a size, so it is replaced by the bad value under test.
             o.count = 0;
             ResultCode r = Kestro_BroadcastServerDiscovery(o.servers, &o.count, 0);
             // The count keeps its value; restore the sentinel only if it did.
             if (o.count == 0) o.count = 12345;
             return r;
         },
         "Kestro_BroadcastServerDiscovery: Max server count (array size) must be greater than zero."},
        {"broadcast capacity -1",
         [](Outputs& o) {
             // Same scheme as the row above with a negative size, so a check for exactly zero
             // would not be enough.
             o.count = -1;
             ResultCode r = Kestro_BroadcastServerDiscovery(o.servers, &o.count, 0);
             // If the call had changed the count, say to 0, the sentinel would not be restored and
             // the comparison of outputs in the loop would fail.
             if (o.count == -1) o.count = 12345;
             return r;
         },
         "Kestro_BroadcastServerDiscovery: Max server count (array size) must be greater than zero."},
        {"async null out", [](Outputs&) { return Kestro_CreateAsyncServerDiscovery(nullptr, IgnoreServer, nullptr); },
         "Kestro_CreateAsyncServerDiscovery: Out pointer for handle cannot be null."},
        {"async null callback",
         [](Outputs& o) { return Kestro_CreateAsyncServerDiscovery(&o.discovery, nullptr, nullptr); },
         "Kestro_CreateAsyncServerDiscovery: Callback cannot be null."},
        {"free async null", [](Outputs&) { return Kestro_FreeAsyncServerDiscovery(nullptr); },
         "Kestro_FreeAsyncServerDiscovery: Invalid handle."},
    };

    for (const BadArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines from the previous row or from creating the client must go first, or the check for
        // exactly one line would count them.
        log.Clear();
        // Built anew for each row, so a write made by one call cannot spoil the rows after it.
        Outputs outputs;
        EXPECT_EQ(c.call(outputs), Result_BadArgument);
        // The default-constructed right side carries the same sentinels, so equality means that
        // the failed call left every output as it was.
        EXPECT_TRUE(outputs == Outputs()) << "an output was written";
        auto lines = log.Take();
        // This has to be an ASSERT because lines[0] is read next, which would be out of range if
        // nothing had been logged. Two lines fail as well: a call must stop at its first bad
        // argument.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Verbosity_Error);
        EXPECT_EQ(lines[0].text, c.message);
    }
    // The same handle went through all the rejected calls and still has to be accepted here.
    EXPECT_EQ(Kestro_Client_Destroy(client), Result_Ok);
}

// Successive reads into n expect 3, 2, 42, 2 and 0. Each differs from the one before, so a call
// that returned Result_Ok without writing would be noticed. Keep that property when adding reads.
TEST(CApi, FrameAccessorsCopyWhatTheFrameHolds) {
    FrameFixture f;
    const sFrameOfMocapData* frame = f.frame.get();
    int n = -1;
    ASSERT_EQ(Kestro_Frame_GetRigidBodyCount(frame, &n), Result_Ok);
    EXPECT_EQ(n, 3);
    ASSERT_EQ(Kestro_Frame_GetSkeletonCount(frame, &n), Result_Ok);
    EXPECT_EQ(n, 2);

    sRigidBodyData rb;
    ASSERT_EQ(Kestro_Frame_GetRigidBody(frame, 2, &rb), Result_Ok);
    // Comparing the whole record finds any field the accessor fails to copy, without a list of
    // fields to maintain.
    EXPECT_EQ(std::memcmp(&rb, &frame->rigidBodies[2], sizeof(rb)), 0);
    // By value: the copy survives a change of the frame.
    f.frame->rigidBodies[2].x = 99.0f;
    // Body 2 was built with x = 1.5 * 2 = 3.0, and the source now holds 99.0, so 3.0 can only come
    // from the copy.
    EXPECT_FLOAT_EQ(rb.x, 3.0f);

    ASSERT_EQ(Kestro_Frame_Skeleton_GetId(frame, 1, &n), Result_Ok);
    EXPECT_EQ(n, 42);
    ASSERT_EQ(Kestro_Frame_Skeleton_GetRigidBodyCount(frame, 0, &n), Result_Ok);
    EXPECT_EQ(n, 2);
    // An empty skeleton is a success with count 0, although its bone array is null.
    ASSERT_EQ(Kestro_Frame_Skeleton_GetRigidBodyCount(frame, 1, &n), Result_Ok);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(Kestro_Frame_Skeleton_GetRigidBody(frame, 0, 1, &rb), Result_Ok);
    EXPECT_EQ(rb.id, 8);
    EXPECT_FLOAT_EQ(rb.qw, 1.0f);
}

TEST(CApi, LibraryFunctionsForwardAndToleratePartialOutputs) {
    // The nines make sure that the zeros expected below were written and not just left over.
    unsigned char version[4] = {9, 9, 9, 9};
    EXPECT_EQ(Kestro_GetVersion(version), Result_Ok);
    EXPECT_EQ(version[0], 3);
    // The OR of the three bytes is 0 only if each of them is 0.
    EXPECT_EQ(version[1] | version[2] | version[3], 0);

    // Null outputs are skipped, and the result never changes.
    EXPECT_EQ(Kestro_DecodeTimecode(0x01020304u, 5, nullptr, nullptr, nullptr, nullptr, nullptr), Result_Ok);
    int h = 0, m = 0, s = 0, fr = 0, sub = 0;
    // Each byte of the packed value is one field, highest first: 0x01020304 gives hour 1, minute
    // 2, second 3 and frame 4. The subframe 5 is passed separately and comes back unchanged.
    EXPECT_EQ(Kestro_DecodeTimecode(0x01020304u, 5, &h, &m, &s, &fr, &sub), Result_Ok);
    EXPECT_EQ((std::vector<int>{h, m, s, fr, sub}), (std::vector<int>{1, 2, 3, 4, 5}));
    int upper = 0;
    // The upper half of 0x00030007 is 3; the lower half, 7, has nowhere to go and is skipped.
    Kestro_DecodeID(0x00030007, &upper, nullptr);
    EXPECT_EQ(upper, 3);

    // The full text would be 01:02:03:04.0, 13 characters and a terminator, so four bytes cannot
    // hold it. A cut-off text has to be reported as a failure, whichever code is used.
    char small[4];
    EXPECT_NE(Kestro_TimecodeStringify(0x01020304u, 0, small, sizeof(small)), Result_Ok);

    // A null log callback silences the library and is still a success.
    {
        LogCapture log;
        EXPECT_EQ(Kestro_SetLogCallback(nullptr), Result_Ok);
        // The same call logs one error line in the table test above, so the empty capture below is
        // due to the null callback. The result code must stay the same without a log.
        EXPECT_EQ(Kestro_Client_Destroy(nullptr), Result_BadArgument);
        EXPECT_TRUE(log.Take().empty());
    }
}

TEST(CApi, CopiedFrameOutlivesTheSourceUntilFreed) {
    FrameFixture f;
    // The record belongs to the test, while Kestro_CopyFrame gives it a bone array of its own.
    // Cleaning up therefore takes two steps in this order: Kestro_FreeFrame for what the record
    // holds, then delete for the record itself.
    sFrameOfMocapData* copy = new sFrameOfMocapData();
    ASSERT_EQ(Kestro_CopyFrame(f.frame.get(), copy), Result_Ok);
    f.bones[1].id = -1;  // the source's bone array changes; the copy keeps its own
    sRigidBodyData rb;
    // Had only the pointer been copied, this would read the changed id -1 instead of 8.
    ASSERT_EQ(Kestro_Frame_Skeleton_GetRigidBody(copy, 0, 1, &rb), Result_Ok);
    EXPECT_EQ(rb.id, 8);
    EXPECT_EQ(Kestro_FreeFrame(copy), Result_Ok);
    delete copy;
}

TEST(CApi, ExceptionsBecomeALoggedFailureInsteadOfCrossingIntoC) {
    LogCapture log;
    struct Case {
        // The lambdas below only throw, so they state their return type; without it they would
        // return void and not convert to this type.
        std::function<ResultCode()> body;
        std::string message;
    };
    // The three rows cover a failed allocation, another standard exception and a thrown value that
    // is no std::exception. bad_alloc is itself a std::exception but has its own message, so the
    // guard has to tell it apart from the general case.
    const std::vector<Case> cases = {
        {[]() -> ResultCode { throw std::bad_alloc(); },
         "Kestro_Client_Create: Out of memory; the operation was not completed."},
        {[]() -> ResultCode {
             // The wording of what() depends on the standard library, so the expected message is
             // built from an equal exception and not written out.
             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
         },
         std::string("Kestro_Client_Create: Operation failed (") +
             std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what() +
             "); the operation was not completed."},
        {[]() -> ResultCode { throw 42; },
         "Kestro_Client_Create: Operation failed with an unknown error; the operation was not completed."},
    };
    for (const Case& c : cases) {
        log.Clear();
        // The name passed in becomes the prefix of the logged message. The exception must end
        // inside the guard: if it escaped, this line would fail instead of yielding Result_Failed.
        EXPECT_EQ(kestro::GuardedCall("Kestro_Client_Create", c.body), Result_Failed);
        // Comparing with a one-element list also demands that just one error line was logged.
        EXPECT_EQ(log.At(Verbosity_Error), std::vector<std::string>{c.message});
    }
    // A body that returns is passed through untouched.
    EXPECT_EQ(kestro::GuardedCall("x", [] { return Result_BadState; }), Result_BadState);
}

}  // namespace
