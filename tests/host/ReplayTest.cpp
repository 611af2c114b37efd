// Recordings made from captures, and the test host replaying them: the
// schedule when capture time stamps jump, the host clock the clients see at
// every speed and across loops, and the memory a recording takes.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "HostTestSupport.h"
#include "Recording.h"
#include "TestHost.h"
#include "host/ReplayCorpus.h"
#include "protocol/ByteReader.h"
#include "support/AllocationHook.h"
#include "support/Timing.h"

namespace kestro::host {
namespace {

using kestro_test::kHangMs;
using testing::Datagram;
using testing::UdpEndpoint;
using Clock = std::chrono::steady_clock;

constexpr char kGroup[] = "239.255.72.1";

std::vector<std::string> g_notes;

// The recording of `datagrams`; the notes land in g_notes.
std::shared_ptr<Recording> Record(const std::vector<replay_corpus::Datagram>& datagrams,
                                  const RecordingOptions& options = RecordingOptions()) {
    RecordingBuilder builder(options);
    for (const auto& d : datagrams) builder.Add(d.timeNs, d.source, d.sourcePort, d.bytes.data(), d.bytes.size());
    auto recording = std::make_shared<Recording>();
    std::string error;
    g_notes.clear();
    EXPECT_TRUE(builder.Finish(recording.get(), &error, &g_notes)) << error;
    return recording;
}

// The session of the corpus with each frame's capture time moved to
// `offsetsMs` (milliseconds after the first frame, in order); the host
// clock stamps in the frames keep their steady 120 Hz.
std::vector<replay_corpus::Datagram> Restamped(const std::vector<int64_t>& offsetsMs) {
    auto session = replay_corpus::Session(static_cast<int>(offsetsMs.size()));
    for (size_t i = 0; i < offsetsMs.size(); ++i)
        session[i + 1].timeNs = replay_corpus::kStartNs + static_cast<uint64_t>(offsetsMs[i] * 1000000);
    return session;
}

// Capture times of `n` frames at 120 Hz in milliseconds, the capture clock
// stepping back 50 s before frame `back` (none when 0).
std::vector<int64_t> Steady(int n, int back = 0) {
    std::vector<int64_t> ms;
    for (int i = 0; i < n; ++i) ms.push_back(i * 25 / 3 - (back > 0 && i >= back ? 50000 : 0));
    return ms;
}

uint64_t TransmitStamp(const std::vector<char>& datagram) {
    ByteReader r(datagram.data(), datagram.size());
    uint64_t stamp = 0;
    EXPECT_TRUE(r.Skip(4 + 64) && r.ReadU64(&stamp));
    return stamp;
}

TEST(Recording, FramesFollowTheGapToTheFrameBeforeNeverBackwardsAndNeverLongerThanTheLongestGap) {
    const struct {
        const char* name;
        std::vector<int64_t> captureMs;
        std::vector<uint64_t> replayMs;
        uint64_t backwards, shortened;
    } cases[] = {
        {"steady", {0, 10, 20, 30}, {0, 10, 20, 30}, 0, 0},
        {"one frame 50 s early", {0, 10, -49980, 30, 40}, {0, 10, 10, 1010, 1020}, 1, 1},
        {"the first frame late", {60000, 10, 20, 30}, {0, 0, 10, 20}, 1, 0},
        {"an hour without frames", {0, 10, 3600010, 3600020}, {0, 10, 1010, 1020}, 0, 1},
        {"two takes merged the wrong way round", {100000, 100010, 0, 10}, {0, 10, 10, 20}, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto recording = Record(Restamped(c.captureMs));
        ASSERT_EQ(recording->frames.size(), c.replayMs.size());
        for (size_t i = 0; i < c.replayMs.size(); ++i)
            EXPECT_EQ(recording->frames[i].replayNs, c.replayMs[i] * 1000000) << "frame " << i;
        EXPECT_EQ(recording->gapsBackwards, c.backwards);
        EXPECT_EQ(recording->gapsShortened, c.shortened);
        // Said once, in one note.
        size_t said = 0;
        for (const std::string& n : g_notes) said += n.find("gaps between frames") != std::string::npos;
        EXPECT_EQ(said, c.backwards + c.shortened > 0 ? 1u : 0u);
    }
    RecordingOptions tenth;
    tenth.maxGapNs = 100000000;
    EXPECT_EQ(Record(Restamped({0, 3600000}), tenth)->frames[1].replayNs, 100000000u);
}

// Behind a changed gap the frames' stamps move to the replay's clock, which
// runs on from the replay's time: stamp + shift is that clock at the frame.
TEST(Recording, TheFramesStampsMeetTheReplaysClockBehindAChangedGap) {
    std::vector<int64_t> times = Steady(40, 10);
    for (size_t i = 25; i < times.size(); ++i) times[i] += 3600000;  // and an hour without frames
    const auto recording = Record(Restamped(times));
    ASSERT_EQ(recording->frames.size(), 40u);
    // Capture times here are whole milliseconds, so clock and stamps agree
    // to within one; a shift missed would be 50 s or an hour out.
    const int64_t ms = static_cast<int64_t>(replay_corpus::kHostHz / 1000);
    EXPECT_NEAR(recording->clockAtFirstFrame, static_cast<int64_t>(replay_corpus::kClockAtStart), ms);
    for (size_t i = 0; i < recording->frames.size(); ++i) {
        const RecordedFrame& f = recording->frames[i];
        const uint64_t clock =
            static_cast<uint64_t>(recording->clockAtFirstFrame) + f.replayNs * replay_corpus::kHostHz / 1000000000u;
        const int64_t off =
            static_cast<int64_t>(TransmitStamp(f.datagram) + static_cast<uint64_t>(f.clockShift) - clock);
        EXPECT_LE(std::llabs(off), ms) << "frame " << i;
        if (i < 10) {
            EXPECT_EQ(f.clockShift, 0) << "frame " << i;
        }
    }
}

TEST(Recording, HoldsOneCopyOfEachFrame) {
    RecordingBuilder builder;
    size_t frameBytes = 0;
    for (const auto& d : replay_corpus::Session(200, 16000)) {
        builder.Add(d.timeNs, d.source, d.sourcePort, d.bytes.data(), d.bytes.size());
        if (d.bytes[0] == KST_FRAME) frameBytes += d.bytes.size();
    }
    Recording recording;
    std::string error;
    std::vector<std::string> notes;
    kestro_test::tBytesAllocated = 0;
    const bool made = builder.Finish(&recording, &error, &notes);
    const size_t allocated = kestro_test::tBytesAllocated;
    ASSERT_TRUE(made) << error;
    ASSERT_EQ(recording.frames.size(), 200u);
    // What Finish allocates is its bookkeeping (some 0.5 MB of decoder and
    // packet buffers), not the frames again.
    EXPECT_LT(allocated, frameBytes / 2) << "of " << frameBytes << " frame bytes";
}

std::unique_ptr<TestHost> Replaying(std::shared_ptr<Recording> recording, uint16_t dataPort, double speed, bool loop) {
    HostOptions o;
    o.multicastGroup = kGroup;
    o.dataPort = dataPort;
    o.replay.recording = std::move(recording);
    o.replay.speed = speed;
    o.replay.loop = loop;
    auto host = std::make_unique<TestHost>(o);
    std::string error;
    EXPECT_TRUE(host->Start(&error)) << error;
    return host;
}

// Capture time stamps that jump stop nothing: every frame goes out, the
// replay ends (or loops on), at any speed.
TEST(Replay, StampsThatJumpNeitherStopNorStallIt) {
    std::vector<int64_t> early = Steady(20);
    early[3] -= 50000;
    std::vector<int64_t> late = Steady(20);
    late[0] += 60000;
    std::vector<int64_t> hour = Steady(20);
    for (size_t i = 10; i < hour.size(); ++i) hour[i] += 3600000;
    const struct {
        const char* name;
        std::vector<int64_t> captureMs;
        double speed;
        bool loop;
    } cases[] = {
        {"one frame 50 s early, at speed 4", early, 4, false},
        {"the capture clock stepping back, at speed 0.5", Steady(20, 8), 0.5, false},
        {"the first frame late, looping", late, 2, true},
        {"an hour without frames, at speed 10", hour, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpEndpoint unused;  // a port of this test's own, for the frames nobody reads
        auto host = Replaying(Record(Restamped(c.captureMs)), unused.Port(), c.speed, c.loop);
        const uint64_t frames = c.captureMs.size() * (c.loop ? 3 : 1);
        EXPECT_TRUE(host->WaitForFramesSent(frames, kHangMs)) << host->FramesSent() << " of " << frames;
        if (!c.loop) {
            EXPECT_TRUE(kestro_test::WaitUntil([&] { return host->ReplayFinished(); }));
        }
    }
}

// At every speed the host clock runs at the rate the host info announces,
// and the frames' stamps keep to it, across a changed gap and across loops:
// the latency a client computes stays what the capture had (here none).
class ReplaySpeed : public ::testing::TestWithParam<double> {};

TEST_P(ReplaySpeed, TheHostClockTheAnnouncedRateAndTheFramesAgree) {
    const double speed = GetParam();
    UdpEndpoint receiver(0, true);
    ASSERT_TRUE(receiver.Join(kGroup));
    auto host = Replaying(Record(Restamped(Steady(30, 10))), receiver.Port(), speed, true);

    UdpEndpoint client;
    sPacket connect;
    BuildEmpty(connect, KST_CONNECT);
    ASSERT_TRUE(client.Send(host->CommandPort(), connect));
    Datagram reply;
    ASSERT_TRUE(client.ReceiveMessage(KST_HOST_INFO, &reply, kHangMs, host->CommandPort()));
    HostInfoPayload info;
    ASSERT_TRUE(ParseHostInfo(*reply.Packet(), &info));
    const double rate = static_cast<double>(info.highResClockFrequency);
    EXPECT_EQ(info.highResClockFrequency, static_cast<uint64_t>(std::llround(replay_corpus::kHostHz * speed)));

    const auto t0 = Clock::now();
    const uint64_t h0 = host->HostClockNow();
    int32_t number = 0;
    double worst = 0;
    while (number < 75) {  // into the third loop
        Datagram d;
        ASSERT_TRUE(receiver.ReceiveMessage(KST_FRAME, &d, kHangMs, host->DataSourcePort()));
        const uint64_t now = host->HostClockNow();
        std::memcpy(&number, d.bytes.data() + 4, 4);
        const double seconds = static_cast<double>(static_cast<int64_t>(now - TransmitStamp(d.bytes))) / rate;
        worst = std::max(worst, std::fabs(seconds));
    }
    // Real seconds between a frame's stamp and the host clock on arrival.
    EXPECT_LT(worst, 0.1);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_NEAR(static_cast<double>(host->HostClockNow() - h0) / elapsed / rate, 1.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ReplaySpeed, ::testing::Values(0.5, 2.0),
                         [](const ::testing::TestParamInfo<double>& i) { return i.param < 1 ? "Half" : "Double"; });

}  // namespace
}  // namespace kestro::host
