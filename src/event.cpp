/*
 * Builds events from the packet stream as a state machine: event_find_event starts at S_BEGIN,
 * runs the function that _state_table holds for the current state and moves to the state it
 * returns, stopping once S_END or S_ERROR has run. Packets are read, optionally preprocessed, and
 * skipped until the first expression holds; that packet opens the event, and packets that keep the
 * sequence are appended until the last expression holds. The finished event is then optionally
 * postprocessed and filtered. The open event's lindex, rindex, seq, maxsize and buffers live in
 * the event record and are shared by the states.
 */
#include "event.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "db.hpp"
#include "eval.hpp"
#include "func.hpp"
#include "itemdb.hpp"
#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

namespace {

// States of one run; the numbers index _state_table.
enum state : int {
    S_BEGIN,
    S_GET_PKT,
    S_PREPROCESS_PKT,
    S_CHECK_FIRST_PKT,
    S_CHECK_LAST_PKT,
    S_COPY_PKT,
    S_APPEND_PKT,
    S_POSTPROCESS_EVT,
    S_FILTER_EVT,
    S_END,
    S_ERROR,
};

// db_get_next_packet's code for the end of the stream.
constexpr int32_t DB_END_OF_DATA = -5;

// Every failing state returns through here, so code is set before do_error and event_find_event
// report it.
int fail(event *e, int32_t code)
{
    e->code = code;
    return S_ERROR;
}

// Statistics go to the item database when the builder has one.
int32_t set_int(event *e, const char *name, int32_t value)
{
    // Without an item database, statistics are skipped and count as set.
    return e->itemdb ? itemdb_set_int_value(e->itemdb, name, value) : 0;
}

int32_t set_double(event *e, const char *name, double value)
{
    return e->itemdb ? itemdb_set_double_value(e->itemdb, name, value) : 0;
}

// An expression of the event definition over the current packet's bytes.
int32_t packet_int(event *e, const char *expr, int32_t *v)
{
    const packet *p = e->pkt;
    // The check keeps the cast below from turning a length above INT32_MAX negative.
    if (p->datalen > EVENT_MAX_BYTES) {
        log_e("packet of %u bytes is too large to evaluate\n", p->datalen);
        return -1;
    }
    return eval_get_int(e->eval, p->data, static_cast<int32_t>(p->datalen), expr, v);
}

// Each run, and each event the filter drops, starts here; clearing in_progress makes the next
// packet be judged as a first packet.
int do_begin(event *e)
{
    e->length = 0;
    e->in_progress = 0;
    e->code = 0;
    return S_GET_PKT;
}

int do_get_pkt(event *e)
{
    packet *p = nullptr;
    // Any open event is abandoned when reading fails or the stream ends.
    int32_t rc = db_get_next_packet(e->db, &p);
    if (rc == DB_END_OF_DATA)
        return fail(e, EVENT_END_OF_DATA);
    if (rc != 0)
        return fail(e, EVENT_FAILURE);
    e->pkt = p;
    return S_PREPROCESS_PKT;
}

int do_preprocess_pkt(event *e)
{
    if (e->prepfunc) {
        // The slot goes back into pkt: the hook may hand back another packet.
        void *slot[1] = {e->pkt};
        int32_t rc = e->prepfunc(1, slot);
        e->pkt = static_cast<packet *>(slot[0]);
        // Null data is accepted only for an empty packet.
        if (rc != 0 || !e->pkt || (!e->pkt->data && e->pkt->datalen > 0)) {
            log_e("calling event preprocessor failed\n");
            return fail(e, EVENT_FAILURE);
        }
        // Only the lowest bit of preprocessed is recorded.
        if (set_int(e, "event_was_preprocessed", e->pkt->preprocessed & 1) != 0)
            return fail(e, EVENT_FAILURE);
    }
    return e->in_progress ? S_APPEND_PKT : S_CHECK_FIRST_PKT;
}

int do_check_first_pkt(event *e)
{
    int32_t v;
    if (packet_int(e, e->def->first, &v) != 0)
        return fail(e, EVENT_FAILURE);
    // A zero result skips the packet and reads the next one.
    return v ? S_COPY_PKT : S_GET_PKT;
}

int do_check_last_pkt(event *e)
{
    int32_t v;
    if (packet_int(e, e->def->last, &v) != 0)
        return fail(e, EVENT_FAILURE);
    // This runs for the first packet too, so one packet can be a whole event.
    return v ? S_POSTPROCESS_EVT : S_GET_PKT;
}

// lindex, rindex and maxsize are evaluated over the first packet only and kept for the packets
// appended after it.
int do_copy_pkt(event *e)
{
    const packet *p = e->pkt;
    int32_t maxsize;
    if (packet_int(e, e->def->rindex, &e->rindex) != 0 ||
        packet_int(e, e->def->lindex, &e->lindex) != 0 ||
        packet_int(e, e->def->maxsize, &maxsize) != 0)
        return fail(e, EVENT_FAILURE);
    // Negatives are refused before the unsigned casts below, where -1 would become 4294967295.
    if (e->lindex < 0 || e->rindex < 0 || maxsize < 0) {
        log_e("negative event lindex, rindex or maxsize: %d, %d, %d\n", e->lindex, e->rindex, maxsize);
        return fail(e, EVENT_FAILURE);
    }
    if (p->datalen < static_cast<uint32_t>(e->rindex)) {
        log_e("packet of %u bytes is shorter than rindex %d\n", p->datalen, e->rindex);
        return fail(e, EVENT_FAILURE);
    }
    uint32_t n = p->datalen - static_cast<uint32_t>(e->rindex);
    // The room reserved is maxsize, but never less than the first packet
    // needs: a maxsize below the packet's size must not let the copy run
    // past the buffer.
    uint32_t room = maxsize ? std::max(static_cast<uint32_t>(maxsize), n) : n;
    if (grow_event_buffer(&e->buf, room) != 0)
        return fail(e, EVENT_FAILURE);
    // seq feeds the sequence check of the next append; ert is taken from this first packet.
    e->seq = p->seq_count;
    if (n)
        memcpy(e->buf.data, p->data, n);
    e->buf.len = n;
    e->in_progress = 1;
    e->maxsize = static_cast<uint32_t>(maxsize);
    e->npackets = 1;
    e->ert = p->ert;
    return S_CHECK_LAST_PKT;
}

int do_append_pkt(event *e)
{
    const packet *p = e->pkt;
    if (e->npackets >= EVENT_MAX_PACKETS)
        return fail(e, EVENT_TOO_MANY_PACKETS);
    // The count wraps: after seq 16383 the expected count is 0.
    uint32_t expected = (e->seq + 1) % EVENT_SEQ_MODULUS;
    if (p->seq_count != expected) {
        log_w("dropping event - sequence check failed\n");
        log_w("expected %d got %d\n", static_cast<int>(expected), static_cast<int>(p->seq_count));
        e->nbuild_failures++;
        e->in_progress = 0;
        // The open event is dropped and this same packet is judged as a possible first packet; the
        // next copy overwrites the buffer.
        return S_CHECK_FIRST_PKT;
    }
    // Only a packet that continues the event is measured against lindex and
    // rindex; one that breaks the sequence is judged as a first packet.
    uint64_t cut = static_cast<uint64_t>(e->lindex) + static_cast<uint64_t>(e->rindex);
    if (p->datalen < cut) {
        log_e("packet of %u bytes is shorter than lindex %d plus rindex %d\n", p->datalen, e->lindex,
              e->rindex);
        return fail(e, EVENT_FAILURE);
    }
    // Example: datalen 100, lindex 6 and rindex 4 give n 90, bytes 6 to 95 of the packet.
    uint32_t n = p->datalen - static_cast<uint32_t>(cut);
    if (grow_event_buffer(&e->buf, n) != 0)
        return fail(e, EVENT_FAILURE);
    e->seq = p->seq_count;
    e->npackets++;
    if (n)
        memcpy(e->buf.data + e->buf.len, p->data + e->lindex, n);
    e->buf.len += n;
    return S_CHECK_LAST_PKT;
}

int do_postprocess_evt(event *e)
{
    if (!e->postfunc)
        return S_FILTER_EVT;
    if (e->maxsize == 0) {
        log_e("postprocessor function defined without an event maxsize.\n");
        return fail(e, EVENT_FAILURE);
    }
    // postbuf may still hold a previous event's length after the swap, so the room is counted
    // behind it.
    if (grow_event_buffer(&e->postbuf, e->maxsize) != 0)
        return fail(e, EVENT_FAILURE);
    void *args[2] = {&e->buf, &e->postbuf};
    if (e->postfunc(2, args) != 0) {
        log_e("calling event postprocessor failed\n");
        return fail(e, EVENT_FAILURE);
    }
    // What lies past size is not ours; an empty event has no size ratio. A
    // refused length must not stay behind: the next growth counts on it.
    if (e->postbuf.len > e->postbuf.size) {
        log_e("event postprocessor output of %u bytes exceeds its buffer of %u bytes\n", e->postbuf.len,
              e->postbuf.size);
        e->postbuf.len = 0;
        return fail(e, EVENT_FAILURE);
    }
    if (e->postbuf.len == 0 || !e->postbuf.data) {
        log_e("event postprocessor returned an empty event\n");
        e->postbuf.len = 0;
        return fail(e, EVENT_FAILURE);
    }
    if (set_int(e, "event_was_postprocessed", 1) != 0 ||
        set_double(e, "event_postprocess_size_ratio",
                   static_cast<double>(e->buf.len) / static_cast<double>(e->postbuf.len)) != 0) {
        log_e("setting item value failed\n");
        return fail(e, EVENT_FAILURE);
    }
    // buf now holds the processed event and postbuf keeps the old allocation for the next event,
    // so nothing is freed or copied.
    std::swap(e->buf, e->postbuf);
    return S_FILTER_EVT;
}

int do_filter_evt(event *e)
{
    if (!e->def->filter)
        return S_END;
    int32_t v;
    // The filter reads the finished event's bytes, not the packet's; zero drops the event and the
    // run goes on from S_BEGIN.
    if (eval_get_int(e->eval, e->buf.data, static_cast<int32_t>(e->buf.len), e->def->filter, &v) != 0)
        return fail(e, EVENT_FAILURE);
    return v ? S_END : S_BEGIN;
}

// Failures of these setters are the item database's to report; the event
// is delivered all the same.
void save_event_stats(event *e)
{
    if (!e->itemdb)
        return;
    // The filename is the one of the packet that ended the event.
    const char *filename = e->pkt->filename ? e->pkt->filename : "n/a";
    itemdb_set_char_value(e->itemdb, "event_ssr_filename", filename);
    itemdb_set_int_value(e->itemdb, "event_length", static_cast<int32_t>(e->length));
    itemdb_set_int_value(e->itemdb, "event_nbuild_failures", e->nbuild_failures);
    itemdb_set_int_value(e->itemdb, "event_npackets", static_cast<int32_t>(e->npackets));
    // ert keeps only its low 32 bits, reinterpreted as signed.
    itemdb_set_int_value(e->itemdb, "event_ert", static_cast<int32_t>(static_cast<uint32_t>(e->ert)));
}

int do_end(event *e)
{
    // The returned state is not used: event_find_event stops once S_END has run.
    e->length = e->buf.len;
    save_event_stats(e);
    return S_END;
}

int do_error(event *e)
{
    log_e("event builder got code: %d\n", e->code);
    return S_ERROR;
}

using state_func = int (*)(event *);

// One function per state, indexed by the state's number.
constexpr state_func _state_table[] = {
    do_begin,           do_get_pkt,      do_preprocess_pkt, do_check_first_pkt, do_check_last_pkt,
    do_copy_pkt,        do_append_pkt,   do_postprocess_evt, do_filter_evt,     do_end,
    do_error,
};
// A state added to the enum without a function here fails to compile; the order is not checked and
// must match the enum.
static_assert(std::size(_state_table) == S_ERROR + 1);

opfunc find_hook(func *f, const char *name)
{
    // No name means no hook, silently; a name with no registry is logged and the hook is left out.
    if (!name)
        return nullptr;
    if (!f) {
        log_e("Unable to find function called: \"%s\"\n", name);
        return nullptr;
    }
    return func_find(f, name);
}

}  // namespace

