/*
 * Runs the client session: selecting a domain builds the item database, function modules,
 * evaluator, database connection and event builder in that order, selecting a stream or time range
 * then allows event searches, and item getters read from the latest event found. One static
 * session record and _module_state are shared by every call; each entry point checks the state it
 * needs and reports refusal through fail, which stores a row of the error table in the session for
 * zq_error to read back. zq_close releases everything and returns the state to 0.
 */
#include "zq.hpp"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <initializer_list>
#include <utility>

#include "db.hpp"
#include "eval.hpp"
#include "event.hpp"
#include "func.hpp"
#include "itemdb.hpp"
#include "log.hpp"
#include "util.hpp"
#include "val.hpp"
#include "vector.hpp"
#include "xalloc.hpp"

namespace {

constexpr const char *SERVER_VERSION = "3.5.2";

// One row of the error record: what a client reads back through zq_error.
struct error_row {
    int32_t code;
    const char *name;
    const char *message;
    const char *description;
};

// Each enumerator indexes ROWS, so the two lists must keep the same order and length.
enum row_id {
    ROW_EVENT_NOT_FOUND,
    ROW_ITEMDB_INIT,
    ROW_FUNC_INIT,
    ROW_EVAL_INIT,
    ROW_DB_CONNECT,
    ROW_DB_INIT,
    ROW_EVENT_INIT,
    ROW_BOI,
    ROW_EOI,
    ROW_NO_DOMAIN,
    ROW_SET_EVENT_TAGS,
    ROW_SET_TAGS,
    ROW_NO_DATA_SET,
    ROW_NO_MORE_DATA,
    ROW_BUILD_FAILED,
    ROW_NOT_I4,
    ROW_NOT_I8,
    ROW_NOT_R4,
    ROW_NOT_R8,
    ROW_NOT_CHAR,
    ROW_ITEM_NOT_FOUND,
    ROW_ITEM_INTERNAL,
    ROW_HELP_TAGS,
    ROW_HELP_PROTOCOL,
    ROW_ERROR_REQUEST,
    ROW_BAD_DOMAIN,
};

// Several rows share a code such as ZQ_INTERNAL_ERROR; the name, message and description are what
// tell them apart.
constexpr error_row ROWS[] = {
    {ZQ_EVENT_NOT_FOUND, "ZQ_EVENT_NOT_FOUND", "Unable to find the given event name.",
     "An event name unknown to ZIzuz was given."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to initialize item database.",
     "An error occured while trying to read in the item XML files. More information can be found by "
     "inspecting the ZIzuz server log file."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to initialize function modules.",
     "An error occured while trying to initialize the loadable function module. More information can be "
     "found by inspecting the ZIzuz server log file."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to initialize the evaluation module.",
     "An error occured while trying to initialize the module. More information can be found by inspecting "
     "the ZIzuz server log file."},
    {ZQ_DB_CONNECTION_ERROR, "ZQ_DB_CONNECTION_ERROR", "Unable to connect to the database",
     "An error occured while trying to the database. More information can be found by inspecting the ZIzuz "
     "server log."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to initialize the database module.",
     "An error occured while trying to initialize the database module. More information can be found by "
     "inspecting the ZIzuz server log."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to initialize the event module.",
     "An error occured while trying to initialize the event module. More information can be found by "
     "inspecting the ZIzuz server log."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to find the database's BOI.",
     "An error occured while trying to find the value for the database's BOI. More information can be "
     "found by inspecting the ZIzuz server log."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to find the database's EOI.",
     "An error occured while trying to find the value for the database's EOI. More information can be "
     "found by inspecting the ZIzuz server log."},
    {ZQ_NO_DOMAIN_SELECTED, "ZQ_NO_DOMAIN_SELECTED", "You must select a ZIzuz domain.",
     "You must first select a ZIzuz domain before calling this function. Please refer to the ZIzuz docs."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to set the \"event_tags\" item value.",
     "An error occured while trying to set the value for the \"event_tags\" item. More information can be "
     "found by inspecting the ZIzuz server log."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to set tags on the database.",
     "An error occured while trying to set the tags on the database. More information can be found by "
     "inspecting the ZIzuz server log."},
    {ZQ_NO_DATA_SET_SELECTED, "ZQ_NO_DATA_SET_SELECTED", "You must select a tag(s) or time range first.",
     "You must first select a tag(s) or time range before calling this function. Please refer to the ZIzuz "
     "docs."},
    {ZQ_EVENT_NO_MORE_DATA, "ZQ_EVENT_NO_MORE_DATA", "There is no more data matching your criteria.",
     "Given the current parameters, there is no more data in the database."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "The event failed to build.",
     "An unrecoverable error occured while trying to build the event. More information can be found by "
     "inspecting the ZIzuz server log."},
    {ZQ_TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", "The given item is not an I4",
     "The given item asked for is not defined as an I4. Please request the item as its native type."},
    {ZQ_TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", "The given item is not an I8",
     "The given item asked for is not defined as an I8. Please request the item as its native type."},
    {ZQ_TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", "The given item is not an R4",
     "The given item asked for is not defined as an R4. Please request the item as its native type."},
    {ZQ_TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", "The given item is not an R8",
     "The given item asked for is not defined as an R8. Please request the item as its native type."},
    {ZQ_TYPE_MISMATCH, "ZQ_TYPE_MISMATCH", "The given item is not a Char",
     "The given item asked for is not defined as a Char. Please request the item as its native type."},
    {ZQ_ITEM_NOT_FOUND, "ZQ_ITEM_NOT_FOUND", "The given item was not found.",
     "The given item in the item call was not found in the database. Check the item name and try again."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "An internal error occured.",
     "An internal error occured while trying to retrieve the value of a data item. More information can be "
     "found by inspecting the ZIzuz server log."},
    {ZQ_INTERNAL_ERROR, "ZQ_INTERNAL_ERROR", "Unable to query database tags",
     "Help was unable to query tags from the database. Refer to the ZIzuz server log for more information."},
    {ZQ_BAD_REQUEST, "ZQ_BAD_REQUEST", "Unknown request protocol.",
     "The protocol given is unrecognized or unsupported."},
    {ZQ_BAD_REQUEST, "ZQ_BAD_REQUEST", "Unknown error request.",
     "The request given is unrecognized or unsupported."},
    {ZQ_BAD_REQUEST, "ZQ_BAD_REQUEST", "Invalid domain names.",
     "A domain needs a mission, spacecraft, instrument and event name, none of them empty, \".\" or \"..\" "
     "and none holding a \"/\"."},
};

zq_session _zq_alloc;            // storage of the one session record
zq_session *_me = nullptr;       // the session; null before a selection and after zq_close
int32_t _module_state = 0;       // 0 no domain, 1 domain, 2 domain and stream

int32_t fail(row_id id)
{
    // Returns the row's code, so callers can write return fail(...) and hand the client the same
    // code that zq_error reports.
    const error_row &r = ROWS[id];
    // Stores nothing while no session exists, since set_global_error ignores a null _me.
    set_global_error(r.code, r.name, r.message, r.description);
    return r.code;
}

// A fresh, zeroed session record.
void start_record()
{
    _me = &_zq_alloc;
    // Zeroing clears every module pointer and error field, so zq_close and set_global_error can
    // test them for null; error_code 0 reads as no error.
    memset(_me, 0, sizeof *_me);
}

bool names_usable(std::initializer_list<const char *> names)
{
    // Stops at the first null or unsafe name; all four must pass.
    for (const char *n : names)
        if (!n || !fsscan_name_is_safe(n))
            return false;
    return true;
}

// The requested type of each getter and the row for a mismatch.
struct getter {
    int32_t type;
    row_id mismatch;
};

int32_t get_item(const getter &g, const char *name, val **out)
{
    ZQ_ASSERT(name);
    ZQ_ASSERT(out);
    // Needs only a domain, not a found event: before any event the evaluator gets event_data null
    // and length 0.
    if (_module_state == 0)
        return fail(ROW_NO_DOMAIN);
    int32_t rc = eval_get_item(_me->eval, _me->event_data, static_cast<int32_t>(_me->event_len), name, out,
                               g.type);
    // -8 maps to the getter's own mismatch row, -1 to item not found, and any other nonzero code
    // to the internal item row.
    switch (rc) {
    case 0:
        return 0;
    case -8:
        return fail(g.mismatch);
    case -1:
        return fail(ROW_ITEM_NOT_FOUND);
    default:
        return fail(ROW_ITEM_INTERNAL);
    }
}

void finish_reply(char **reply, int32_t *length)
{
    // An empty reply still becomes a heap string, so the client always gets a terminated text;
    // length counts its terminator, "" giving 1.
    if (!*reply)
        xstrapp(reply, "");
    *length = static_cast<int32_t>(strlen(*reply)) + 1;
}

}  // namespace

