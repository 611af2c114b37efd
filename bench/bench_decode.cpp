// Decoding speed of frames and description lists, and the cost of copying a
// frame, each next to a memcpy of the same bytes measured in the same run.
// The ratios printed at the end are the figures that matter: absolute times
// depend on the machine. Frames decode as the receiving thread decodes them,
// into one record with its lists' arrays kept (FrameLists); allocs_per_frame
// counts the allocations of each decode after the first (AllocationCount.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "AllocationCount.h"
#include "KestroLib.h"
#include "encode/Encoders.h"
#include "protocol/DescriptionDecoder.h"
#include "protocol/FrameDecoder.h"

namespace {

using kestro::ByteWriter;
using kestro::ProtocolVersion;

// The same version goes to the encoder and to the decoder calls below; the decoder is told it as
// an argument, so the two must agree.
const ProtocolVersion kV30{3, 0};

// Owns one zeroed frame record: counts start at 0 and list pointers at null, so code here sets
// only the fields it needs. Do not copy it, because two owners would free the same frame.
struct FrameRecord {
    sFrameOfMocapData* frame = static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData)));
    ~FrameRecord() {
        // The lists are reached through the record, so they are released before the record itself.
        kestro::ReleaseDecodedFrame(frame);
        std::free(frame);
    }
};

void FillBody(sRigidBodyData& b, int id) {
    b.id = id;
    b.x = 0.001f * static_cast<float>(id);
    b.y = 1.5f;
    b.z = -0.25f;
    b.qx = 0;
    b.qy = 0;
    b.qz = 0.7071f;
    b.qw = 0.7071f;
    b.meanError = 0.0002f;
    b.params = 1;
}

// Encodes a synthetic 3.0 frame: `sets` marker sets of 10 markers and 10
// unlabeled markers with them, `bodies` rigid bodies, `skeletons` of 21
// bones each, `labeled` labeled markers and `plates` force plates of 32
// channels with 30 samples.
std::vector<char> BuildFrame(int sets, int bodies, int skeletons, int labeled, int plates) {
    FrameRecord source;
    sFrameOfMocapData& f = *source.frame;
    f.frameNumber = 1;
    // Only the first two markers are given; the other eight are zero. The sizes below use
    // sizeof(markers), so this must stay an array and not become a pointer.
    static MarkerData markers[10] = {{1, 2, 3}, {4, 5, 6}};
    f.markerSetCount = sets;
    for (int i = 0; i < sets; ++i) {
        std::snprintf(f.markerSets[i].name, sizeof(f.markerSets[i].name), "Set%d", i);
        f.markerSets[i].markerCount = 10;
        // Each list gets a heap block of its own, because the destructor of source releases the
        // frame's lists when this function returns.
        f.markerSets[i].markers = static_cast<MarkerData*>(std::malloc(sizeof(markers)));
        std::memcpy(f.markerSets[i].markers, markers, sizeof(markers));
    }
    // With no sets, as in the maximal frame, the unlabeled count stays 0 from the zeroed record.
    if (sets > 0) {
        f.unlabeledMarkerCount = 10;
        f.unlabeledMarkers = static_cast<MarkerData*>(std::malloc(sizeof(markers)));
        std::memcpy(f.unlabeledMarkers, markers, sizeof(markers));
    }
    f.rigidBodyCount = bodies;
    for (int i = 0; i < bodies; ++i) FillBody(f.rigidBodies[i], i);
    f.skeletonCount = skeletons;
    for (int s = 0; s < skeletons; ++s) {
        f.skeletons[s].id = s + 1;
        f.skeletons[s].rigidBodyCount = 21;
        f.skeletons[s].rigidBodies = static_cast<sRigidBodyData*>(std::malloc(21 * sizeof(sRigidBodyData)));
        // The shift binds tighter than the or, so the skeleton number sits above the low 16 bits:
        // bone 5 of the first skeleton gets 65536 + 5 = 65541.
        for (int b = 0; b < 21; ++b) FillBody(f.skeletons[s].rigidBodies[b], (s + 1) << 16 | b);
    }
    f.labeledMarkerCount = labeled;
    for (int i = 0; i < labeled; ++i) f.labeledMarkers[i] = {i, 1, 2, 3, 0.014f, 0, 0.0001f};
    f.forcePlateCount = plates;
    for (int p = 0; p < plates; ++p) {
        f.forcePlates[p].id = p + 1;
        f.forcePlates[p].channelCount = kMaxAnalogChannels;
        // The loop fills the whole channels array, which is why the count above is the maximum.
        // Sample v holds the value v.
        for (sAnalogChannelData& c : f.forcePlates[p].channels) {
            c.frameCount = kMaxAnalogFrames;
            for (int v = 0; v < kMaxAnalogFrames; ++v) c.values[v] = static_cast<float>(v);
        }
    }
    // Scratch space larger than the frames built here. The resize below trims it to what was
    // written, and that size is what the decoder and the memcpy baseline both work on.
    std::vector<char> bytes(100000);
    ByteWriter w(bytes.data(), bytes.size());
    if (!kestro::EncodeFrameOfData(f, kV30, w)) std::abort();
    bytes.resize(w.Position());
    return bytes;
}

