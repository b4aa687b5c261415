/*
 * Tests the helpers in util: pack writes values big-endian into a buffer as a format string of
 * letters and counts directs and returns the bytes written, unpack reads them back, then string
 * trimming, bracket and affix checks, day-count and year/day-of-year conversion, the millisecond
 * counter and the assertion message.
 */
#include "util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

// Filled with 0xAA so bytes that pack leaves alone can be told from zeros it wrote.
std::vector<unsigned char> buf(size_t n)
{
    return std::vector<unsigned char>(n, 0xAA);
}

TEST(Pack, CommonReplyIsLengthThenStatus)
{
    auto b = buf(16);
    // w takes a value written as four bytes (4 gives 00 00 00 04) and i a two's-complement int (-2
    // gives FF FF FF FE), eight bytes in all.
    ASSERT_EQ(pack(b.data(), "wi", 4u, -2), 8);
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 8),
              (std::vector<unsigned char>{0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE}));
}

TEST(Pack, CountedBytesFollowTheHeader)
{
    auto b = buf(32);
    const unsigned char hello[] = {0x68, 0x65, 0x6C, 0x6C, 0x6F};
    ASSERT_EQ(pack(b.data(), "wi:b", 9u, 0, 5, hello), 13);
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 13),
              (std::vector<unsigned char>{0, 0, 0, 9, 0, 0, 0, 0, 0x68, 0x65, 0x6C, 0x6C, 0x6F}));
}

TEST(Pack, EveryPointerLetterIsBigEndian)
{
    auto b = buf(64);
    const double d = 1.0;
    const float f = -2.0f;
    const int64_t l = 0x0102030405060708LL;
    const int32_t s = -1;
    const uint32_t u = 0xDEADBEEF;
    // Letters d, f, l, s and u take pointers; 1.0 is the IEEE pattern 3FF0 followed by six zero
    // bytes, 8+4+8+4+4 = 28.
    ASSERT_EQ(pack(b.data(), "dflsu", &d, &f, &l, &s, &u), 8 + 4 + 8 + 4 + 4);
    EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 28),
              (std::vector<unsigned char>{0x3F, 0xF0, 0, 0, 0, 0, 0, 0,           // 1.0
                                          0xC0, 0, 0, 0,                          // -2.0f
                                          1, 2, 3, 4, 5, 6, 7, 8,                 // long
                                          0xFF, 0xFF, 0xFF, 0xFF,                 // -1
                                          0xDE, 0xAD, 0xBE, 0xEF}));
}

TEST(Pack, CountRules)
{
    auto b = buf(16);
    // A count before w is consumed and ignored.
    EXPECT_EQ(pack(b.data(), ":w", 7, 1u), 4);
    EXPECT_EQ(b[3], 1);
    // A count of zero or less writes nothing but still takes the pointer.
    const int32_t v[] = {5};
    EXPECT_EQ(pack(b.data(), ":s", 0, v), 0);
    // With -3 nothing is written, but v is still consumed, so the 1 goes to i and the total is
    // four bytes.
    EXPECT_EQ(pack(b.data(), ":si", -3, v, 1), 4);
    const int32_t three[] = {1, 2, 3};
    EXPECT_EQ(pack(b.data(), ":s", 3, three), 12);
    EXPECT_EQ(b[11], 3);
}

TEST(Pack, UnknownLetterStopsAfterWhatWasWritten)
{
    auto b = buf(16);
    // An unknown letter, or a colon with no letter after it, returns -1, yet bytes already written
    // stay in the buffer.
    EXPECT_EQ(pack(b.data(), "wx", 1u), -1);
    EXPECT_EQ(b[3], 1);  // the w before the bad letter was written
    EXPECT_EQ(pack(b.data(), "w:", 1u, 1), -1);
}

TEST(Unpack, ReadsWhatPackWrote)
{
    auto b = buf(64);
    const double d[] = {1.0, -0.0, NAN};
    const float f = 3.5f;
    const uint32_t u = 42;
    const unsigned char bytes[] = {1, 2};
    // Three doubles (24), one float (4), two counted bytes and one word (4) come to 34.
    int32_t n = pack(b.data(), ":df:bu", 3, d, &f, 2, bytes, &u);
    ASSERT_EQ(n, 24 + 4 + 2 + 4);
    double d2[3];
    float f2;
    unsigned char bytes2[2];
    uint32_t u2;
    EXPECT_EQ(unpack(b.data(), ":df:bu", 3, d2, &f2, 2, bytes2, &u2), n);
    EXPECT_EQ(d2[0], 1.0);
    EXPECT_TRUE(std::signbit(d2[1]));
    EXPECT_TRUE(std::isnan(d2[2]));
    EXPECT_EQ(f2, 3.5f);
    EXPECT_EQ(bytes2[1], 2);
    EXPECT_EQ(u2, 42u);
}

