/*
 * Tests the packet reader in db.hpp against a live MariaDB packet store that the whole test
 * program shares. The Db fixture registers mission "alpha", sets the poll interval and empties the
 * tables before each test. The insert and tag helpers then fill the store through the server's own
 * connection, and each test opens a handle and pulls packets with db_get_next_packet. Many checks
 * read the captured log, so where log_.clear() sits relative to the call under test decides what a
 * search can find. The return codes the tests expect are 0 for a packet, -5 at the end of the
 * data, -6 for one unreadable row, and -1, -2 or -4 for failures.
 */
#include "db.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "test_mariadb.hpp"
#include "test_support.hpp"
#include "vector.hpp"
#include "xalloc.hpp"

namespace {

// Handed by address to the environment below, which fills it in. The helpers send their setup SQL
// through this connection, which is not the connection of the handle under test.
zqtest::MariaDb *_server;  // the packet store of this test program, up while tests run

// Runs at static initialisation. googletest takes ownership of the environment object, and the
// variable exists only so that the call is made.
[[maybe_unused]] auto *const _environment =
    ::testing::AddGlobalTestEnvironment(new zqtest::SharedEnvironment<zqtest::MariaDb>(&_server));

// A text as an SQL expression that needs no escaping in the test's own
// statements.
std::string text_expr(const std::string &s)
{
    // The text goes in as a hex literal converted to utf8mb4, so quotes, backslashes and non-ASCII
    // characters need no escaping. Empty text becomes a plain empty literal.
    return s.empty() ? "''" : "CONVERT(X'" + zqtest::hex_of(s) + "' USING utf8mb4)";
}

// One packet for the store; every field a plausible default.
struct row {
    std::optional<uint64_t> id{};
    double scet = 1;
    unsigned seq_count = 0;
    unsigned apid = 928;
    std::optional<uint64_t> length{};  // the data size when absent
    std::optional<uint64_t> ert{};
    // std::nullopt stores a NULL filename, which the reader reports as "n/a" in the tests below.
    std::optional<std::string> filename = "file.dat";
    // The length is given explicitly because the bytes contain a zero, where a C-string
    // constructor would stop.
    std::string data = std::string("\x0b\xa0\xc0\x00\x00\x03\x01\x02\x03\x04", 10);
    unsigned version = 0, type = 0, sec_hdr_flag = 1, seq_flags = 3;
};

// Builds one multi-row INSERT, so the rows go in as a single statement in vector order. With a
// freshly truncated table they get ids 1, 2, 3 and so on.
void insert(const std::vector<row> &rows)
{
    std::string sql =
        "INSERT INTO packets (id, version, type, sec_hdr_flag, apid, seq_flags, seq_count, "
        "length, data, scet, ert, filename) VALUES ";
    for (size_t i = 0; i < rows.size(); i++) {
        const row &r = rows[i];
        char scet[64];
        // %.17g prints enough digits for the double to round-trip exactly, so values such as 1.25
        // or 5000.5 reach the table unchanged.
        snprintf(scet, sizeof scet, "%.17g", r.scet);
        // When no length is given the data size is used, which is 10 for the default data.
        // DecodesEveryColumn expects exactly that.
        sql += (i ? ", (" : "(") + (r.id ? std::to_string(*r.id) : "NULL") + ", " +
               std::to_string(r.version) + ", " + std::to_string(r.type) + ", " +
               std::to_string(r.sec_hdr_flag) + ", " + std::to_string(r.apid) + ", " +
               std::to_string(r.seq_flags) + ", " + std::to_string(r.seq_count) + ", " +
               std::to_string(r.length ? *r.length : r.data.size()) + ", X'" + zqtest::hex_of(r.data) +
               "', " + scet + ", " + (r.ert ? std::to_string(*r.ert) : "NULL") + ", " +
               (r.filename ? text_expr(*r.filename) : "NULL") + ")";
    }
    _server->sql(sql + ";");
}

// Creates the tag and gives it to the packets whose seq_count is listed.
void tag(const std::string &name, const std::vector<unsigned> &seq_counts)
{
    // The tag is found again by its display_name in each link statement. Each listed seq_count
    // links every packet that has that count.
    std::string sql = "INSERT INTO tags (display_name) VALUES (" + text_expr(name) + ");\n";
    for (unsigned s : seq_counts)
        sql += "INSERT INTO packet_tags (packet_id, tag_id) SELECT p.id, t.id FROM packets p, "
               "tags t WHERE p.seq_count = " + std::to_string(s) +
               " AND t.display_name = " + text_expr(name) + ";\n";
    // All statements go to the server in one call.
    _server->sql(sql);
}

// The text as the connection escapes it inside a string literal.
std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\'' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

// Every test gets a fresh fixture, so mission "alpha" is registered and the three tables are
// emptied before each one.
class Db : public ::testing::Test {
protected:
    Db()
    {
        // Set on the shared configuration before any handle is opened in the test.
        _config->db_poll_interval = 100000;
        mission("alpha", _server->env("ZQ_DB_USER"), _server->env("ZQ_DB_PASSWORD"));
        // Foreign key checks are switched off on this session so that the three TRUNCATEs succeed
        // whatever keys link the tables.
        _server->sql("SET FOREIGN_KEY_CHECKS = 0; TRUNCATE packet_tags; TRUNCATE packets; "
                     "TRUNCATE tags;");
    }
    ~Db() override
    {
        // Tests that swap handles must leave h_ pointing at the live handle, because only h_ is
        // freed here.
        if (h_)
            db_free(h_);
    }

