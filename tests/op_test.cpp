/*
 * Checks the element-wise operators on vals against expected results and exact error messages.
 * Every case goes through run, which builds both operands with make, applies the operator, and
 * compares the outcome with expect_val or with the captured log. run also checks that operands
 * keep their refcount and bytes, and that the free list is restored when the pool has not grown.
 * The tests cover comparisons and logic, bit operations and shifts, arithmetic with scalar
 * broadcasting, power and negation, and type errors, with wrapping, saturation, NaN and
 * signed-zero cases traced in numbers.
 */
#include "op.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "val.hpp"

namespace {

constexpr int64_t LMAX = std::numeric_limits<int64_t>::max();
constexpr int64_t LMIN = std::numeric_limits<int64_t>::min();
// Quiet NaN and positive infinity, used as operands and as expected IEEE results.
const double NaN = std::nan("");
const double Inf = HUGE_VAL;

// An operand or an expected result: longs in ints, floats and doubles in
// reals, char in text.
struct V {
    uint32_t type;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::string text;
};

// Each builder fixes the type tag and fills ints or reals, so the number of listed values is the
// vector length; C keeps the text instead.
V L(std::vector<int64_t> v) { return {ZQ_LONG, v, {}, ""}; }
V D(std::vector<double> v) { return {ZQ_DOUBLE, {}, v, ""}; }
V F(std::vector<double> v) { return {ZQ_FLOAT, {}, v, ""}; }
V C(const char *s) { return {ZQ_CHAR, {}, {}, s}; }
V I(std::vector<int64_t> v) { return {ZQ_INT, v, {}, ""}; }

val *make(const V &desc)
{
    // A char val holds the string plus its terminating NUL, so C("ab") has length 3.
    int32_t n = desc.type == ZQ_CHAR ? static_cast<int32_t>(desc.text.size() + 1)
                                     : static_cast<int32_t>(desc.ints.size() + desc.reals.size());
    val *v = val_alloc(desc.type, n);
    for (int32_t i = 0; i < n; i++) {
        switch (desc.type) {
        case ZQ_CHAR: static_cast<char *>(v->data)[i] = desc.text.c_str()[i]; break;
        case ZQ_INT: static_cast<int32_t *>(v->data)[i] = static_cast<int32_t>(desc.ints[i]); break;
        case ZQ_LONG: static_cast<int64_t *>(v->data)[i] = desc.ints[i]; break;
        case ZQ_FLOAT: static_cast<float *>(v->data)[i] = static_cast<float>(desc.reals[i]); break;
        default: static_cast<double *>(v->data)[i] = desc.reals[i];
        }
    }
    return v;
}

// Reals must match bit for bit in sign too (so -0.0 is not 0.0); NaN matches NaN.
void expect_val(val *v, const V &want)
{
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->type, want.type);
    ASSERT_EQ(static_cast<size_t>(v->len), want.ints.size() + want.reals.size());
    // The recorded byte size must agree with get_size for the result's own type and length.
    EXPECT_EQ(v->size, get_size(v->type, v->len));
    for (int32_t i = 0; i < v->len; i++) {
        if (want.type == ZQ_LONG) {
            EXPECT_EQ(static_cast<int64_t *>(v->data)[i], want.ints[i]) << "element " << i;
            continue;
        }
        // Floats widen to double for the comparison, and the expected value is first rounded to
        // float, so F({std::sqrt(2.0)}) is compared as the float nearest sqrt(2).
        double got = want.type == ZQ_FLOAT ? static_cast<float *>(v->data)[i]
                                           : static_cast<double *>(v->data)[i];
        double exp = want.type == ZQ_FLOAT ? static_cast<float>(want.reals[i]) : want.reals[i];
        if (std::isnan(exp)) {
            EXPECT_TRUE(std::isnan(got)) << "element " << i;
        } else {
            // EXPECT_EQ alone treats -0.0 and 0.0 as equal, hence the separate sign check.
            EXPECT_EQ(got, exp) << "element " << i;
            EXPECT_EQ(std::signbit(got), std::signbit(exp)) << "element " << i;
        }
    }
}

// Counts the vals on the global free list by following impl->next, so run can tell whether a case
// returned everything it took from the pool.
int32_t free_count()
{
    int32_t n = 0;
    for (val *v = _val_free_list; v; v = v->impl->next)
        n++;
    return n;
}

using binop = val *(*)(val *, val *);
// Adapts the unary op_neg to the binop signature; the second operand is built and freed but never
// read.
val *neg(val *a, val *) { return op_neg(a); }

