// How much slower than native the test process runs. Timing checks widen
// their tolerances by this factor, so they keep their meaning natively and
// stay true under valgrind and the sanitizers, which slow every call.
#pragma once

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define KESTRO_TEST_HAVE_VALGRIND_H 1
#endif
#endif

namespace kestro_test {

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

inline double TimingSlack() {
    if (RunningUnderValgrind()) return 20.0;
    if (RunningUnderSanitizer()) return 4.0;
    return 1.0;
}

}  // namespace kestro_test
