// The test program's own operator new, so a test can make an allocation fail
// on purpose, hold a thread up inside one, or count what a call allocates. Include it in exactly one source
// of a test program: it replaces the program's global operator new and delete.
// Both settings are the calling thread's own, so the library's threads and
// the other tests of the program allocate as usual.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kestro_test {

// Allocations on this thread fail (std::bad_alloc) once this many more have
// been made; -1 never.
inline thread_local long tAllocationsBeforeFailure = -1;

// Called on this thread before each allocation of at least
// tLargeAllocationBytes bytes: a test widens a window that is open while
// the code under test allocates.
inline thread_local void (*tBeforeLargeAllocation)() = nullptr;
inline thread_local std::size_t tLargeAllocationBytes = 0;

// Bytes this thread has allocated; a test zeroes it before the call it measures.
inline thread_local std::size_t tBytesAllocated = 0;

}  // namespace kestro_test

void* operator new(std::size_t size) {
    using namespace kestro_test;
    if (tAllocationsBeforeFailure == 0) throw std::bad_alloc();
    if (tAllocationsBeforeFailure > 0) --tAllocationsBeforeFailure;
    if (tBeforeLargeAllocation && size >= tLargeAllocationBytes) tBeforeLargeAllocation();
    tBytesAllocated += size;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
