/*
 * Answers a host challenge by enciphering its 8 bytes as two little-endian words and mixing the
 * originals back in, and holds the process-wide key for it. The answer function takes its key as a
 * parameter; the stored key is copied in and out whole under one mutex, so a reader never sees
 * half of a new key.
 */
#include "protocol/HostCheck.h"

#include <cstring>
#include <mutex>

#include "KestroLib.h"

namespace kestro {
namespace {

// Built-in default; applications with their own hosts set another one.
constexpr uint32_t kDefaultKey[4] = {0x4B455354u, 0x524F4C49u, 0x42484F53u, 0x54434B31u};

std::mutex keyMutex;  // guards key
uint32_t key[4] = {kDefaultKey[0], kDefaultKey[1], kDefaultKey[2], kDefaultKey[3]};

// Shifts make the result independent of the machine's byte order: bytes 01 02 03 04 give
// 0x04030201.
uint32_t LoadLE32(const uint8_t* b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void StoreLE32(uint32_t v, uint8_t* b) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

void XteaEncipher(uint32_t v[2], const uint32_t k[4]) {
    const uint32_t delta = 0x9E3779B9u;
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (int cycle = 0; cycle < 32; ++cycle) {
        // The key word is chosen by sum before it advances here, and after it for v1, so the order
        // of these three lines matters. In the first cycle sum is 0 and picks k[0]; then
        // 0x9E3779B9 picks k[3].
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
        sum += delta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void HostCheckAnswer(const uint8_t challenge[kChallengeBytes], const uint32_t k[4], uint8_t answer[kChallengeBytes]) {
    uint32_t words[2] = {LoadLE32(challenge), LoadLE32(challenge + 4)};
    // Enciphering works in place, so the challenge words are kept apart for the XOR below.
    uint32_t enciphered[2] = {words[0], words[1]};
    XteaEncipher(enciphered, k);
    StoreLE32(enciphered[0] ^ words[0], answer);
    StoreLE32(enciphered[1] ^ words[1], answer + 4);
}

void DefaultHostCheckKey(uint32_t out[4]) {
    std::memcpy(out, kDefaultKey, sizeof(kDefaultKey));
}

void CurrentHostCheckKey(uint32_t out[4]) {
    std::lock_guard<std::mutex> lock(keyMutex);
    std::memcpy(out, key, sizeof(key));
}

}  // namespace kestro

namespace KestroHelper {

ResultCode SetHostCheckKey(const uint32_t newKey[4]) {
    if (!newKey) return Result_BadArgument;
    std::lock_guard<std::mutex> lock(kestro::keyMutex);
    std::memcpy(kestro::key, newKey, sizeof(kestro::key));
    return Result_Ok;
}

}  // namespace KestroHelper

// Logs a null key, which SetHostCheckKey reports only by its result.
KESTRO_C_API ResultCode Kestro_SetHostCheckKey(const unsigned int newKey[4]) {
    if (!newKey) {
        KestroHelper::LogMessage(Verbosity_Error, "Kestro_SetHostCheckKey: Key cannot be null.");
        return Result_BadArgument;
    }
    uint32_t k[4] = {newKey[0], newKey[1], newKey[2], newKey[3]};
    return KestroHelper::SetHostCheckKey(k);
}
