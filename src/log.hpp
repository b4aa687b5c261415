// Logging: three levels, all always written. A line is the local time
// ("%b %e %H:%M:%S"), the process prefix, the level word with the reporting
// module's source file name, and the caller's message, which brings its own
// newline. Lines go to standard output until the configuration names a log
// file; every line is flushed at once, so processes sharing the append-mode
// file interleave whole lines. Logging needs a configuration record.
#pragma once
#include <cerrno>
#include <cstring>

extern "C" {
int log_init(const char *prefix);
void log_set_prefix(const char *prefix);
void log_free(void);
void open_log_file(void);
void _log_w(const char *module, const char *msg, ...) __attribute__((format(printf, 2, 3)));
void _log_e(const char *module, const char *msg, ...) __attribute__((format(printf, 2, 3)));
void _log_d(const char *module, const char *msg, ...) __attribute__((format(printf, 2, 3)));
}

#define log_w(...) _log_w(__FILE_NAME__, __VA_ARGS__)
#define log_e(...) _log_e(__FILE_NAME__, __VA_ARGS__)
#define log_d(...) _log_d(__FILE_NAME__, __VA_ARGS__)
// A failed system call: the system's text for errno and the reporting line.
#define log_syserr() _log_e(__FILE_NAME__, "%s (line %d)\n", strerror(errno), __LINE__)
