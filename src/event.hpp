// Event builder: joins the packets of the selected stream into events under
// the control of the domain's event definition, runs the event hooks of the
// function registry over packets and events, filters the finished events and
// records their statistics as items of the item database.
//
// What a caller may rely on:
//  - the evtbuf handed out by event_find_event belongs to the builder and
//    stays valid until the next event_find_event or event_free;
//  - an event starts with all of its first packet but the last rindex
//    bytes, so item positions count from the first packet's first byte;
//    every further packet adds its bytes from lindex up to rindex before
//    its end;
//  - nothing of a partly built event survives a failed or ended run, and the
//    packet that ended a failed run is not looked at again;
//  - the builder never copies outside a packet: a packet too short for
//    lindex and rindex, a negative lindex, rindex or maxsize, an event
//    above EVENT_MAX_BYTES and a postprocessor output that is empty or
//    larger than its buffer fail the run (-1) with an error line.
//
// Event hooks (module functions, see zqlib/module.h): a preprocessor gets
// (1, [packet]) and may change the packet or put another packet in the slot;
// a postprocessor gets (2, [event, output]) and writes the new event from
// the start of the output's data, at most its size bytes, setting its len.
#pragma once
#include <cstdint>

#include "zqlib/module.h"

struct db;
struct eval;
struct eventdef;
struct itemdb;
struct func;

// Result codes of event_find_event.
constexpr int32_t EVENT_FAILURE = -1;
constexpr int32_t EVENT_TOO_MANY_PACKETS = -2;
constexpr int32_t EVENT_END_OF_DATA = -3;

constexpr uint32_t EVENT_MAX_PACKETS = 10000;
// The sequence count is the 14-bit field of the packet's primary header.
constexpr uint32_t EVENT_SEQ_MODULUS = 16384;
// Growing a buffer beyond this many bytes writes a warning.
constexpr uint32_t EVENT_BUFFER_WARN_SIZE = 0x500000;
// The evaluator counts event bytes in a signed 32-bit length.
constexpr uint32_t EVENT_MAX_BYTES = INT32_MAX;

struct event {
    struct db *db;          // not owned
    struct eval *eval;      // not owned
    struct eventdef *def;   // not owned
    struct itemdb *itemdb;  // not owned; null: no statistics are recorded
    struct func *func;      // not owned
    uint32_t maxsize;       // the maxsize expression's value for the current event
    evtbuf buf;             // the event being built, after a build the finished event
    evtbuf postbuf;         // the postprocessor's output, exchanged with buf after it
    opfunc prepfunc;        // or null
    opfunc postfunc;        // or null
    int32_t code;           // 0, EVENT_FAILURE, EVENT_TOO_MANY_PACKETS or EVENT_END_OF_DATA
    packet *pkt;            // the packet being processed; not owned
    int32_t lindex;
    int32_t rindex;
    uint8_t in_progress;    // an event is open and waits for its last packet
    uint32_t seq;           // seq_count of the last packet taken into the event
    int32_t nbuild_failures;  // events dropped on a sequence break, over the builder's life
    uint32_t npackets;      // packets in the current event
    uint32_t length;        // bytes of the finished event
    uint64_t ert;           // ert of the event's first packet
};

// 0 and a new builder in *e. db, eval and def are required. The hooks named
// by def are looked up in f; a name f does not hold leaves that hook out.
int32_t event_init(event **e, struct db *db, struct eval *eval, struct itemdb *itemdb, struct func *f,
                   struct eventdef *def);
void event_free(event *e);

// 0 and *out the buffer holding the next event; otherwise *out is null and
// the result EVENT_END_OF_DATA, EVENT_FAILURE or EVENT_TOO_MANY_PACKETS.
int32_t event_find_event(event *e, evtbuf **out);

// Makes room for n more bytes behind b->len, doubling the required size
// when b is too small. 0, or -1 after an error line when more than
// EVENT_MAX_BYTES would be required.
int32_t grow_event_buffer(evtbuf *b, uint32_t n);
