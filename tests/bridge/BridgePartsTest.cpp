// kestro-bridge's parts without DDS traffic: the name mapping, the model of
// the descriptions, the command line, the inbox and the messages of a frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "BridgeOptions.h"
#include "Inbox.h"
#include "Messages.h"
#include "Model.h"

using namespace kestro_bridge;

namespace {

// Each row pins one rule of the mapping. A run of characters outside letters, digits and
// underscore becomes a single underscore, so the two bytes of the UTF-8 letter in "K\xc3\xb6rper"
// leave one, and underscores already in the name collapse the same way. Outer underscores go, a
// leading digit gets one in front, and a name with nothing left gives the fallback.
TEST(RosNames, TokensAreValidRosNames) {
    const struct {
        const char* in;
        const char* out;
    } kCases[] = {
        {"RigidBody1", "RigidBody1"},
        {"Left Hand", "Left_Hand"},
        {"left-hand", "left_hand"},
        {"3D", "_3D"},
        {"a  b", "a_b"},
        {"__tool__", "tool"},
        {"x/y.z", "x_y_z"},
        {"K\xc3\xb6rper", "K_rper"},
        {"", "fallback"},
        {"!!!", "fallback"},
        {"_7", "_7"},
        {"a__b", "a_b"},
    };
    // The input is printed in quotes on failure, so an empty name or one with double spaces can
    // still be told apart.
    for (const auto& c : kCases) EXPECT_EQ(RosToken(c.in, "fallback"), c.out) << "'" << c.in << "'";
}

// A valid namespace is one or more parts joined by single slashes, each starting with a letter or
// underscore. A leading slash is refused here, although the command line accepts "/lab/mocap" and
// stores it as "lab/mocap".
TEST(RosNames, Namespaces) {
    for (const char* ok : {"kestro", "lab/kestro", "a_1/b2", "_x"}) EXPECT_TRUE(ValidRosNamespace(ok)) << ok;
    for (const char* bad : {"", "/kestro", "kestro/", "a//b", "9lab", "lab/9", "a b", "a-b", "a.b"})
        EXPECT_FALSE(ValidRosNamespace(bad)) << bad;
}

// A description list as the library returns one, released with it.
struct Descriptions {
    // Zeroed memory starts the count at 0, so the helpers below can append from the first slot.
    // The destructor hands the list to the library's release function, so an instance must not be
    // copied: both copies would release the same list.
    sDataDescriptions* list = static_cast<sDataDescriptions*>(std::calloc(1, sizeof(sDataDescriptions)));
    ~Descriptions() { Kestro_FreeDescriptions(list); }