    // The mission is found later by name in db_init. The strings are copied with xstrdup so the
    // configuration does not point into these temporaries. An empty database means ZQ_DB_NAME, and
    // port 0 means the test server's port.
    static void mission(const std::string &name, const std::string &user,
                        const std::string &password, const std::string &database = "",
                        int port = 0)
    {
        mission_cfg *m = new_mission_cfg(name.c_str());
        m->db_host = xstrdup("127.0.0.1");
        m->db_username = xstrdup(user.c_str());
        m->db_password = xstrdup(password.c_str());
        m->db_name =
            xstrdup(database.empty() ? _server->env("ZQ_DB_NAME").c_str() : database.c_str());
        m->db_port = port ? port : _server->port();
    }

    // Opens the handle of this test on the mission.
    void open(const char *apid = "0", const char *mission = "alpha")
    {
        // Frees the earlier handle so tests can reopen once per case.
        if (h_)
            db_free(h_);
        // Cleared before db_init so that, if the assertion fails, the destructor is not left
        // holding a freed pointer.
        h_ = nullptr;
        ASSERT_EQ(db_init(&h_, apid, mission), 0) << log_.text();
        ASSERT_NE(h_, nullptr);
    }

    packet *next(int32_t expect = 0)
    {
        // A non-null sentinel, so the check below proves that a failing call itself writes
        // nullptr.
        packet *p = reinterpret_cast<packet *>(1);
        EXPECT_EQ(db_get_next_packet(h_, &p), expect) << log_.text();
        if (expect != 0) {
            EXPECT_EQ(p, nullptr);
        }
        return p;
    }

    // seq_count of every packet up to the end of the data.
    std::vector<unsigned> read_all()
    {
        // Stops at the first nonzero code and expects -5. A -6 from a bad row would end the list
        // early and fail the expectation.
        std::vector<unsigned> seen;
        packet *p;
        int32_t rc;
        while ((rc = db_get_next_packet(h_, &p)) == 0)
            seen.push_back(p->seq_count);
        EXPECT_EQ(rc, -5);
        return seen;
    }

    // The argument list of the last packet query that was logged.
    std::string logged_args() const
    {
        std::string text = log_.text();
        const std::string mark = "db->query: CALL query_packets(";
        // rfind picks the latest logged query when a handle has logged several. For example,
        // "db->query: CALL query_packets(NULL, NULL, NULL, NULL, NULL, FALSE)\n" yields "NULL,
        // NULL, NULL, NULL, NULL, FALSE".
        size_t at = text.rfind(mark);
        if (at == std::string::npos)
            return "(none)";
        size_t end = text.find(")\n", at);
        return text.substr(at + mark.size(), end - at - mark.size());
    }

