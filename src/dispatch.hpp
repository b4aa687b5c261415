// Descriptor dispatcher: the only place where a process waits. Registrations
// form a list, newest first; each has optional read and write callbacks and
// two interest switches, both off at registration. dispatch_run rebuilds the
// select sets at every pass and sets the wait limit afresh, so the timeout
// handler fires only after `timeout` seconds without any ready descriptor.
// Interest and removal changes made by callbacks take effect at the next pass.
// Registered descriptors must be non-blocking and below FD_SETSIZE.
#pragma once
#include <cstdint>

struct dispatch;
typedef void (*dispatch_cb)(int fd, struct dispatch *d, void *data);
typedef void (*dispatch_timeout_cb)(struct dispatch *d, void *data);

enum : int32_t {
    DISPATCH_WRITE = 1,
    DISPATCH_READ = 2,
    DISPATCH_REMOVED = 4,
};

struct dispatch_entry {
    int32_t flags;
    int32_t fd;
    dispatch_cb read_cb;
    dispatch_cb write_cb;
    void *data;
    dispatch_entry *next;
};

struct dispatch {
    dispatch_entry *descriptors;
    dispatch_timeout_cb timeout_handler;
    void *timeout_data;
    int32_t timeout;  // seconds; 0 or less waits without limit
};

// Also makes SIGPIPE ignored for the whole process.
int dispatch_init(dispatch **d);
void dispatch_free(dispatch *d);
// 0; -3 for a blocking descriptor; -5 for one at or above FD_SETSIZE.
int dispatch_register_descriptor(dispatch *d, int fd, dispatch_cb read_cb, dispatch_cb write_cb,
                                 void *data);
int dispatch_deregister_descriptor(dispatch *d, int fd);  // 0, or -4 when unknown
int dispatch_set_read(dispatch *d, int fd, int on);
int dispatch_set_write(dispatch *d, int fd, int on);
int dispatch_set_flag(dispatch *d, int fd, int on, int32_t bit);
int dispatch_set_timeout_handler(dispatch *d, dispatch_timeout_cb handler, void *data, int32_t seconds);
// Returns -1 when select fails, -2 when there is nothing left to wait for.
int dispatch_run(dispatch *d);
