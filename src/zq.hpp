// Telemetry access interface: the one client session of a client process.
//
// Every call but zq_close returns 0 or one of the ZQ_ status codes below and
// records a failure in the session's error record, which zq_error reads
// back. Session states: 0 no domain, 1 domain selected, 2 stream selected.
// The bytes of the current event belong to the event builder and are lent
// to the session until the next zq_find_event; after a failed step there is
// no current event.
#pragma once
#include <cstdint>

#include "fsscan.hpp"
#include "zqlib/module.h"

enum zq_status : int32_t {
    ZQ_SUCCESS = 0,
    ZQ_INTERNAL_ERROR = -1,
    ZQ_NO_DOMAIN_SELECTED = -2,
    ZQ_NO_DATA_SET_SELECTED = -3,
    ZQ_EVENT_NOT_FOUND = -4,
    ZQ_DB_CONNECTION_ERROR = -5,
    ZQ_EVENT_NO_MORE_DATA = -6,
    ZQ_ITEM_NOT_FOUND = -7,
    ZQ_BAD_REQUEST = -8,
    ZQ_TYPE_MISMATCH = -9,
};

struct zq_session {
    // The leading part is the domain tuple handed to the definition layer.
    char *mission;
    char *spacecraft;
    char *instrument;
    char *event;
    struct itemdb *itemdb;
    struct event *builder;
    struct func *func;
    struct eval *eval;
    struct db *db;
    const unsigned char *event_data;  // inside the builder's buffer; not owned
    uint32_t event_len;
    int32_t error_code;
    char *error_name;
    char *error_message;
    char *error_description;
};

// Selects a domain, building every component for it; absent or unsafe names
// are refused with ZQ_BAD_REQUEST before anything changes.
int32_t zq_select_domain(const char *mission, const char *spacecraft, const char *instrument,
                         const char *event);
void zq_close(void);
void set_global_error(int32_t code, const char *name, const char *message, const char *description);
int32_t zq_state(void);  // the session state, 0 to 2

int32_t zq_select_stream(const char *tags);
int32_t zq_select_stream_timerange(double start, double end);
int32_t zq_find_event(void);
int32_t zq_get_position(double *out);
int32_t zq_set_position(double t);

// Each stores a new val, owned by the caller, in *out; after a failure the
// slot may still hold a value, which the caller releases too.
int32_t zq_get_item_i4(const char *name, val **out);
int32_t zq_get_item_i8(const char *name, val **out);
int32_t zq_get_item_r4(const char *name, val **out);
int32_t zq_get_item_r8(const char *name, val **out);
int32_t zq_get_item_char(const char *name, val **out);

// Text replies: *reply (null on entry) receives a heap text owned by the
// caller, *length its bytes plus the terminating NUL.
int32_t zq_help(const char *request, char **reply, int32_t *length);
int32_t zq_error(const char *request, char **reply, int32_t *length);
