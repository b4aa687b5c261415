// Client session framing. A request is a big-endian length word L (1 to
// 1,025: the command byte plus up to 1,024 payload bytes), the command byte
// and the payload. A reply is a length word, a signed status and the
// command's data, always built with pack. One connection per client process:
// the context is a module-static singleton. Every end of the connection runs
// zqproto_shutdown, which ends the process with status 0.
#pragma once
#include <cstdint>

#include "rbtree.hpp"

struct dispatch;

enum zqcmd : uint8_t {
    ZQCMD_HELP = 1,
    ZQCMD_ERROR = 2,
    ZQCMD_SELECT_DOMAIN = 3,
    ZQCMD_SELECT_STREAM = 4,
    ZQCMD_FIND_EVENT = 5,
    ZQCMD_GET_ITEM_I4 = 6,
    ZQCMD_GET_ITEM_I8 = 7,
    ZQCMD_GET_ITEM_R8 = 8,
    ZQCMD_GET_ITEM_CHAR = 9,
    ZQCMD_CLOSE = 11,
    ZQCMD_GET_ITEM_R4 = 12,
    ZQCMD_GET_POSITION = 13,
    ZQCMD_SET_POSITION = 14,
    ZQCMD_NOOP = 15,
    ZQCMD_SELECT_STREAM_TIMERANGE = 16,
    ZQCMD_CONNECT = 22,
};

constexpr uint32_t ZQPROTO_MAX_PAYLOAD = 1024;
constexpr int32_t ZQPROTO_REPLY_START = 131072;
constexpr uint16_t ZQPROTO_DEFAULT_PORT = 5009;
constexpr uint32_t ZQPROTO_SERVER_MAGIC = 16962;  // 0x4242, ends the first connect reply

struct zqproto {
    uint8_t close_after_reply;  // end the connection once this reply is out
    int32_t fd;
    uint32_t request_len;  // payload length of the request being read
    uint8_t command;
    unsigned char request[ZQPROTO_MAX_PAYLOAD + 1];  // header, then payload and its NUL
    int32_t received;    // bytes received in the current read phase
    int32_t read_state;  // 0 between requests, 1 header, 2 payload
    unsigned char *reply;
    int32_t reply_size;
    int32_t reply_len;
    int32_t reply_sent;
    struct dispatch *dispatch;
    uint8_t prefetch_enabled;  // not a LEGACY client: items are replayed
    rbtree *prefetch;          // req_item records, newest first in the insertion list
};

// One remembered item of a connection, kept in the prefetch tree.
struct req_item {
    char *name;    // as first requested in the connection
    int32_t type;  // type code of the latest request for the name
};

// The port the server listens on: the configured one, 5009 when that is 0.
uint16_t zqproto_port(void);

int zqproto_start(int fd, dispatch *d);
void client_rd_cb(int fd, dispatch *d, void *data);
void client_wr_cb(int fd, dispatch *d, void *data);
void process_command(zqproto *ctx);
void timeout_cb(dispatch *d, void *data);
[[noreturn]] void zqproto_shutdown(zqproto *ctx);
// Splits the payload into version and domain tokens (modifying it), notes a
// client that is not LEGACY and returns zq_select_domain's status.
int32_t select_domain(zqproto *ctx, char *payload);

// Replies whose size depends on data. Item replies are appended at
// reply_len; metadata replies are written from the start of the buffer.
void get_item(zqproto *ctx, const char *name, int32_t type);
void get_metadata(zqproto *ctx, const char *text, int32_t type);
void prefetch_items(zqproto *ctx);
void add_item_to_prefetch(zqproto *ctx, const char *name, int32_t type);
int compare_prefetch_items(const void *a, const void *b);  // names, case ignored
void free_prefetch_items(void *data);
// Grows the reply buffer to (reply_size + needed) * 2 bytes.
void grow_buffer(zqproto *ctx, int32_t needed);
