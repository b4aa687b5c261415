// Allocation wrappers. Every wrapper returns only on success: a failure logs
// the request and the system's text, then ends the process with status 255,
// so no caller ever tests for null. Exported with C linkage for modules.
#pragma once
#include <cstddef>

extern "C" {
void *xmalloc(size_t size);
void *xrealloc(void *ptr, size_t new_size);
void *xcalloc(size_t count, size_t size);
char *xstrdup(const char *s);
char *xstrndup(const char *s, size_t max);
void xfree(void *ptr);       // ptr must not be null
void xsafefree(void *ptr);   // null is ignored
// Appends s2 to the heap string *s1 (which may be null), reallocating it.
void xstrapp(char **s1, const char *s2);
}
