#include "alloc_count.hpp"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)

bool alloc_counting()
{
    return false;
}

uint64_t alloc_calls()
{
    return 0;
}

#else

// The executable's definitions come first in symbol lookup, so these stand
// in for the C library's everywhere in the process; glibc's own entry points
// do the work.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}

namespace {
uint64_t _calls = 0;  // every allocator entry since the start; single-threaded benchmarks
}

extern "C" {
void *malloc(size_t n)
{
    _calls++;
    return __libc_malloc(n);
}

void *calloc(size_t n, size_t size)
{
    _calls++;
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t n)
{
    _calls++;
    return __libc_realloc(p, n);
}

void free(void *p)
{
    if (p)
        _calls++;
    __libc_free(p);
}
}

bool alloc_counting()
{
    return true;
}

uint64_t alloc_calls()
{
    return _calls;
}

#endif