    // Collects the log text for the whole life of the fixture.
    zqtest::LogCapture log_;
    db *h_ = nullptr;
};

// The expected argument order is last id, start, end, APID, tags and a final FALSE. A start or end
// of zero or below, APID "0" and empty tags all become NULL. Times are printed with six decimals,
// so 1000.5 becomes 1000.500000. The store is empty, so each read ends with -5.
TEST_F(Db, QueryArgumentsFollowTheSelection)
{
    struct {
        const char *apid, *tags;
        double start, end;
        const char *args;
    } cases[] = {
        {"0", "", 0, 0, "NULL, NULL, NULL, NULL, NULL, FALSE"},
        {"928", "survey", 1000.5, 2000, "NULL, 1000.500000, 2000.000000, '928', 'survey', FALSE"},
        {"0", "", -3, -1, "NULL, NULL, NULL, NULL, NULL, FALSE"},
        {"0", "survey,cruise", 0, 2000.25, "NULL, NULL, 2000.250000, NULL, 'survey,cruise', FALSE"},
        {"0", "it's \\ here", 0, 0, "NULL, NULL, NULL, NULL, 'it\\'s \\\\ here', FALSE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        open(c.apid);
        ASSERT_EQ(db_set_tag(h_, c.tags), 0);
        db_set_position(h_, c.start);
        db_set_end_position(h_, c.end);
        next(-5);
        EXPECT_EQ(logged_args(), c.args);
    }
}

TEST_F(Db, RealtimeContinuesAfterTheNewestRealtimePacket)
{
    // Rows 700 and 812 have no filename. The expected query starts after 812, the higher of those
    // two ids, so row 900 is the one returned even though its SCET of 4000 lies past the end
    // position.
    insert({{.id = 700, .scet = 5, .filename = std::nullopt},
            {.id = 812, .scet = 6, .filename = std::nullopt},
            {.id = 900, .scet = 4000, .seq_count = 9}});
    open();
    // The word anywhere, in any letter case; the end time no longer applies.
    ASSERT_EQ(db_set_tag(h_, "xxReAlTiMexx"), 0);
    db_set_end_position(h_, 2000);
    // Cleared so the search below sees only what the read logged.
    log_.clear();
    packet *p = next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->seq_count, 9u);
    EXPECT_STREQ(h_->query, "CALL query_packets(812, NULL, NULL, NULL, NULL, FALSE)");
    EXPECT_EQ(h_->maxid, 900u);
    // Polls are not logged; the selection is.
    EXPECT_EQ(log_.text().find("db->query"), std::string::npos);

    // Choosing a real tag turns realtime mode off. The word in capitals turns it on again and
    // clears the tag selection.
    ASSERT_EQ(db_set_tag(h_, "survey"), 0);
    EXPECT_FALSE(h_->realtime);
    EXPECT_NE(log_.text().find("db->tags: survey\n"), std::string::npos);
    ASSERT_EQ(db_set_tag(h_, "REALTIME"), 0);
    EXPECT_EQ(h_->tags, nullptr);
    EXPECT_NE(log_.text().find("db->tags: NULL\n"), std::string::npos);
    EXPECT_NE(log_.text().find("db->realtime: YES\n"), std::string::npos);
}

TEST_F(Db, RealtimePollingPicksUpAPacketInsertedLater)
{
    insert({{.scet = 10, .seq_count = 3}, {.scet = 5000.5, .seq_count = 1},
            {.scet = 6000, .seq_count = 2}});
    open();
    ASSERT_EQ(db_set_tag(h_, "realtime"), 0);
    // The start of 5000 skips the packet at SCET 10. Once the first realtime query has run, the
    // position reads 0.
    db_set_position(h_, 5000);
    packet *p = next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->seq_count, 1u);
    EXPECT_STREQ(h_->query, "CALL query_packets(NULL, 5000.000000, NULL, NULL, NULL, FALSE)");
    EXPECT_EQ(h_->position, 0);
    p = next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->seq_count, 2u);

    // Another connection stores a packet while this one waits for it.
    std::thread writer([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        insert({{.scet = 7000, .seq_count = 4, .filename = std::nullopt}});
    });
    auto started = std::chrono::steady_clock::now();
    p = next();
    auto waited = std::chrono::steady_clock::now() - started;
    // Joined before the assertions, since an ASSERT return with the thread still joinable would
    // call std::terminate.
    writer.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->seq_count, 4u);
    EXPECT_EQ(p->scet, 7000);
    EXPECT_STREQ(p->filename, "n/a");
    // 3 is the id of the third row inserted into the freshly truncated table.
    EXPECT_STREQ(h_->query, "CALL query_packets(3, NULL, NULL, NULL, NULL, FALSE)");
    EXPECT_GE(waited, std::chrono::milliseconds(500));
}

