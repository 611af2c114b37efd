// Counts the calls into the allocator made on each thread: the benchmark's
// own malloc, calloc, realloc and aligned allocations, which count and then
// call the C library's. operator new reaches them through malloc. Include it
// in exactly one source of a benchmark program: it replaces the program's
// allocator entry points (glibc's __libc_* functions do the work).
#pragma once

#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace bench_alloc {

// Allocations made by the calling thread so far.
inline thread_local uint64_t tCount = 0;
inline uint64_t ThisThread() {
    return tCount;
}

}  // namespace bench_alloc

extern "C" {
void* malloc(size_t n) noexcept {
    ++bench_alloc::tCount;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
    ++bench_alloc::tCount;
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
    ++bench_alloc::tCount;
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) noexcept {
    ++bench_alloc::tCount;
    return __libc_memalign(alignment, n);
}
void* memalign(size_t alignment, size_t n) noexcept {
    ++bench_alloc::tCount;
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) noexcept {
    ++bench_alloc::tCount;
    void* p = __libc_memalign(alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}
