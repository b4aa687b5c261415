#include "db.hpp"

#include <mysql.h>
#include <strings.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "config.hpp"
#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"
#include "vector.hpp"

namespace {

// The file name of a packet received in real time.
const char na_filename_value[] = "n/a";

// Handles open in this process. The client library is ended with the last
// of them only: ending it pulls its state from under open connections.
int _open_handles = 0;

constexpr const char *SESSION_PARAMS = "SET SESSION net_write_timeout = 28800";
constexpr const char *GLOBAL_PARAMS = "SET GLOBAL max_connections = 1000000";
constexpr const char *MAXID_QUERY =
    "SELECT p.id FROM packets p WHERE p.filename IS NULL ORDER BY p.id DESC LIMIT 1";
constexpr const char *BOI_QUERY = "SELECT p.scet FROM packets p ORDER BY p.scet LIMIT 1";
constexpr const char *EOI_QUERY = "SELECT p.scet FROM packets p ORDER BY p.scet DESC LIMIT 1";
constexpr const char *TAGS_QUERY = "SELECT display_name FROM tags ORDER BY display_name";

// Columns of a query_packets row.
enum packet_column : unsigned {
    COL_ID, COL_VERSION, COL_TYPE, COL_SEC_HDR_FLAG, COL_APID, COL_SEQ_FLAGS,
    COL_SEQ_COUNT, COL_LENGTH, COL_DATA, COL_SCET, COL_ERT, COL_FILENAME,
    PACKET_COLUMNS
};
// Columns from COL_ERT on may be NULL.
constexpr unsigned FIRST_NULLABLE_COLUMN = COL_ERT;

// The primary header fields arrive as BIT columns: raw big-endian bytes, of
// which the reader takes the first one or two and keeps the field's bits.
struct header_column {
    packet_column column;
    unsigned bytes;
    uint32_t mask;
};
constexpr header_column HEADER_COLUMNS[] = {
    {COL_VERSION, 1, 0x7},     {COL_TYPE, 1, 0x1},      {COL_SEC_HDR_FLAG, 1, 0x1},
    {COL_APID, 2, 0x7ff},      {COL_SEQ_FLAGS, 1, 0x3}, {COL_SEQ_COUNT, 2, 0x3fff},
};

void connection_end(MYSQL *mysql)
{
    if (mysql)
        mysql_close(mysql);
    if (--_open_handles == 0)
        mysql_server_end();
}

int32_t connect_to_database(MYSQL **out, const char *mission)
{
    mission_cfg *cfg = config_get_mission_cfg(mission);
    if (!cfg)
        return -2;
    if (mysql_server_init(0, nullptr, nullptr) != 0) {
        log_e("failed to initialize mysql client library\n");
        return -3;
    }
    ++_open_handles;
    MYSQL *mysql = mysql_init(nullptr);
    if (!mysql) {
        log_e("failed to initialize mysql client\n");
        connection_end(nullptr);
        return -3;
    }
    // TCP even for a server on this host; the library restores a lost
    // connection by itself.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    my_bool reconnect = 1;
    mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);

    log_d("connecting to database %s:%s...\n", cfg->db_host ? cfg->db_host : "(null)",
          cfg->db_name ? cfg->db_name : "(null)");
    unsigned int port = cfg->db_port > 0 ? cfg->db_port : DEFAULT_DB_PORT;
    if (!mysql_real_connect(mysql, cfg->db_host, cfg->db_username, cfg->db_password,
                            cfg->db_name, port, nullptr, 0)) {
        log_e("failed to connect to database\n");
        log_e("mysql_error: %s\n", mysql_error(mysql));
        connection_end(mysql);
        return -4;
    }
    log_d("connected to database!\n");
    *out = mysql;
    return 0;
}

// Releases the open result set and consumes whatever further results the
// statement has (a procedure call ends with a status result), so that the
// connection accepts the next statement.
void invalidate_result_set(db *h)
{
    if (h->result) {
        mysql_free_result(h->result);
        h->result = nullptr;
    }
    while (mysql_next_result(h->mysql) == 0) {
        if (MYSQL_RES *extra = mysql_use_result(h->mysql))
            mysql_free_result(extra);
    }
}