TEST_F(Db, StreamsManyRowsInOrderAndRewindsAfterTheEnd)
{
    // Pairs of packets share a SCET with the later id first in the table;
    // the first four data bytes carry the id.
    constexpr int n = 20000;
    // seq_1_to_N is MariaDB's sequence table. The SCET is 1000 + FLOOR((n - seq) / 2), so seq
    // 20000 and 19999 both get 1000 and seq 19998 gets 1001. Within each pair the lower id must
    // come first.
    _server->sql("INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, "
                 "length, data, scet, ert, filename) SELECT 0, 0, 1, 928, 3, seq % 16384, 200, "
                 "CONCAT(UNHEX(LPAD(HEX(seq), 8, '0')), REPEAT('x', 196)), "
                 "1000 + FLOOR((" + std::to_string(n) + " - seq) / 2), seq * 10, 'bulk.dat' "
                 "FROM seq_1_to_" + std::to_string(n) + ";");
    open();
    double pos = -1;
    db_get_position(h_, &pos);
    // Before any read, the position is 0.
    EXPECT_EQ(pos, 0);

    std::vector<bool> seen(n + 1);
    double last_scet = 0;
    uint32_t last_id = 0;
    int count = 0;
    packet *p;
    int32_t rc;
    while ((rc = db_get_next_packet(h_, &p)) == 0) {
        ASSERT_EQ(p->datalen, 200u);
        // Reassembles the big-endian id. The first byte is widened to uint32_t before the shift by
        // 24.
        uint32_t id = (uint32_t{p->data[0]} << 24) | (p->data[1] << 16) | (p->data[2] << 8) |
                      p->data[3];
        ASSERT_TRUE(id >= 1 && id <= n && !seen[id]) << id;
        seen[id] = true;
        // Integer division matches FLOOR here. For example, id 19999 gives 1000 + 1 / 2 = 1000.
        ASSERT_EQ(p->scet, 1000 + (n - id) / 2);
        ASSERT_TRUE(p->scet > last_scet || (p->scet == last_scet && id > last_id));
        ASSERT_EQ(p->ert, uint64_t{id} * 10);
        ASSERT_EQ(p->seq_count, id % 16384);
        ASSERT_STREQ(p->filename, "bulk.dat");
        last_scet = p->scet;
        last_id = id;
        count++;
    }
    EXPECT_EQ(rc, -5);
    EXPECT_EQ(count, n);
    // The ids run 1 to n, so the highest id read is n.
    EXPECT_EQ(h_->maxid, uint64_t{n});
    EXPECT_NE(log_.text().find("db_get_next_packet(): mysql_fetch_row returned NULL\n"),
              std::string::npos);

    // After the end of the data the position stays at the last SCET, and setting it to 1234 does
    // not change what is reported. Setting it to 0 rewinds the stream.
    db_get_position(h_, &pos);
    EXPECT_EQ(pos, last_scet);
    db_set_position(h_, 1234);
    db_get_position(h_, &pos);
    EXPECT_EQ(pos, last_scet);
    db_set_position(h_, 0);

    // The stream starts again from its start.
    p = next();
    ASSERT_NE(p, nullptr);
    // The first pair at SCET 1000 is ids 19999 and 20000, and the lower one comes first.
    EXPECT_EQ(p->data[3], (n - 1) & 0xff);
    EXPECT_EQ(p->scet, 1000);
}

TEST_F(Db, DecodesEveryColumn)
{
    std::string bytes("\x00\x01\x00\xff\x00", 5);  // the byte count is not strlen
    // The first row uses limits and NULLs. Its stored length of 65537 reads back as its low 16
    // bits, a NULL ert reads as 0 and a NULL filename reads as "n/a". The second row carries the
    // largest uint64 ert and the length taken from the default data.
    insert({{.scet = 1.5, .seq_count = 16383, .apid = 2047, .length = 65537, .ert = std::nullopt,
             .filename = std::nullopt, .data = bytes, .version = 5, .type = 1,
             .sec_hdr_flag = 0, .seq_flags = 2},
            {.scet = 2.5, .seq_count = 0x1234, .apid = 0x4d2, .ert = 18446744073709551615u,
             .filename = "orbit 7.dat", .version = 7, .type = 0, .sec_hdr_flag = 1,
             .seq_flags = 1}});
    open();
    packet *p = next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->version, 5u);
    EXPECT_EQ(p->type, 1u);
    EXPECT_EQ(p->sec_hdr_flag, 0u);
    EXPECT_EQ(p->apid, 2047u);
    EXPECT_EQ(p->seq_flags, 2u);
    EXPECT_EQ(p->seq_count, 16383u);
    EXPECT_EQ(p->length, 1u);  // low 16 bits of 65537
    EXPECT_EQ(p->scet, 1.5);
    EXPECT_EQ(p->ert, 0u);
    EXPECT_STREQ(p->filename, "n/a");
    EXPECT_EQ(p->preprocessed, 0);
    ASSERT_EQ(p->datalen, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p->data), 5), bytes);

    p = next();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->version, 7u);
    EXPECT_EQ(p->type, 0u);
    EXPECT_EQ(p->sec_hdr_flag, 1u);
    EXPECT_EQ(p->apid, 0x4d2u);
    EXPECT_EQ(p->seq_flags, 1u);
    EXPECT_EQ(p->seq_count, 0x1234u);
    EXPECT_EQ(p->length, 10u);
    EXPECT_EQ(p->ert, 18446744073709551615u);
    EXPECT_STREQ(p->filename, "orbit 7.dat");
    next(-5);
}

