/*
 * Holds this process's single logger and writes every line through it. Each public writer goes
 * through write_line, which first opens the configured log file while the stream is still standard
 * output, then stamps, formats and flushes the line. A client forked from the listener inherits
 * this state and only swaps the prefix, so an already opened file stays shared.
 */
#include "log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config.hpp"
#include "util.hpp"
#include "xalloc.hpp"

namespace {

struct log_state {
    FILE *file;    // standard output until the configured log file is opened
    char *prefix;  // "main" in the listener, the client's address in a client
};

log_state _log_alloc;             // the one logger of this process
log_state *_me = &_log_alloc;     // set up by log_init, inherited across fork

FILE *out()
{
    return _me->file ? _me->file : stdout;
}

// Writes one line to the current stream without looking at the log file.
void emit(const char *level, const char *module, const char *msg, va_list ap)
{
    // The format gives a fixed fifteen characters (three-letter month, space-padded day, hours,
    // minutes, seconds), well within fifty.
    char stamp[50];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm_now);

    FILE *f = out();
    // A null prefix, as after log_free, drops that field instead of printing it.
    if (_me->prefix)
        fprintf(f, "%s %s %s(%s): ", stamp, _me->prefix, level, module);
    else
        fprintf(f, "%s %s(%s): ", stamp, level, module);
    vfprintf(f, msg, ap);
    fflush(f);
}

void emit_fmt(const char *level, const char *module, const char *msg, ...)
{
    va_list ap;
    va_start(ap, msg);
    emit(level, module, msg, ap);
    va_end(ap);
}

void write_line(const char *level, const char *module, const char *msg, va_list ap)
{
    ZQ_ASSERT(module != NULL);
    ZQ_ASSERT(msg != NULL);
    open_log_file();
    emit(level, module, msg, ap);
}

}  // namespace

int log_init(const char *prefix)
{
    ZQ_ASSERT(prefix);
    _me->file = stdout;
    xsafefree(_me->prefix);
    _me->prefix = xstrdup(prefix);
    return 0;
}

void log_set_prefix(const char *prefix)
{
    xsafefree(_me->prefix);
    _me->prefix = prefix ? xstrdup(prefix) : nullptr;
}

void log_free(void)
{
    if (_me->file && _me->file != stdout)
        fclose(_me->file);
    _me->file = stdout;
    xsafefree(_me->prefix);
    _me->prefix = nullptr;
}

void open_log_file(void)
{
    ZQ_ASSERT(_config);
    // Returns when no file is configured, or once the stream is no longer standard output, so the
    // file is opened at most once per logger state.
    if (!_config->log_file || out() != stdout)
        return;
    FILE *f = fopen(_config->log_file, "a");
    if (!f) {
        _me->file = stdout;
        // Reported through emit_fmt rather than a public writer, which would call open_log_file
        // again; the stream was reset to standard output first so the message has somewhere to go.
        emit_fmt("error", __FILE_NAME__, "%s (line %d)\n", strerror(errno), __LINE__);
        exit(-1);
    }
    _me->file = f;
}

#define LOG_WRITER(name, level)                                   \
    void name(const char *module, const char *msg, ...)            \
    {                                                              \
        va_list ap;                                                \
        va_start(ap, msg);                                         \
        write_line(level, module, msg, ap);                        \
        va_end(ap);                                                \
    }

LOG_WRITER(_log_w, "warning")
LOG_WRITER(_log_e, "error")
LOG_WRITER(_log_d, "debug")
