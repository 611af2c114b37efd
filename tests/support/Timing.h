// How long tests wait, and how much slower than native the test process runs.
//
// A test waits on the condition it needs, never for a fixed time, and gives up
// only at kHangMs: far beyond what load (a full parallel ctest on a busy
// machine) or instrumentation can stretch a working wait to, so only a real
// hang reaches it. A passing wait returns as soon as its condition holds, so
// the long deadline costs nothing.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KESTRO_TEST_HAVE_VALGRIND_H 1
#endif
#endif

namespace kestro_test {

constexpr int kHangMs = 30000;

inline bool RunningUnderValgrind() {
#ifdef KESTRO_TEST_HAVE_VALGRIND_H
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

inline bool RunningUnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// True when instrumentation slows every call several times and replaces the
// allocator: repetitions are scaled down there, and heap figures come from
// the tool's own leak check instead.
inline bool Instrumented() {
    return RunningUnderValgrind() || RunningUnderSanitizer();
}

inline double TimingSlack() {
    if (RunningUnderValgrind()) return 20.0;
    if (RunningUnderSanitizer()) return 4.0;
    return 1.0;
}

// Polls `condition` every 2 ms until it holds (true) or the time is up (then
// the result of one last look). Without `ms` the wait gives up only at
// kHangMs: a wait for something that must happen. A window in which
// something must not happen names its `ms`, which stretches fivefold under
// instrumentation, as it slows every step.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = kHangMs) {
    if (ms != kHangMs && Instrumented()) ms *= 5;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kestro_test
