#include "op.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "log.hpp"
#include "util.hpp"
#include "val.hpp"

namespace {

template <class T>
T *at(val *v)
{
    return static_cast<T *>(v->data);
}

// Calls fn with a value of the element type of a numeric type code; char and
// int are no operand type of any operator.
template <class Fn>
bool numeric(uint32_t type, Fn &&fn)
{
    switch (type) {
    case ZQ_LONG:
        fn(int64_t{});
        return true;
    case ZQ_FLOAT:
        fn(float{});
        return true;
    case ZQ_DOUBLE:
        fn(double{});
        return true;
    default:
        return false;
    }
}

// Long arithmetic goes through uint64_t so that overflow wraps instead of
// being undefined.
template <class T>
T wrap(uint64_t u)
{
    return static_cast<T>(u);
}

template <class T>
T add(T x, T y)
{
    if constexpr (std::is_integral_v<T>)
        return wrap<T>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
    else
        return x + y;
}

template <class T>
T sub(T x, T y)
{
    if constexpr (std::is_integral_v<T>)
        return wrap<T>(static_cast<uint64_t>(x) - static_cast<uint64_t>(y));
    else
        return x - y;
}

template <class T>
T mul(T x, T y)
{
    if constexpr (std::is_integral_v<T>)
        return wrap<T>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y));
    else
        return x * y;
}

// False only for a long divided by zero.
template <class T>
bool quotient(T x, T y, T &out)
{
    if constexpr (std::is_integral_v<T>) {
        if (y == 0)
            return false;
        out = (y == -1) ? sub<T>(0, x) : x / y;
    } else {
        out = x / y;
    }
    return true;
}

// Comparison and logic: a long 1 or 0 for each of the first n elements,
// n being the shorter length.
template <class Pred>
val *compare(const char *spelling, const char *name, val *a, val *b, Pred pred)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    if (a->type != b->type) {
        log_e("operands to %s must be of same type\n", spelling);
        return nullptr;
    }
    val *r = nullptr;
    bool ok = numeric(a->type, [&](auto t) {
        using T = decltype(t);
        int32_t n = std::min(a->len, b->len);
        r = val_alloc(ZQ_LONG, n);
        for (int32_t i = 0; i < n; i++)
            at<int64_t>(r)[i] = pred(at<T>(a)[i], at<T>(b)[i]) ? 1 : 0;
    });
    if (!ok)
        log_e("unknown token type in %s\n", name);
    return r;
}

template <class Fn>
val *bitwise(const char *spelling, val *a, val *b, Fn fn)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    if (a->type != ZQ_LONG || b->type != ZQ_LONG) {
        log_e("operands of %s must be of integral type\n", spelling);
        return nullptr;
    }
    int32_t n = std::min(a->len, b->len);
    val *r = val_alloc(ZQ_LONG, n);
    for (int32_t i = 0; i < n; i++)
        at<int64_t>(r)[i] = fn(at<int64_t>(a)[i], at<int64_t>(b)[i]);
    return r;
}

// Arithmetic with the broadcast rule: a scalar on either side combines with
// every element of a vector on the other; otherwise lengths must match.
// fn(x, y, out) returns false to fail the operator.
template <class Fn>
val *arith(const char *spelling, const char *name, val *a, val *b, Fn fn)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    if (a->type != b->type) {
        log_e("operands to %s must be of same type\n", spelling);
        return nullptr;
    }
    int32_t n;
    if (a->len == 1 && b->len > 1)
        n = b->len;
    else if (a->len > 1 && b->len == 1)
        n = a->len;
    else if (a->len == b->len)
        n = a->len;
    else {
        log_e("invalid vector lengths!\n");
        return nullptr;
    }
    const int32_t step_a = a->len == 1 ? 0 : 1;
    const int32_t step_b = b->len == 1 ? 0 : 1;
    val *r = nullptr;
    bool failed = false;
    bool ok = numeric(a->type, [&](auto t) {
        using T = decltype(t);
        r = val_alloc(a->type, n);
        for (int32_t i = 0; i < n && !failed; i++)
            failed = !fn(at<T>(a)[i * step_a], at<T>(b)[i * step_b], at<T>(r)[i]);
    });
    if (!ok) {
        log_e("unknown token type in %s\n", name);
        return nullptr;
    }
    if (failed) {
        val_free(r);
        return nullptr;
    }
    return r;
}

template <class T>
bool truth(T x)
{
    return x != 0;  // a NaN is unequal to everything, so it counts as true
}

}  // namespace

