/*
 * Tests the val pool and the values it hands out: val_alloc takes vals from a free list that grows
 * by fifty when empty, val_retain and val_free count references, and val_copy and val_convert
 * rewrite a val in place. Helpers build vals from vectors, drain the free list to force growth,
 * and count free entries along impl->next. The pool is global and lasts across tests, so tests
 * compare sizes with what they find on entry. Each test holds a LogCapture so error and warning
 * lines can be checked.
 */
#include "val.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

constexpr int64_t LMAX = std::numeric_limits<int64_t>::max();
constexpr int64_t LMIN = std::numeric_limits<int64_t>::min();
constexpr int64_t IMAX = std::numeric_limits<int32_t>::max();
constexpr int64_t IMIN = std::numeric_limits<int32_t>::min();
const double NaN = std::nan("");
const double Inf = HUGE_VAL;

int32_t free_count()
{
    int32_t n = 0;
    // Walks the free list through impl->next, so the count costs one step per free val.
    for (val *v = _val_free_list; v; v = v->impl->next)
        n++;
    return n;
}

template <class T>
val *make(uint32_t type, std::vector<T> elems)
{
    val *v = val_alloc(type, static_cast<int32_t>(elems.size()));
    // Copies sizeof(T) bytes per element, so T must match the element size of type, e.g. int64_t
    // for ZQ_LONG.
    memcpy(v->data, elems.data(), elems.size() * sizeof(T));
    return v;
}

val *make_char(const char *text)
{
    // The terminating nul is included, so "hello" gives six elements and "" gives one.
    return make<char>(ZQ_CHAR, std::vector<char>(text, text + strlen(text) + 1));
}

// Takes every free val so that the next val_alloc has to grow the pool.
std::vector<val *> drain()
{
    std::vector<val *> held;
    // Held vals stay off the free list until release returns them.
    while (_val_free_list)
        held.push_back(val_alloc(ZQ_LONG, 1));
    return held;
}

void release(std::vector<val *> &vals)
{
    for (val *v : vals)
        val_free(v);
    vals.clear();
}

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// Every log line ends in the message; count the lines carrying one.
int count_lines(const std::string &log, const std::string &msg)
{
    int n = 0;
    for (size_t pos = 0; (pos = log.find(msg, pos)) != std::string::npos; pos += msg.size())
        n++;
    return n;
}

TEST(ValPool, EmptyFreeListGrowsByFifty)
{
    zqtest::LogCapture log;
    auto held = drain();
    int32_t before = _pool_size;
    // With the free list empty this allocation adds 50 vals, hands out one and leaves 49 free, the
    // new one at refcount 1 and unlinked.
    val *v = val_alloc(ZQ_DOUBLE, 1);
    EXPECT_EQ(_pool_size, before + 50);
    EXPECT_EQ(free_count(), 49);
    EXPECT_EQ(v->impl->refcount, 1);
    EXPECT_EQ(v->impl->next, nullptr);
    val_free(v);
    release(held);
}

TEST(ValPool, GrowingPastOneHundredWarns)
{
    zqtest::LogCapture log;
    std::vector<val *> held;
    bool saw_150 = false;
    while (_pool_size < 250) {
        auto more = drain();
        held.insert(held.end(), more.begin(), more.end());
        int32_t before = _pool_size;
        log.clear();
        held.push_back(val_alloc(ZQ_LONG, 1));
        ASSERT_EQ(_pool_size, before + 50);
        bool warned = log.text().find("pool exceeds limit.") != std::string::npos;
        // Each round drains the list and forces one growth of 50; the warning appears only when
        // the size before growing exceeded 100, so growth at 100 is silent and at 150 it warns.
        EXPECT_EQ(warned, before > 100) << "growth at " << before;
        if (before == 150) {
            saw_150 = true;
            EXPECT_NE(log.text().find("warning(val.cpp): pool exceeds limit. 150 of 100 allocated.\n"),
                      std::string::npos)
                << log.text();
        }
    }
    EXPECT_TRUE(saw_150);
    release(held);
}