TEST(Unpack, OnlyFourLettersAreKnown)
{
    auto b = buf(16);
    int32_t i;
    // unpack accepts only d, f, b and u, as used above; i here and l, s and w below all return -1.
    EXPECT_EQ(unpack(b.data(), "i", &i), -1);
    double two[2];
    EXPECT_EQ(unpack(b.data(), "dd", &two[0], &two[1]), 16);
    for (const char *f : {"l", "s", "w"})
        EXPECT_EQ(unpack(b.data(), f, &i), -1) << f;
}

TEST(Strings, StripWhite)
{
    char a[] = "  ab c \t\n";
    EXPECT_STREQ(stripwhite(a), "ab c");
    char b[] = "   ";
    EXPECT_STREQ(stripwhite(b), "");
    char c[] = "";
    EXPECT_STREQ(stripwhite(c), "");
}

TEST(Strings, StripBrackets)
{
    char a[] = " [ mission ] ";
    // Outer white space is trimmed, the space inside the brackets kept; without both brackets the
    // result is null, and "[]" gives an empty string.
    EXPECT_STREQ(stripbrackets(a), " mission ");
    char b[] = "mission";
    EXPECT_EQ(stripbrackets(b), nullptr);
    char c[] = "[mission";
    EXPECT_EQ(stripbrackets(c), nullptr);
    char d[] = "[";
    EXPECT_EQ(stripbrackets(d), nullptr);
    char e[] = "[]";
    EXPECT_STREQ(stripbrackets(e), "");
}

TEST(Strings, PrefixSuffixAndSubstr)
{
    EXPECT_EQ(begins_with("abc", "abcd"), 0);
    EXPECT_EQ(begins_with("abc", ""), 1);
    EXPECT_EQ(begins_with("abc", "ab"), 1);
    EXPECT_EQ(begins_with("abc", "AB"), 0);
    EXPECT_EQ(ends_with("file.so", ".so"), 1);
    EXPECT_EQ(ends_with("so", ".so"), 0);
    EXPECT_EQ(ends_with("x", ""), 1);
    // Takes indices 2 up to but not including 5, giving "lem"; equal bounds give an empty string.
    EXPECT_STREQ(substr("telemetry", 2, 5), "lem");
    EXPECT_STREQ(substr("telemetry", 3, 3), "");
}

TEST(Time, Ur8ToYearAndDay)
{
    struct Case {
        double ur8;
        int year, doy;
    };
    // ur8 0.0 is 1982 day 1; 1982 and 1983 have 365 days, so 730 is 1984 day 1; 1984 is leap, so
    // 1095 is its day 366 and 1096 is 1985 day 1; 1095.9 keeps day 366.
    for (Case c : {Case{0.0, 1982, 1}, Case{364.5, 1982, 365}, Case{365.0, 1983, 1},
                   Case{1095.0, 1984, 366}, Case{1095.9, 1984, 366}, Case{730.0, 1984, 1},
                   Case{1096.0, 1985, 1}}) {
        int y = 0, d = 0;
        time_ur8_to_ydoy(&y, &d, c.ur8);
        EXPECT_EQ(y, c.year) << c.ur8;
        EXPECT_EQ(d, c.doy) << c.ur8;
    }
}

TEST(Time, YearAndDayToUr8)
{
    double v = -1;
    time_ydoy_to_ur8(&v, 1982, 1);
    EXPECT_EQ(v, 0.0);
    time_ydoy_to_ur8(&v, 1985, 1);
    EXPECT_EQ(v, 1096.0);
    time_ydoy_to_ur8(&v, 2000, 60);
    // 1982 to 1999 are 18 years of 365 days plus 4 leap days (1984, 1988, 1992, 1996), 6574; day
    // 60 adds 59.
    EXPECT_EQ(v, 6574.0 + 59.0);
    EXPECT_EQ(is_leap(2000), 1);
    EXPECT_EQ(is_leap(1900), 0);
    EXPECT_EQ(is_leap(1984), 1);
}

TEST(Time, NegativeUr8IsTheFirstDay)
{
    int y = 0, d = 0;
    time_ur8_to_ydoy(&y, &d, -5.0);
    EXPECT_EQ(y, 1982);
    EXPECT_EQ(d, 1);
}

TEST(Time, MonotonicCountNeverGoesBack)
{
    uint32_t a = get_ms_count();
    uint32_t b = get_ms_count();
    // Only checks that two reads in a row do not decrease.
    EXPECT_LE(a, b);
}

TEST(AssertionDeathTest, NamesTheExpression)
{
    EXPECT_DEATH(stripwhite(nullptr), "assertion \"string\" failed: function stripwhite");
    EXPECT_DEATH(substr("x", 0, 0), "end >= 1");
}

}  // namespace
