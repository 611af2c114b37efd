// kestro-client --record against the in-process test host (loopback only),
// every file read back by check_recording.py: C3D and TRC by its own reader,
// BVH through three.js's BVHLoader. What the files must hold is stated here
// from the host's scene: the frames the client received (its --json lines)
// rebuilt with TestHost::BuildSceneFrame, written as JSON for the checker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "host/TestHost.h"
#include "support/Net.h"
#include "support/Timing.h"

using kestro::host::HostOptions;
using kestro::host::SceneOptions;
using kestro::host::TestHost;
using kestro_test::ChildProcess;
using kestro_test::kHangMs;
using kestro_test::RunProgram;
using kestro_test::RunResult;
using kestro_test::WaitUntil;

namespace {

// Nine significant digits are enough to bring any float back to the same value: 0.1f becomes
// 0.100000001. A double is rounded to nine digits. The value must be finite, since "nan" and "inf"
// are not JSON numbers.
std::string Num(double v) {
    char text[40];
    std::snprintf(text, sizeof(text), "%.9g", v);
    return text;
}

// Escapes the quote and the backslash, so a"b becomes "a\"b". Control characters pass through
// unchanged, so the scene's names must hold none if the result is to be valid JSON.
std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The frame numbers of the client's --json lines, in order.
std::vector<int> JsonFrames(const std::string& out) {
    // Callers use this both on finished output and on the output of a client that is still running
    // or was killed, so the text may end anywhere.
    std::vector<int> frames;
    // Built once and reused, since the tests poll with this function. The pattern wants the frame
    // number as the line's first key and a comma behind it.
    static const std::regex kFrame("^\\{\"frame\":(-?[0-9]+),");
    std::smatch m;
    size_t start = 0;
    // Takes one finished line per round. From the lines for frames 12 and 14 and the first half of
    // a third, the result is 12, 14; lines that don't match are passed over.
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short
        const std::string line = out.substr(start, end - start);
        if (std::regex_search(line, m, kFrame)) frames.push_back(std::stoi(m[1]));
        start = end + 1;
    }
    return frames;
}

// Lines of --json output so far: one per frame.
size_t Lines(const std::string& out) {
    // Counting line ends leaves out a line still being written, and costs less than parsing when a
    // test polls for progress.
    return static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
}