    // Appends a rigid body without a parent. There is no capacity check, so a test must stay
    // within the list's fixed array.
    void Body(int32_t id, const char* name) {
        auto* d = static_cast<sRigidBodyDescription*>(std::calloc(1, sizeof(sRigidBodyDescription)));
        std::snprintf(d->name, sizeof d->name, "%s", name);
        d->id = id;
        d->parentId = -1;
        // The slot is chosen by the old count and the count grows in the same step, so type and
        // pointer must both be set before the list is used.
        sDataDescription& e = list->descriptions[list->descriptionCount++];
        e.type = DescriptionType_RigidBody;
        e.data.rigidBodyDescription = d;
    }
    // Bones as (id, parent id, name).
    void Skeleton(int32_t id, const char* name, const std::vector<std::tuple<int, int, const char*>>& bones) {
        // The bones sit in an array inside this one allocation, so they need no allocation of
        // their own.
        auto* d = static_cast<sSkeletonDescription*>(std::calloc(1, sizeof(sSkeletonDescription)));
        std::snprintf(d->name, sizeof d->name, "%s", name);
        d->id = id;
        for (const auto& b : bones) {
            sRigidBodyDescription& r = d->rigidBodies[d->rigidBodyCount++];
            r.id = std::get<0>(b);
            r.parentId = std::get<1>(b);
            std::snprintf(r.name, sizeof r.name, "%s", std::get<2>(b));
        }
        sDataDescription& e = list->descriptions[list->descriptionCount++];
        e.type = DescriptionType_Skeleton;
        e.data.skeletonDescription = d;
    }
};

// Names are handed out in list order: "a b" takes a_b, "a-b" maps to the same token and becomes
// a_b_2, and the body really called a_b_2 finds that taken and becomes a_b_2_2. The empty name
// falls back to rigid_body_ and the id.
TEST(Model, ClashesGetSuffixesInDescriptionOrder) {
    Descriptions d;
    d.Body(1, "a b");
    d.Body(2, "a-b");
    d.Body(3, "a_b_2");  // taken by the clash before it: it clashes in turn
    d.Body(4, "");
    d.Body(1, "again");  // a second description of an id changes nothing
    const Model m = Model::FromDescriptions(d.list);
    // Five descriptions went in, but the repeated id 1 adds no entry, and the check below shows
    // that its first name stays.
    ASSERT_EQ(m.Bodies().size(), 4u);
    EXPECT_EQ(m.FindBody(1)->rosName, "a_b");
    EXPECT_EQ(m.FindBody(2)->rosName, "a_b_2");
    EXPECT_EQ(m.FindBody(3)->rosName, "a_b_2_2");
    EXPECT_EQ(m.FindBody(4)->rosName, "rigid_body_4");
    EXPECT_EQ(m.FindBody(5), nullptr);
    // The table shows the name as the host gave it, in quotes, so a user can trace a_b_2 back to
    // "a-b".
    EXPECT_NE(m.Table().find("\"a-b\""), std::string::npos);
}

// Descriptions name a parent by bone id, while the model stores an index into its own bone list,
// or -1 for a root. The cases cover a normal chain, an unknown parent, a pair that name each other
// and a bone that names itself.
TEST(Model, BonesKeepTheirParentsAndLoopsAreCut) {
    Descriptions d;
    d.Skeleton(1, "Walker 1",
               {{1, -1, "Hip"},
                {2, 1, "Spine"},
                {3, 2, "Head"},
                {4, 9, "Stray"},
                {5, 6, "Loop A"},
                {6, 5, "Loop B"},
                {7, 7, "Self"}});
    const Model m = Model::FromDescriptions(d.list);
    const Skeleton* s = m.FindSkeleton(1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->bones.size(), 7u);
    EXPECT_EQ(s->rosName, "Walker_1");
    EXPECT_EQ(s->bones[0].frame, "Walker_1/Hip");
    EXPECT_EQ(s->bones[0].parent, -1);
    // Head names parent id 2, which is Spine at index 1; an id copied unchanged would give 2 here.
    EXPECT_EQ(s->bones[2].parent, 1);
    EXPECT_EQ(s->bones[3].parent, -1) << "a parent not in the skeleton makes a root";
    EXPECT_EQ(s->bones[6].parent, -1) << "a bone is not its own parent";
    // The two bones that name each other: the walk up from either ends.
    for (int k : {4, 5}) {
        // With seven bones, a walk without a loop takes at most six steps, so reaching ten means
        // the parents still form a cycle. The cap also keeps this test from hanging in that case.
        int steps = 0;
        for (int p = s->bones[k].parent; p >= 0 && steps < 10; p = s->bones[p].parent) ++steps;
        EXPECT_LT(steps, 10) << s->bones[k].frame;
    }
    // Building twice from one list must give equal names. The second list keeps the skeleton's
    // name but has one bone instead of seven, so the comparison has to look at bones too.
    Model same = Model::FromDescriptions(d.list);
    EXPECT_TRUE(m.SameNames(same));
    Descriptions other;
    other.Skeleton(1, "Walker 1", {{1, -1, "Hip"}});
    EXPECT_FALSE(m.SameNames(Model::FromDescriptions(other.list)));
}

// Runs the parser as main would: the program name goes in front as argument 0, and domainVariable
// stands for the text of ROS_DOMAIN_ID, with null for unset. The arguments are taken by value, so
// the insertion leaves the caller's list alone.
bool Parse(std::vector<const char*> args, BridgeOptions* o, std::string* error, const char* domainVariable = nullptr) {
    args.insert(args.begin(), "kestro-bridge");
    return ParseBridgeOptions(static_cast<int>(args.size()), const_cast<char**>(args.data()), domainVariable, o, error);
}

TEST(BridgeOptions, DefaultsAndValues) {
    BridgeOptions o;
    std::string error;
    ASSERT_TRUE(Parse({}, &o, &error));
    EXPECT_EQ(o.ns, "kestro");
    EXPECT_EQ(o.messages.frameId, "world");
    EXPECT_EQ(o.messages.stamp, StampPolicy::Capture);
    EXPECT_TRUE(o.qos.reliable);
    EXPECT_EQ(o.qos.depth, 10);
    EXPECT_EQ(o.tfDepth, 100);
    EXPECT_EQ(o.domain, 0);

    // Each parse gets a fresh options object, so a value seen here cannot be left over from an
    // earlier call.
    BridgeOptions p;
    // Mixes the two spellings of a value, "--depth 5" and "--tf-depth=7", with plain switches, and
    // passes "12" as the environment's domain to show that the option's 42 replaces it.
    ASSERT_TRUE(Parse({"--namespace", "/lab/mocap", "--frame-id=map", "--stamp", "receive", "--qos", "best-effort",
                       "--depth", "5", "--tf-depth=7", "--domain", "42", "--no-tf", "--bones", "parent", "--server",
                       "10.1.2.3", "--unicast", "--list"},
                      &p, &error, "12"))
        << error;
    EXPECT_EQ(p.ns, "lab/mocap");
    EXPECT_EQ(p.messages.frameId, "map");
    EXPECT_EQ(p.messages.stamp, StampPolicy::Receive);
    EXPECT_FALSE(p.qos.reliable);
    EXPECT_EQ(p.qos.depth, 5);
    EXPECT_EQ(p.tfDepth, 7);
    EXPECT_EQ(p.domain, 42) << "--domain wins over ROS_DOMAIN_ID";
    EXPECT_FALSE(p.messages.tf);
    EXPECT_EQ(p.messages.boneFrame, BoneFrame::Parent);
    EXPECT_EQ(p.server, "10.1.2.3");
    EXPECT_TRUE(p.unicast);
    EXPECT_TRUE(p.list);

    BridgeOptions q;
    ASSERT_TRUE(Parse({}, &q, &error, "17"));
    EXPECT_EQ(q.domain, 17);
    BridgeOptions r;
    ASSERT_TRUE(Parse({"--domain", "3"}, &r, &error, "not a number")) << "--domain makes ROS_DOMAIN_ID moot";
    EXPECT_EQ(r.domain, 3);
}

// The numeric rows sit on or just past the limits: 0 and 100001 for depths of 1 to 100000, 233 and
// -1 for domains of 0 to 232. The last row has no arguments, so its bad environment value is what
// fails.
TEST(BridgeOptions, ErrorsSayWhatIsWanted) {
    const struct {
        std::vector<const char*> args;
        const char* domainVariable;
        const char* error;
    } kCases[] = {
        {{"--qos", "fast"}, nullptr, "bad value for --qos: 'fast' (reliable or best-effort)"},
        {{"--depth", "0"}, nullptr, "bad value for --depth: '0' (a history depth 1-100000)"},
        {{"--tf-depth", "100001"}, nullptr, "bad value for --tf-depth: '100001' (a history depth 1-100000)"},
        {{"--domain", "233"}, nullptr, "bad value for --domain: '233' (a DDS domain 0-232)"},
        {{"--domain", "-1"}, nullptr, "bad value for --domain: '-1' (a DDS domain 0-232)"},
        {{"--stamp", "now"}, nullptr, "bad value for --stamp: 'now' (capture, receive or host)"},
        {{"--frame-id", "/world"},
         nullptr,
         "bad value for --frame-id: '/world' (a tf frame name without spaces and without a leading '/')"},
        {{"--namespace", "a//b"}, nullptr, "bad value for --namespace: 'a//b'"},
        {{"--stall-seconds", "0"}, nullptr, "bad value for --stall-seconds: '0' (a positive number of seconds)"},
        {{"--command-port", "70000"}, nullptr, "bad value for --command-port: '70000' (a port 1-65535)"},
        {{"--depth"}, nullptr, "option --depth needs a value"},
        {{"--json"}, nullptr, "unknown option '--json'"},
        {{}, "x", "bad ROS_DOMAIN_ID 'x' (a DDS domain 0-232); fix it or pass --domain"},
    };
    for (const auto& c : kCases) {
        BridgeOptions o;
        std::string error;
        EXPECT_FALSE(Parse(c.args, &o, &error, c.domainVariable));
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. A row may therefore give just the beginning of a message, and text added after it
        // does not break the test.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

// A record travels in a circle: Take hands out one to fill, Push queues it, Drain moves the queued
// ones to the consumer and Recycle returns them for reuse. With a capacity of 2, the third Take
// gets null and counts as one drop.
TEST(Inbox, KeepsOrderCountsDropsAndReusesRecords) {
    Inbox inbox(2);
    std::vector<std::unique_ptr<FrameCopy>> got;
    for (int n = 1; n <= 3; ++n) {
        std::unique_ptr<FrameCopy> f = inbox.Take();
        if (n == 3) {
            EXPECT_EQ(f, nullptr) << "a full inbox hands out no record";
            break;
        }
        f->frameNumber = n;
        inbox.Push(std::move(f));
    }
    EXPECT_EQ(inbox.Dropped(), 1u);
    // Both records are already queued, so a zero timeout is enough and the order can be checked at
    // once.
    inbox.Drain(&got, std::chrono::milliseconds(0));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->frameNumber, 1);
    EXPECT_EQ(got[1]->frameNumber, 2);
    // The addresses are noted before Recycle takes the records away; they are compared later to
    // show reuse and are not dereferenced.
    const FrameCopy* first = got[0].get();
    const FrameCopy* second = got[1].get();
    inbox.Recycle(&got);
    EXPECT_TRUE(got.empty());
    std::unique_ptr<FrameCopy> again = inbox.Take();
    EXPECT_TRUE(again.get() == first || again.get() == second) << "records come back from the pool";
    // A drain with nothing queued returns once woken, empty.
    inbox.Wake();
    // The wake comes before the drain, so the inbox has to remember it; otherwise this call could
    // wait for up to its 30 seconds.
    inbox.Drain(&got, std::chrono::seconds(30));
    EXPECT_TRUE(got.empty());
}

TEST(Messages, StampPolicies) {
    FrameCopy f;
    f.receivedNs = 1700000000123456789LL;
    f.capturedNs = 1700000000120000000LL;
    f.hostSeconds = 12.25;
    // Joins the two fields back into nanoseconds. The long long factor widens the product, since a
    // present-day time in nanoseconds does not fit in 32 bits.
    auto ns = [](builtin_interfaces_msg_Time t) { return t.sec * 1000000000LL + t.nanosec; };
    EXPECT_EQ(ns(StampOf(f, StampPolicy::Receive)), f.receivedNs);
    EXPECT_EQ(ns(StampOf(f, StampPolicy::Capture)), f.capturedNs);
    EXPECT_EQ(ns(StampOf(f, StampPolicy::Host)), 12250000000LL);
    // The nanosecond field is unsigned, so the split must round down: -1 ns becomes -1 s plus
    // 999999999 ns, not 0 s and a negative rest.
    const builtin_interfaces_msg_Time before = TimeFromNs(-1);
    EXPECT_EQ(before.sec, -1);
    EXPECT_EQ(before.nanosec, 999999999u);

    // Without a clock estimate the capture time is the arrival.
    sFrameOfMocapData* raw = static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData)));
    raw->hostClockTimestamps[0] = 5;
    FrameCopy c;
    // The lowest finite double as the latency means that no clock estimate exists, so the capture
    // time falls back to the receive time of 1000 and haveCapture stays false.
    CopyFrame(*raw, -1.7976931348623157e308, 1000, &c);
    EXPECT_FALSE(c.haveCapture);
    EXPECT_EQ(c.capturedNs, 1000);
    // The latency is in seconds and is taken off the receive time: 1000000000 ns less 0.25 s gives
    // 750000000 ns. The same copy is filled again, so haveCapture must also change from its
    // earlier false.
    CopyFrame(*raw, 0.25, 1000000000, &c);
    EXPECT_TRUE(c.haveCapture);
    EXPECT_EQ(c.capturedNs, 750000000);
    std::free(raw);
}