void set_global_error(int32_t code, const char *name, const char *message, const char *description)
{
    // Without a session there is nowhere to keep the error, so the call does nothing.
    if (!_me)
        return;
    log_d("setting error: %s\n", name);
    // Frees the previous texts before duplicating the new ones, so only the latest error is kept.
    xsafefree(_me->error_name);
    xsafefree(_me->error_message);
    xsafefree(_me->error_description);
    _me->error_code = code;
    _me->error_name = xstrdup(name);
    _me->error_message = xstrdup(message);
    _me->error_description = xstrdup(description);
}

int32_t zq_state(void)
{
    return _module_state;
}

int32_t zq_select_domain(const char *mission, const char *spacecraft, const char *instrument,
                         const char *event)
{
    // Client text names directories: refuse absent or unsafe names while the
    // current session stays as it is.
    if (!names_usable({mission, spacecraft, instrument, event})) {
        // When no session exists, an empty record is started so fail has somewhere to store the
        // error for zq_error.
        if (!_me)
            start_record();
        return fail(ROW_BAD_DOMAIN);
    }
    // Reselecting tears the previous session down completely before building the new one.
    if (_me)
        zq_close();
    start_record();
    _me->mission = xstrdup(mission);
    _me->spacecraft = xstrdup(spacecraft);
    _me->instrument = xstrdup(instrument);
    _me->event = xstrdup(event);

    // Each step below returns at its first failure with _module_state still 0; the partly built
    // record stays in _me so its error can be read and zq_close later frees whatever modules were
    // set.
    int32_t rc = itemdb_init(&_me->itemdb, reinterpret_cast<const msie *>(_me));
    // -9 from itemdb_init is reported as an unknown event, any other nonzero code as an item
    // database failure.
    if (rc == -9)
        return fail(ROW_EVENT_NOT_FOUND);
    if (rc != 0)
        return fail(ROW_ITEMDB_INIT);
    if (func_init(&_me->func) != 0)
        return fail(ROW_FUNC_INIT);
    if (eval_init(&_me->eval, _me->itemdb, _me->func) != 0)
        return fail(ROW_EVAL_INIT);
    eventdef *def = itemdb_query_event(_me->itemdb);
    if (!def) {
        log_e("event definition not found\n");
        return fail(ROW_EVENT_NOT_FOUND);
    }
    // Only -4 is reported as a connection failure; other nonzero codes as a database module
    // failure.
    rc = db_init(&_me->db, def->apid, mission);
    if (rc == -4)
        return fail(ROW_DB_CONNECT);
    if (rc != 0)
        return fail(ROW_DB_INIT);
    if (event_init(&_me->builder, _me->db, _me->eval, _me->itemdb, _me->func, def) != 0)
        return fail(ROW_EVENT_INIT);

    // Publishes the domain names, the server version and, below, the database's first and last
    // times as items of the item database.
    itemdb_set_char_value(_me->itemdb, "zizuz_server_version", SERVER_VERSION);
    itemdb_set_char_value(_me->itemdb, "zizuz_mission", mission);
    itemdb_set_char_value(_me->itemdb, "zizuz_spacecraft", spacecraft);
    itemdb_set_char_value(_me->itemdb, "zizuz_instrument", instrument);
    itemdb_set_char_value(_me->itemdb, "zizuz_event", event);
    double t;
    if (db_get_boi(_me->db, &t) != 0)
        return fail(ROW_BOI);
    itemdb_set_double_value(_me->itemdb, "zizuz_server_boi", t);
    if (db_get_eoi(_me->db, &t) != 0)
        return fail(ROW_EOI);
    itemdb_set_double_value(_me->itemdb, "zizuz_server_eoi", t);
    // Reached only when every step succeeded.
    _module_state = 1;
    return 0;
}