int32_t grow_event_buffer(evtbuf *b, uint32_t n)
{
    ZQ_ASSERT(b);
    // Example: len 10, size 16 and n 20 require 30 bytes, so the buffer grows to 60.
    uint64_t required = static_cast<uint64_t>(b->len) + n;
    if (b->size >= required)
        return 0;
    if (required > EVENT_MAX_BYTES) {
        log_e("event of %llu bytes exceeds the limit of %u bytes\n",
              static_cast<unsigned long long>(required), EVENT_MAX_BYTES);
        return -1;
    }
    // required is at most INT32_MAX here, so twice it still fits in 32 bits.
    uint32_t new_size = static_cast<uint32_t>(2 * required);
    log_d("required: %u bytes. available: %u bytes. new size: %u bytes\n",
          static_cast<uint32_t>(required), b->size, new_size);
    b->data = static_cast<unsigned char *>(xrealloc(b->data, new_size));
    b->size = new_size;
    if (new_size > EVENT_BUFFER_WARN_SIZE)
        log_w("event buffer size: %u bytes.\n", new_size);
    return 0;
}

int32_t event_init(event **out, db *db, eval *eval, itemdb *itemdb, func *f, eventdef *def)
{
    ZQ_ASSERT(out);
    ZQ_ASSERT(db);
    ZQ_ASSERT(eval);
    ZQ_ASSERT(def);
    log_d("initializing event builder\n");
    // xcalloc leaves both buffers empty and nbuild_failures at zero; the hooks are resolved once
    // here.
    auto *e = static_cast<event *>(xcalloc(1, sizeof(event)));
    e->db = db;
    e->eval = eval;
    e->def = def;
    e->itemdb = itemdb;
    e->func = f;
    e->prepfunc = find_hook(f, def->prepfunc);
    e->postfunc = find_hook(f, def->postfunc);
    *out = e;
    return 0;
}

void event_free(event *e)
{
    if (!e)
        return;
    // Only the builder's own buffers and record are freed; db, eval, def, itemdb and func stay
    // with the caller.
    xsafefree(e->buf.data);
    xsafefree(e->postbuf.data);
    xfree(e);
}

int32_t event_find_event(event *e, evtbuf **out)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(out);
    *out = nullptr;
    int s = S_BEGIN;
    for (;;) {
        int next = _state_table[s](e);
        // s is the state that just ran, so the S_END and S_ERROR functions each run once before
        // the loop returns.
        if (s == S_END) {
            *out = &e->buf;
            return 0;
        }
        if (s == S_ERROR)
            return e->code;
        s = next;
    }
}
