// The host check's cipher against fixed vectors. The client and the test host
// share HostCheckAnswer, so a fault in it would pass every connection test;
// these constants come from outside the code under test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "protocol/HostCheck.h"

namespace {

// Published XTEA test vectors, 32 cycles. Each 8-byte block is read as two
// big-endian words, the key as four.
TEST(HostCheck, XteaMatchesThePublishedVectors) {
    const struct {
        uint32_t key[4];
        uint32_t plain[2];
        uint32_t cipher[2];
    } vectors[] = {
        {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x41424344, 0x45464748}, {0x497df3d0, 0x72612cb5}},
        {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x41414141, 0x41414141}, {0xe78f2d13, 0x744341d8}},
        {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x5a5b6e27, 0x8948d77f}, {0x41414141, 0x41414141}},
        {{0, 0, 0, 0}, {0x41424344, 0x45464748}, {0xa0390589, 0xf8b8efa5}},
        {{0, 0, 0, 0}, {0x41414141, 0x41414141}, {0xed23375a, 0x821a8c2d}},
        {{0, 0, 0, 0}, {0x70e1225d, 0x6e4e7655}, {0x41414141, 0x41414141}},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain[0]);
        uint32_t block[2] = {v.plain[0], v.plain[1]};
        kestro::XteaEncipher(block, v.key);
        EXPECT_EQ(block[0], v.cipher[0]);
        EXPECT_EQ(block[1], v.cipher[1]);
    }
}

// One challenge and the answer a genuine host gives under the built-in key:
// the challenge as two little-endian words, enciphered, XORed with itself,
// stored little-endian. Worked out apart from this code.
TEST(HostCheck, FixedChallengeUnderTheBuiltInKey) {
    const uint8_t challenge[kestro::kChallengeBytes] = {0x4b, 0x65, 0x73, 0x74, 0x72, 0x6f, 0x21, 0xfe};
    const uint8_t expected[kestro::kChallengeBytes] = {0xff, 0x0c, 0x0d, 0x63, 0xc9, 0xa2, 0x28, 0xca};
    const uint32_t builtIn[4] = {0x4B455354u, 0x524F4C49u, 0x42484F53u, 0x54434B31u};
    uint32_t key[4];
    kestro::DefaultHostCheckKey(key);
    EXPECT_EQ(std::memcmp(key, builtIn, sizeof(key)), 0);
    uint8_t answer[kestro::kChallengeBytes];
    kestro::HostCheckAnswer(challenge, key, answer);
    EXPECT_EQ(std::memcmp(answer, expected, sizeof(answer)), 0);
}

}  // namespace