void zq_close(void)
{
    if (!_me)
        return;
    for (char **name : {&_me->mission, &_me->spacecraft, &_me->instrument, &_me->event}) {
        xsafefree(*name);
        *name = nullptr;
    }
    // The builder and the evaluator refer to the others: they go first.
    if (_me->builder)
        event_free(_me->builder);
    if (_me->itemdb)
        itemdb_free(_me->itemdb);
    if (_me->func)
        func_free(_me->func);
    if (_me->eval)
        eval_free(_me->eval);
    if (_me->db)
        db_free(_me->db);
    xsafefree(_me->error_name);
    xsafefree(_me->error_message);
    xsafefree(_me->error_description);
    // Zeroing and dropping _me make a second zq_close do nothing and leave set_global_error with
    // nowhere to store errors.
    memset(_me, 0, sizeof *_me);
    _me = nullptr;
    _module_state = 0;
}

int32_t zq_select_stream(const char *tags)
{
    ZQ_ASSERT(tags);
    if (_module_state == 0)
        return fail(ROW_NO_DOMAIN);
    // The tags are stored as the event_tags item first, then handed to the database; either
    // failure leaves the state as it was.
    if (itemdb_set_char_value(_me->itemdb, "event_tags", tags) != 0)
        return fail(ROW_SET_EVENT_TAGS);
    if (db_set_tag(_me->db, tags) != 0)
        return fail(ROW_SET_TAGS);
    _module_state = 2;
    return 0;
}

