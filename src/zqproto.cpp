/*
 * Serves the one client connection of the process. The dispatcher calls client_rd_cb as bytes
 * arrive; it reads a five-byte header and then the payload into the fixed request buffer.
 * process_command then looks up the command byte, runs its handler and turns on write interest, so
 * client_wr_cb sends the reply. Handlers call the zq_ session functions and pack a status and any
 * data into a growable reply buffer. For clients that are not LEGACY, each requested item is
 * remembered and its value is resent after every successful find-event. Any read, write, framing
 * or timeout failure goes to zqproto_shutdown, which exits the process.
 */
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
#include "val.hpp"
#include "xalloc.hpp"
#include "zq.hpp"

namespace {

// Zeroed again by zqproto_start, so the read state, close_after_reply and prefetch_enabled all
// start at 0.
zqproto _me_alloc;             // the one connection of this client process
zqproto *_me = &_me_alloc;     // reached by the watchdog, which has no data

// Four length bytes plus one command byte. For example, 00 00 00 09 0E is a set-position request
// with an 8-byte payload.
constexpr int HEADER_LEN = 5;  // the length word and the command byte

// Room rule: before every append, the reply buffer grows when what is left
// is less than the bytes about to be written.
void ensure_room(zqproto *ctx, int32_t needed)
{
    // When reply_len is 0, as get_metadata arranges, this compares against the whole buffer.
    if (ctx->reply_size - ctx->reply_len < needed)
        grow_buffer(ctx, needed);
}

// Writes a reply at the start of the buffer.
void reply_status(zqproto *ctx, int32_t status)
{
    // Eight bytes: length word 4, then the status. This overwrites anything appended earlier.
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
        // Sixteen bytes: length 12, status 0, the port, then the magic word.
        ctx->reply_len = pack(ctx->reply, "wwww", 12u, 0u, static_cast<uint32_t>(zqproto_port()),
                              ZQPROTO_SERVER_MAGIC);
        log_d("sending response to connect phase 1 and exiting...\n");
        // client_wr_cb shuts down once these bytes are fully written.
        ctx->close_after_reply = 1;
        return;
    }
    reply_status(ctx, 0);
    // The timeout handler gets no data pointer, which is why timeout_cb reaches the context
    // through _me.
    if (_config->timeout > 0)
        dispatch_set_timeout_handler(ctx->dispatch, timeout_cb, nullptr,
                                     static_cast<int32_t>(_config->timeout));
}

// The payload replaces the header in the receive buffer once the header is
// read, and ends with the NUL the reader adds.
char *payload_text(zqproto *ctx)
{
    // A request with no payload has request[0] set to NUL, so commands with an empty payload read
    // an empty string.
    return reinterpret_cast<char *>(ctx->request);
}

void cmd_help(zqproto *ctx)
{
    get_metadata(ctx, payload_text(ctx), ZQCMD_HELP);
}

void cmd_error(zqproto *ctx)
{
    get_metadata(ctx, payload_text(ctx), ZQCMD_ERROR);
}

void cmd_select_domain(zqproto *ctx)
{
    reply_status(ctx, select_domain(ctx, payload_text(ctx)));
}

void cmd_select_stream(zqproto *ctx)
{
    reply_status(ctx, zq_select_stream(payload_text(ctx)));
}

// A client that is not LEGACY gets the values of every remembered item with
// each event it steps to.
void cmd_find_event(zqproto *ctx)
{
    int32_t status = zq_find_event();
    if (status != 0 || !ctx->prefetch_enabled) {
        reply_status(ctx, status);
        return;
    }
    // Leaves eight bytes for the length word and status, which are packed last. Example: 30
    // appended bytes make reply_len 38 and the length word 34.
    ctx->reply_len = 8;
    prefetch_items(ctx);
    pack(ctx->reply, "wi", static_cast<uint32_t>(ctx->reply_len - 4), 0);
}

void cmd_item_i4(zqproto *ctx)
{
    get_item(ctx, payload_text(ctx), ZQ_INT);
}

void cmd_item_i8(zqproto *ctx)
{
    get_item(ctx, payload_text(ctx), ZQ_LONG);
}

void cmd_item_r8(zqproto *ctx)
{
    get_item(ctx, payload_text(ctx), ZQ_DOUBLE);
}

void cmd_item_char(zqproto *ctx)
{
    get_item(ctx, payload_text(ctx), ZQ_CHAR);
}

