// The wire's byte order is little-endian. ReorderWireBytes turns the bytes of
// one value between the wire's order and the machine's: nothing on a
// little-endian machine, a reversal on a big-endian one. The reader, the
// writer and the frame decoder's fixed blocks all go through it, so the
// library reorders bytes in this one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestro {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
constexpr bool kBigEndianMachine = true;
#else
constexpr bool kBigEndianMachine = false;
#endif

// Works on the bytes, never on a value: a float passed by value through the
// 32-bit x87 unit can lose its bit pattern (a signalling NaN comes out quiet).
inline void ReorderWireBytes(void* bytes, size_t size) {
    if constexpr (kBigEndianMachine) {
        uint8_t* b = static_cast<uint8_t*>(bytes);
        for (size_t i = 0; i < size / 2; ++i) {
            const uint8_t t = b[i];
            b[i] = b[size - 1 - i];
            b[size - 1 - i] = t;
        }
    } else {
        (void)bytes;
        (void)size;
    }
}

}  // namespace kestro