TEST_F(Db, ApidSelectsItsPacketsAndAnythingButADecimalApidFails)
{
    insert({{.scet = 1, .seq_count = 1, .apid = 928}, {.scet = 2, .seq_count = 2, .apid = 929},
            {.scet = 3, .seq_count = 3, .apid = 928}});
    open("928");
    EXPECT_EQ(read_all(), (std::vector<unsigned>{1, 3}));
    open("0");
    EXPECT_EQ(read_all(), (std::vector<unsigned>{1, 2, 3}));
    // APID "0" selects every packet. Text that is not a decimal APID fails the first read with -1.
    open("928 OR 1");
    next(-1);
    EXPECT_NE(log_.text().find("bad APID"), std::string::npos);
}

TEST_F(Db, BadRowsFailOneAtATime)
{
    // The rows with SCET 0 and with length 65536 each fail with -6, and the next read goes on to
    // the following row.
    insert({{.scet = 0, .seq_count = 1},
            {.scet = 1, .seq_count = 2},
            {.scet = 2, .seq_count = 3, .length = 65536},
            {.scet = 3, .seq_count = 4}});
    open();
    next(-6);
    EXPECT_NE(log_.text().find("bad packet scet from database\n"), std::string::npos);
    EXPECT_EQ(next()->seq_count, 2u);
    next(-6);
    EXPECT_NE(log_.text().find("bad packet length from database\n"), std::string::npos);
    EXPECT_EQ(next()->seq_count, 4u);
    next(-5);
}