TEST(ValPool, RetainedValNeedsTwoReleases)
{
    zqtest::LogCapture log;
    val *v = make<int64_t>(ZQ_LONG, {42});
    // Retaining returns the same val with two references, so the first val_free leaves it off the
    // free list with its data intact.
    EXPECT_EQ(val_retain(v), v);
    val_free(v);
    EXPECT_NE(_val_free_list, v);
    EXPECT_EQ(*static_cast<int64_t *>(v->data), 42);
    val *other = val_alloc(ZQ_LONG, 1);
    EXPECT_NE(other, v);
    val_free(other);
    val_free(v);
    EXPECT_EQ(_val_free_list, v);
    // After the last release v heads the free list, so the next allocation returns it.
    EXPECT_EQ(val_alloc(ZQ_LONG, 1), v);  // last in, first out
    val_free(v);
}

TEST(ValPool, StorageIsReusedWithoutReallocation)
{
    zqtest::LogCapture log;
    val *v = val_alloc(ZQ_DOUBLE, 10);
    void *storage = v->data;
    EXPECT_EQ(v->size, 80);
    val_free(v);
    // The same val comes back as a scalar: size shrinks, storage stays.
    val *s = val_alloc(ZQ_LONG, 1);
    ASSERT_EQ(s, v);
    EXPECT_EQ(s->size, 8);
    EXPECT_EQ(s->data, storage);
    val_free(s);
    // And grows back to the full vector without a new allocation.
    val *again = val_alloc(ZQ_LONG, 10);
    ASSERT_EQ(again, v);
    EXPECT_EQ(again->data, storage);
    EXPECT_EQ(again->size, 80);
    val_free(again);
}

TEST(ValPoolDeath, ReleasingAReleasedValStops)
{
    zqtest::LogCapture log;
    // The second val_free finds the refcount already at zero and fails the assertion.
    EXPECT_DEATH(
        {
            val *v = val_alloc(ZQ_LONG, 1);
            val_free(v);
            val_free(v);
        },
        "assertion \"v->impl->refcount >= 1\" failed");
}

TEST(ValPoolDeath, UnknownTypeLogsAndStops)
{
    zqtest::LogCapture log;
    // The parentheses are escaped because the death-test pattern is a regular expression; the log
    // line is written before the assertion stops the process.
    EXPECT_DEATH(get_size(9, 1), "assertion \"known_type\\(type\\)\" failed");
    EXPECT_NE(log.text().find("error(val.cpp): unknown type: 9"), std::string::npos) << log.text();
    EXPECT_DEATH(val_alloc(ZQ_LONG, 0), "assertion \"len > 0\" failed");
}

TEST(Val, SizeAndTypeNames)
{
    const struct {
        uint32_t type;
        const char *name;
        int32_t size_of_3;
    } cases[] = {
        {ZQ_CHAR, "char", 3}, {ZQ_INT, "int", 12},       {ZQ_LONG, "long", 24},
        {ZQ_FLOAT, "float", 12}, {ZQ_DOUBLE, "double", 24},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(val_type_to_string(c.type), c.name);
        EXPECT_EQ(get_size(c.type, 3), c.size_of_3);
    }
    EXPECT_STREQ(val_type_to_string(5), "unknown");
    EXPECT_STREQ(val_type_to_string(7), "unknown");
}

TEST(Val, CopyEnlargesTheDestination)
{
    zqtest::LogCapture log;
    val *src = make<double>(ZQ_DOUBLE, {1.5, -2.0, 3.25, 4.0, 5.0, 6.0});
    val *dst = make<int64_t>(ZQ_LONG, {7});
    // dst takes src's type, length and size with storage of its own, so changing src afterwards
    // leaves dst at 1.5.
    EXPECT_EQ(val_copy(dst, src), 0);
    EXPECT_EQ(dst->type, static_cast<uint32_t>(ZQ_DOUBLE));
    EXPECT_EQ(dst->len, 6);
    EXPECT_EQ(dst->size, 48);
    EXPECT_NE(dst->data, src->data);
    EXPECT_EQ(memcmp(dst->data, src->data, 48), 0);
    EXPECT_EQ(dst->impl->refcount, 1);
    static_cast<double *>(src->data)[0] = 99.0;
    EXPECT_EQ(static_cast<double *>(dst->data)[0], 1.5);
    val_free(src);
    val_free(dst);
}

