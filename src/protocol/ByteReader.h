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
#include <type_traits>

#include "protocol/ByteOrder.h"

namespace kestro {

// The reads are a bounds test and a copy; they are forced inline so that a
// decoder's cursor can stay in registers instead of going through memory
// around a call for every field.
#define KESTRO_READER_INLINE __attribute__((always_inline))

// N bytes of what arrived, handed out by a ByteReader that checked them: the
// fields are loaded at constant offsets, each proven inside the block at
// compile time, so records a frame holds by the thousand cost one bounds
// check per run instead of one per field. A block points into the reader's
// bytes and is valid while they are; one not (yet) read holds zeros.
template <size_t N>
class FixedBlock {
public:
    FixedBlock() : bytes_(kZeros) {}

    // Copies the field's bytes straight into `*out`. Floats never travel as
    // values: on a 32-bit x87 build a float returned or assigned by value can
    // lose its bit pattern (a signalling NaN comes out quiet).
    template <size_t Offset, typename T>
    KESTRO_READER_INLINE void Load(T* out) const {
        static_assert(Offset + sizeof(T) <= N, "a field lies inside its block");
        uint8_t raw[sizeof(T)];
        std::memcpy(raw, bytes_ + Offset, sizeof(T));
        ReorderWireBytes(raw, sizeof(T));
        std::memcpy(out, raw, sizeof(T));
    }
    // An integer field by value.
    template <typename T, size_t Offset>
    KESTRO_READER_INLINE T Get() const {
        static_assert(std::is_integral<T>::value, "floats are taken with Load, never by value");
        T value;
        Load<Offset>(&value);
        return value;
    }
    // Count 4-byte fields from Offset on, copied into the first Count * 4
    // bytes of `*out`: for a record that starts with the same fields, in the
    // same order and without padding (its caller proves that with offsetof).
    // One copy of a run costs a few vector moves where field by field costs
    // a load and a store each.
    template <size_t Offset, size_t Count, typename Record>
    KESTRO_READER_INLINE void LoadWords(Record* out) const {
        static_assert(Offset + Count * 4 <= N, "the fields lie inside their block");
        static_assert(Count * 4 <= sizeof(Record) && std::is_trivially_copyable<Record>::value,
                      "the fields fit the record");
        if constexpr (!kBigEndianMachine) {
            // The wire's order is the machine's: straight across, no copy
            // between (which the compiler does not always see through).
            std::memcpy(static_cast<void*>(out), bytes_ + Offset, Count * 4);
        } else {
            uint8_t raw[Count * 4];
            std::memcpy(raw, bytes_ + Offset, sizeof(raw));
            for (size_t i = 0; i < Count; ++i) ReorderWireBytes(raw + 4 * i, 4);
            std::memcpy(static_cast<void*>(out), raw, sizeof(raw));
        }
    }

private:
    friend class ByteReader;
    explicit FixedBlock(const uint8_t* bytes) : bytes_(bytes) {}
    static constexpr uint8_t kZeros[N] = {};
    const uint8_t* bytes_;
};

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
    KESTRO_READER_INLINE bool Skip(size_t n) {
        if (!Have(n)) return Fail();
        pos_ += n;
        return true;
    }
    KESTRO_READER_INLINE bool ReadU8(uint8_t* v) { return ReadBytes(v, 1); }
    KESTRO_READER_INLINE bool ReadU16(uint16_t* v) { return ReadLE(v); }
    KESTRO_READER_INLINE bool ReadU32(uint32_t* v) { return ReadLE(v); }
    KESTRO_READER_INLINE bool ReadU64(uint64_t* v) { return ReadLE(v); }
    KESTRO_READER_INLINE bool ReadI32(int32_t* v) { return ReadLE(v); }
    KESTRO_READER_INLINE bool ReadFloat(float* v) { return ReadLE(v); }
    KESTRO_READER_INLINE bool ReadDouble(double* v) { return ReadLE(v); }

    // Reads `count` little-endian floats (positions, samples) into `out`.
    KESTRO_READER_INLINE bool ReadFloats(float* out, size_t count) {
        if (count > SIZE_MAX / sizeof(float)) return Fail();
        return ReadLEArray(out, count);
    }