// A packet store built by someone else may hand out anything: rows with
// NULLs, header columns too short to read, too few columns.
TEST_F(Db, RowsThatCannotBePacketsAreRefused)
{
    std::string user = _server->env("ZQ_DB_USER");
    // zqloose stores header fields as VARBINARY(2) so that short and NULL values can be stored.
    // Its query_packets ignores its arguments and returns the rows in n order. zqnarrow's
    // procedure returns only two columns. The grants match the test user connecting from
    // 127.0.0.1.
    _server->sql(
        "DROP DATABASE IF EXISTS zqloose; CREATE DATABASE zqloose;"
        "CREATE TABLE zqloose.packets (n INT PRIMARY KEY, id BIGINT UNSIGNED, version VARBINARY(2),"
        " type VARBINARY(2), sec_hdr_flag VARBINARY(2), apid VARBINARY(2), seq_flags VARBINARY(2),"
        " seq_count VARBINARY(2), length BIGINT, data BLOB, scet DOUBLE, ert BIGINT UNSIGNED,"
        " filename VARCHAR(64));"
        "CREATE PROCEDURE zqloose.query_packets(a BIGINT UNSIGNED, b DOUBLE, c DOUBLE, d TEXT,"
        " e TEXT, f BOOLEAN) SELECT p.id, p.version, p.type, p.sec_hdr_flag, p.apid, p.seq_flags,"
        " p.seq_count, p.length, p.data, p.scet, p.ert, p.filename FROM packets p ORDER BY p.n;"
        "GRANT SELECT, EXECUTE ON zqloose.* TO '" + user + "'@'127.0.0.1';"
        "DROP DATABASE IF EXISTS zqnarrow; CREATE DATABASE zqnarrow;"
        "CREATE TABLE zqnarrow.packets (scet DOUBLE);"
        "CREATE PROCEDURE zqnarrow.query_packets(a BIGINT UNSIGNED, b DOUBLE, c DOUBLE, d TEXT,"
        " e TEXT, f BOOLEAN) SELECT 1, 2;"
        "GRANT SELECT, EXECUTE ON zqnarrow.* TO '" + user + "'@'127.0.0.1';");
    // Listed in the procedure's column order, so an index here is the column number in the log.
    static const char *const columns[] = {"id", "version", "type", "sec_hdr_flag", "apid",
                                          "seq_flags", "seq_count", "length", "data", "scet",
                                          "ert", "filename"};
    const char *good = "1, X'00', X'00', X'01', X'03A0', X'03', X'0005', 10, X'0102', 7.5, 9, 'f'";
    std::string rows;
    int n = 0;
    // Each call adds row n with the good values, then changes a single column, so each bad row
    // differs from a good one in that column alone.
    auto add = [&](const std::string &change) {
        std::string at = std::to_string(n++);
        rows += "INSERT INTO packets VALUES (" + at + ", " + good + ");";
        if (!change.empty())
            rows += "UPDATE packets SET " + change + " WHERE n = " + at + ";";
    };
    // Each column NULL in turn, each followed by a good row; then a one-byte
    // APID and a one-byte sequence count.
    for (const char *col : columns) {
        add(std::string(col) + " = NULL");
        add("");
    }
    add("apid = X'03'");
    add("seq_count = X'05'");
    _server->sql(rows, "zqloose");
    mission("loose", user, _server->env("ZQ_DB_PASSWORD"), "zqloose");
    open("0", "loose");
    for (unsigned c = 0; c < std::size(columns); c++) {
        SCOPED_TRACE(columns[c]);
        // A NULL in columns 0 to 9 refuses the row with -6. A NULL ert (column 10) reads as 0 and
        // a NULL filename (column 11) reads as "n/a".
        if (c < 10) {
            next(-6);
            EXPECT_NE(log_.text().find("column " + std::to_string(c) + " is NULL"),
                      std::string::npos);
        } else {
            packet *p = next();
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->ert, c == 10 ? 0u : 9u);
            EXPECT_STREQ(p->filename, c == 11 ? "n/a" : "f");
        }
        packet *p = next();
        ASSERT_NE(p, nullptr);
        // The good row's two-byte APID and sequence count are read big-endian.
        EXPECT_EQ(p->apid, 0x3a0u);
        EXPECT_EQ(p->seq_count, 5u);
        EXPECT_EQ(p->scet, 7.5);
    }
    next(-6);
    next(-6);
    EXPECT_NE(log_.text().find("column 4 is too short"), std::string::npos);
    EXPECT_NE(log_.text().find("column 6 is too short"), std::string::npos);
    next(-5);

    // A NULL SCET is no beginning or end of the data.
    double t = -1;
    EXPECT_EQ(db_get_boi(h_, &t), -1);
    // Leaves only the row whose SCET is NULL.
    _server->sql("DELETE FROM packets WHERE scet IS NOT NULL;", "zqloose");
    EXPECT_EQ(db_get_eoi(h_, &t), -1);
    EXPECT_NE(log_.text().find("bad packet scet from database\n"), std::string::npos);

    mission("narrow", user, _server->env("ZQ_DB_PASSWORD"), "zqnarrow");
    open("0", "narrow");
    // The column count is checked at the first read, which fails with -1.
    next(-1);
    EXPECT_NE(log_.text().find("query_packets returned 2 columns instead of 12"),
              std::string::npos);
}

TEST_F(Db, BeginningAndEndOfTheData)
{
    open();
    double boi = -1, eoi = -1;
    // An empty store reports 0 for both ends with success.
    EXPECT_EQ(db_get_boi(h_, &boi), 0);
    EXPECT_EQ(db_get_eoi(h_, &eoi), 0);
    EXPECT_EQ(boi, 0);
    EXPECT_EQ(eoi, 0);

    insert({{.scet = 3}, {.scet = 1.25}, {.scet = 7.5}});
    // A second handle in the same process outlives the first one.
    db *other = nullptr;
    // Opened while h_ is still live, then h_ is freed and replaced, so the fixture's destructor
    // frees the second handle.
    ASSERT_EQ(db_init(&other, "0", "alpha"), 0);
    db_free(h_);
    h_ = other;
    EXPECT_EQ(db_get_boi(h_, &boi), 0);
    EXPECT_EQ(db_get_eoi(h_, &eoi), 0);
    EXPECT_EQ(boi, 1.25);
    EXPECT_EQ(eoi, 7.5);
}

// Packets 1 to 6 (by seq_count) with their tags.
void tagged_store()
{
    std::vector<row> rows;
    for (unsigned i = 1; i <= 6; i++)
        rows.push_back({.scet = 100.0 + i, .seq_count = i});
    insert(rows);
    tag("survey", {1, 3});
    tag("cruise", {2, 3});
    tag("Alpha", {6});
    tag("it's \\ here", {5});
    tag("\u00dcberflug \u2603", {4, 6});
}