// Encoded once, on the first call, which main makes before any benchmark runs. It has no marker
// sets, so its only heap lists are the bones of the two skeletons.
const std::vector<char>& MaximalFrame() {
    static const std::vector<char> bytes = BuildFrame(0, 1000, 2, 200, 4);
    return bytes;
}
const std::vector<char>& TypicalFrame() {
    // Two marker sets, unlabeled markers, a skeleton and rigid bodies: every
    // heap list, in about 1.7 KB.
    static const std::vector<char> bytes = BuildFrame(2, 12, 1, 0, 0);
    return bytes;
}

// Decodes the same bytes over and over into one record. A first decode outside the timing lets
// lists set up its arrays, so the loop measures the steady state. A result of 1 is treated as
// failure.
void DecodeFrame(benchmark::State& state, const std::vector<char>& bytes) {
    FrameRecord target;
    kestro::FrameLists lists;
    auto decode = [&] {
        return kestro::UnpackFrameOfData(bytes.data(), static_cast<int>(bytes.size()), target.frame, kV30, nullptr,
                                         &lists);
    };
    if (decode() == 1) state.SkipWithError("decode failed");  // the first frame makes the arrays
    // Read after the priming decode, so that one's allocations are left out.
    const uint64_t allocations = bench_alloc::ThisThread();
    for (auto _ : state) {
        int result = decode();
        if (result == 1) state.SkipWithError("decode failed");
        // These two keep the compiler from dropping the decode or its writes into the record,
        // which nothing here reads.
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    // The right side of the assignment is evaluated first, so creating the counter entry cannot
    // add to the difference being reported.
    state.counters["allocs_per_frame"] =
        static_cast<double>(bench_alloc::ThisThread() - allocations) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["payload_bytes"] = static_cast<double>(bytes.size());
    // Must come before the function ends: lists is destroyed first, and the destructor of target
    // would then release arrays that are not its own.
    kestro::ForgetLists(target.frame);  // the arrays are the lists'
}

// Both buffers are allocated and written before the loop, so first-touch page faults stay out of
// the timing.
void CopyBytes(benchmark::State& state, size_t size) {
    std::vector<char> from(size, 1);
    std::vector<char> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_DecodeMaximalFrame(benchmark::State& state) {
    DecodeFrame(state, MaximalFrame());
}
void BM_MemcpyMaximalFrame(benchmark::State& state) {
    CopyBytes(state, MaximalFrame().size());
}
void BM_DecodeTypicalFrame(benchmark::State& state) {
    DecodeFrame(state, TypicalFrame());
}
void BM_MemcpyTypicalFrame(benchmark::State& state) {
    CopyBytes(state, TypicalFrame().size());
}

// 50 rigid bodies of 10 markers and two skeletons of 21 bones, as a 3.0 host sends them.
std::vector<char> BuildDescriptions() {
    std::vector<char> bytes(100000);
    ByteWriter w(bytes.data(), bytes.size());
    MarkerData positions[10] = {};
    int32_t labels[10] = {};
    for (int m = 0; m < 10; ++m) labels[m] = m + 1;
    // The number of descriptions that follow: 50 rigid bodies and 2 skeletons. Change it together
    // with the loops below.
    w.WriteI32(52);
    for (int i = 0; i < 50; ++i) {
        sRigidBodyDescription body{};
        std::snprintf(body.name, sizeof(body.name), "RigidBody%02d", i);
        body.id = i + 1;
        body.parentId = -1;
        body.markerCount = 10;
        // The description only borrows these local arrays; every body and bone shares them, and
        // nothing here frees them.
        body.markerPositions = positions;
        body.markerLabels = labels;
        w.WriteI32(DescriptionType_RigidBody);
        if (!kestro::EncodeRigidBodyDescription(body, kV30, w)) std::abort();
    }
    for (int s = 0; s < 2; ++s) {
        // A skeleton is written by hand as type, name, id and bone count, then its bones. The
        // bones carry no type of their own, unlike the rigid bodies above.
        w.WriteI32(DescriptionType_Skeleton);
        w.WriteString(s ? "Actor2" : "Actor1");
        w.WriteI32(s + 1);
        w.WriteI32(21);
        for (int b = 0; b < 21; ++b) {
            sRigidBodyDescription bone{};
            std::snprintf(bone.name, sizeof(bone.name), "Bone%02d", b);
            bone.id = b + 1;
            // Ids start at 1, so this makes a chain: the first bone has parent 0, and bone 21 has
            // parent 20.
            bone.parentId = b;
            bone.markerCount = 3;
            bone.markerPositions = positions;
            bone.markerLabels = labels;
            if (!kestro::EncodeRigidBodyDescription(bone, kV30, w)) std::abort();
        }
    }
    // The direct writes above are not checked one by one; this covers them before the bytes are
    // used.
    if (!w.Ok()) std::abort();
    bytes.resize(w.Position());
    return bytes;
}

// A new list is built and freed in each iteration, so the time includes both the allocations and
// their release.
void BM_DecodeAndFreeDescriptions(benchmark::State& state) {
    static const std::vector<char> bytes = BuildDescriptions();
    for (auto _ : state) {
        sDataDescriptions* list = kestro::UnpackDataDescriptions(bytes.data(), static_cast<int>(bytes.size()), kV30);
        if (!list) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(list);
        KestroHelper::FreeDescriptions(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    state.counters["payload_bytes"] = static_cast<double>(bytes.size());
}
void BM_MemcpyDescriptionPayload(benchmark::State& state) {
    static const size_t size = BuildDescriptions().size();
    CopyBytes(state, size);
}

void BM_CopyAndFreeMaximalFrame(benchmark::State& state) {
    FrameRecord source;
    const std::vector<char>& bytes = MaximalFrame();
    // Decoded without a FrameLists, so the record keeps its own arrays and its destructor releases
    // them; no ForgetLists is needed here.
    kestro::UnpackFrameOfData(bytes.data(), static_cast<int>(bytes.size()), source.frame, kV30);
    auto* copy = static_cast<sFrameOfMocapData*>(std::calloc(1, sizeof(sFrameOfMocapData)));
    for (auto _ : state) {
        KestroHelper::CopyFrame(source.frame, copy);
        benchmark::DoNotOptimize(copy);
        // Frees the copy's lists but not the record, which the next iteration fills again. Without
        // it each round would lose the previous round's arrays.
        KestroHelper::FreeFrame(copy);
    }
    std::free(copy);
    // Counted over the record's size and not the payload's, to match the memcpy baseline of this
    // pair.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sizeof(sFrameOfMocapData)));
}
void BM_MemcpyFrameRecord(benchmark::State& state) {
    CopyBytes(state, sizeof(sFrameOfMocapData));
}

// The reporter looks results up by these function names. After a rename, the pairs in Finalize
// must follow, or their ratio line silently disappears.
BENCHMARK(BM_DecodeMaximalFrame);
BENCHMARK(BM_MemcpyMaximalFrame);
BENCHMARK(BM_DecodeTypicalFrame);
BENCHMARK(BM_MemcpyTypicalFrame);
BENCHMARK(BM_DecodeAndFreeDescriptions);
BENCHMARK(BM_MemcpyDescriptionPayload);
BENCHMARK(BM_CopyAndFreeMaximalFrame);
BENCHMARK(BM_MemcpyFrameRecord);

// Prints each result as the console does and keeps its time per iteration,
// so the ratios against the baselines can be given at the end of the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the bare function name, so all repetitions of a benchmark gather under one entry.
    // The times are in nanoseconds because the registrations above set no other unit.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                nanoseconds_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
            else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_DecodeMaximalFrame", "BM_MemcpyMaximalFrame"},
            {"BM_DecodeTypicalFrame", "BM_MemcpyTypicalFrame"},
            {"BM_DecodeAndFreeDescriptions", "BM_MemcpyDescriptionPayload"},
            {"BM_CopyAndFreeMaximalFrame", "BM_MemcpyFrameRecord"},
        };
        std::printf("\nRatio to the memcpy baseline of the same run (medians of the repetitions):\n");
        for (const auto& [work, baseline] : pairs) {
            const double w = Median(work);
            const double b = Median(baseline);
            // Median gives 0 for a benchmark that did not run, for example one filtered out on the
            // command line. Such a pair is left out, which also avoids dividing by zero.
            if (w <= 0 || b <= 0) continue;
            std::printf("  %-30s %10.1f ns  / %-28s %10.1f ns  = %6.2fx\n", work, w, baseline, b, w / b);
        }
    }

private:
    // Prefers the median the library computed over repetitions, the only figure available when
    // just aggregates are reported. Otherwise it sorts a copy of the single times and takes the
    // middle one, or the upper middle for an even count: of 4 times, index 2, the third smallest.
    double Median(const std::string& name) {
        auto aggregate = medians_.find(name);
        if (aggregate != medians_.end()) return aggregate->second;
        auto found = nanoseconds_.find(name);
        if (found == nanoseconds_.end() || found->second.empty()) return 0;
        std::vector<double> times = found->second;
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }

    std::map<std::string, std::vector<double>> nanoseconds_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever is left is a
    // mistake and ends the program.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("maximal frame: %zu bytes, typical frame: %zu bytes, frame record: %zu bytes\n", MaximalFrame().size(),
                TypicalFrame().size(), sizeof(sFrameOfMocapData));
    RatioReporter reporter;
    // Runs everything and calls Finalize at the end, which prints the ratios.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
