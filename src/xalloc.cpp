/*
 * Wraps the C allocators so that any failure logs and exits instead of returning null; xstrapp
 * builds on xrealloc to grow a string.
 */
#include "xalloc.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log.hpp"
#include "util.hpp"

namespace {

[[noreturn]] void out_of_memory(int line)
{
    // errno may be 0 after a failed allocation, so ENOMEM supplies the text then.
    _log_e(__FILE_NAME__, "%s (line %d)\n", strerror(errno ? errno : ENOMEM), line);
    exit(255);
}

}  // namespace

void *xmalloc(size_t size)
{
    // A zero request asks for one byte, so a null result means exhaustion rather than a permitted
    // empty allocation.
    void *p = malloc(size ? size : 1);
    if (!p) {
        log_e("xmalloc: out of memory (allocating %zu bytes)\n", size);
        out_of_memory(__LINE__);
    }
    return p;
}

void *xrealloc(void *ptr, size_t new_size)
{
    void *p = realloc(ptr, new_size ? new_size : 1);
    if (!p) {
        log_e("xrealloc: out of memory (new_size %zu bytes)\n", new_size);
        out_of_memory(__LINE__);
    }
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (!p) {
        log_e("xcalloc: out of memory (allocating %zu bytes)\n", count * size);
        out_of_memory(__LINE__);
    }
    return p;
}

char *xstrdup(const char *s)
{
    ZQ_ASSERT(s);
    char *p = strdup(s);
    if (!p) {
        log_e("xstrdup: out of memory\n");
        out_of_memory(__LINE__);
    }
    return p;
}

char *xstrndup(const char *s, size_t max)
{
    ZQ_ASSERT(s);
    char *p = strndup(s, max);
    if (!p) {
        log_e("xstrndup: out of memory\n");
        out_of_memory(__LINE__);
    }
    return p;
}

void xfree(void *ptr)
{
    ZQ_ASSERT(ptr);
    free(ptr);
}

void xsafefree(void *ptr)
{
    free(ptr);
}

void xstrapp(char **s1, const char *s2)
{
    ZQ_ASSERT(s1);
    ZQ_ASSERT(s2);
    size_t old_len = *s1 ? strlen(*s1) : 0;
    size_t add_len = strlen(s2);
    char *p = static_cast<char *>(xrealloc(*s1, old_len + add_len + 1));
    // Copies the terminator too; with *s1 null, old_len is 0 and the result is a fresh copy of s2.
    memcpy(p + old_len, s2, add_len + 1);
    *s1 = p;
}
