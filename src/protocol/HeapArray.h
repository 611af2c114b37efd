// The heap arrays of the public records (the lists of a frame, the parts of a
// description list). They are made here and released with free by every
// owner (the decoders, CopyFrame, FreeFrame, FreeDescriptions), so the
// allocators never mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kestro {

// `count` elements of `size` bytes, or null when count × size does not fit a
// size_t or memory runs out. An empty array still gets a block of its own
// (the description decoder's lists are released whatever their count); the
// lists of a frame never ask for one, since their owners release only lists
// with a positive count.
inline void* AllocateArray(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    const size_t bytes = count * size;
    return std::malloc(bytes ? bytes : 1);
}

// The same, every byte zero.
inline void* AllocateZeroedArray(size_t count, size_t size) {
    void* block = AllocateArray(count, size);
    if (block) std::memset(block, 0, count * size);
    return block;
}

// A copy of `count` elements of `source`; null when `source` is null, or as
// AllocateArray.
template <typename T>
T* CopyArray(const T* source, size_t count) {
    if (!source) return nullptr;
    T* copy = static_cast<T*>(AllocateArray(count, sizeof(T)));
    if (copy && count) std::memcpy(copy, source, count * sizeof(T));
    return copy;
}

}  // namespace kestro