void cmd_item_r4(zqproto *ctx)
{
    get_item(ctx, payload_text(ctx), ZQ_FLOAT);
}

void cmd_close(zqproto *ctx)
{
    zq_close();
    reply_status(ctx, 0);
}

void cmd_get_position(zqproto *ctx)
{
    double position = 0.0;
    int32_t status = zq_get_position(&position);
    if (status != 0)
        reply_status(ctx, status);
    else
        ctx->reply_len = pack(ctx->reply, "wid", 12u, 0, &position);
}

// The doubles of a request must all be there; a short argument ends the
// connection without a reply.
void need_payload(zqproto *ctx, uint32_t bytes)
{
    // zqproto_shutdown never returns, so the unpack that follows never reads a short payload.
    if (ctx->request_len < bytes)
        zqproto_shutdown(ctx);
}

void cmd_set_position(zqproto *ctx)
{
    need_payload(ctx, 8);
    double t;
    unpack(ctx->request, "d", &t);
    reply_status(ctx, zq_set_position(t));
}

void cmd_select_timerange(zqproto *ctx)
{
    need_payload(ctx, 16);
    double start, end;
    unpack(ctx->request, "dd", &start, &end);
    reply_status(ctx, zq_select_stream_timerange(start, end));
}

using command_fn = void (*)(zqproto *);

// A code missing from COMMANDS, such as 10, ends the connection in process_command.
struct command_entry {
    uint8_t code;
    command_fn run;
};

// Every code that is a command; any other code ends the connection.
constexpr command_entry COMMANDS[] = {
    {ZQCMD_HELP, cmd_help},
    {ZQCMD_ERROR, cmd_error},
    {ZQCMD_SELECT_DOMAIN, cmd_select_domain},
    {ZQCMD_SELECT_STREAM, cmd_select_stream},
    {ZQCMD_FIND_EVENT, cmd_find_event},
    {ZQCMD_GET_ITEM_I4, cmd_item_i4},
    {ZQCMD_GET_ITEM_I8, cmd_item_i8},
    {ZQCMD_GET_ITEM_R8, cmd_item_r8},
    {ZQCMD_GET_ITEM_CHAR, cmd_item_char},
    {ZQCMD_CLOSE, cmd_close},
    {ZQCMD_GET_ITEM_R4, cmd_item_r4},
    {ZQCMD_GET_POSITION, cmd_get_position},
    {ZQCMD_SET_POSITION, cmd_set_position},
    {ZQCMD_NOOP, cmd_noop},
    {ZQCMD_SELECT_STREAM_TIMERANGE, cmd_select_timerange},
    {ZQCMD_CONNECT, cmd_connect},
};

command_fn find_command(uint8_t code)
{
    // Linear search over the 16 entries.
    for (const auto &c : COMMANDS)
        if (c.code == code)
            return c.run;
    return nullptr;
}

// The retrieval and reply format of each type code.
struct item_kind {
    int32_t (*get)(const char *, val **);
    const char *format;
};

// append_item indexes this table directly by type code, so the row order must follow the ZQ_ type
// codes noted beside each row.
constexpr item_kind ITEM_KINDS[] = {
    {zq_get_item_char, "wi:b"},  // ZQ_CHAR
    {zq_get_item_i4, "wi:s"},    // ZQ_INT
    {zq_get_item_i8, "wi:l"},    // ZQ_LONG
    {zq_get_item_r4, "wi:f"},    // ZQ_FLOAT
    {zq_get_item_r8, "wi:d"},    // ZQ_DOUBLE
};

}  // namespace

int compare_prefetch_items(const void *a, const void *b)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    int c = strcasecmp(static_cast<const req_item *>(b)->name, static_cast<const req_item *>(a)->name);
    return c == 0 ? -1 : (c < 0 ? 0 : 1);
}

void free_prefetch_items(void *data)
{
    // Used both by rbtree_free at shutdown and when an insert fails.
    ZQ_ASSERT(data);
    auto *item = static_cast<req_item *>(data);
    xfree(item->name);
    xfree(item);
}

void grow_buffer(zqproto *ctx, int32_t needed)
{
    ZQ_ASSERT(ctx);
    // Doubles past what is needed. Example: a size of 131072 and a need of 200 give 262544 bytes.
    int64_t size = (static_cast<int64_t>(ctx->reply_size) + needed) * 2;
    // The size must still fit the int32 reply_size.
    ZQ_ASSERT(size <= INT32_MAX);
    ctx->reply = static_cast<unsigned char *>(xrealloc(ctx->reply, static_cast<size_t>(size)));
    ctx->reply_size = static_cast<int32_t>(size);
    log_d("requested additional %d bytes. realloc'd %d bytes\n", needed, ctx->reply_size);
}