TEST(Messages, RelativePoseUndoesTheParent) {
    // A parent turned 90 degrees about z at (1, 0, 0); a child one unit
    // along the parent's x axis, turned the same way, is at (1, 1, 0).
    const double s = std::sqrt(0.5);
    const Pose parent{{1, 0, 0}, {0, 0, s, s}};
    const Pose child{{1, 1, 0}, {0, 0, s, s}};
    // The world offset from parent to child is (0, 1, 0). Turned back by the parent's 90 degrees
    // it becomes (1, 0, 0), and the two equal rotations cancel to the identity quaternion.
    const Pose r = Relative(parent, child);
    EXPECT_NEAR(r.p[0], 1, 1e-12);
    EXPECT_NEAR(r.p[1], 0, 1e-12);
    EXPECT_NEAR(r.p[2], 0, 1e-12);
    EXPECT_NEAR(r.q[3], 1, 1e-12);
    EXPECT_NEAR(r.q[2], 0, 1e-12);
}

// Sends one frame through the model and checks the three outputs built from it. Each body stands
// for one case: described and tracked, described but not tracked, and tracked but not described.
TEST(Messages, AFrameAsPosesTransformsAndPoints) {
    Descriptions d;
    d.Body(1, "Wand");
    d.Body(2, "Hidden");
    d.Skeleton(1, "S", {{1, -1, "Root"}, {2, 1, "Arm"}, {3, 2, "Hand"}});
    const Model model = Model::FromDescriptions(d.list);

    FrameCopy f;
    f.receivedNs = f.capturedNs = 5000000000LL;
    sRigidBodyData wand{1, 1, 2, 3, 0, 0, 0, 1, 0, 0x01};
    sRigidBodyData hidden{2, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
    sRigidBodyData stranger{9, 0, 0, 0, 0, 0, 0, 1, 0, 0x01};
    f.bodies = {wand, hidden, stranger};
    SkeletonPose sk;
    sk.id = 1;
    // Bone ids as frames carry them: the skeleton's id above the bone's.
    sk.bones = {{(1 << 16) | 1, 0, 1, 0, 0, 0, 0, 1, 0, 0x01},
                {(1 << 16) | 2, 0, 2, 0, 0, 0, 0, 1, 0, 0x01},
                {(1 << 16) | 3, 0, 3, 0, 0, 0, 0, 1, 0, 0x00}};  // the hand is not tracked
    f.skeletons = {sk};
    f.markers = {{1, 2, 3, 65537, 1}, {4, 5, 6, 0, 0}};

    FrameMessages m;
    MessageSettings s;
    s.frameId = "map";
    m.Build(f, model, s);
    ASSERT_EQ(m.Poses().size(), 1u) << "only the tracked, described body";
    EXPECT_EQ(m.Poses()[0].body->rosName, "Wand");
    EXPECT_STREQ(m.Poses()[0].message.header.frame_id, "map");
    EXPECT_EQ(m.Poses()[0].message.header.stamp.sec, 5);
    EXPECT_EQ(m.Poses()[0].message.pose.position.z, 3);
    // Body 9 has no description, so it is counted here instead of being published under a made-up
    // name.
    EXPECT_EQ(m.Unknown(), 1);

    const tf2_msgs_msg_TFMessage& tf = m.Tf();
    ASSERT_EQ(tf.transforms._length, 3u) << "the wand, the root and the arm";
    EXPECT_STREQ(tf.transforms._buffer[0].child_frame_id, "Wand");
    EXPECT_STREQ(tf.transforms._buffer[1].child_frame_id, "S/Root");
    EXPECT_STREQ(tf.transforms._buffer[1].header.frame_id, "map");
    EXPECT_STREQ(tf.transforms._buffer[2].child_frame_id, "S/Arm");
    EXPECT_STREQ(tf.transforms._buffer[2].header.frame_id, "S/Root");
    EXPECT_DOUBLE_EQ(tf.transforms._buffer[2].transform.translation.y, 1) << "world y 2 less the root's 1";

    const sensor_msgs_msg_PointCloud2& pc = m.Markers();
    EXPECT_EQ(pc.width, 2u);
    EXPECT_EQ(pc.height, 1u);
    EXPECT_EQ(pc.point_step, kPointStep);
    ASSERT_EQ(pc.data._length, 2 * kPointStep);
    float x;
    int32_t id;
    // The second point starts one step into the buffer, while the id and the labeled byte follow
    // the three floats at offsets 12 and 16. Copying the bytes avoids reading a float or integer
    // through a pointer of the wrong type.
    std::memcpy(&x, pc.data._buffer + kPointStep, 4);
    std::memcpy(&id, pc.data._buffer + 12, 4);
    EXPECT_EQ(x, 4);
    EXPECT_EQ(id, 65537);
    EXPECT_EQ(pc.data._buffer[16], 1);
    EXPECT_EQ(pc.data._buffer[kPointStep + 16], 0);

    // A host without tracking flags: every body counts as tracked; without
    // /tf no transform is made.
    s.trackingFlags = false;
    s.tf = false;
    // Builds into the same object again, so the three transforms of the first build must be gone.
    // The hidden body now counts as tracked and brings the poses to two; body 9 still has no
    // description and stays out.
    m.Build(f, model, s);
    EXPECT_EQ(m.Poses().size(), 2u);
    EXPECT_EQ(m.Tf().transforms._length, 0u);
}

}  // namespace
