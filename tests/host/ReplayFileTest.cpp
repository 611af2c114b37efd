// The replay's loader over the malformed-capture corpus and a few hundred
// mutations of good captures (cut at many lengths, bytes changed at random):
// each file gives a recording or a reason, never both and never neither, and
// every frame of a recording decodes. In-process, so it runs in seconds also
// under the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ReplayFile.h"
#include "host/ReplayCorpus.h"
#include "protocol/FrameDecoder.h"

namespace kestro::host {
namespace {

using capture_test::Bytes;

void ExpectRecordingOrReason(const ReplayFile& f, const std::string& what) {
    SCOPED_TRACE(what);
    if (!f.recording) {
        EXPECT_FALSE(f.error.empty());
        return;
    }
    EXPECT_TRUE(f.error.empty()) << f.error;
    ASSERT_FALSE(f.recording->frames.empty());
    EXPECT_NE(f.summary.find("left out: "), std::string::npos) << f.summary;
    std::unique_ptr<sFrameOfMocapData> frame(new sFrameOfMocapData());
    std::memset(frame.get(), 0, sizeof(*frame));
    uint64_t replayNs = 0;
    for (const RecordedFrame& r : f.recording->frames) {
        ASSERT_GE(r.datagram.size(), 4u);
        EXPECT_TRUE(r.clockOffset < 0 || static_cast<size_t>(r.clockOffset) + 24 <= r.datagram.size());
        EXPECT_NE(UnpackFrameOfData(r.datagram.data() + 4, static_cast<int>(r.datagram.size() - 4), frame.get(),
                                    f.recording->version),
                  1);
        // The schedule never runs backwards nor waits more than the longest gap.
        EXPECT_GE(r.replayNs, replayNs);
        EXPECT_LE(r.replayNs - replayNs, RecordingOptions().maxGapNs);
        replayNs = r.replayNs;
    }
    ReleaseDecodedFrame(frame.get());
}

TEST(ReplayFile, EveryMalformedOrMutatedCaptureGivesARecordingOrAReason) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kestro-replay-corpus-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "capture").string();
    auto load = [&](const Bytes& file) {
        EXPECT_TRUE(capture_test::SaveBytes(path, file));
        return LoadReplayFile(path, RecordingOptions());
    };

    size_t replayed = 0, refused = 0;
    for (const replay_corpus::Case& c : replay_corpus::Corpus()) {
        const ReplayFile f = load(c.file);
        ExpectRecordingOrReason(f, c.name);
        ++(f.recording ? replayed : refused);
    }
    const Bytes bases[] = {
        replay_corpus::ToPcap(replay_corpus::Session(12), false).Contents(),
        replay_corpus::ToPcap(replay_corpus::Session(12)).Contents(),
        replay_corpus::ToPcapng(replay_corpus::Session(12, 3000)).Contents(),  // in fragments
    };
    std::mt19937 rng(25);
    for (const Bytes& base : bases) {
        ASSERT_TRUE(load(base).recording) << "the unmutated file must replay";
        // Cut at 60 lengths through the file.
        for (size_t n = 0; n < 60; ++n) {
            const size_t at = base.size() * n / 60;
            const ReplayFile f = load(Bytes(base.begin(), base.begin() + static_cast<long>(at)));
            ExpectRecordingOrReason(f, "cut to " + std::to_string(at) + " bytes");
            ++(f.recording ? replayed : refused);
        }
        // One to four bytes changed, anywhere.
        for (int n = 0; n < 100; ++n) {
            Bytes b = base;
            const int changes = 1 + static_cast<int>(rng() % 4);
            for (int k = 0; k < changes; ++k) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            const ReplayFile f = load(b);
            ExpectRecordingOrReason(f, "mutation " + std::to_string(n));
            ++(f.recording ? replayed : refused);
        }
    }
    // Both outcomes were met, many times.
    EXPECT_GT(replayed, 100u);
    EXPECT_GT(refused, 50u);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace kestro::host