int32_t zq_select_stream_timerange(double start, double end)
{
    if (_module_state == 0)
        return fail(ROW_NO_DOMAIN);
    // Sets the database's current and end positions and reaches state 2 without choosing tags.
    db_set_position(_me->db, start);
    db_set_end_position(_me->db, end);
    _module_state = 2;
    return 0;
}

int32_t zq_find_event(void)
{
    if (_module_state < 2)
        return fail(ROW_NO_DATA_SET);
    // The builder may refill or move its buffer while it works: until a new
    // event is complete there is no current event to read items from.
    _me->event_data = nullptr;
    _me->event_len = 0;
    evtbuf *buf = nullptr;
    // Only rc 0 makes buf's data the current event; -3 means the data ran out and any other code a
    // build failure, both leaving no current event.
    int32_t rc = event_find_event(_me->builder, &buf);
    if (rc == 0) {
        _me->event_data = buf->data;
        _me->event_len = buf->len;
        return 0;
    }
    if (rc == -3)
        return fail(ROW_NO_MORE_DATA);
    return fail(ROW_BUILD_FAILED);
}

int32_t zq_get_position(double *out)
{
    ZQ_ASSERT(out);
    // Both position calls refuse until a stream or time range is selected.
    if (_module_state < 2)
        return fail(ROW_NO_DATA_SET);
    db_get_position(_me->db, out);
    return 0;
}

int32_t zq_set_position(double t)
{
    if (_module_state < 2)
        return fail(ROW_NO_DATA_SET);
    db_set_position(_me->db, t);
    return 0;
}

int32_t zq_get_item_i4(const char *name, val **out)
{
    // Each getter only picks the requested type and the row used when the item has another type.
    return get_item({ZQ_INT, ROW_NOT_I4}, name, out);
}

int32_t zq_get_item_i8(const char *name, val **out)
{
    return get_item({ZQ_LONG, ROW_NOT_I8}, name, out);
}

int32_t zq_get_item_r4(const char *name, val **out)
{
    return get_item({ZQ_FLOAT, ROW_NOT_R4}, name, out);
}

int32_t zq_get_item_r8(const char *name, val **out)
{
    return get_item({ZQ_DOUBLE, ROW_NOT_R8}, name, out);
}

int32_t zq_get_item_char(const char *name, val **out)
{
    return get_item({ZQ_CHAR, ROW_NOT_CHAR}, name, out);
}

int32_t zq_help(const char *request, char **reply, int32_t *length)
{
    ZQ_ASSERT(request);
    ZQ_ASSERT(reply);
    ZQ_ASSERT(length);
    if (_module_state == 0)
        return fail(ROW_NO_DOMAIN);
    // Only the prefix is checked, so any request starting with TAGS is accepted.
    if (!begins_with(request, "TAGS"))
        return fail(ROW_HELP_PROTOCOL);
    vector *tags = vector_new();
    if (db_get_all_tags(_me->db, tags) != 0) {
        vector_free(tags);
        return fail(ROW_HELP_TAGS);
    }
    char *text = nullptr;
    // Read after the database has filled tags; null when it added nothing, in which case the loop
    // never runs.
    void **names = vector_iter(tags);
    for (int32_t i = 0; i < vector_len(tags); i++) {
        char one[500];  // a tag longer than this is cut
        snprintf(one, sizeof one, "%s", static_cast<const char *>(names[i]));
        // Traced: tags a, b and c give "a,b,c"; no tags leave a null text that finish_reply turns
        // into "" with length 1.
        if (i > 0)
            xstrapp(&text, ",");
        xstrapp(&text, one);
    }
    vector_free(tags);
    *reply = text;
    finish_reply(reply, length);
    return 0;
}

int32_t zq_error(const char *request, char **reply, int32_t *length)
{
    ZQ_ASSERT(request);
    ZQ_ASSERT(reply);
    ZQ_ASSERT(length);
    // With no session or error_code 0, the fixed text is appended to *reply, which must be null or
    // a heap string.
    if (!_me || _me->error_code == 0) {
        xstrapp(reply, "No Error");
        finish_reply(reply, length);
        return 0;
    }
    char code[16];
    // The code is formatted in decimal so it can be returned like the other texts.
    snprintf(code, sizeof code, "%d", _me->error_code);
    const std::pair<const char *, const char *> words[] = {{"name", _me->error_name},
                                                          {"message", _me->error_message},
                                                          {"description", _me->error_description},
                                                          {"code", code}};
    for (auto [word, text] : words) {
        // Words match without regard to case: "NAME" and "name" both return the stored name; a
        // missing text reads as unknown.
        if (strcasecmp(request, word) == 0) {
            xstrapp(reply, text ? text : "unknown");
            finish_reply(reply, length);
            return 0;
        }
    }
    // An unknown word replaces the stored error with the error-request row, so a later zq_error
    // reports that instead.
    return fail(ROW_ERROR_REQUEST);
}
