// The cost of recording in kestro-client: the program's CPU time per frame
// while it records each format, against the same program without a recording
// in the same run. The host streams 1,000 frames a second with 100 markers
// (25 marker sets of 4), 5 rigid bodies, a skeleton, and the analog data of
// 10 sources (8 force plates and 2 devices, 6 channels, 2 samples per frame).
// Each run must lose no frame: "lost" counts the frames the client's summary
// line reports lost, "kernel" those the kernel dropped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TestHost.h"
#include "support/Net.h"

namespace {

using kestro::host::HostOptions;
using kestro::host::TestHost;

constexpr double kSeconds = 3;

struct Run {
    double cpuSeconds = 0;
    double frames = 0, lost = 0, kernel = 0;
    bool ok = false;
};

// Runs kestro-client with `extra` arguments to its end; its CPU time from wait4.
Run RunClient(const TestHost& host, uint16_t dataPort, const std::string& group, const std::vector<std::string>& extra,
              const std::string& scratch) {
    std::vector<std::string> args = {KESTRO_CLIENT_EXE,
                                     "--server",
                                     "127.0.0.1",
                                     "--local",
                                     "127.0.0.1",
                                     "--command-port",
                                     std::to_string(host.CommandPort()),
                                     "--data-port",
                                     std::to_string(dataPort),
                                     "--group",
                                     group,
                                     "--plain",
                                     "--seconds",
                                     std::to_string(kSeconds)};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string errPath = scratch + "/stderr";
    Run run;
    const pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen(errPath.c_str(), "w", stderr);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
    run.cpuSeconds =
        usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    std::string err;
    if (FILE* f = std::fopen(errPath.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) err.append(buf, n);
        std::fclose(f);
    }
    std::smatch m;
    if (std::regex_search(err, m, std::regex("([0-9]+) frames in [0-9.]+ s, ([0-9]+) lost"))) {
        run.frames = std::stod(m[1]);
        run.lost = std::stod(m[2]);
    }
    if (std::regex_search(err, m, std::regex("kernel dropped ([0-9]+)"))) run.kernel = std::stod(m[1]);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.frames > 0;
    if (!run.ok) std::fprintf(stderr, "kestro-client failed:\n%s\n", err.c_str());
    return run;
}

// Argument: the format (0 csv, 1 c3d, 2 trc, 3 bvh).
void BM_RecordCost(benchmark::State& state) {
    static const char* const kFormats[] = {"csv", "c3d", "trc", "bvh"};
    const std::string format = kFormats[state.range(0)];
    HostOptions o;
    o.address = "127.0.0.1";
    o.commandPort = 0;
    o.dataPort = kestro_test::FreeUdpPort();
    o.multicastGroup = kestro_test::FreshGroup();
    o.frameRate = 1000;
    o.scene.frameRate = 1000;
    o.scene.markerSets = 25;
    o.scene.markersPerSet = 4;
    o.scene.forcePlates = 8;
    o.scene.devices = 2;
    o.scene.analogChannels = 6;
    o.scene.samplesPerChannel = 2;
    TestHost host(o);
    std::string error;
    if (!host.Start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    char scratch[] = "/tmp/kestro-bench-record.XXXXXX";
    if (!mkdtemp(scratch)) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const std::string file = std::string(scratch) + "/take." + format;
    Run base, record;
    for (auto _ : state) {
        base = RunClient(host, o.dataPort, o.multicastGroup, {}, scratch);
        record = RunClient(host, o.dataPort, o.multicastGroup, {"--record", file}, scratch);
    }
    std::system(("rm -rf " + std::string(scratch)).c_str());
    if (!base.ok || !record.ok) {
        state.SkipWithError("kestro-client failed");
        return;
    }
    state.counters["base_cpu_us_per_frame"] = base.cpuSeconds * 1e6 / base.frames;
    state.counters["record_cpu_us_per_frame"] = record.cpuSeconds * 1e6 / record.frames;
    state.counters["cost_us_per_frame"] = (record.cpuSeconds / record.frames - base.cpuSeconds / base.frames) * 1e6;
    state.counters["ratio"] = (record.cpuSeconds / record.frames) / (base.cpuSeconds / base.frames);
    state.counters["frames"] = record.frames;
    state.counters["lost"] = record.lost + base.lost;
    state.counters["kernel"] = record.kernel + base.kernel;
}

}  // namespace

BENCHMARK(BM_RecordCost)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