struct OpCase {
    const char *name;
    binop op;
    V a, b;
    V want;           // ignored when error is set
    const char *error;  // the whole message, or null for success
};

void run(const std::vector<OpCase> &cases)
{
    zqtest::LogCapture log;
    val_free(val_alloc(ZQ_LONG, 1));  // the pool exists before counting
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The free-list comparison at the end only holds if this case does not grow the pool,
        // because growth adds fresh free entries.
        int32_t pool = _pool_size;
        int32_t free_before = free_count();
        val *a = make(c.a);
        val *b = make(c.b);
        // Snapshot of the left operand's bytes, compared after the call to show that the operator
        // did not write into it.
        std::vector<unsigned char> a_bytes(static_cast<unsigned char *>(a->data),
                                           static_cast<unsigned char *>(a->data) + a->size);
        val *r = c.op(a, b);
        if (c.error) {
            EXPECT_EQ(r, nullptr);
            std::string text = log.text();
            // Only find is used, so other log lines may surround the expected message, but it must
            // carry the op.cpp prefix.
            EXPECT_NE(text.find(std::string("error(op.cpp): ") + c.error), std::string::npos) << text;
        } else {
            expect_val(r, c.want);
            EXPECT_EQ(r->impl->refcount, 1);
            EXPECT_EQ(log.text(), "");
        }
        // Operands are neither changed nor released.
        EXPECT_EQ(a->impl->refcount, 1);
        EXPECT_EQ(b->impl->refcount, 1);
        EXPECT_EQ(memcmp(a->data, a_bytes.data(), a_bytes.size()), 0);
        if (r)
            val_free(r);
        val_free(a);
        val_free(b);
        // A failure taken after the result was allocated gives it back.
        if (_pool_size == pool) {
            EXPECT_EQ(free_count(), free_before);
        }
    }
}

TEST(Op, ComparisonAndLogic)
{
    // Comparisons and logic yield longs of 0 or 1 and take the shorter length instead of
    // broadcasting: L({4,4,4,4}) .eq. L({4}) gives just L({1}). NaN is unequal to everything,
    // itself included, and counts as true in .and. and .or., while -0.0 counts as false.
    run({
        {"long eq", op_eq, L({7}), L({7}), L({1}), nullptr},
        {"double lt equal", op_lt, D({1.5}), D({1.5}), L({0}), nullptr},
        {"float NaN ne", op_ne, F({NaN}), F({NaN}), L({1}), nullptr},
        {"NaN eq NaN", op_eq, D({NaN}), D({NaN}), L({0}), nullptr},
        {"NaN lt, le, gt, ge are false", op_ge, D({NaN, 1.0}), D({1.0, NaN}), L({0, 0}), nullptr},
        {"longs compare signed", op_lt, L({-1, LMIN, 5}), L({1, LMAX, 5}), L({1, 1, 0}), nullptr},
        {"le", op_le, L({1, 2, 3}), L({2, 2, 2}), L({1, 1, 0}), nullptr},
        {"gt", op_gt, F({1.5, 2.5}), F({2.5, 1.5}), L({0, 1}), nullptr},
        {"ge", op_ge, L({1, 2, 3}), L({2, 2, 2}), L({0, 1, 1}), nullptr},
        {"ne", op_ne, L({1, 2}), L({1, 3}), L({0, 1}), nullptr},
        {"vector against scalar compares one element", op_eq, L({4, 4, 4, 4}), L({4}), L({1}),
         nullptr},
        {"unequal lengths take the shorter", op_eq, L({1, 2, 3}), L({1, 5}), L({1, 0}), nullptr},
        {"or truth table", op_or, L({0, 0, 3, -1}), L({0, 2, 0, 5}), L({0, 1, 1, 1}), nullptr},
        {"and truth table", op_and, L({0, 0, 3, -1}), L({0, 2, 0, 5}), L({0, 0, 0, 1}), nullptr},
        {"NaN is true", op_and, D({NaN, -0.0}), D({1.0, 1.0}), L({1, 0}), nullptr},
        {"float or", op_or, F({0.0, 0.25}), F({0.0, 0.0}), L({0, 1}), nullptr},
    });
}

