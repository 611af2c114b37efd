// Version, packed timecode and packed identifiers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KestroLib.h"

namespace {

// Hours go in the top byte and frames in the lowest, so Pack(1, 2, 3, 4) is 0x01020304. Nothing is
// masked: a minute, second or frame above 255 would spill into the field above it.
constexpr unsigned Pack(unsigned h, unsigned m, unsigned s, unsigned f) {
    return h << 24 | m << 16 | s << 8 | f;
}

TEST(Timecode, StringifyTable) {
    const struct {
        unsigned timecode;
        unsigned subframe;
        int size;
        ResultCode result;
        const char* text;
    } cases[] = {
        {Pack(1, 2, 3, 4), 0, 14, Result_Ok, "01:02:03:04.0"},
        // 13 characters need 14 bytes; with 13 the text is cut to 12 and a NUL.
        {Pack(1, 2, 3, 4), 0, 13, Result_BadArgument, "01:02:03:04."},
        {Pack(1, 2, 3, 4), 0, 1, Result_BadArgument, ""},
        {Pack(255, 0, 0, 0), 0, 32, Result_Ok, "255:00:00:00.0"},
        {Pack(23, 59, 59, 29), 12, 32, Result_Ok, "23:59:59:29.12"},
    };
    for (const auto& c : cases) {
        char buffer[40];
        // The '#' fill makes a stray write visible. The largest size in the table is 32, so
        // buffer[c.size] stays inside these 40 bytes.
        std::memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(KestroHelper::TimecodeStringify(c.timecode, c.subframe, buffer, c.size), c.result) << c.text;
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer for " << c.text;
    }
}

// Without a buffer or a positive size there is no room even for the NUL, so the call must fail and
// leave the bytes alone.
TEST(Timecode, StringifyWithoutRoom) {
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(KestroHelper::TimecodeStringify(Pack(1, 2, 3, 4), 0, nullptr, 14), Result_BadArgument);
    EXPECT_EQ(KestroHelper::TimecodeStringify(Pack(1, 2, 3, 4), 0, buffer, 0), Result_BadArgument);
    EXPECT_EQ(KestroHelper::TimecodeStringify(Pack(1, 2, 3, 4), 0, buffer, -5), Result_BadArgument);
    // No NUL was written, so the length is given explicitly.
    EXPECT_EQ(std::string(buffer, 4), "####");
}

TEST(Timecode, DecodeAnySubset) {
    int h = -1, m = -1, s = -1, f = -1, sub = -1;
    // The hours byte has its top bit set, so a sign-extending decode would give -1 here instead of
    // 255.
    EXPECT_TRUE(KestroHelper::DecodeTimecode(Pack(255, 2, 3, 4), 12, &h, &m, &s, &f, &sub));
    EXPECT_EQ(h, 255);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(s, 3);
    EXPECT_EQ(f, 4);
    EXPECT_EQ(sub, 12);

    // Each output pointer may be null. The third one takes the seconds, 7 in this timecode.
    int only = -1;
    EXPECT_TRUE(KestroHelper::DecodeTimecode(Pack(9, 8, 7, 6), 5, nullptr, nullptr, &only, nullptr, nullptr));
    EXPECT_EQ(only, 7);
    EXPECT_TRUE(KestroHelper::DecodeTimecode(Pack(9, 8, 7, 6), 5, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// The upper 16 bits decode as signed and the lower 16 as unsigned: -1 is 0xffffffff, which gives
// -1 and 65535.
TEST(Identifiers, DecodeTable) {
    const struct {
        int id;
        int upper, lower;
    } cases[] = {
        {3 << 16 | 5, 3, 5},        {-1, -1, 65535}, {static_cast<int>(0x80000000u), -32768, 0},
        {0x7fffffff, 32767, 65535}, {0, 0, 0},
    };
    for (const auto& c : cases) {
        int upper = 99, lower = 99;
        KestroHelper::DecodeID(c.id, &upper, &lower);
        EXPECT_EQ(upper, c.upper) << c.id;
        EXPECT_EQ(lower, c.lower) << c.id;
        int half = 99;
        KestroHelper::DecodeID(c.id, nullptr, &half);
        EXPECT_EQ(half, c.lower);
        KestroHelper::DecodeID(c.id, &half, nullptr);
        EXPECT_EQ(half, c.upper);
    }
}

TEST(Version, IsThreeZeroZeroZero) {
    // The fifth byte is a guard: the version fills four bytes and must leave this 9 in place.
    unsigned char v[5] = {9, 9, 9, 9, 9};
    EXPECT_EQ(KestroHelper::KestroVersion(v), Result_Ok);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], 0);
    EXPECT_EQ(v[3], 0);
    EXPECT_EQ(v[4], 9);
    EXPECT_EQ(KestroHelper::KestroVersion(nullptr), Result_Ok);
}

}  // namespace
