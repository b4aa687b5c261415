// Utility module: assertions, string helpers, the millisecond clock, UR8
// times, the wire packing routines and the signal helper.
//
// UR8 is a time as a double counting days since 1982-01-01 00:00; the
// integer part counts whole days. pack and unpack write and read big-endian
// (network order) values byte by byte; neither knows the size of buf, so the
// caller guarantees the room for everything the format produces or consumes.
#pragma once
#include <csignal>
#include <cstdint>

extern "C" {
// Ends the process naming the failed expression, function, file and line.
[[noreturn]] void zq_assert_fail(const char *expr, const char *func, const char *file, int line);

char *stripwhite(char *string);
char *stripbrackets(char *string);
int begins_with(const char *s1, const char *s2);
int ends_with(const char *str1, const char *str2);
// Characters start to end-1 of s in one static buffer, overwritten by every call.
char *substr(const char *s, unsigned start, unsigned end);

uint32_t get_ms_count(void);
void time_ur8_to_ydoy(int *y, int *d, double ur8);
void time_ydoy_to_ur8(double *ur8, int year, int doy);

// Format letters (a ':' before a letter takes its element count from the
// next argument): pack b d f i l s u w, unpack b d f u. Both return the bytes
// handled, or -1 at the first letter they do not know.
int32_t pack(unsigned char *buf, const char *fmt, ...);
int32_t unpack(const unsigned char *buf, const char *fmt, ...);

typedef void (*sigfunc)(int);
// Installs handler with sigaction (SA_RESTART except for SIGALRM); returns
// the previous handler or SIG_ERR.
sigfunc mysignal(int signo, sigfunc func);
}

// Leap-year rule of the UR8 conversions; private to the utility module's
// callers inside the daemon.
int is_leap(int year);

#define ZQ_ASSERT(expr) \
    ((expr) ? (void)0 : zq_assert_fail(#expr, __func__, __FILE_NAME__, __LINE__))