// What a recording of `received` (host frame numbers, rising) from `scene`
// holds: the points, channels and skeletons the descriptions name, and each
// received frame's values. Points are the marker sets' markers as
// "set:marker", then the rigid bodies by name; channels the plates' as
// "serial:channel", then the devices' as "device:channel".
std::string Expected(const SceneOptions& scene, const std::vector<int>& received) {
    // Owned here and freed once the last description has been turned into text; the strings built
    // below are copies and outlive it.
    sDataDescriptions* d = TestHost::BuildSceneDescriptions(scene);
    std::string points, channels, plates, skeletons;
    // Sets a comma before an item unless the list is still empty. An empty item in first place
    // would therefore lose its comma; the items built here all hold at least a bracket, a quote or
    // a digit.
    auto add = [](std::string* list, const std::string& item) { *list += (list->empty() ? "" : ",") + item; };
    // One pass per kind of description, so the order of the points doesn't depend on how the host
    // mixes the kinds. The frame values further down must keep to the same order, because names
    // and values are matched by position.
    for (int i = 0; i < d->descriptionCount; ++i) {
        const sDataDescription& e = d->descriptions[i];
        if (e.type == DescriptionType_MarkerSet) {
            const sMarkerSetDescription* m = e.data.markerSetDescription;
            for (int k = 0; k < m->markerCount; ++k)
                add(&points, Quote(std::string(m->name) + ":" + m->markerNames[k]));
        }
    }
    for (int i = 0; i < d->descriptionCount; ++i)
        if (d->descriptions[i].type == DescriptionType_RigidBody)
            add(&points, Quote(d->descriptions[i].data.rigidBodyDescription->name));
    // Channel numbers start at 1 and run on from plate to plate: two plates of three channels get
    // 1, 2, 3 and 4, 5, 6. They point into the joint list of channel names, which is why the
    // plates' names must go in before the devices'.
    int channel = 1;
    for (int i = 0; i < d->descriptionCount; ++i) {
        if (d->descriptions[i].type != DescriptionType_ForcePlate) continue;
        const sForcePlateDescription* p = d->descriptions[i].data.forcePlateDescription;
        std::string corners, numbers;
        for (const auto& c : p->platePoints)
            for (float v : c) add(&corners, Num(v));
        // Name and number are added together, so a plate's numbers stay in step with the joint
        // list.
        for (int c = 0; c < p->channelCount; ++c) {
            add(&channels, Quote(std::string(p->serialNumber) + ":" + p->channelNames[c]));
            add(&numbers, std::to_string(channel++));
        }
        add(&plates, "{\"type\":" + std::to_string(p->plateType) + ",\"corners\":[" + corners + "],\"channels\":[" +
                         numbers + "]}");
    }
    // A pass of its own after the plates: a device channel slipped in between would put the
    // plates' numbers off.
    for (int i = 0; i < d->descriptionCount; ++i) {
        if (d->descriptions[i].type != DescriptionType_Device) continue;
        const sDeviceDescription* v = d->descriptions[i].data.deviceDescription;
        for (int c = 0; c < v->channelCount; ++c)
            add(&channels, Quote(std::string(v->name) + ":" + v->channelNames[c]));
    }
    for (int i = 0; i < d->descriptionCount; ++i) {
        if (d->descriptions[i].type != DescriptionType_Skeleton) continue;
        const sSkeletonDescription* s = d->descriptions[i].data.skeletonDescription;
        std::string bones;
        for (int b = 0; b < s->rigidBodyCount; ++b) {
            const sRigidBodyDescription& r = s->rigidBodies[b];
            // Taking one off parentId turns 1 into 0 and 0 into -1. The result is a place in this
            // list of bones as long as the scene numbers a skeleton's bodies from 1 in list order.
            add(&bones, "{\"name\":" + Quote(r.name) + ",\"parent\":" + std::to_string(r.parentId - 1) +
                            ",\"offset\":[" + Num(r.offsetX) + "," + Num(r.offsetY) + "," + Num(r.offsetZ) + "]}");
        }
        add(&skeletons, "{\"name\":" + Quote(s->name) + ",\"bones\":[" + bones + "]}");
    }
    KestroHelper::FreeDescriptions(d);

    std::string frames;
    // On the heap because the record is over 280,000 bytes, and outside the loop so that all
    // frames share it.
    auto f = std::make_unique<sFrameOfMocapData>();
    // Relies on the scene and the frame number alone giving the values the host sent. A lost frame
    // is missing from the list, and the gap in "n" shows where it belongs.
    for (int n : received) {
        TestHost::BuildSceneFrame(scene, n, f.get());
        std::string values;
        for (int m = 0; m < f->markerSetCount; ++m)
            for (int k = 0; k < f->markerSets[m].markerCount; ++k) {
                const float* p = f->markerSets[m].markers[k];
                // A marker has three coordinates and no error of its own, so -1 fills the fourth
                // place, where a rigid body has its meanError.
                add(&values, "[" + Num(p[0]) + "," + Num(p[1]) + "," + Num(p[2]) + ",-1]");
            }
        for (int r = 0; r < f->rigidBodyCount; ++r) {
            const sRigidBodyData& rb = f->rigidBodies[r];
            add(&values, "[" + Num(rb.x) + "," + Num(rb.y) + "," + Num(rb.z) + "," + Num(rb.meanError) + "]");
        }
        std::string analog;
        // Plates and devices hold their channels in the same record type, so one helper serves
        // both. Each channel becomes a list of its own with as many samples as its frameCount
        // says.
        auto channelsOf = [&](const sAnalogChannelData* chans, int count) {
            for (int c = 0; c < count; ++c) {
                std::string samples;
                for (int k = 0; k < chans[c].frameCount; ++k) add(&samples, Num(chans[c].values[k]));
                add(&analog, "[" + samples + "]");
            }
        };
        // Plates first, then devices, as in the list of channel names.
        for (int p = 0; p < f->forcePlateCount; ++p)
            channelsOf(f->forcePlates[p].channels, f->forcePlates[p].channelCount);
        for (int v = 0; v < f->deviceCount; ++v) channelsOf(f->devices[v].channels, f->devices[v].channelCount);
        std::string bones;
        // Bones stay grouped by skeleton, unlike the flat list of points. Seven numbers make a
        // bone: the position, then the quaternion with w last.
        for (int s = 0; s < f->skeletonCount; ++s) {
            std::string one;
            for (int b = 0; b < f->skeletons[s].rigidBodyCount; ++b) {
                const sRigidBodyData& r = f->skeletons[s].rigidBodies[b];
                add(&one, "[" + Num(r.x) + "," + Num(r.y) + "," + Num(r.z) + "," + Num(r.qx) + "," + Num(r.qy) + "," +
                              Num(r.qz) + "," + Num(r.qw) + "]");
            }
            add(&bones, "[" + one + "]");
        }
        // Everything needed is text by now, so what BuildSceneFrame put into the record is
        // released before the next round fills it again.
        kestro::host::FreeSceneFrame(f.get());
        add(&frames, "{\"n\":" + std::to_string(n) + ",\"points\":[" + values + "],\"analog\":[" + analog +
                         "],\"bones\":[" + bones + "]}");
    }
    // Rate and samples per frame come from the scene options and not from the frames, so they
    // stand even where frames were lost.
    return "{\"rate\":" + Num(scene.frameRate) + ",\"analogPerFrame\":" + std::to_string(scene.samplesPerChannel) +
           ",\"points\":[" + points + "],\"channels\":[" + channels + "],\"plates\":[" + plates + "],\"skeletons\":[" +
           skeletons + "],\"frames\":[" + frames + "]}";
}