TEST(Op, BitsAndShifts)
{
    // Shift counts are masked to their low six bits. A count of 65 acts as 1 (1<<65 is 2), 64 as
    // 0, -1 as 63 (1<<63 is LMIN), and -62 as 2 (256>>-62 is 64). 3<<62 keeps only bits 62 and 63,
    // giving LMIN + 2^62. Right shifts keep the sign, so LMIN>>63 is -1. Bitwise operators take
    // the shorter length.
    run({
        {"or", op_bor, L({0xF0, 1}), L({0x0F, 2}), L({0xFF, 3}), nullptr},
        {"and", op_band, L({0xF0, -1}), L({0x3C, 7}), L({0x30, 7}), nullptr},
        {"xor", op_bxor, L({0xFF}), L({0x0F}), L({0xF0}), nullptr},
        {"shorter length", op_bor, L({1, 2, 3}), L({4}), L({5}), nullptr},
        {"rshift fills with the sign", op_rshift, L({-1, -8, LMIN}), L({1, 1, 63}),
         L({-1, -4, -1}), nullptr},
        {"lshift uses the low six bits", op_lshift, L({1, 1, 1, 1, 3}), L({65, 63, 64, -1, 62}),
         L({2, LMIN, 1, LMIN, LMIN + (int64_t{1} << 62)}), nullptr},
        {"rshift uses the low six bits", op_rshift, L({256, 256}), L({66, -62}), L({64, 64}),
         nullptr},
    });
}

TEST(Op, ArithmeticAndBroadcast)
{
    // A length-1 operand broadcasts on either side, while other unequal lengths fail. Long
    // arithmetic wraps: LMAX+1 is LMIN and LMIN/-1 is LMIN. Long division truncates toward zero
    // (-7/2 is -3), and a zero anywhere in a long divisor fails the whole operation. Doubles
    // follow IEEE: 1/0 is Inf, -1/0 is -Inf, 0/0 is NaN.
    run({
        {"vector plus scalar", op_add, L({1, 2, 3}), L({10}), L({11, 12, 13}), nullptr},
        {"scalar minus vector", op_sub, L({10}), L({1, 2, 3}), L({9, 8, 7}), nullptr},
        {"pairwise", op_mul, D({1.5, 2.0}), D({2.0, -0.5}), D({3.0, -1.0}), nullptr},
        {"scalar times vector", op_mul, F({0.5}), F({4.0, 8.0}), F({2.0, 4.0}), nullptr},
        {"vector divided by scalar", op_div, D({1.0, 3.0}), D({2.0}), D({0.5, 1.5}), nullptr},
        {"long division truncates toward zero", op_div, L({-7, 7}), L({2, -2}), L({-3, -3}),
         nullptr},
        {"long addition wraps", op_add, L({LMAX}), L({1}), L({LMIN}), nullptr},
        {"long subtraction wraps", op_sub, L({LMIN}), L({1}), L({LMAX}), nullptr},
        {"long multiplication wraps", op_mul, L({LMAX, LMIN}), L({2, -1}), L({-2, LMIN}), nullptr},
        {"most negative long by -1 wraps", op_div, L({LMIN}), L({-1}), L({LMIN}), nullptr},
        {"double divided by zero is IEEE", op_div, D({1.0, -1.0, 0.0}), D({0.0}),
         D({Inf, -Inf, NaN}), nullptr},
        {"long divided by zero fails", op_div, L({5}), L({0}), {}, "division by zero\n"},
        {"a zero anywhere in a vector fails", op_div, L({4, 6}), L({2, 0}), {},
         "division by zero\n"},
        {"lengths 3 and 2", op_add, L({1, 2, 3}), L({1, 2}), {}, "invalid vector lengths!\n"},
    });
}

TEST(Op, PowerAndNegation)
{
    // Long powers saturate rather than wrap: 2, -2 and 10 to the 64th all give LMAX, (-2)^63 is
    // exactly LMIN, and (-3)^63 clamps to LMIN. A negative exponent truncates, so 2^-1 gives 0 and
    // 0^-1 gives LMAX. The right operand must be a scalar and may be a double (4**0.5 is 2).
    // Negation turns 0.0 into -0.0 and leaves LMIN as LMIN.
    run({
        {"long power", op_exp, L({2, -3}), L({10}), L({1024, 59049}), nullptr},
        {"long power out of range saturates", op_exp, L({2, -2, -2, 10}), L({64}),
         L({LMAX, LMAX, LMAX, LMAX}), nullptr},
        {"odd power to the negative limit", op_exp, L({-2, -3}), L({63}), L({LMIN, LMIN}),
         nullptr},
        {"negative long power truncates", op_exp, L({2, 0}), L({-1}), L({0, LMAX}), nullptr},
        {"float power rounds to float", op_exp, F({2.0}), F({0.5}), F({std::sqrt(2.0)}), nullptr},
        {"double power of a vector", op_exp, D({2.0, 3.0}), D({2.0}), D({4.0, 9.0}), nullptr},
        {"right operand read as double", op_exp, L({4}), D({0.5}), L({2}), nullptr},
        {"right operand must be scalar", op_exp, D({2.0}), D({1.0, 2.0}), {},
         "right operand to ** must be a scalar\n"},
        {"char power", op_exp, C("ab"), L({2}), {}, "unknown token type in op_exp\n"},
        {"char right operand", op_exp, L({2}), C(""), {}, "unknown token type in op_exp\n"},
        {"negate double zero", neg, D({0.0, -1.5}), L({0}), D({-0.0, 1.5}), nullptr},
        {"negate float", neg, F({2.5}), L({0}), F({-2.5}), nullptr},
        {"negate longs", neg, L({3, -4, LMIN}), L({0}), L({-3, 4, LMIN}), nullptr},
        {"negate char", neg, C("x"), L({0}), {}, "unknown token type in op_neg\n"},
        {"negate int", neg, I({1}), L({0}), {}, "unknown token type in op_neg\n"},
    });
}

