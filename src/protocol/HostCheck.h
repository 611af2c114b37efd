// The host check: the client sends 8 random challenge bytes, a genuine host
// answers with them enciphered by XTEA under the shared 128-bit key, XORed
// with the challenge. The key is a process-wide setting shared by the client
// engines; the test host holds its own copy.
#pragma once

#include <cstdint>

namespace kestro {

constexpr int kChallengeBytes = 8;
constexpr int kHostCheckReplyBytes = 9;  // byte 0 unused, bytes 1..8 the answer

// XTEA, 32 cycles, standard delta and key schedule; enciphers v in place.
void XteaEncipher(uint32_t v[2], const uint32_t key[4]);

// The 8 answer bytes a host holding `key` sends for `challenge`.
void HostCheckAnswer(const uint8_t challenge[kChallengeBytes], const uint32_t key[4], uint8_t answer[kChallengeBytes]);

// The built-in key, used until KestroHelper::SetHostCheckKey replaces it.
void DefaultHostCheckKey(uint32_t key[4]);
// The key in force now (a copy, taken under the setting's lock).
void CurrentHostCheckKey(uint32_t key[4]);

}  // namespace kestro
