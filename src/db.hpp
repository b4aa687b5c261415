// Packet database: one MySQL connection per selected domain, through which
// packets are streamed one row at a time from the stored procedure
// query_packets, in the procedure's order.
//
// What a caller may rely on:
//  - the packet handed out by db_get_next_packet lives inside the handle; its
//    data and filename point into the current row and stay valid until the
//    next read, a position or tag change, or db_free;
//  - while a packet stream is open no other statement can run on the
//    connection: db_get_boi, db_get_eoi and db_get_all_tags then fail with -1
//    and leave the stream as it was;
//  - reading never moves the start time: after the end of the data (-5) the
//    next read starts the same stream again;
//  - in realtime mode db_get_next_packet blocks, polling the database every
//    db_poll_interval, until a packet arrives.
#pragma once
#include <cstdint>

#include "zqlib/module.h"

struct st_mysql;
struct st_mysql_res;

struct db {
    st_mysql *mysql;       // the open connection
    st_mysql_res *result;  // the streaming result set being read, or null
    uint64_t maxid;        // largest packet id seen on this handle
    packet pkt;            // the packet most recently read
    char *apid;            // APID text of the event kind; "0" means any
    double position;       // UR8 start time; not above 0: none
    double end_position;   // UR8 end time; not above 0: none
    uint8_t realtime;
    char *tags;            // tag selection handed to query_packets, or null
    char *query;           // DB_QUERY_SIZE bytes: the current packet query
};

constexpr int32_t DB_QUERY_SIZE = 10000;
// Room for one argument of the packet query: its text, quotes and separator.
constexpr int32_t DB_ARG_SIZE = 1000;

// 0 and a connected handle; -2 the mission is not configured; -3 the client
// library or connection object could not be set up; -4 the connection
// failed; -1 a session setting failed. The configuration must be loaded.
int32_t db_init(db **handle, const char *apid, const char *mission);
void db_free(db *handle);

// An empty text clears the selection; a text holding "realtime" in any
// letter case selects realtime mode; anything else is handed to
// query_packets as its tag selection. Start and end times are kept.
int32_t db_set_tag(db *handle, const char *tags);
void db_set_position(db *handle, double t);
void db_set_end_position(db *handle, double t);
// The SCET of the packet most recently read (0 before any).
void db_get_position(db *handle, double *t);

// 0 and the next packet; -5 end of data; -6 a bad row (the next call reads
// the following row); -1 a failed query, a refused query argument or a
// broken stream; -2 the newest realtime packet id is unreadable.
int32_t db_get_next_packet(db *handle, packet **out);

// The earliest and latest SCET of the packet store; 0 when it is empty.
int32_t db_get_boi(db *handle, double *t);
int32_t db_get_eoi(db *handle, double *t);
// Appends an owned copy of every tag's display name, sorted by the database.
int32_t db_get_all_tags(db *handle, vector *vec);