extern "C" {

val *op_or(val *a, val *b)
{
    return compare(".or.", "op_or", a, b, [](auto x, auto y) { return truth(x) || truth(y); });
}

val *op_and(val *a, val *b)
{
    return compare(".and.", "op_and", a, b, [](auto x, auto y) { return truth(x) && truth(y); });
}

val *op_ne(val *a, val *b)
{
    return compare(".ne.", "op_ne", a, b, [](auto x, auto y) { return x != y; });
}

val *op_eq(val *a, val *b)
{
    return compare(".eq.", "op_eq", a, b, [](auto x, auto y) { return x == y; });
}

val *op_ge(val *a, val *b)
{
    return compare(".ge.", "op_ge", a, b, [](auto x, auto y) { return x >= y; });
}

val *op_gt(val *a, val *b)
{
    return compare(".gt.", "op_gt", a, b, [](auto x, auto y) { return x > y; });
}

val *op_le(val *a, val *b)
{
    return compare(".le.", "op_le", a, b, [](auto x, auto y) { return x <= y; });
}

val *op_lt(val *a, val *b)
{
    return compare(".lt.", "op_lt", a, b, [](auto x, auto y) { return x < y; });
}

val *op_bor(val *a, val *b)
{
    return bitwise("|", a, b, [](int64_t x, int64_t y) { return x | y; });
}

val *op_band(val *a, val *b)
{
    return bitwise("&", a, b, [](int64_t x, int64_t y) { return x & y; });
}

val *op_bxor(val *a, val *b)
{
    return bitwise("^", a, b, [](int64_t x, int64_t y) { return x ^ y; });
}

val *op_lshift(val *a, val *b)
{
    return bitwise("<<", a, b, [](int64_t x, int64_t y) {
        return wrap<int64_t>(static_cast<uint64_t>(x) << (y & 63));
    });
}

val *op_rshift(val *a, val *b)
{
    // Right shift of a negative long fills with the sign bit.
    return bitwise(">>", a, b, [](int64_t x, int64_t y) { return x >> (y & 63); });
}

val *op_add(val *a, val *b)
{
    return arith("+", "op_add", a, b, [](auto x, auto y, auto &out) {
        out = add(x, y);
        return true;
    });
}

val *op_sub(val *a, val *b)
{
    return arith("-", "op_sub", a, b, [](auto x, auto y, auto &out) {
        out = sub(x, y);
        return true;
    });
}

val *op_mul(val *a, val *b)
{
    return arith("*", "op_mul", a, b, [](auto x, auto y, auto &out) {
        out = mul(x, y);
        return true;
    });
}

val *op_div(val *a, val *b)
{
    return arith("/", "op_div", a, b, [](auto x, auto y, auto &out) {
        if (quotient(x, y, out))
            return true;
        log_e("division by zero\n");
        return false;
    });
}

val *op_exp(val *a, val *b)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    if (b->len != 1) {
        log_e("right operand to ** must be a scalar\n");
        return nullptr;
    }
    // The power is computed in double whatever the types, so a right operand
    // of another numeric type than the left is simply read as a double.
    val *r = nullptr;
    bool ok = b->type == ZQ_LONG || b->type == ZQ_FLOAT || b->type == ZQ_DOUBLE;
    ok = ok && numeric(a->type, [&](auto t) {
        using T = decltype(t);
        const double e = val_double_cast(b, 0);
        r = val_alloc(a->type, a->len);
        for (int32_t i = 0; i < a->len; i++) {
            double p = std::pow(static_cast<double>(at<T>(a)[i]), e);
            if constexpr (std::is_integral_v<T>)
                at<T>(r)[i] = val_double_to_long(p);
            else
                at<T>(r)[i] = static_cast<T>(p);
        }
    });
    if (!ok)
        log_e("unknown token type in op_exp\n");
    return r;
}

val *op_neg(val *a)
{
    ZQ_ASSERT(a);
    val *r = nullptr;
    bool ok = numeric(a->type, [&](auto t) {
        using T = decltype(t);
        r = val_alloc(a->type, a->len);
        for (int32_t i = 0; i < a->len; i++) {
            // Floats flip their sign, so 0.0 becomes -0.0; longs wrap.
            if constexpr (std::is_integral_v<T>)
                at<T>(r)[i] = sub<T>(0, at<T>(a)[i]);
            else
                at<T>(r)[i] = -at<T>(a)[i];
        }
    });
    if (!ok)
        log_e("unknown token type in op_neg\n");
    return r;
}

}  // extern "C"