    // ReadFloats for the short runs of a channel's samples: fixed copies of
    // eight floats, the last one overlapping the one before, so that no copy
    // has a length known only at run time. The compiler turns such a copy,
    // bounded by a small capacity, into a string move (rep movs) whose
    // start-up costs more than the few dozen floats.
    KESTRO_READER_INLINE bool ReadFloatRun(float* out, size_t count) {
        if constexpr (kBigEndianMachine) {
            return ReadFloats(out, count);
        } else {
            if (!HaveElements(count, sizeof(float))) return Fail();
            const uint8_t* const from = data_ + pos_;
            constexpr size_t kChunk = 8, kHalf = 4;
            if (count >= kChunk) {
                for (size_t i = 0; i + kChunk <= count; i += kChunk)
                    std::memcpy(out + i, from + i * sizeof(float), kChunk * sizeof(float));
                const size_t last = count - kChunk;
                std::memcpy(out + last, from + last * sizeof(float), kChunk * sizeof(float));
            } else if (count >= kHalf) {
                const size_t last = count - kHalf;
                std::memcpy(out, from, kHalf * sizeof(float));
                std::memcpy(out + last, from + last * sizeof(float), kHalf * sizeof(float));
            } else {
                for (size_t i = 0; i < count; ++i) std::memcpy(out + i, from + i * sizeof(float), sizeof(float));
            }
            pos_ += count * sizeof(float);
            return true;
        }
    }

    // Reads a NUL-terminated string. Copies at most capacity-1 bytes into `out`
    // and always terminates it (when capacity > 0); the cursor moves past the
    // whole string and its NUL. Fails when no NUL lies inside the bytes left
    // (`out` then holds what was scanned, terminated). `fullLength`
    // (optional) receives the string's length without the NUL.
    KESTRO_READER_INLINE bool ReadString(char* out, size_t capacity, size_t* fullLength = nullptr) {
        if (failed_ || pos_ == length_) {
            if (capacity > 0) out[0] = '\0';
            return Fail();
        }
        const uint8_t* text = data_ + pos_;
        const size_t left = length_ - pos_;
        const size_t room = capacity > 0 ? capacity - 1 : 0;
        // Names are short: each byte is copied as it is scanned, which costs
        // less than finding the end and copying in two library calls.
        size_t len = 0;
        while (len < left && len < room && text[len] != 0) {
            out[len] = static_cast<char>(text[len]);
            ++len;
        }
        if (capacity > 0) out[len] = '\0';
        if (len < left && text[len] != 0) {
            // Longer than the room: the rest is only looked through for its end.
            const void* nul = std::memchr(text + len, 0, left - len);
            if (!nul) return Fail();
            len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - text);
        } else if (len == left) {
            return Fail();
        }
        if (fullLength) *fullLength = len;
        pos_ += len + 1;
        return true;
    }

    // The next N bytes as a block (see FixedBlock); a short read fails the
    // reader and leaves `*out` as it was.
    template <size_t N>
    KESTRO_READER_INLINE bool ReadBlock(FixedBlock<N>* out) {
        if (!Have(N)) return Fail();
        *out = FixedBlock<N>(data_ + pos_);
        pos_ += N;
        return true;
    }
    // The next `count` blocks of N bytes, checked once as a run: calls
    // `visit(i, block)` for each in order. When the bytes left hold fewer,
    // the whole ones are visited (as reading them one by one would), then the
    // reader fails.
    template <size_t N, class Visit>
    KESTRO_READER_INLINE bool ReadBlocks(size_t count, Visit&& visit) {
        return ReadBlocksAhead<N, 0>(count, visit);
    }

    // ReadBlocks for a visitor that can use the bytes just past a block:
    // every block but the last is handed as a FixedBlock<N + Ahead>, its own
    // bytes and the start of the next one (all inside the checked run), the
    // last as a FixedBlock<N>. A visitor can then copy a record that is a
    // little longer than its wire form in whole words.
    template <size_t N, size_t Ahead, class Visit>
    KESTRO_READER_INLINE bool ReadBlocksAhead(size_t count, Visit&& visit) {
        static_assert(N > 0, "a block has bytes");
        static_assert(Ahead <= N, "the bytes ahead lie in the next block");
        if (failed_) return false;
        const size_t whole = (length_ - pos_) / N;
        const size_t n = count < whole ? count : whole;
        // The visitor's stores could alias the reader's members, so the run's
        // start is held in a local.
        const uint8_t* const run = n > 0 ? data_ + pos_ : nullptr;
        for (size_t i = 0; i + 1 < n; ++i) visit(i, FixedBlock<N + Ahead>(run + i * N));
        if (n > 0) visit(n - 1, FixedBlock<N>(run + (n - 1) * N));
        pos_ += n * N;
        return n == count || Fail();
    }

    // True when `n` more bytes can be read.
    KESTRO_READER_INLINE bool Have(size_t n) const { return !failed_ && n <= length_ - pos_; }
    // True when `count` elements of `size` bytes fit in what is left.
    KESTRO_READER_INLINE bool HaveElements(size_t count, size_t size) const {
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
    KESTRO_READER_INLINE bool ReadLE(T* v) {
        return ReadLEArray(v, 1);
    }
    template <typename T>
    KESTRO_READER_INLINE bool ReadLEArray(T* out, size_t count) {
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