// A source val, the target type, and what every element must become (integer
// targets compare ints, float targets reals), plus the log it must leave.
struct ConvertCase {
    // ints is checked for int and long targets and reals for float and double; log lists lines
    // that must appear; source builds a fresh val each time the case runs.
    const char *name;
    val *(*source)();
    uint32_t target;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::string log;
};

TEST(Val, ConvertTable)
{
    const ConvertCase cases[] = {
        {"long to int keeps low 32 bits",
         [] { return make<int64_t>(ZQ_LONG, {1, -2, (int64_t{1} << 32) + 5, 0x80000000LL}); },
         ZQ_INT, {1, -2, 5, IMIN}, {}, ""},
        {"double to long truncates", [] { return make<double>(ZQ_DOUBLE, {-2.7, 2.7, -0.5}); },
         ZQ_LONG, {-2, 2, 0}, {}, ""},
        {"float to double is exact", [] { return make<float>(ZQ_FLOAT, {2.5f, -0.1f}); }, ZQ_DOUBLE,
         {}, {2.5, static_cast<double>(-0.1f)}, ""},
        {"long to double and float round to nearest",
         [] { return make<int64_t>(ZQ_LONG, {(int64_t{1} << 53) + 1, -3}); }, ZQ_DOUBLE, {},
         {9007199254740992.0, -3.0}, ""},
        {"long to float", [] { return make<int64_t>(ZQ_LONG, {16777217}); }, ZQ_FLOAT, {},
         {16777216.0}, ""},
        {"double to float rounds", [] { return make<double>(ZQ_DOUBLE, {0.1, 1e300}); }, ZQ_FLOAT,
         {}, {static_cast<double>(0.1f), Inf}, ""},
        // Out of range and NaN: saturate at the limits, NaN gives 0.
        {"double to long saturates",
         [] { return make<double>(ZQ_DOUBLE, {1e300, -1e300, NaN, Inf, -Inf, 9.3e18}); }, ZQ_LONG,
         {LMAX, LMIN, 0, LMAX, LMIN, LMAX}, {}, ""},
        {"float to long saturates", [] { return make<float>(ZQ_FLOAT, {3e38f, -3e38f, -1.5f}); },
         ZQ_LONG, {LMAX, LMIN, -1}, {}, ""},
        {"double to int saturates",
         [] { return make<double>(ZQ_DOUBLE, {3e9, -3e9, NaN, -2147483648.9, 2147483647.9}); },
         ZQ_INT, {IMAX, IMIN, 0, IMIN, IMAX}, {}, ""},
        {"char to long gives zeros", [] { return make_char("hello"); }, ZQ_LONG,
         {0, 0, 0, 0, 0, 0}, {}, repeat("error(val.cpp): invalid cast to long\n", 6)},
        {"char to double", [] { return make_char("a"); }, ZQ_DOUBLE, {}, {0.0, 0.0},
         repeat("error(val.cpp): invalid cast to double\n", 2)},
        {"char to float", [] { return make_char(""); }, ZQ_FLOAT, {}, {0.0},
         "error(val.cpp): invalid cast to float\n"},
        {"char to int", [] { return make_char("x"); }, ZQ_INT, {0, 0},
         {}, repeat("error(val.cpp): invalid cast to int\n", 2)},
        {"int converts to nothing", [] { return make<int32_t>(ZQ_INT, {5, 6}); }, ZQ_LONG, {0, 0},
         {}, repeat("error(val.cpp): invalid cast to long\n", 2)},
    };
    zqtest::LogCapture log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case makes the line counts below apply to this case alone.
        log.clear();
        val *v = c.source();
        int32_t len = v->len;
        EXPECT_EQ(val_convert(v, c.target), 0);
        EXPECT_EQ(v->type, c.target);
        EXPECT_EQ(v->len, len);
        // Conversion keeps the length and recomputes the size from the new type, e.g. three
        // doubles to floats shrink from 24 to 12 bytes.
        EXPECT_EQ(v->size, get_size(c.target, len));
        size_t expected = c.ints.empty() ? c.reals.size() : c.ints.size();
        ASSERT_EQ(static_cast<size_t>(len), expected);
        for (int32_t i = 0; i < len; i++) {
            switch (c.target) {
            case ZQ_INT:
                EXPECT_EQ(static_cast<int32_t *>(v->data)[i], c.ints[i]) << i;
                break;
            case ZQ_LONG:
                EXPECT_EQ(static_cast<int64_t *>(v->data)[i], c.ints[i]) << i;
                break;
            case ZQ_FLOAT:
                // The expected value is narrowed to float too, so reals must hold values a float
                // represents exactly.
                EXPECT_EQ(static_cast<float *>(v->data)[i], static_cast<float>(c.reals[i])) << i;
                break;
            default:
                EXPECT_EQ(static_cast<double *>(v->data)[i], c.reals[i]) << i;
            }
        }
        std::string text = log.text();
        // An empty expected log means nothing may be logged; otherwise the counts of "invalid
        // cast" must match and each expected line must appear, searched for because stamps precede
        // it.
        if (c.log.empty())
            EXPECT_EQ(text, "");
        else
            EXPECT_EQ(count_lines(text, "invalid cast"), count_lines(c.log, "invalid cast"));
        for (size_t pos = 0, end; (end = c.log.find('\n', pos)) != std::string::npos; pos = end + 1)
            EXPECT_NE(text.find(c.log.substr(pos, end + 1 - pos)), std::string::npos) << text;
        val_free(v);
    }
}

