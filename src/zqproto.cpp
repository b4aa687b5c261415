#include "zqproto.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

namespace {

zqproto _me_alloc;             // the one connection of this client process
zqproto *_me = &_me_alloc;     // reached by the watchdog, which has no data

constexpr int HEADER_LEN = 5;  // the length word and the command byte

// One remembered item of the connection.
struct req_item {
    char *name;    // as first requested
    int32_t type;  // type code of the latest request for the name
};

int compare_prefetch_items(const void *a, const void *b)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    int c = strcasecmp(static_cast<const req_item *>(b)->name, static_cast<const req_item *>(a)->name);
    return c == 0 ? -1 : (c < 0 ? 0 : 1);
}

void free_prefetch_items(void *data)
{
    ZQ_ASSERT(data);
    auto *item = static_cast<req_item *>(data);
    xfree(item->name);
    xfree(item);
}

// Writes a reply at the start of the buffer.
void reply_status(zqproto *ctx, int32_t status)
{
    ctx->reply_len = pack(ctx->reply, "wi", 4u, status);
}

void cmd_noop(zqproto *ctx)
{
    reply_status(ctx, 0);
}

// Phase 1 (empty payload) tells the client our port and who we are, then the
// connection ends; phase 2 (any payload) arms the idle watchdog.
void cmd_connect(zqproto *ctx)
{
    if (ctx->request_len == 0) {
        ctx->reply_len = pack(ctx->reply, "wwww", 12u, 0u, static_cast<uint32_t>(zqproto_port()),
                              ZQPROTO_SERVER_MAGIC);
        log_d("sending response to connect phase 1 and exiting...\n");
        ctx->close_after_reply = 1;
        return;
    }
    reply_status(ctx, 0);
    if (_config->timeout > 0)
        dispatch_set_timeout_handler(ctx->dispatch, timeout_cb, nullptr,
                                     static_cast<int32_t>(_config->timeout));
}

using command_fn = void (*)(zqproto *);

struct command_entry {
    uint8_t code;
    command_fn run;
};

// The commands this server serves; every other code ends the connection.
constexpr command_entry COMMANDS[] = {
    {ZQCMD_NOOP, cmd_noop},
    {ZQCMD_CONNECT, cmd_connect},
};

command_fn find_command(uint8_t code)
{
    for (const auto &c : COMMANDS)
        if (c.code == code)
            return c.run;
    return nullptr;
}

}  // namespace

uint16_t zqproto_port(void)
{
    ZQ_ASSERT(_config);
    return _config->port ? _config->port : ZQPROTO_DEFAULT_PORT;
}

int zqproto_start(int fd, dispatch *d)
{
    ZQ_ASSERT(d);
    memset(_me, 0, sizeof *_me);
    _me->fd = fd;
    _me->dispatch = d;
    _me->reply = static_cast<unsigned char *>(xmalloc(ZQPROTO_REPLY_START));
    _me->reply_size = ZQPROTO_REPLY_START;
    _me->prefetch = rbtree_new(compare_prefetch_items);
    int rc = dispatch_register_descriptor(d, fd, client_rd_cb, client_wr_cb, _me);
    if (rc != 0)
        return rc;
    return dispatch_set_read(d, fd, 1);
}

void client_rd_cb(int fd, dispatch *, void *data)
{
    ZQ_ASSERT(data);
    auto *ctx = static_cast<zqproto *>(data);

    if (ctx->read_state == 0) {
        ctx->request_len = 0;
        ctx->command = 0;
        ctx->received = 0;
        ctx->read_state = 1;
    }
    if (ctx->read_state == 1) {
        ssize_t n = read(fd, ctx->request + ctx->received, HEADER_LEN - ctx->received);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            log_syserr();
            zqproto_shutdown(ctx);
        }
        if (n == 0)
            zqproto_shutdown(ctx);
        ctx->received += static_cast<int32_t>(n);
        if (ctx->received < HEADER_LEN)
            return;
        const unsigned char *h = ctx->request;
        uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        ctx->request_len = len - 1u;  // L = 0 wraps to a huge length
        if (ctx->request_len > ZQPROTO_MAX_PAYLOAD) {
            log_e("request too large\n");
            zqproto_shutdown(ctx);
        }
        ctx->command = h[4];
        if (ctx->request_len == 0) {
            ctx->request[0] = '\0';
            process_command(ctx);
            ctx->read_state = 0;
        } else {
            ctx->read_state = 2;
            ctx->received = 0;
        }
        return;
    }

    ssize_t n = read(fd, ctx->request + ctx->received, ctx->request_len - ctx->received);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0)
        zqproto_shutdown(ctx);
    ctx->received += static_cast<int32_t>(n);
    if (static_cast<uint32_t>(ctx->received) == ctx->request_len) {
        ctx->request[ctx->request_len] = '\0';
        process_command(ctx);
        ctx->read_state = 0;
    }
}

void client_wr_cb(int fd, dispatch *d, void *data)
{
    ZQ_ASSERT(data);
    auto *ctx = static_cast<zqproto *>(data);
    ssize_t n = write(fd, ctx->reply + ctx->reply_sent, ctx->reply_len - ctx->reply_sent);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        log_syserr();
        zqproto_shutdown(ctx);
    }
    ctx->reply_sent += static_cast<int32_t>(n);
    if (ctx->reply_sent < ctx->reply_len)
        return;
    if (ctx->close_after_reply)
        zqproto_shutdown(ctx);
    dispatch_set_write(d, fd, 0);
}

void process_command(zqproto *ctx)
{
    ZQ_ASSERT(ctx);
    ZQ_ASSERT(_config);
    ctx->reply_sent = 0;
    ctx->reply_len = 0;
    command_fn run = find_command(ctx->command);
    if (!run) {
        log_e("unknown command: %d\n", ctx->command);
        zqproto_shutdown(ctx);
    }
    run(ctx);
    dispatch_set_write(ctx->dispatch, ctx->fd, 1);
}

void timeout_cb(dispatch *, void *)
{
    log_w("watchdog timeout\n");
    zqproto_shutdown(_me);
}

void zqproto_shutdown(zqproto *ctx)
{
    ZQ_ASSERT(ctx);
    close(ctx->fd);
    if (ctx->prefetch)
        rbtree_free(ctx->prefetch, free_prefetch_items);
    ctx->prefetch = nullptr;
    log_w("shutting down server with pid: %d\n", static_cast<int>(getpid()));
    xsafefree(ctx->reply);
    ctx->reply = nullptr;
    dispatch_free(ctx->dispatch);
    config_free();
    log_free();
    exit(0);
}