// 0 when the statement ran; result then holds its rows, or null for a
// statement without rows.
int32_t run_query(db *h, const char *text)
{
    if (mysql_query(h->mysql, text) != 0) {
        log_e("run_query(): mysql_query failed\n");
        log_e("mysql_error: %s\n", mysql_error(h->mysql));
        return -1;
    }
    h->result = mysql_use_result(h->mysql);
    if (!h->result) {
        log_e("run_query(): mysql_use_result returned NULL\n");
        log_e("mysql_error: %s\n", mysql_error(h->mysql));
    }
    return 0;
}

// A statement that reads rows: run_query's failure, or -1 when the
// statement gave no rows to read.
int32_t run_row_query(db *h, const char *text)
{
    int32_t rc = run_query(h, text);
    if (rc != 0)
        return rc;
    if (!h->result) {
        invalidate_result_set(h);
        return -1;
    }
    return 0;
}

// A fetch that ended the rows: true when it ended them because the stream
// failed rather than because the rows were all read.
bool stream_failed(db *h, const char *who)
{
    if (mysql_errno(h->mysql) == 0)
        return false;
    log_e("%s: mysql_fetch_row failed\n", who);
    log_e("mysql_error: %s\n", mysql_error(h->mysql));
    return true;
}

// A statement whose results, if any, are of no interest.
int32_t run_statement(db *h, const char *sql)
{
    int32_t rc = run_query(h, sql);
    if (rc == 0)
        invalidate_result_set(h);
    return rc;
}

int32_t set_mysql_server_session_params(db *h)
{
    log_d("setting MySQL parameter net_write_timeout to workaround MySQL bug.\n");
    log_d("ignore the next two error lines.\n");
    return run_statement(h, SESSION_PARAMS);
}

int32_t set_mysql_server_global_params(db *h)
{
    log_d("setting MySQL parameter max_connections = 1000000\n");
    log_d("ignore the next two error lines.\n");
    return run_statement(h, GLOBAL_PARAMS);
}

int32_t set_maxid(db *h)
{
    int32_t rc = run_row_query(h, MAXID_QUERY);
    if (rc != 0)
        return rc;
    MYSQL_ROW row = mysql_fetch_row(h->result);
    if (!row) {
        invalidate_result_set(h);
        log_w("set_maxid query failed or returned no rows\n");
        return 0;
    }
    uint64_t id = row[0] ? strtoull(row[0], nullptr, 10) : 0;
    invalidate_result_set(h);
    if (id == 0) {
        log_e("unable to convert row id to integer\n");
        return -2;
    }
    h->maxid = id;
    return 0;
}

// One argument of the packet query, written with the separator that follows
// it into a buffer of DB_ARG_SIZE bytes.
struct query_arg {
    char text[DB_ARG_SIZE];
};

bool arg_time(query_arg *a, double t)
{
    int n = snprintf(a->text, sizeof a->text, "%f, ", t);
    return n > 0 && n < DB_ARG_SIZE;
}

void arg_null(query_arg *a)
{
    snprintf(a->text, sizeof a->text, "NULL, ");
}

// A string literal escaped for the connection, so that no quote or
// backslash in the value can end it early.
bool arg_literal(db *h, query_arg *a, const char *value)
{
    constexpr size_t extra = 2 + 2 + 1;  // quotes, separator, terminator
    size_t n = strlen(value);
    if (n + extra > DB_ARG_SIZE)
        return false;
    char escaped[2 * DB_ARG_SIZE + 1];
    unsigned long e = mysql_real_escape_string(h->mysql, escaped, value, n);
    if (e == static_cast<unsigned long>(-1) || e + extra > DB_ARG_SIZE)
        return false;
    char *t = a->text;
    *t++ = '\'';
    memcpy(t, escaped, e);
    t += e;
    memcpy(t, "', ", 4);
    return true;
}