TEST_F(Db, TagsListAndSelectPackets)
{
    tagged_store();
    open();
    vector *vec = vector_new();
    ASSERT_EQ(db_get_all_tags(h_, vec), 0);
    std::vector<std::string> names;
    for (int32_t i = 0; i < vector_len(vec); i++)
        names.emplace_back(static_cast<char *>(vector_iter(vec)[i]));
    vector_free(vec);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "cruise", "it's \\ here", "survey",
                                               "\u00dcberflug \u2603"}));

    struct {
        const char *tags;
        std::vector<unsigned> packets;
    } cases[] = {
        {"survey", {1, 3}},
        {"SURVEY", {1, 3}},
        {"cruise,survey", {1, 2, 3}},
        {"it's \\ here", {5}},
        {"\u00dcberflug \u2603,Alpha", {4, 6}},
        {"nothing", {}},
        {"", {1, 2, 3, 4, 5, 6}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tags);
        ASSERT_EQ(db_set_tag(h_, c.tags), 0);
        EXPECT_EQ(read_all(), c.packets);
    }

    // A time range keeps the tag selection, and the other way round.
    ASSERT_EQ(db_set_tag(h_, "cruise,survey"), 0);
    // With a start of 102, packet 2 at SCET 102 is included. With the start still at 102 and an
    // end of 102.5, no survey packet remains. An end of 0 removes the end bound and leaves packet
    // 3.
    db_set_position(h_, 102);
    EXPECT_EQ(read_all(), (std::vector<unsigned>{2, 3}));
    ASSERT_EQ(db_set_tag(h_, "survey"), 0);
    db_set_end_position(h_, 102.5);
    EXPECT_EQ(read_all(), (std::vector<unsigned>{}));
    db_set_end_position(h_, 0);
    EXPECT_EQ(read_all(), (std::vector<unsigned>{3}));

    // Nothing else runs while a stream is open, and the stream survives it.
    db_set_position(h_, 0);
    ASSERT_EQ(db_set_tag(h_, "cruise,survey"), 0);
    // This leaves a stream open, and the other queries on the same connection fail with -1 while
    // reading from it can go on.
    EXPECT_EQ(next()->seq_count, 1u);
    vec = vector_new();
    EXPECT_EQ(db_get_all_tags(h_, vec), -1);
    double t;
    EXPECT_EQ(db_get_boi(h_, &t), -1);
    vector_free(vec);
    EXPECT_NE(log_.text().find("run_query(): mysql_query failed\n"), std::string::npos);
    EXPECT_EQ(next()->seq_count, 2u);
}

TEST_F(Db, HostileTagSelectionStaysOneLiteral)
{
    tagged_store();
    // Compared before and after to show that no hostile text changed the store.
    const std::string counts = "SELECT (SELECT COUNT(*) FROM packets), (SELECT COUNT(*) FROM "
                               "tags), (SELECT COUNT(*) FROM packet_tags);";
    std::string before = _server->sql(counts);
    open();
    const char *hostile[] = {
        "x'); DROP TABLE packets; -- ",
        "survey' OR '1'='1",
        "\\' OR 1=1 -- ",
        "survey\\",
        "'",
        "survey', NULL); DELETE FROM packets; -- ",
        "\\'), (SELECT display_name FROM tags",
    };
    for (const char *text : hostile) {
        SCOPED_TRACE(text);
        ASSERT_EQ(db_set_tag(h_, text), 0);
        next(-5);
        // Each text arrives as one escaped literal that matches no tag, so the read ends with -5.
        EXPECT_EQ(logged_args(), "NULL, NULL, NULL, NULL, '" + escaped(text) + "', FALSE");
    }
    EXPECT_EQ(_server->sql(counts), before);
    ASSERT_EQ(db_set_tag(h_, "survey"), 0);
    EXPECT_EQ(read_all(), (std::vector<unsigned>{1, 3}));
}

TEST_F(Db, ArgumentsThatDoNotFitAreRefusedNotCut)
{
    // An argument has 1000 bytes for its text, its quotes, the separator and
    // the terminator: 995 characters fit, escaping counts double.
    struct {
        std::string apid, tags;
        bool fits;
    } cases[] = {
        {"0", std::string(995, 'a'), true},
        {"0", std::string(996, 'a'), false},
        {"0", std::string(497, '\''), true},
        {"0", std::string(498, '\\'), false},
        {std::string(996, '9'), "", false},
        {"0", std::string(20000, 'a'), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tags.size());
        open(c.apid.c_str());
        ASSERT_EQ(db_set_tag(h_, c.tags.c_str()), 0);
        log_.clear();
        if (c.fits) {
            next(-5);
            EXPECT_EQ(logged_args(),
                      "NULL, NULL, NULL, NULL, '" + escaped(c.tags) + "', FALSE");
        } else {
            next(-1);
            EXPECT_NE(log_.text().find("packet query argument does not fit in 1000 bytes\n"),
                      std::string::npos);
            // The refusal happens before any query is logged.
            EXPECT_EQ(log_.text().find("db->query"), std::string::npos);
        }
    }
    // The handle stays usable.
    ASSERT_EQ(db_set_tag(h_, "survey"), 0);
    next(-5);
}

