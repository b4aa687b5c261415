/*
 * Collects small helpers: an assertion reporter, in-place string trimming and prefix tests, a
 * monotonic millisecond counter, conversion between UR8 day counts and year/day-of-year pairs, and
 * big-endian pack and unpack driven by a format string. The string helpers edit or return pointers
 * into the caller's buffer rather than allocating, except substr, which returns one shared static
 * buffer. pack and unpack walk the format and the variable arguments together, so each letter must
 * be matched by arguments of exactly the type it reads.
 */
#include "util.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

void zq_assert_fail(const char *expr, const char *func, const char *file, int line)
{
    fprintf(stderr, "assertion \"%s\" failed: function %s, file %s, line %d\n", expr, func,
            file, line);
    // Flushed before abort so the message reaches the stream even when stderr is buffered.
    fflush(stderr);
    abort();
}

char *stripwhite(char *string)
{
    ZQ_ASSERT(string);
    char *s = string;
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    // An all-blank string returns a pointer to its terminator, an empty string, without changing
    // any byte.
    if (*s == '\0')
        return s;
    char *t = s + strlen(s) - 1;
    while (t > s && isspace(static_cast<unsigned char>(*t)))
        t--;
    // Writes the terminator just past the last non-blank character; e.g. "  ab  " becomes "ab",
    // returned from its third byte.
    t[1] = '\0';
    return s;
}

char *stripbrackets(char *string)
{
    ZQ_ASSERT(string);
    // Trims first, so "  [x]  " yields "x"; the trimming stays in the caller's buffer even when
    // null is returned.
    char *s = stripwhite(string);
    if (*s != '[')
        return nullptr;
    s++;
    size_t n = strlen(s);
    // A lone "[" leaves n at 0 and is refused here before s[n - 1] could read in front of the
    // string.
    if (n == 0 || s[n - 1] != ']')
        return nullptr;
    s[n - 1] = '\0';
    return s;
}

int begins_with(const char *s1, const char *s2)
{
    ZQ_ASSERT(s1);
    ZQ_ASSERT(s2);
    size_t n = strlen(s2);
    if (strlen(s1) < n)
        return 0;
    return strncmp(s1, s2, n) == 0;
}

int ends_with(const char *str1, const char *str2)
{
    ZQ_ASSERT(str1);
    ZQ_ASSERT(str2);
    size_t n1 = strlen(str1), n2 = strlen(str2);
    if (n2 > n1)
        return 0;
    return memcmp(str1 + n1 - n2, str2, n2) == 0;
}

namespace {
char sub[1025];  // substr's result, overwritten by every call
}

char *substr(const char *s, unsigned start, unsigned end)
{
    ZQ_ASSERT(s);
    ZQ_ASSERT(end >= 1);
    ZQ_ASSERT(start <= end && end - start <= 1024);
    // Reads end - start bytes from s + start without looking for a terminator, so the caller keeps
    // end within s.
    memcpy(sub, s + start, end - start);
    sub[end - start] = '\0';
    return sub;
}