// Each test gets its own host, port, group and scratch directory. StartHost comes first, because
// Client asks the host for its command port; then a client records into a file under Path, and
// Check compares that file with the frames the client itself reported.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Chosen once per test and not per host, so that a second host started in the same test
        // streams to where the running client already listens.
        dataPort_ = kestro_test::FreeUdpPort();
        group_ = kestro_test::FreshGroup();
        // The program does nothing; it is started for the directory that comes with a
        // ChildProcess. Waiting for it leaves no child behind, while the object stays alive to
        // keep the files.
        scratch_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/true"});
        int status = 0;
        scratch_->Wait(kHangMs, &status);
    }

    // A host streaming `scene` at its own rate, on loopback.
    bool StartHost(const SceneOptions& scene, const kestro::host::FaultOptions& faults = {}, uint16_t port = 0) {
        HostOptions o;
        o.address = "127.0.0.1";
        // Port 0 stands for no particular port, so Client takes the real one from CommandPort(). A
        // test that restarts the host passes the old number.
        o.commandPort = port;
        o.dataPort = dataPort_;
        o.multicastGroup = group_;
        o.scene = scene;
        // The host sends at the rate the expected text gives as the recording's rate.
        o.frameRate = scene.frameRate;
        o.faults = faults;
        host_ = std::make_unique<TestHost>(o);
        std::string error;
        if (!host_->Start(&error)) {
            // ASSERT macros can't be used in a function that returns a value, so the failure is
            // recorded here and callers wrap the call in ASSERT_TRUE to stop the test.
            ADD_FAILURE() << "test host did not start: " << error;
            return false;
        }
        return true;
    }

    std::vector<std::string> Client(const std::vector<std::string>& extra) const {
        // The --json lines on stdout are the record of which frames arrived; the expected content
        // of a file is built from them. The caller's options go last.
        std::vector<std::string> a = {KESTRO_CLIENT_EXE,
                                      "--server",
                                      "127.0.0.1",
                                      "--local",
                                      "127.0.0.1",
                                      "--command-port",
                                      std::to_string(host_->CommandPort()),
                                      "--data-port",
                                      std::to_string(dataPort_),
                                      "--group",
                                      group_,
                                      "--json",
                                      "--log-level",
                                      "error"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // A file in the test's own scratch directory.
    std::string Path(const std::string& name) const { return scratch_->Path(name); }

    // Runs the reader on `file` against what `received` frames of `scene`
    // must give.
    // `atLeast` > 0: the file may end early but must hold that many frames.
    void Check(const std::string& format, const std::string& file, const SceneOptions& scene,
               const std::vector<int>& received, int atLeast = 0) {
        // Ends Check but not the test that called it. With no frames there would be nothing to
        // compare.
        ASSERT_FALSE(received.empty()) << file;
        const std::string expected = file + ".expected.json";
        // The stream is a temporary and closes at the end of this statement, so the text is fully
        // on disk before the checker opens it.
        std::ofstream(expected) << Expected(scene, received);
        std::vector<std::string> argv = {KESTRO_PYTHON3, KESTRO_RECORD_CHECK, format,          file, expected, "--node",
                                         KESTRO_NODE,    "--three",           KESTRO_THREE_DIR};
        if (atLeast > 0) argv.insert(argv.end(), {"--at-least", std::to_string(atLeast)});
        const RunResult r = RunProgram(argv, kHangMs);
        // The checker's exit status is the verdict; its output is added so that a failure explains
        // itself.
        EXPECT_EQ(r.status, 0) << "check of " << file << "\n" << r.out << r.err;
        std::printf("%s", r.out.c_str());
    }

    uint16_t dataPort_ = 0;
    std::string group_;
    std::unique_ptr<ChildProcess> scratch_;  // owns the scratch directory
    std::unique_ptr<TestHost> host_;
};

// More than 255 points (LABELS2), plates and a device, two skeletons.
SceneOptions RichScene() {
    // Three sets of 90 markers and four rigid bodies make 274 points. Four samples per channel at
    // 250 frames a second make 1000 analog samples a second, so the two rates differ in the file.
    SceneOptions s;
    s.markerSets = 3;
    s.markersPerSet = 90;
    s.rigidBodies = 4;
    s.skeletons = 2;
    s.forcePlates = 2;
    s.devices = 1;
    s.analogChannels = 3;
    s.samplesPerChannel = 4;
    s.frameRate = 250;
    return s;
}

TEST_F(RecordTest, EveryFormatReadsBackWithLostFramesInTheirPlaces) {
    const SceneOptions scene = RichScene();
    kestro::host::FaultOptions faults;
    // A fifth of the frames is to be dropped, so the recordings have gaps to keep in place.
    faults.dropShare = 0.2;
    ASSERT_TRUE(StartHost(scene, faults));
    for (const char* format : {"c3d", "trc", "bvh"}) {
        SCOPED_TRACE(format);
        const std::string file = Path(std::string("take.") + format);
        const RunResult r = RunProgram(Client({"--frames", "80", "--record", file}), kHangMs);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int> received = JsonFrames(r.out);
        ASSERT_EQ(received.size(), 80u);
        // Makes sure the test tested something: 80 frames in a row span exactly 80 numbers, so a
        // larger span proves at least one gap between the first and the last.
        EXPECT_GT(received.back() - received.front() + 1, 80) << "the drop fault lost no frame";
        if (std::string(format) == "bvh") {
            // Two skeletons: a file each, named after it.
            Check(format, Path("take_Skeleton1.bvh"), scene, received);
            Check(format, Path("take_Skeleton2.bvh"), scene, received);
            struct stat st;
            EXPECT_NE(stat(file.c_str(), &st), 0) << "take.bvh written beside the skeletons' files";
        } else {
            Check(format, file, scene, received);
        }
    }
}

// A recording cut short, by SIGKILL or by a file size limit (as a full disk
// would), stays readable: its frame count says what it holds, up to its last
// second.
TEST_F(RecordTest, ACutRecordingHoldsWhatItsCountSays) {
    SceneOptions scene;
    scene.frameRate = 250;
    ASSERT_TRUE(StartHost(scene));
    // Both formats at once, each in a client of its own.
    const std::vector<std::string> formats = {"c3d", "trc"};
    std::vector<std::unique_ptr<ChildProcess>> clients;
    for (const std::string& format : formats) {
        clients.push_back(
            std::make_unique<ChildProcess>(Client({"--seconds", "60", "--record", Path("killed." + format)})));
        ASSERT_TRUE(clients.back()->Started());
    }
    // Over two seconds of frames: a sync of at least a second is in the file.
    const size_t enough = static_cast<size_t>(2.2 * scene.frameRate);
    // At 250 frames a second this waits for 550 lines from each client, well within the 60 seconds
    // they were given.
    for (auto& client : clients)
        ASSERT_TRUE(WaitUntil([&] { return Lines(client->Stdout()) >= enough; })) << client->Stderr();
    for (size_t i = 0; i < formats.size(); ++i) {
        SCOPED_TRACE(formats[i]);
        // SIGKILL can't be caught, so the client has no chance to finish the file. Waiting for its
        // end before reading stdout makes the list of frames final.
        clients[i]->Signal(SIGKILL);
        int status = 0;
        ASSERT_TRUE(clients[i]->Wait(kHangMs, &status));
        const std::vector<int> received = JsonFrames(clients[i]->Stdout());
        // Two seconds of frames may be missing at the end: a span of 550 must leave at least 50 in
        // the file. The floor of 1 matters because Check takes 0 as no allowance for an early end.
        const int span = received.back() - received.front() + 1;
        Check(formats[i], Path("killed." + formats[i]), scene, received,
              std::max(1, span - static_cast<int>(2 * scene.frameRate)));
    }
    for (const char* format : {"c3d", "trc"}) {
        SCOPED_TRACE(format);
        const std::string file = Path(std::string("limited.") + format);
        // The limit holds for the client alone, not for its output.
        std::string command = "(ulimit -f 64; exec";
        // Single quotes keep the shell from reading anything into an argument, which works as long
        // as none holds a single quote itself.
        for (const std::string& a : Client({"--seconds", "20", "--record", file})) command += " '" + a + "'";
        // The pipeline's own status would be that of cat; PIPESTATUS[0] hands on the client's.
        command += ") | cat; exit ${PIPESTATUS[0]}";
        const RunResult r = RunProgram({"/bin/bash", "-c", command}, kHangMs);
        // By default the signal for passing the size limit kills a process, and the shell would
        // report a status above 128. Status 2 and the message show that the client saw the write
        // fail and ended by itself.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("the recording stopped: writing " + file + ": File too large"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("holds the"), std::string::npos) << r.err;
        // The client may have reported more frames than the file could take, so one frame is
        // enough here; those that are there must still match.
        Check(format, file, scene, JsonFrames(r.out), 1);
    }
}

// The host restarts with another model: the take ends, the next one goes to
// take-2, and the client says so; both read back whole.
TEST_F(RecordTest, AHostRestartWithAnotherModelStartsTakeTwo) {
    SceneOptions before;
    before.frameRate = 250;
    // Same rate, but other counts of bodies, markers and plates, so the second host describes
    // another model.
    SceneOptions after = before;
    after.rigidBodies = 2;
    after.markersPerSet = 3;
    after.forcePlates = 0;
    ASSERT_TRUE(StartHost(before));
    // Read while the first host still exists; the client keeps talking to this port, so the second
    // host must take it over.
    const uint16_t port = host_->CommandPort();
    const std::string file = Path("take.c3d");
    ChildProcess client(Client({"--seconds", "60", "--record", file}));
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(WaitUntil([&] { return Lines(client.Stdout()) >= 200; })) << client.Stderr();
    // The first host has to be gone before another one is started on its port.
    host_.reset();
    ASSERT_TRUE(StartHost(after, {}, port));
    // The second host's frame numbers start again below the first's.
    auto split = [&] {
        // Cuts the list at the first number that doesn't rise: 12, 13, 15, 3, 4 splits into 12,
        // 13, 15 and 3, 4. The search starts at index 1, so the list must not be empty; the wait
        // for 200 lines above sees to that.
        const std::vector<int> all = JsonFrames(client.Stdout());
        size_t at = 1;
        while (at < all.size() && all[at] > all[at - 1]) ++at;
        return std::make_pair(std::vector<int>(all.begin(), all.begin() + static_cast<long>(at)),
                              std::vector<int>(all.begin() + static_cast<long>(at), all.end()));
    };
    ASSERT_TRUE(WaitUntil([&] {
        // Frames from the second host alone don't show that the new file has been opened, so the
        // message naming it is awaited as well.
        return split().second.size() >= 50 && client.Stderr().find("take-2.c3d") != std::string::npos;
    })) << client.Stderr();
    // Unlike SIGKILL this lets the client close its file, so Check is called without an allowance
    // for missing frames. Status starts at -1 so that a value left unset can't pass for success.
    client.Signal(SIGINT);
    int status = -1;
    ASSERT_TRUE(client.Wait(kHangMs, &status));
    EXPECT_EQ(status, 0) << client.Stderr();
    EXPECT_NE(client.Stderr().find("with another model"), std::string::npos) << client.Stderr();
    // Split again after the exit, since more frames can have arrived since the wait ended.
    const auto [first, second] = split();
    Check("c3d", file, before, first);
    Check("c3d", Path("take-2.c3d"), after, second);
}

TEST_F(RecordTest, BadRecordingsAreRefusedWithTheReason) {
    // The BVH case needs a host without skeletons; the other three fail on the path or the format.
    SceneOptions noSkeleton;
    noSkeleton.skeletons = 0;
    ASSERT_TRUE(StartHost(noSkeleton));
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {{"--record", "/nonexistent-directory/take.c3d"}, "cannot write /nonexistent-directory/take.c3d"},
        {{"--record", Path("take.mp4")}, "end it in .csv, .c3d, .trc or .bvh, or give --record-format"},
        {{"--record", Path("take.c3d"), "--record-format", "wav"}, "csv, c3d, trc or bvh"},
        {{"--record", Path("take.bvh")}, "BVH holds skeletons, and the host describes none"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Bounds the run: a client that wrongly accepted the recording would stop after five
        // frames and fail on its status.
        args.insert(args.end(), {"--frames", "5"});
        const RunResult r = RunProgram(Client(args), kHangMs);
        EXPECT_EQ(r.status, 2) << c.reason << "\n" << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    // A forced format records whatever the file is called.
    const std::string file = Path("take.data");
    // The extension .data names no format, so the option decides, and its upper case shows that
    // the format's name is taken in either case.
    const RunResult r = RunProgram(Client({"--record", file, "--record-format", "TRC", "--frames", "20"}), kHangMs);
    ASSERT_EQ(r.status, 0) << r.err;
    Check("trc", file, noSkeleton, JsonFrames(r.out));
}

}  // namespace