int32_t make_query(db *h)
{
    query_arg last_id, start, end, apid, tags;
    bool fits = true;

    arg_null(&last_id);
    arg_null(&start);
    if (!h->realtime || h->position > 0) {
        if (h->position > 0)
            fits = arg_time(&start, h->position);
    } else {
        if (h->maxid == 0) {
            int32_t rc = set_maxid(h);
            if (rc != 0)
                return rc;
        }
        snprintf(last_id.text, sizeof last_id.text, "%llu, ",
                 static_cast<unsigned long long>(h->maxid));
    }
    arg_null(&end);
    if (h->end_position > 0 && !h->realtime)
        fits = arg_time(&end, h->end_position) && fits;
    arg_null(&apid);
    if (strcmp(h->apid, "0") != 0)
        fits = arg_literal(h, &apid, h->apid) && fits;
    arg_null(&tags);
    if (h->tags && h->tags[0])
        fits = arg_literal(h, &tags, h->tags) && fits;
    if (!fits) {
        log_e("packet query argument does not fit in %d bytes\n", DB_ARG_SIZE);
        return -1;
    }
    int n = snprintf(h->query, DB_QUERY_SIZE, "CALL query_packets(%s%s%s%s%sFALSE)",
                     last_id.text, start.text, end.text, apid.text, tags.text);
    if (n < 0 || n >= DB_QUERY_SIZE) {
        log_e("packet query does not fit in %d bytes\n", DB_QUERY_SIZE);
        return -1;
    }
    if (!h->realtime)
        log_d("db->query: %s\n", h->query);
    return 0;
}

// Fills the handle's packet from a row; false for a row that cannot be a
// packet (a NULL where a value is required, a header column too short).
bool read_row(db *h, MYSQL_ROW row, const unsigned long *lengths)
{
    for (unsigned c = 0; c < FIRST_NULLABLE_COLUMN; c++) {
        if (!row[c]) {
            log_e("bad packet row from database: column %u is NULL\n", c);
            return false;
        }
    }
    uint32_t fields[std::size(HEADER_COLUMNS)];
    for (size_t i = 0; i < std::size(HEADER_COLUMNS); i++) {
        const header_column &hc = HEADER_COLUMNS[i];
        if (lengths[hc.column] < hc.bytes) {
            log_e("bad packet row from database: column %u is too short\n",
                  static_cast<unsigned>(hc.column));
            return false;
        }
        const auto *b = reinterpret_cast<const unsigned char *>(row[hc.column]);
        uint32_t v = hc.bytes == 2 ? (uint32_t{b[0]} << 8) | b[1] : b[0];
        fields[i] = v & hc.mask;
    }
    packet &p = h->pkt;
    p.version = fields[0];
    p.type = fields[1];
    p.sec_hdr_flag = fields[2];
    p.apid = fields[3];
    p.seq_flags = fields[4];
    p.seq_count = fields[5];
    p.length = static_cast<uint16_t>(strtoull(row[COL_LENGTH], nullptr, 10));
    p.scet = strtod(row[COL_SCET], nullptr);
    p.ert = row[COL_ERT] ? strtoull(row[COL_ERT], nullptr, 10) : 0;
    p.preprocessed = 0;
    p.datalen = static_cast<uint32_t>(lengths[COL_DATA]);
    p.data = reinterpret_cast<unsigned char *>(row[COL_DATA]);
    p.filename = row[COL_FILENAME] ? row[COL_FILENAME] : na_filename_value;
    uint64_t id = strtoull(row[COL_ID], nullptr, 10);
    if (id > h->maxid)
        h->maxid = id;
    return true;
}

void wait_poll_interval()
{
    int64_t us = _config->db_poll_interval;
    timeval tv{};
    tv.tv_sec = us / 1000000;
    tv.tv_usec = us % 1000000;
    if (select(0, nullptr, nullptr, nullptr, &tv) < 0)
        log_syserr();
}

int32_t get_scet(db *h, const char *query, double *t)
{
    ZQ_ASSERT(h);
    ZQ_ASSERT(t);
    *t = 0;
    int32_t rc = run_row_query(h, query);
    if (rc != 0)
        return rc;
    rc = 0;
    if (MYSQL_ROW row = mysql_fetch_row(h->result)) {
        if (row[0]) {
            *t = strtod(row[0], nullptr);
        } else {
            log_e("bad packet scet from database\n");
            rc = -1;
        }
    } else if (stream_failed(h, "get_scet()")) {
        rc = -1;
    }
    invalidate_result_set(h);
    return rc;
}

}  // namespace

int32_t db_init(db **handle, const char *apid, const char *mission)
{
    ZQ_ASSERT(_config);
    ZQ_ASSERT(handle);
    ZQ_ASSERT(apid);
    ZQ_ASSERT(mission);
    *handle = nullptr;
    MYSQL *mysql = nullptr;
    int32_t rc = connect_to_database(&mysql, mission);
    if (rc != 0)
        return rc;
    auto *h = static_cast<db *>(xcalloc(1, sizeof(db)));
    h->mysql = mysql;
    h->apid = xstrdup(apid);
    h->query = static_cast<char *>(xcalloc(1, DB_QUERY_SIZE));
    rc = set_mysql_server_session_params(h);
    if (rc == 0)
        rc = set_mysql_server_global_params(h);
    if (rc != 0) {
        db_free(h);
        return rc;
    }
    *handle = h;
    return 0;
}