TEST(Op, TypeMessages)
{
    // Mismatched types give the same-type message for comparisons, logic and arithmetic. The
    // bitwise operators accept only longs, so even two ints get the integral-type message.
    // Matching but unsupported types reach the unknown-token message. In the last case the lengths
    // are 3 and 5, because make counts each string's NUL.
    run({
        {".or.", op_or, L({5}), D({1.0}), {}, "operands to .or. must be of same type\n"},
        {".and.", op_and, L({5}), D({1.0}), {}, "operands to .and. must be of same type\n"},
        {".eq.", op_eq, F({5}), D({1.0}), {}, "operands to .eq. must be of same type\n"},
        {".ne.", op_ne, L({5}), F({1.0}), {}, "operands to .ne. must be of same type\n"},
        {".ge.", op_ge, C("a"), D({1.0}), {}, "operands to .ge. must be of same type\n"},
        {".gt.", op_gt, L({5}), D({1.0}), {}, "operands to .gt. must be of same type\n"},
        {".le.", op_le, L({5}), D({1.0}), {}, "operands to .le. must be of same type\n"},
        {".lt.", op_lt, L({5}), D({1.0}), {}, "operands to .lt. must be of same type\n"},
        {"+", op_add, L({5}), D({1.0}), {}, "operands to + must be of same type\n"},
        {"-", op_sub, L({5}), D({1.0}), {}, "operands to - must be of same type\n"},
        {"*", op_mul, L({5}), D({1.0}), {}, "operands to * must be of same type\n"},
        {"/", op_div, L({5}), D({1.0}), {}, "operands to / must be of same type\n"},
        {"|", op_bor, L({5}), D({1.0}), {}, "operands of | must be of integral type\n"},
        {"&", op_band, D({5}), L({1}), {}, "operands of & must be of integral type\n"},
        {"^", op_bxor, I({5}), I({1}), {}, "operands of ^ must be of integral type\n"},
        {"<<", op_lshift, L({5}), F({1}), {}, "operands of << must be of integral type\n"},
        {">>", op_rshift, D({5.0}), L({1}), {}, "operands of >> must be of integral type\n"},
        {"op_or", op_or, C("a"), C("b"), {}, "unknown token type in op_or\n"},
        {"op_and", op_and, I({1}), I({1}), {}, "unknown token type in op_and\n"},
        {"op_eq", op_eq, C("ab"), C("ab"), {}, "unknown token type in op_eq\n"},
        {"op_ne", op_ne, C("a"), C("b"), {}, "unknown token type in op_ne\n"},
        {"op_ge", op_ge, C("a"), C("b"), {}, "unknown token type in op_ge\n"},
        {"op_gt", op_gt, C("a"), C("b"), {}, "unknown token type in op_gt\n"},
        {"op_le", op_le, C("a"), C("b"), {}, "unknown token type in op_le\n"},
        {"op_lt", op_lt, C("a"), C("b"), {}, "unknown token type in op_lt\n"},
        {"op_add", op_add, C("a"), C("b"), {}, "unknown token type in op_add\n"},
        {"op_sub", op_sub, I({1}), I({1}), {}, "unknown token type in op_sub\n"},
        {"op_mul", op_mul, C("a"), C("b"), {}, "unknown token type in op_mul\n"},
        {"op_div", op_div, C("a"), C("b"), {}, "unknown token type in op_div\n"},
        // The broadcast rule is checked before the element type.
        {"lengths before type", op_add, C("ab"), C("abcd"), {}, "invalid vector lengths!\n"},
    });
}

}  // namespace
