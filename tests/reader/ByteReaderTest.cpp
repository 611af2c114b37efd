// The cursor every decoder reads through: its bounds and its sticky failure
// are what keep hostile input from reaching past the received bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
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
        {"ReadFloatRun",
         [](ByteReader& r) {
             std::vector<float> f(2);
             return r.ReadFloatRun(f.data(), 2);
         }},
        {"ReadBlocks", [](ByteReader& r) { return r.ReadBlocks<4>(2, [](size_t, const kestro::FixedBlock<4>&) {}); }},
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

// The string is copied as it is scanned: every length around the room the
// field has, and a NUL at either end of what is left.
TEST(ByteReader, StringsOfEveryLengthAroundTheFieldsRoom) {
    for (size_t length : {0u, 1u, 6u, 7u, 8u, 9u, 40u}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> bytes(length, 'x');
        bytes.push_back(0);
        bytes.push_back(42);
        ByteReader r(bytes.data(), bytes.size());
        char field[8];
        std::memset(field, '#', sizeof(field));
        size_t full = 99;
        ASSERT_TRUE(r.ReadString(field, sizeof(field), &full));
        EXPECT_EQ(full, length);
        EXPECT_EQ(std::string(field), std::string(length < 7 ? length : 7, 'x'));
        EXPECT_EQ(r.Remaining(), 1u);
        // The same text without its NUL fails, leaving the field a string.
        ByteReader cut(bytes.data(), length);
        std::memset(field, '#', sizeof(field));
        EXPECT_FALSE(cut.ReadString(field, sizeof(field)));
        EXPECT_LT(std::strlen(field), sizeof(field));
        EXPECT_FALSE(cut.Ok());
    }
}

// Runs of floats and of blocks, for every count up to a few chunks: the same
// values as one plain read, the cursor at the same place, nothing written
// past the count; short runs keep what is whole and fail the reader.
TEST(ByteReader, RunsOfFloatsAndBlocksMatchThePlainReadForEveryCount) {
    std::vector<float> wire(48);
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = 0.5f + static_cast<float>(i);
    const float kUntouched = -7.0f;
    for (size_t count = 0; count <= 41; ++count) {
        SCOPED_TRACE(count);
        std::vector<float> plain(count + 8, kUntouched), run(count + 8, kUntouched), blocks(count + 8, kUntouched);
        ByteReader a(wire.data(), wire.size() * sizeof(float)), b = a, c = a;
        ASSERT_TRUE(a.ReadFloats(plain.data(), count));
        ASSERT_TRUE(b.ReadFloatRun(run.data(), count));
        size_t visits = 0;
        ASSERT_TRUE(c.ReadBlocks<sizeof(float)>(count, [&](size_t i, const kestro::FixedBlock<sizeof(float)>& f) {
            EXPECT_EQ(i, visits++);
            f.Load<0>(&blocks[i]);
        }));
        EXPECT_EQ(run, plain);
        EXPECT_EQ(blocks, plain);
        EXPECT_EQ(plain[count], kUntouched);
        EXPECT_EQ(b.Position(), a.Position());
        EXPECT_EQ(c.Position(), a.Position());

        // Only count - 1 floats and half of the next are left.
        const size_t have = count * sizeof(float) - (count ? 2 : 0);
        ByteReader shortRun(wire.data(), have), shortBlocks(wire.data(), have);
        std::vector<float> got(count + 8, kUntouched);
        EXPECT_EQ(shortRun.ReadFloatRun(got.data(), count), count == 0);
        EXPECT_EQ(shortRun.Ok(), count == 0);
        visits = 0;
        EXPECT_EQ(shortBlocks.ReadBlocks<sizeof(float)>(
                      count, [&](size_t, const kestro::FixedBlock<sizeof(float)>&) { ++visits; }),
                  count == 0);
        EXPECT_EQ(visits, count ? count - 1 : 0);  // the whole ones, as one by one
        EXPECT_EQ(shortBlocks.Ok(), count == 0);
    }
}

// Blocks that reach into the next one: every block of a run but the last is
// handed wide, the last narrow, so nothing past the run is ever read, also
// when the run is cut. Each case's bytes are a buffer of exactly that size,
// so that the address sanitizer sees any read past them.
TEST(ByteReader, BlocksThatReachAheadStayInsideTheirRun) {
    constexpr size_t kBlock = 4, kAhead = 2;
    for (size_t count = 0; count <= 41; ++count) {
        for (bool cut : {false, true}) {
            SCOPED_TRACE(testing::Message() << count << (cut ? " cut" : " whole"));
            std::vector<uint8_t> bytes(count * kBlock - (cut && count ? kAhead : 0));
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
            ByteReader r(bytes.data(), bytes.size());
            std::vector<size_t> wide, narrow;
            const bool ok = r.ReadBlocksAhead<kBlock, kAhead>(count, [&](size_t i, const auto& block) {
                uint8_t got[kBlock + kAhead] = {};
                constexpr bool kWide =
                    std::is_same_v<std::decay_t<decltype(block)>, kestro::FixedBlock<kBlock + kAhead>>;
                if constexpr (kWide) {
                    block.template Load<0>(&got);
                    wide.push_back(i);
                } else {
                    block.template Load<0>(reinterpret_cast<uint8_t(*)[kBlock]>(got));
                    narrow.push_back(i);
                }
                EXPECT_EQ(std::memcmp(got, bytes.data() + i * kBlock, kWide ? kBlock + kAhead : kBlock), 0) << i;
            });
            const size_t whole = cut && count ? count - 1 : count;
            EXPECT_EQ(ok, whole == count);
            EXPECT_EQ(r.Ok(), whole == count);
            std::vector<size_t> wantWide, wantNarrow;
            for (size_t i = 0; i + 1 < whole; ++i) wantWide.push_back(i);
            if (whole > 0) wantNarrow.push_back(whole - 1);
            EXPECT_EQ(wide, wantWide);
            EXPECT_EQ(narrow, wantNarrow);
        }
    }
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