void add_item_to_prefetch(zqproto *ctx, const char *name, int32_t type)
{
    ZQ_ASSERT(ctx);
    ZQ_ASSERT(type == ZQ_CHAR || type == ZQ_INT || type == ZQ_LONG || type == ZQ_FLOAT || type == ZQ_DOUBLE);
    // The key borrows the caller's name without copying it; it is used only for the lookup.
    req_item key{const_cast<char *>(name), type};
    if (auto *found = static_cast<req_item *>(rbtree_find(ctx->prefetch, &key))) {
        // A repeated name keeps its first spelling and record, and takes the latest type only.
        found->type = type;
        return;
    }
    auto *item = static_cast<req_item *>(xmalloc(sizeof(req_item)));
    item->name = xstrdup(name);
    item->type = type;
    int rc = rbtree_insert(ctx->prefetch, item);
    // On failure the item is not remembered, but its value is still sent for this request.
    if (rc != 0) {
        log_w("could not insert \"%s\" into prefetch tree, error %d\n", name, rc);
        free_prefetch_items(item);
    }
}

namespace {

// Appends the reply of one item request at reply_len.
void append_item(zqproto *ctx, const char *name, int32_t type)
{
    val *v = nullptr;
    int32_t status = ITEM_KINDS[type].get(name, &v);
    if (status != 0) {
        // A failed lookup still adds an eight-byte status-only entry, so replayed items keep one
        // entry each.
        ensure_room(ctx, 8);
        ctx->reply_len += pack(ctx->reply + ctx->reply_len, "wi", 4u, status);
        // The slot may hold a value even after a failure, and the caller owns it.
        if (v)
            val_free(v);
        return;
    }
    // Eight bytes for the length word and status, plus the value bytes. The length word counts the
    // status plus the data.
    ensure_room(ctx, v->size + 8);
    ctx->reply_len += pack(ctx->reply + ctx->reply_len, ITEM_KINDS[type].format,
                           static_cast<uint32_t>(v->size + 4), 0, v->len, v->data);
    val_free(v);
}

}  // namespace

void get_item(zqproto *ctx, const char *name, int32_t type)
{
    ZQ_ASSERT(ctx);
    ZQ_ASSERT(type == ZQ_CHAR || type == ZQ_INT || type == ZQ_LONG || type == ZQ_FLOAT || type == ZQ_DOUBLE);
    // Registered before the lookup, so an item is replayed later even if this first lookup fails.
    if (ctx->prefetch_enabled)
        add_item_to_prefetch(ctx, name, type);
    // process_command has reset reply_len to 0, so a direct item request starts at the start of
    // the buffer.
    append_item(ctx, name, type);
}

void get_metadata(zqproto *ctx, const char *text, int32_t type)
{
    ZQ_ASSERT(ctx);
    ZQ_ASSERT(type == ZQCMD_ERROR || type == ZQCMD_HELP);
    char *response = nullptr;
    int32_t length = 0;
    int32_t status = type == ZQCMD_HELP ? zq_help(text, &response, &length) : zq_error(text, &response, &length);
    if (status != 0) {
        ctx->reply_len = pack(ctx->reply, "wi", 4u, status);
    } else {
        // Zeroed before ensure_room, so the room check measures the whole buffer, because this
        // reply is written from the start.
        ctx->reply_len = 0;
        // Length word 4, status 4, and the text with its NUL, whose size zq_help and zq_error
        // report in length.
        ensure_room(ctx, length + 8);
        ctx->reply_len = pack(ctx->reply, "wi:b", static_cast<uint32_t>(length + 4), 0, length, response);
    }
    // The reply text is owned here and released whatever the status.
    xsafefree(response);
}

void prefetch_items(zqproto *ctx)
{
    ZQ_ASSERT(ctx);
    // Newest first: the insertion list is part of the reply format.
    for (rbtree_node *n = ctx->prefetch->last; n; n = n->prev) {
        auto *item = static_cast<req_item *>(n->data);
        // The name is sent with its terminating NUL, so each prefetched entry is that name
        // followed by an item reply.
        int32_t bytes = static_cast<int32_t>(strlen(item->name)) + 1;
        ensure_room(ctx, bytes);
        ctx->reply_len += pack(ctx->reply + ctx->reply_len, ":b", bytes, item->name);
        // A remembered item would only find itself and keep its type: it is
        // answered without being looked up again.
        append_item(ctx, item->name, item->type);
    }
}