void db_free(db *h)
{
    ZQ_ASSERT(h);
    xfree(h->query);
    xsafefree(h->tags);
    xfree(h->apid);
    invalidate_result_set(h);
    connection_end(h->mysql);
    xfree(h);
}

int32_t db_set_tag(db *h, const char *tags)
{
    ZQ_ASSERT(h);
    ZQ_ASSERT(tags);
    invalidate_result_set(h);
    xsafefree(h->tags);
    h->tags = nullptr;
    h->realtime = 0;
    if (!tags[0])
        return 0;
    if (strcasestr(tags, "realtime"))
        h->realtime = 1;
    else
        h->tags = xstrdup(tags);
    log_d("db->tags: %s\n", h->tags ? h->tags : "NULL");
    log_d("db->realtime: %s\n", h->realtime ? "YES" : "NO");
    return 0;
}

void db_set_position(db *h, double t)
{
    ZQ_ASSERT(h);
    h->position = t;
    invalidate_result_set(h);
}

void db_set_end_position(db *h, double t)
{
    ZQ_ASSERT(h);
    h->end_position = t;
    invalidate_result_set(h);
}

void db_get_position(db *h, double *t)
{
    ZQ_ASSERT(h);
    ZQ_ASSERT(t);
    *t = h->pkt.scet;
}

int32_t db_get_next_packet(db *h, packet **out)
{
    ZQ_ASSERT(_config);
    ZQ_ASSERT(h);
    ZQ_ASSERT(h->mysql);
    ZQ_ASSERT(out);
    *out = nullptr;
    for (;;) {
        if (!h->result) {
            int32_t rc = make_query(h);
            if (rc != 0)
                return rc;
            rc = run_row_query(h, h->query);
            if (rc != 0)
                return rc;
            // Rows narrower than a packet cannot be read at all.
            if (mysql_num_fields(h->result) < PACKET_COLUMNS) {
                log_e("query_packets returned %u columns instead of %u\n",
                      mysql_num_fields(h->result), static_cast<unsigned>(PACKET_COLUMNS));
                invalidate_result_set(h);
                return -1;
            }
        }
        MYSQL_ROW row = mysql_fetch_row(h->result);
        if (row) {
            bool readable = read_row(h, row, mysql_fetch_lengths(h->result));
            if (h->realtime && h->position > 0)
                h->position = 0;
            if (!readable) {
                h->pkt.data = nullptr;
                h->pkt.datalen = 0;
                return -6;
            }
            if (h->pkt.length == 0) {
                log_e("bad packet length from database\n");
                return -6;
            }
            if (h->pkt.scet == 0) {
                log_e("bad packet scet from database\n");
                return -6;
            }
            *out = &h->pkt;
            return 0;
        }
        // The rows ran out. A stream that broke off is a failure, not the
        // end of the data.
        if (stream_failed(h, "db_get_next_packet()")) {
            invalidate_result_set(h);
            return -1;
        }
        if (!h->realtime) {
            log_w("db_get_next_packet(): mysql_fetch_row returned NULL\n");
            log_w("mysql_error: %s\n", mysql_error(h->mysql));
        }
        invalidate_result_set(h);
        if (!h->realtime)
            return -5;
        wait_poll_interval();
    }
}

int32_t db_get_boi(db *h, double *t)
{
    return get_scet(h, BOI_QUERY, t);
}

int32_t db_get_eoi(db *h, double *t)
{
    return get_scet(h, EOI_QUERY, t);
}

int32_t db_get_all_tags(db *h, vector *vec)
{
    ZQ_ASSERT(h);
    ZQ_ASSERT(vec);
    int32_t rc = run_row_query(h, TAGS_QUERY);
    if (rc != 0)
        return rc;
    while (MYSQL_ROW row = mysql_fetch_row(h->result)) {
        if (row[0])
            vector_add(vec, xstrdup(row[0]));
    }
    if (stream_failed(h, "db_get_all_tags()"))
        rc = -1;
    invalidate_result_set(h);
    return rc;
}
