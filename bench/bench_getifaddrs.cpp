// The library's interface enumeration against the C library's, in the same
// run, on whatever interfaces the calling namespace has. The target is the
// library within 2x of the C library; the ratio is printed at the end.
//
// For a large list, run it inside a namespace of your own, for example one
// with 200 veth interfaces (100 pairs "link add kaN type veth peer name kbN",
// each with an address, fed to `ip -n kbench -batch -`), then
// `ip netns exec kbench ./bench_getifaddrs`, and `ip netns del kbench`.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <ifaddrs.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "net/Netlink.h"

namespace {

using GetFn = int (*)(ifaddrs**);
using FreeFn = void (*)(ifaddrs*);

// The versioned look-up names the C library's own pair, whatever else in the
// process (a sanitizer's interceptor, say) provides the standard names.
struct CLibrary {
    GetFn get = nullptr;
    FreeFn free = nullptr;
    CLibrary() {
        void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (!libc) return;
        get = reinterpret_cast<GetFn>(dlvsym(libc, "getifaddrs", "GLIBC_2.3"));
        free = reinterpret_cast<FreeFn>(dlvsym(libc, "freeifaddrs", "GLIBC_2.3"));
    }
};

int Count(const ifaddrs* list) {
    int n = 0;
    for (; list; list = list->ifa_next) ++n;
    return n;
}

void BM_LibraryGetIfAddrs(benchmark::State& state) {
    int entries = 0;
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        if (kestro::netlink::GetIfAddrs(&list) != 0) {
            state.SkipWithError("enumeration failed");
            return;
        }
        entries = Count(list);
        kestro::netlink::FreeIfAddrs(list);
    }
    state.counters["entries"] = entries;
}
BENCHMARK(BM_LibraryGetIfAddrs)->Unit(benchmark::kMicrosecond);

void BM_CLibraryGetIfAddrs(benchmark::State& state) {
    static const CLibrary libc;
    if (!libc.get || !libc.free) {
        state.SkipWithError("the C library's getifaddrs was not found");
        return;
    }
    int entries = 0;
    for (auto _ : state) {
        ifaddrs* list = nullptr;
        if (libc.get(&list) != 0) {
            state.SkipWithError("enumeration failed");
            return;
        }
        entries = Count(list);
        libc.free(list);
    }
    state.counters["entries"] = entries;
}
BENCHMARK(BM_CLibraryGetIfAddrs)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's mean time per iteration (over
// repetitions, when asked for) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            Sum& s = sums_[r.run_name.function_name];
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean") {
                s.mean = r.GetAdjustedRealTime();  // the library's own mean wins
            } else if (r.run_type == Run::RT_Iteration) {
                s.total += r.GetAdjustedRealTime();
                ++s.count;
            }
        }
    }
    double MeanTime(const std::string& name) const {
        auto it = sums_.find(name);
        if (it == sums_.end()) return 0.0;
        if (it->second.mean > 0) return it->second.mean;
        return it->second.count == 0 ? 0.0 : it->second.total / it->second.count;
    }

private:
    struct Sum {
        double mean = 0;
        double total = 0;
        int count = 0;
    };
    std::map<std::string, Sum> sums_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double mine = reporter.MeanTime("BM_LibraryGetIfAddrs");
    const double theirs = reporter.MeanTime("BM_CLibraryGetIfAddrs");
    if (mine > 0 && theirs > 0)
        std::printf("library / C library time per call: %.2f (target: at most 2.00)\n", mine / theirs);
    benchmark::Shutdown();
    return 0;
}
