// Bounds-checked little-endian reader over bytes received from the network.
//
// Every read returns false instead of touching a byte past the end, and after
// one failed read every later read fails too, so a decoder can check once at
// the end of a block. Bounds are tested as `n <= len - pos`, which cannot
// overflow the way `pos + n <= len` can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/ByteOrder.h"

namespace kestro {

class ByteReader {
public:
    ByteReader(const void* data, size_t length)
        : data_(static_cast<const uint8_t*>(data)), length_(data ? length : 0) {}

    bool ReadBytes(void* out, size_t n) {
        if (!Have(n)) return Fail();
        if (n) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool Skip(size_t n) {
        if (!Have(n)) return Fail();
        pos_ += n;
        return true;
    }
    bool ReadU8(uint8_t* v) { return ReadBytes(v, 1); }
    bool ReadU16(uint16_t* v) { return ReadLE(v); }
    bool ReadU32(uint32_t* v) { return ReadLE(v); }
    bool ReadU64(uint64_t* v) { return ReadLE(v); }
    bool ReadI32(int32_t* v) { return ReadLE(v); }
    bool ReadFloat(float* v) { return ReadLE(v); }
    bool ReadDouble(double* v) { return ReadLE(v); }

    // Reads `count` little-endian floats (positions, samples) into `out`.
    bool ReadFloats(float* out, size_t count) {
        if (count > SIZE_MAX / sizeof(float)) return Fail();
        return ReadLEArray(out, count);
    }

    // Reads a NUL-terminated string. Copies at most capacity-1 bytes into `out`
    // and always terminates it (when capacity > 0); the cursor moves past the
    // whole string and its NUL. Fails when no NUL lies inside the bytes left.
    // `fullLength` (optional) receives the string's length without the NUL.
    bool ReadString(char* out, size_t capacity, size_t* fullLength = nullptr) {
        if (failed_ || pos_ == length_) return Fail();
        const void* nul = std::memchr(data_ + pos_, 0, length_ - pos_);
        if (!nul) return Fail();
        size_t len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (data_ + pos_));
        if (capacity > 0) {
            size_t copy = len < capacity - 1 ? len : capacity - 1;
            std::memcpy(out, data_ + pos_, copy);
            out[copy] = '\0';
        }
        if (fullLength) *fullLength = len;
        pos_ += len + 1;
        return true;
    }

    // True when `n` more bytes can be read.
    bool Have(size_t n) const { return !failed_ && n <= length_ - pos_; }
    // True when `count` elements of `size` bytes fit in what is left.
    bool HaveElements(size_t count, size_t size) const {
        return !failed_ && (size == 0 || count <= (length_ - pos_) / size);
    }
    size_t Position() const { return pos_; }
    size_t Remaining() const { return failed_ ? 0 : length_ - pos_; }
    bool Ok() const { return !failed_; }
    bool Fail() {
        failed_ = true;
        return false;
    }

private:
    template <typename T>
    bool ReadLE(T* v) {
        return ReadLEArray(v, 1);
    }
    template <typename T>
    bool ReadLEArray(T* out, size_t count) {
        size_t n = count * sizeof(T);
        if (!Have(n)) return Fail();
        if (n) std::memcpy(out, data_ + pos_, n);
        if constexpr (kBigEndianMachine)
            for (size_t i = 0; i < count; ++i) ReorderWireBytes(&out[i], sizeof(T));
        pos_ += n;
        return true;
    }

    const uint8_t* data_;
    size_t length_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// Little-endian writer into a caller's buffer of fixed capacity. Like the
// reader it refuses, and stays failed, rather than write past the end.
class ByteWriter {
public:
    ByteWriter(void* data, size_t capacity) : data_(static_cast<uint8_t*>(data)), capacity_(data ? capacity : 0) {}

    bool WriteBytes(const void* in, size_t n) {
        if (failed_ || n > capacity_ - pos_) return Fail();
        if (n) std::memcpy(data_ + pos_, in, n);
        pos_ += n;
        return true;
    }
    bool WriteZeros(size_t n) {
        if (failed_ || n > capacity_ - pos_) return Fail();
        std::memset(data_ + pos_, 0, n);
        pos_ += n;
        return true;
    }
    bool WriteU8(uint8_t v) { return WriteBytes(&v, 1); }
    bool WriteU16(uint16_t v) { return WriteLE(v); }
    bool WriteU32(uint32_t v) { return WriteLE(v); }
    bool WriteU64(uint64_t v) { return WriteLE(v); }
    bool WriteI32(int32_t v) { return WriteLE(v); }
    // Floats and doubles go by reference and are copied as bytes: passing them
    // by value through the 32-bit x87 unit would quiet a signalling NaN.
    bool WriteFloat(const float& v) { return WriteLE(v); }
    bool WriteDouble(const double& v) { return WriteLE(v); }
    bool WriteFloats(const float* v, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (!WriteLE(v[i])) return false;
        return true;
    }
    // Writes the text and its NUL.
    bool WriteString(const char* s) { return WriteBytes(s, std::strlen(s) + 1); }
    // Writes the text into a fixed field of `width` bytes, cut to width-1 and
    // zero-padded, as the identity and host info name fields are.
    bool WriteFixedString(const char* s, size_t width) {
        if (width == 0) return true;
        size_t len = std::strlen(s);
        if (len > width - 1) len = width - 1;
        return WriteBytes(s, len) && WriteZeros(width - len);
    }

    size_t Position() const { return pos_; }
    bool Ok() const { return !failed_; }
    bool Fail() {
        failed_ = true;
        return false;
    }

private:
    template <typename T>
    bool WriteLE(const T& v) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        ReorderWireBytes(b, sizeof(T));
        return WriteBytes(b, sizeof(T));
    }

    uint8_t* data_;
    size_t capacity_;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace kestro