TEST(Val, ConvertToSameTypeChangesNothing)
{
    zqtest::LogCapture log;
    val *v = make<int64_t>(ZQ_LONG, {1, 2, 3});
    void *storage = v->data;
    EXPECT_EQ(val_convert(v, ZQ_LONG), 0);
    // Converting to the same type keeps the storage untouched and returns 0.
    EXPECT_EQ(v->data, storage);
    EXPECT_EQ(v->size, 24);
    EXPECT_EQ(static_cast<int64_t *>(v->data)[2], 3);
    val_free(v);
}

TEST(Val, ConvertToCharIsRefused)
{
    zqtest::LogCapture log;
    for (uint32_t type : {ZQ_INT, ZQ_LONG, ZQ_FLOAT, ZQ_DOUBLE}) {
        log.clear();
        val *v = val_alloc(type, 2);
        // 0x5A in every byte makes any write by the refused conversion visible.
        memset(v->data, 0x5A, static_cast<size_t>(v->size));
        std::vector<unsigned char> before(static_cast<unsigned char *>(v->data),
                                          static_cast<unsigned char *>(v->data) + v->size);
        EXPECT_EQ(val_convert(v, ZQ_CHAR), -1);
        EXPECT_EQ(v->type, type);
        EXPECT_EQ(v->len, 2);
        EXPECT_EQ(memcmp(v->data, before.data(), before.size()), 0);
        EXPECT_NE(log.text().find("error(val.cpp): invalid cast to CHAR\n"), std::string::npos);
        val_free(v);
    }
}

TEST(Val, ConvertReturnsOldStorageToThePool)
{
    zqtest::LogCapture log;
    // One allocation first, so growth on first use of the pool is not counted as a change.
    val_free(val_alloc(ZQ_LONG, 1));  // the pool exists before counting
    int32_t pool = _pool_size;
    int32_t free_before = free_count();
    for (int i = 0; i < 1000; i++) {
        val *v = make<int64_t>(ZQ_LONG, {i, -i});
        val_convert(v, ZQ_DOUBLE);
        val_convert(v, ZQ_FLOAT);
        val_convert(v, ZQ_LONG);
        EXPECT_EQ(static_cast<int64_t *>(v->data)[1], -i);
        val_free(v);
    }
    // A thousand rounds of three conversions leave both counts unchanged, so each conversion
    // returns to the pool what it takes.
    EXPECT_EQ(_pool_size, pool);
    EXPECT_EQ(free_count(), free_before);
}

}  // namespace
