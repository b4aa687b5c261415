/*
 * Runs a select-based event loop over registered non-blocking descriptors. Registrations sit in a
 * linked list with the newest at the head, each holding its callbacks and flags. Read and write
 * interest are enabled separately after registration. Deregistering only marks an entry, which
 * prepare_sets frees at the start of the next turn, so callbacks may deregister during a pass.
 * When a wait of timeout seconds passes with nothing ready, the timeout handler runs; dispatch_run
 * returns -1 when select fails and -2 when nothing is left to wait for.
 */
#include "dispatch.hpp"

#include <fcntl.h>
#include <sys/select.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

int dispatch_init(dispatch **d)
{
    ZQ_ASSERT(d);
    *d = static_cast<dispatch *>(xcalloc(1, sizeof(dispatch)));
    // Writes to a closed peer then fail with an error instead of ending the process by signal.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void dispatch_free(dispatch *d)
{
    ZQ_ASSERT(d);
    for (dispatch_entry *e = d->descriptors; e;) {
        dispatch_entry *next = e->next;
        xfree(e);
        e = next;
    }
    xfree(d);
}

// A new registration has no flags, so nothing is watched until dispatch_set_read or
// dispatch_set_write enables it; a descriptor registered twice gets two entries.
int dispatch_register_descriptor(dispatch *d, int fd, dispatch_cb read_cb, dispatch_cb write_cb,
                                 void *data)
{
    ZQ_ASSERT(d);
    ZQ_ASSERT(fd > 0);
    // select's sets cannot hold such a descriptor: refuse it rather than
    // write past the set.
    if (fd >= FD_SETSIZE) {
        log_e("descriptor %d exceeds the select limit of %d\n", fd, FD_SETSIZE);
        return -5;
    }
    // Fails for a descriptor that is not open as well as for a blocking one.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || !(fl & O_NONBLOCK)) {
        fputs("only non-blocking descriptors may be registered\n", stderr);
        return -3;
    }
    auto *e = static_cast<dispatch_entry *>(xcalloc(1, sizeof(dispatch_entry)));
    e->fd = fd;
    e->read_cb = read_cb;
    e->write_cb = write_cb;
    e->data = data;
    e->next = d->descriptors;
    d->descriptors = e;
    return 0;
}

// Only the lowest bit of on counts, so 2 clears the flag; only the newest entry for fd changes,
// and -4 means fd has no entry.
int dispatch_set_flag(dispatch *d, int fd, int on, int32_t bit)
{
    ZQ_ASSERT(d);
    for (dispatch_entry *e = d->descriptors; e; e = e->next) {
        if (e->fd != fd)
            continue;
        if (on & 1)
            e->flags |= bit;
        else
            e->flags &= ~bit;
        return 0;
    }
    return -4;
}

int dispatch_deregister_descriptor(dispatch *d, int fd)
{
    return dispatch_set_flag(d, fd, 1, DISPATCH_REMOVED);
}

int dispatch_set_read(dispatch *d, int fd, int on)
{
    return dispatch_set_flag(d, fd, on, DISPATCH_READ);
}

int dispatch_set_write(dispatch *d, int fd, int on)
{
    return dispatch_set_flag(d, fd, on, DISPATCH_WRITE);
}

// A timeout of 0 or less makes select wait without limit, so the handler is then never called.
int dispatch_set_timeout_handler(dispatch *d, dispatch_timeout_cb handler, void *data, int32_t seconds)
{
    ZQ_ASSERT(d);
    d->timeout_handler = handler;
    d->timeout_data = data;
    d->timeout = seconds;
    return 0;
}

namespace {

// Drops removed registrations and fills the sets; returns the highest
// descriptor added, or -1 when none was.
int prepare_sets(dispatch *d, fd_set *rd, fd_set *wr)
{
    FD_ZERO(rd);
    FD_ZERO(wr);
    int highest = -1;
    // Walks through link pointers so an entry can be unlinked without tracking its predecessor.
    dispatch_entry **link = &d->descriptors;
    while (dispatch_entry *e = *link) {
        if (e->flags & DISPATCH_REMOVED) {
            *link = e->next;
            xfree(e);
            continue;
        }
        // An entry is watched only when both the flag and the matching callback are present.
        if (e->read_cb && (e->flags & DISPATCH_READ)) {
            FD_SET(e->fd, rd);
            if (e->fd > highest)
                highest = e->fd;
        }
        if (e->write_cb && (e->flags & DISPATCH_WRITE)) {
            FD_SET(e->fd, wr);
            if (e->fd > highest)
                highest = e->fd;
        }
        link = &e->next;
    }
    return highest;
}

}  // namespace

int dispatch_run(dispatch *d)
{
    ZQ_ASSERT(d);
    for (;;) {
        // Rebuilt on every turn because select may change it.
        struct timeval limit = {d->timeout, 0};
        fd_set rd, wr;
        int highest = prepare_sets(d, &rd, &wr);

        // With a timeout handler the loop keeps running even with no descriptors; select(1) on
        // empty sets then just waits out the timeout.
        if (d->timeout_handler) {
            if (highest < 0)
                highest = 0;
        } else if (!d->descriptors) {
            fputs("no more descriptors, run loop exiting\n", stderr);
            break;
        } else if (highest < 0) {
            fputs("descriptors available but none enabled\n", stderr);
            break;
        }

        // An interrupted wait is repeated with the same sets and limit.
        const fd_set rd_asked = rd, wr_asked = wr;
        int ready;
        for (;;) {
            ready = select(highest + 1, &rd, &wr, nullptr, d->timeout > 0 ? &limit : nullptr);
            if (ready >= 0 || errno != EINTR)
                break;
            rd = rd_asked;
            wr = wr_asked;
            limit = {d->timeout, 0};
        }
        if (ready < 0) {
            fprintf(stderr, "%s", strerror(errno));
            return -1;
        }
        if (ready == 0) {
            if (d->timeout_handler)
                d->timeout_handler(d, d->timeout_data);
            continue;
        }
        // Newest registration first. A callback may add registrations at the
        // head; the walk started below them, and removals only mark entries,
        // so every entry reached here stays valid during this pass.
        for (dispatch_entry *e = d->descriptors; e; e = e->next) {
            // Both callbacks can run for one entry in a single pass, read first.
            if (FD_ISSET(e->fd, &rd) && e->read_cb)
                e->read_cb(e->fd, d, e->data);
            if (FD_ISSET(e->fd, &wr) && e->write_cb)
                e->write_cb(e->fd, d, e->data);
        }
    }
    log_e("exiting dispatcher run-loop\n");
    return -2;
}