TEST_F(Db, RefusedConnectionsAndUnknownMissions)
{
    const std::string user = _server->env("ZQ_DB_USER");
    mission("wrong-password", user, "not-the-password-4711");
    mission("wrong-user", "nobody", _server->env("ZQ_DB_PASSWORD"));
    // free_port gives the port for the mission that is expected to refuse the connection.
    mission("closed-port", user, _server->env("ZQ_DB_PASSWORD"), "", zqtest::free_port());
    for (const char *m : {"wrong-password", "wrong-user", "closed-port"}) {
        SCOPED_TRACE(m);
        log_.clear();
        // The sentinel shows that db_init writes nullptr on failure.
        db *h = reinterpret_cast<db *>(1);
        EXPECT_EQ(db_init(&h, "0", m), -4);
        EXPECT_EQ(h, nullptr);
        std::string text = log_.text();
        EXPECT_NE(text.find("connecting to database 127.0.0.1:"), std::string::npos);
        EXPECT_NE(text.find("failed to connect to database\n"), std::string::npos);
        // The log must show the attempt but neither password.
        EXPECT_EQ(text.find("not-the-password-4711"), std::string::npos);
        EXPECT_EQ(text.find(_server->env("ZQ_DB_PASSWORD")), std::string::npos);
    }
    db *h = nullptr;
    // An unregistered mission fails with -2.
    EXPECT_EQ(db_init(&h, "0", "beta"), -2);
    EXPECT_NE(log_.text().find("no mission named beta defined\n"), std::string::npos);
}

TEST_F(Db, RefusedSessionSettingFailsTheHandle)
{
    // Without the privilege to change a global setting.
    _server->sql("CREATE OR REPLACE USER 'limited'@'127.0.0.1' IDENTIFIED BY 'limited-pw-31';"
                 "GRANT SELECT, EXECUTE ON " + _server->env("ZQ_DB_NAME") +
                 ".* TO 'limited'@'127.0.0.1';");
    mission("limited", "limited", "limited-pw-31");
    db *h = reinterpret_cast<db *>(1);
    EXPECT_EQ(db_init(&h, "0", "limited"), -1);
    EXPECT_EQ(h, nullptr);
    std::string text = log_.text();
    EXPECT_NE(text.find("connected to database!\n"), std::string::npos);
    EXPECT_NE(text.find("setting MySQL parameter max_connections = 1000000\n"),
              std::string::npos);
    EXPECT_NE(text.find("run_query(): mysql_query failed\n"), std::string::npos);
    EXPECT_EQ(text.find("limited-pw-31"), std::string::npos);

    // The settings that pass go through without failing the handle.
    open();
    EXPECT_NE(log_.text().find("setting MySQL parameter net_write_timeout to workaround MySQL "
                               "bug.\n"),
              std::string::npos);
}

TEST_F(Db, BrokenStreamIsAFailureAndTheNextReadReconnects)
{
    // More than the network buffers hold, so the server is still sending.
    _server->sql("INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, "
                 "length, data, scet, filename) SELECT 0, 0, 1, 928, 3, seq, 8000, "
                 "REPEAT('x', 8000), seq, 'f' FROM seq_1_to_3000;");
    open();
    for (unsigned i = 1; i <= 3; i++)
        EXPECT_EQ(next()->seq_count, i);
    // Kills the handle's own server connection from the test server's connection, mid-stream.
    _server->sql("KILL " + std::to_string(mysql_thread_id(h_->mysql)) + ";");
    packet *p;
    int32_t rc;
    int read = 3;
    while ((rc = db_get_next_packet(h_, &p)) == 0)
        read++;
    // The broken stream fails with -1 before all 3000 rows are read.
    EXPECT_EQ(rc, -1);
    EXPECT_LT(read, 3000);
    EXPECT_NE(log_.text().find("db_get_next_packet(): mysql_fetch_row failed\n"),
              std::string::npos);
    // The library reconnects and the stream starts again.
    EXPECT_EQ(next()->seq_count, 1u);
}

}  // namespace