uint32_t get_ms_count(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Computes in 64 bits, then keeps the low 32: the count wraps about every 49.7 days, so only
    // unsigned differences between two readings stay meaningful across a wrap.
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

int is_leap(int y)
{
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

static int days_in_year(int y)
{
    return is_leap(y) ? 366 : 365;
}

// Times before 1982 lie outside UR8's range: a negative value is taken as
// day 1 of 1982 rather than walking backwards.
void time_ur8_to_ydoy(int *y, int *d, double ur8)
{
    ZQ_ASSERT(y);
    ZQ_ASSERT(d);
    double whole = ur8 > 0.0 ? ur8 : 0.0;
    if (whole > 4.0e6)  // far beyond any mission; keeps the cast defined
        whole = 4.0e6;
    // Traced: 365.5 gives doy 366, which exceeds the 365 days of 1982, so the loop yields 1983 day
    // 1; 0 gives 1982 day 1.
    int doy = static_cast<int>(whole) + 1;
    int year = 1982;
    while (doy > days_in_year(year)) {
        doy -= days_in_year(year);
        year++;
    }
    *y = year;
    *d = doy;
}

void time_ydoy_to_ur8(double *ur8, int year, int doy)
{
    ZQ_ASSERT(ur8);
    double v = 0.0;
    // Inverse of time_ur8_to_ydoy for whole days: 1983 day 1 gives 365. A year before 1982 adds no
    // years, leaving doy - 1.
    for (int yr = 1982; yr < year; yr++)
        v += days_in_year(yr);
    v += doy - 1;
    *ur8 = v;
}

// ---- wire packing ----

namespace {

void put_be(unsigned char *&p, uint64_t v, int bytes)
{
    // Writes the most significant byte first and advances p, so 0x0102 with bytes 2 gives 01 02.
    for (int i = bytes - 1; i >= 0; i--)
        *p++ = static_cast<unsigned char>(v >> (8 * i));
}

uint64_t get_be(const unsigned char *&p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = (v << 8) | *p++;
    return v;
}

}  // namespace

int32_t pack(unsigned char *buf, const char *fmt, ...)
{
    ZQ_ASSERT(buf);
    ZQ_ASSERT(fmt);
    ZQ_ASSERT(strlen(fmt) > 0);
    va_list ap;
    va_start(ap, fmt);
    unsigned char *p = buf;
    int32_t result = -1;
    // Traced: pack(buf, "i:d", 7, 2, arr) writes 7 in four bytes, then two doubles from arr in
    // eight bytes each, and returns 20.
    for (const char *c = fmt;; c++) {
        if (*c == '\0') {
            result = static_cast<int32_t>(p - buf);
            break;
        }
        int32_t count = 1;
        if (*c == ':') {
            count = va_arg(ap, int32_t);
            c++;
        }
        switch (*c) {
        case 'b': {
            auto *src = va_arg(ap, const unsigned char *);
            for (int32_t i = 0; i < count; i++)
                *p++ = src[i];
            continue;
        }
        case 'd': {
            auto *src = va_arg(ap, const double *);
            for (int32_t i = 0; i < count; i++) {
                uint64_t bits;
                // memcpy takes the double's bit pattern as an integer without breaking aliasing
                // rules, so it can be written byte by byte.
                memcpy(&bits, &src[i], 8);
                put_be(p, bits, 8);
            }
            continue;
        }
        case 'f': {
            auto *src = va_arg(ap, const float *);
            for (int32_t i = 0; i < count; i++) {
                uint32_t bits;
                memcpy(&bits, &src[i], 4);
                put_be(p, bits, 4);
            }
            continue;
        }
        // i and w take their value directly rather than through a pointer and write exactly four
        // bytes.
        case 'i':
            put_be(p, static_cast<uint32_t>(va_arg(ap, int32_t)), 4);
            continue;
        case 'w':
            put_be(p, va_arg(ap, uint32_t), 4);
            continue;
        case 'l': {
            auto *src = va_arg(ap, const int64_t *);
            for (int32_t i = 0; i < count; i++)
                put_be(p, static_cast<uint64_t>(src[i]), 8);
            continue;
        }
        case 's': {
            auto *src = va_arg(ap, const int32_t *);
            for (int32_t i = 0; i < count; i++)
                put_be(p, static_cast<uint32_t>(src[i]), 4);
            continue;
        }
        case 'u': {
            auto *src = va_arg(ap, const uint32_t *);
            for (int32_t i = 0; i < count; i++)
                put_be(p, src[i], 4);
            continue;
        }
        default:
            break;
        }
        // Reached only from the switch's default, leaving result at -1; bytes written for earlier
        // letters stay in buf.
        break;  // a letter pack does not know
    }
    va_end(ap);
    return result;
}

int32_t unpack(const unsigned char *buf, const char *fmt, ...)
{
    ZQ_ASSERT(buf);
    ZQ_ASSERT(fmt);
    ZQ_ASSERT(strlen(fmt) > 0);
    va_list ap;
    va_start(ap, fmt);
    const unsigned char *p = buf;
    int32_t result = -1;
    for (const char *c = fmt;; c++) {
        if (*c == '\0') {
            result = static_cast<int32_t>(p - buf);
            break;
        }
        int32_t count = 1;
        if (*c == ':') {
            count = va_arg(ap, int32_t);
            c++;
        }
        switch (*c) {
        case 'b': {
            auto *dst = va_arg(ap, unsigned char *);
            for (int32_t i = 0; i < count; i++)
                dst[i] = *p++;
            continue;
        }
        case 'd': {
            auto *dst = va_arg(ap, double *);
            for (int32_t i = 0; i < count; i++) {
                uint64_t bits = get_be(p, 8);
                memcpy(&dst[i], &bits, 8);
            }
            continue;
        }
        case 'f': {
            auto *dst = va_arg(ap, float *);
            for (int32_t i = 0; i < count; i++) {
                uint32_t bits = static_cast<uint32_t>(get_be(p, 4));
                memcpy(&dst[i], &bits, 4);
            }
            continue;
        }
        case 'u': {
            auto *dst = va_arg(ap, uint32_t *);
            for (int32_t i = 0; i < count; i++)
                dst[i] = static_cast<uint32_t>(get_be(p, 4));
            continue;
        }
        default:
            break;
        }
        break;  // a letter unpack does not know
    }
    va_end(ap);
    return result;
}

sigfunc mysignal(int signo, sigfunc func)
{
    ZQ_ASSERT(func);
    struct sigaction act, old;
    act.sa_handler = func;
    sigemptyset(&act.sa_mask);
    // Without SA_RESTART, a blocking call interrupted by SIGALRM returns with EINTR, so an alarm
    // can cut it short; other signals restart it.
    act.sa_flags = signo == SIGALRM ? 0 : SA_RESTART;
    if (sigaction(signo, &act, &old) < 0)
        return SIG_ERR;
    return old.sa_handler;
}
