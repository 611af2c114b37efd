// The cursor every decoder reads through: its bounds and its sticky failure
// are what keep hostile input from reaching past the received bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "protocol/ByteReader.h"

using kestro::ByteReader;
using kestro::ByteWriter;

TEST(ByteReader, AnyShortReadFailsEveryLaterRead) {
    const uint8_t bytes[6] = {1, 0, 0, 0, 7, 8};
    struct Case {
        const char* name;
        bool (*shortRead)(ByteReader&);
    } cases[] = {
        {"ReadBytes",
         [](ByteReader& r) {
             uint8_t b[8];
             return r.ReadBytes(b, sizeof(b));
         }},
        {"Skip", [](ByteReader& r) { return r.Skip(7); }},
        {"ReadU64",
         [](ByteReader& r) {
             uint64_t v;
             return r.ReadU64(&v);
         }},
        {"ReadFloats",
         [](ByteReader& r) {
             float f[2];
             return r.ReadFloats(f, 2);
         }},
        {"ReadString without NUL",
         [](ByteReader& r) {
             char s[8];
             return r.ReadString(s, sizeof(s));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteReader r(bytes, sizeof(bytes));
        int32_t first = 0;
        ASSERT_TRUE(r.ReadI32(&first));
        EXPECT_EQ(first, 1);
        ASSERT_FALSE(c.shortRead(r));  // for the string: bytes 7, 8 hold no NUL
        // The two bytes that are left must not be readable after the failure.
        uint8_t b = 0;
        EXPECT_FALSE(r.ReadU8(&b));
        EXPECT_FALSE(r.Ok());
        EXPECT_EQ(r.Remaining(), 0u);
    }
}

TEST(ByteReader, StringsAreCutToTheFieldButTheCursorPassesTheWholeText) {
    std::vector<uint8_t> bytes(300, 'a');
    bytes.push_back(0);
    bytes.push_back(42);
    ByteReader r(bytes.data(), bytes.size());
    char name[256];
    size_t full = 0;
    ASSERT_TRUE(r.ReadString(name, sizeof(name), &full));
    EXPECT_EQ(full, 300u);
    EXPECT_EQ(std::strlen(name), 255u);
    uint8_t next = 0;
    ASSERT_TRUE(r.ReadU8(&next));
    EXPECT_EQ(next, 42);
}

TEST(ByteReader, CountsAreCheckedAgainstTheBytesLeftWithoutOverflow) {
    // From position 4, `pos + n` wraps for n near SIZE_MAX and a check written
    // that way would pass; at position 0 the fault cannot show.
    const uint8_t bytes[16] = {};
    const size_t huge = SIZE_MAX - 2;  // from position 4, 4 + huge wraps to 1
    for (size_t at : {size_t{0}, size_t{4}}) {
        SCOPED_TRACE(at);
        ByteReader r(bytes, sizeof(bytes));
        ASSERT_TRUE(r.Skip(at));
        const size_t left = sizeof(bytes) - at;
        EXPECT_TRUE(r.Have(left));
        EXPECT_FALSE(r.Have(left + 1));
        EXPECT_FALSE(r.Have(SIZE_MAX));
        EXPECT_FALSE(r.Have(huge));
        EXPECT_TRUE(r.HaveElements(left / 4, 4));
        EXPECT_FALSE(r.HaveElements(left / 4 + 1, 4));
        EXPECT_FALSE(r.HaveElements(SIZE_MAX / 4 + 2, 4));  // count * size would wrap
        EXPECT_TRUE(r.Ok());                                // asking is not reading
        // Reads of such sizes fail, touch nothing and fail the reader.
        uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_FALSE(r.ReadBytes(out, huge));
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_FALSE(r.Ok());
        ByteReader s(bytes, sizeof(bytes));
        ASSERT_TRUE(s.Skip(at));
        EXPECT_FALSE(s.Skip(huge));
        EXPECT_EQ(s.Remaining(), 0u);
    }
}

TEST(ByteReader, AStringIntoNoRoomIsSkippedWhole) {
    const uint8_t bytes[] = {'a', 'b', 'c', 0, 42};
    ByteReader r(bytes, sizeof(bytes));
    char untouched = 'x';
    size_t full = 0;
    ASSERT_TRUE(r.ReadString(&untouched, 0, &full));
    EXPECT_EQ(untouched, 'x');  // no room: not even the terminator is written
    EXPECT_EQ(full, 3u);
    uint8_t next = 0;
    ASSERT_TRUE(r.ReadU8(&next));
    EXPECT_EQ(next, 42);
}

TEST(ByteWriter, RefusesToWritePastItsCapacityAndStaysFailed) {
    uint8_t buffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ByteWriter w(buffer, 5);
    ASSERT_TRUE(w.WriteU32(0x04030201u));
    EXPECT_FALSE(w.WriteU16(7));
    EXPECT_FALSE(w.WriteU8(9));  // one byte would fit, but the writer has failed
    EXPECT_EQ(w.Position(), 4u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(buffer[4], 0xEE);
    EXPECT_EQ(buffer[5], 0xEE);
}

TEST(ByteWriter, FixedStringsAreCutTerminatedAndZeroPadded) {
    uint8_t field[8];
    std::memset(field, 0xEE, sizeof(field));
    ByteWriter w(field, sizeof(field));
    ASSERT_TRUE(w.WriteFixedString("KestroLib", sizeof(field)));
    EXPECT_EQ(std::memcmp(field, "KestroL", 7), 0);
    EXPECT_EQ(field[7], 0);
}