int32_t select_domain(zqproto *ctx, char *payload)
{
    ZQ_ASSERT(ctx);
    // Up to five tokens separated by runs of spaces: client version,
    // mission, spacecraft, instrument, event.
    const char *tokens[5] = {};
    int count = 0;
    // Example: "1.3 kestrel k1 mag hk" gives five tokens. Anything after a fifth token is left
    // unsplit.
    for (char *p = payload; *p && count < 5;) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        tokens[count++] = p;
        while (*p && *p != ' ')
            p++;
        if (*p)
            *p++ = '\0';
    }
    if (count > 0) {
        // prefetch_enabled is only ever set, never cleared, within a connection.
        if (tokens[0][0] != '.') {
            ctx->prefetch_enabled = 1;
            log_d("client ver: %s\n", tokens[0]);
        } else {
            log_d("client ver: %s (LEGACY)\n", tokens[0]);
        }
    }
    // With fewer than five tokens, the missing names stay null, and zq_select_domain answers
    // ZQ_BAD_REQUEST.
    return zq_select_domain(tokens[1], tokens[2], tokens[3], tokens[4]);
}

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
    // Only read interest is turned on here; write interest follows each processed command.
    int rc = dispatch_register_descriptor(d, fd, client_rd_cb, client_wr_cb, _me);
    if (rc != 0)
        return rc;
    return dispatch_set_read(d, fd, 1);
}

void client_rd_cb(int fd, dispatch *, void *data)
{
    ZQ_ASSERT(data);
    auto *ctx = static_cast<zqproto *>(data);

    // State 0 resets the counters so that a new header read starts at request[0].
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
        // Example: L = 9 gives an 8-byte payload. L = 0 wraps to 0xFFFFFFFF, which exceeds the
        // limit and ends the connection.
        ctx->request_len = len - 1u;  // L = 0 wraps to a huge length
        if (ctx->request_len > ZQPROTO_MAX_PAYLOAD) {
            log_e("request too large\n");
            zqproto_shutdown(ctx);
        }
        ctx->command = h[4];
        // A request that is only a command byte is run at once, without a payload phase.
        if (ctx->request_len == 0) {
            ctx->request[0] = '\0';
            process_command(ctx);
            ctx->read_state = 0;
        } else {
            // The payload is read over the header bytes, starting again at request[0].
            ctx->read_state = 2;
            ctx->received = 0;
        }
        return;
    }

    ssize_t n = read(fd, ctx->request + ctx->received, ctx->request_len - ctx->received);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    // Covers both end of file and any read error other than EAGAIN or EINTR.
    if (n <= 0)
        zqproto_shutdown(ctx);
    ctx->received += static_cast<int32_t>(n);
    if (static_cast<uint32_t>(ctx->received) == ctx->request_len) {
        // request has one spare byte past ZQPROTO_MAX_PAYLOAD, so this NUL always fits.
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
    // A partial write leaves write interest on, and the rest is sent on the next call.
    ctx->reply_sent += static_cast<int32_t>(n);
    if (ctx->reply_sent < ctx->reply_len)
        return;
    if (ctx->close_after_reply)
        zqproto_shutdown(ctx);
    // Write interest stays off until the next command produces a reply.
    dispatch_set_write(d, fd, 0);
}

void process_command(zqproto *ctx)
{
    ZQ_ASSERT(ctx);
    ZQ_ASSERT(_config);
    // Both counters are cleared before the handler runs, because item and find-event handlers
    // append at reply_len.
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
    // The closing steps run in this order, and exit(0) ends the process, so nothing is returned to
    // the dispatcher.
    close(ctx->fd);
    if (ctx->prefetch)
        rbtree_free(ctx->prefetch, free_prefetch_items);
    ctx->prefetch = nullptr;
    // Logged before log_free, which is called further down.
    log_w("shutting down server with pid: %d\n", static_cast<int>(getpid()));
    zq_close();
    xsafefree(ctx->reply);
    ctx->reply = nullptr;
    dispatch_free(ctx->dispatch);
    config_free();
    log_free();
    exit(0);
}
