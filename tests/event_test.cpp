// The event builder over a throwaway MariaDB packet store, with the item
// database read from definition trees (tests/fixtures/events, and the sample
// kestrel definitions), the evaluator, and hooks from real modules: the
// test hooks of tests/modules/evhooks.c and the sample module magwave.
#include "event.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "db.hpp"
#include "eval.hpp"
#include "fsscan.hpp"
#include "func.hpp"
#include "itemdb.hpp"
#include "test_mariadb.hpp"
#include "test_support.hpp"
#include "val.hpp"
#include "xalloc.hpp"

namespace {

namespace fs = std::filesystem;

// Definition trees that open() reads by default; SAMPLES replaces it as the config root only in
// the waveform test at the end.
const std::string FIXTURES = std::string(ZQ_SOURCE_DIR) + "/tests/fixtures/events";
const std::string SAMPLES = std::string(ZQ_SOURCE_DIR) + "/config/definitions";

zqtest::MariaDb *_server;  // the packet store of this test program, up while tests run

// Registered during static initialisation and never read afterwards, hence maybe_unused. The
// environment gets the address of _server, so every test reaches the shared store through that
// pointer.
[[maybe_unused]] auto *const _environment =
    ::testing::AddGlobalTestEnvironment(new zqtest::SharedEnvironment<zqtest::MariaDb>(&_server));

// A CCSDS packet of size bytes (at least 6): the primary header with the
// sequence flags and count, then payload bytes seed + i at position i.
std::string ccsds(unsigned flags, unsigned seq, size_t size, unsigned seed = 0, unsigned apid = 100)
{
    // Callers that pass size 6 get a header only. Then size - 7 wraps around, so capture rewrites
    // bytes 4 and 5 once its body is appended.
    std::string p(size, '\0');
    // Byte 0 holds version 0, type 0, the secondary header flag (0x08) and the top three bits of
    // the 11-bit apid.
    p[0] = static_cast<char>(0x08 | ((apid >> 8) & 7));
    p[1] = static_cast<char>(apid & 0xff);
    // The two sequence flags take the top bits and the 14-bit count takes the rest. For example,
    // flags 2 with count 16383 give 0xBF then 0xFF.
    p[2] = static_cast<char>((flags << 6) | ((seq >> 8) & 0x3f));
    p[3] = static_cast<char>(seq & 0xff);
    // The length field is the total size minus 7. A 100-byte packet stores 93 (0x00 0x5D), and a
    // 7-byte packet stores 0.
    p[4] = static_cast<char>(((size - 7) >> 8) & 0xff);
    p[5] = static_cast<char>((size - 7) & 0xff);
    // Byte i is seed + i truncated to a char, so payload bytes differ between packets with
    // different seeds. With seed 0, byte 6 is 6.
    for (size_t i = 6; i < size; i++)
        p[i] = static_cast<char>(seed + i);
    return p;
}

// One packets row. The defaults give an unsegmented packet with ert 7 and file pass1.dat, and an
// empty optional is stored as SQL NULL.
struct row {
    unsigned flags = 3;
    unsigned seq = 0;
    std::string data;
    std::optional<uint64_t> ert = 7;
    std::optional<std::string> filename = "pass1.dat";
    unsigned apid = 100;
    // Set only to give a row a length column that disagrees with its data; ABadPacketRow stores 0
    // here.
    std::optional<unsigned> length{};  // the data size when absent
};

// Stores the rows in this order (their SCETs increase).
void store(const std::vector<row> &rows)
{
    // Static, so the counter keeps rising across calls and across tests. Every row stored by this
    // program gets a larger scet than all earlier rows, even though the tables are truncated
    // between tests.
    static int scet = 0;
    std::string sql = "INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, "
                      "length, data, scet, ert, filename) VALUES ";
    for (size_t i = 0; i < rows.size(); i++) {
        const row &r = rows[i];
        // Version 0, type 0 and secondary header flag 1 are fixed for every row. The data is
        // written as a hex literal, so any byte value, zero included, reaches the table unchanged.
        sql += (i ? ", (0, 0, 1, " : "(0, 0, 1, ") + std::to_string(r.apid) + ", " +
               std::to_string(r.flags) + ", " + std::to_string(r.seq) + ", " +
               std::to_string(r.length ? *r.length : r.data.size()) + ", X'" + zqtest::hex_of(r.data) + "', " +
               std::to_string(++scet) + ", " + (r.ert ? std::to_string(*r.ert) : "NULL") + ", " +
               (r.filename ? "'" + *r.filename + "'" : "NULL") + ")";
    }
    // All rows go in one multi-row INSERT statement.
    _server->sql(sql + ";");
}

// A segmented packet row of the test definitions: flags 1 first, 0
// continuation, 2 last, 3 alone.
row seg(unsigned flags, unsigned seq, size_t size = 100, unsigned seed = 0)
{
    // Only flags, count and data are set, so ert, filename and apid keep the row defaults.
    return {.flags = flags, .seq = seq, .data = ccsds(flags, seq, size, seed)};
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// One domain opened the way a session opens it: item database, function
// registry, evaluator, packet database and the builder under test.
class Events : public ::testing::Test {
protected:
    // Runs before each test. It points the configuration at the fixtures and at a fresh module
    // directory, then empties the packet tables.
    Events()
    {
        _config->config_root = xstrdup(FIXTURES.c_str());
        // The two shared objects are copied into this per-fixture temporary directory, which
        // becomes the module directory that hook lookups use.
        _config->module_dir = xstrdup(modules_.path().c_str());
        _config->db_poll_interval = 100000;
        fs::copy_file(std::string(ZQ_TEST_MODULE_DIR) + "/evhooks.so", modules_.file("evhooks.so"));
        fs::copy_file(std::string(ZQ_TEST_BIN_DIR) + "/modules/magwave.so", modules_.file("magwave.so"));
        // Every mission opened by the tests gets the same connection settings to the test server.
        // Only kestrel also gets the common definition directory.
        for (const char *name : {"evt", "bare", "kestrel"}) {
            mission_cfg *m = new_mission_cfg(name);
            m->db_host = xstrdup("127.0.0.1");
            m->db_username = xstrdup(_server->env("ZQ_DB_USER").c_str());
            m->db_password = xstrdup(_server->env("ZQ_DB_PASSWORD").c_str());
            m->db_name = xstrdup(_server->env("ZQ_DB_NAME").c_str());
            m->db_port = _server->port();
            if (std::string(name) == "kestrel")
                m->sc_common_dir = xstrdup("common");
        }
        // Foreign key checks are switched off first so that the linked tables can be truncated.
        _server->sql("SET FOREIGN_KEY_CHECKS = 0; TRUNCATE packet_tags; TRUNCATE packets; "
                     "TRUNCATE tags;");
    }
    // close() tolerates pointers that are already null, so this also works after a failed open().
    ~Events() override { close(); }

    // Releases everything open() made and resets the pointers, so close() can run twice and open()
    // can start again cleanly.
    void close()
    {
        // The builder goes first because it was given the database, evaluator, item database and
        // registry and holds on to them.
        event_free(builder_);
        if (db_)
            db_free(db_);
        if (eval_)
            eval_free(eval_);
        func_free(func_);
        if (items_)
            itemdb_free(items_);
        builder_ = nullptr;
        db_ = nullptr;
        eval_ = nullptr;
        func_ = nullptr;
        items_ = nullptr;
    }

    // Arguments are in the order event kind, then mission, spacecraft and instrument. The ASSERTs
    // return only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test.
    void open(const std::string &kind, const std::string &mission = "evt",
              const std::string &spacecraft = "sc", const std::string &instrument = "inst")
    {
        // Lets one test open several event kinds in turn, as FailingBuildsSayWhy does.
        close();
        names_ = {mission, spacecraft, instrument, kind};
        // msie_ holds raw pointers into the strings of names_, so names_ must stay unchanged while
        // items_ is alive.
        msie_ = {names_[0].data(), names_[1].data(), names_[2].data(), names_[3].data()};
        ASSERT_EQ(itemdb_init(&items_, &msie_), 0) << log_.text();
        ASSERT_EQ(func_init(&func_), 0) << log_.text();
        ASSERT_EQ(eval_init(&eval_, items_, func_), 0);
        // The event definition from the item database supplies the apid that selects the packets,
        // and it is also handed to the builder.
        eventdef *def = itemdb_query_event(items_);
        ASSERT_EQ(db_init(&db_, def->apid, mission.c_str()), 0) << log_.text();
        ASSERT_EQ(event_init(&builder_, db_, eval_, items_, func_, def), 0);
    }

    // The next event's bytes, or the failure code.
    int32_t next(std::string *bytes = nullptr)
    {
        // A non-null dummy value, so the checks below can see that event_find_event writes the
        // pointer on both outcomes.
        evtbuf *b = reinterpret_cast<evtbuf *>(1);
        int32_t rc = event_find_event(builder_, &b);
        if (rc == 0) {
            // On success the result must be the builder's own buffer, with the builder's length
            // matching the buffer's length.
            EXPECT_EQ(b, &builder_->buf);
            EXPECT_EQ(builder_->length, b->len);
            if (bytes)
                bytes->assign(reinterpret_cast<const char *>(b->data), b->len);
            // Kept for value_of. After a failure it still points at the last delivered event.
            event_ = b;
        } else {
            EXPECT_EQ(b, nullptr);
        }
        return rc;
    }

    // A statistics item's text as the item database holds it.
    std::string stat(const char *name)
    {
        // Returns "(no item)" rather than crashing, so a missing item shows up as a readable
        // mismatch.
        const item *it = itemdb_query_item(items_, name);
        if (!it)
            return "(no item)";
        const itemdef *d = it->defs;
        // Only the first definition is read. String items give their string, and others give their
        // value text.
        return d->kind == ITEMDEF_STRING ? d->string : d->value;
    }

    // An item of the current event through the evaluator, as clients get it.
    std::vector<double> value_of(const char *name, int32_t type)
    {
        // Evaluates the item against the bytes of the last delivered event. On failure the test
        // records it and gets an empty vector.
        val *v = nullptr;
        int32_t rc = eval_get_item(eval_, event_->data, static_cast<int32_t>(event_->len), name, &v, type);
        EXPECT_EQ(rc, 0) << name << "\n" << log_.text();
        std::vector<double> out;
        if (rc != 0)
            return out;
        // Each element is read through the cast that matches the requested type, then widened to
        // double for comparison.
        for (int32_t i = 0; i < v->len; i++)
            out.push_back(type == ZQ_LONG ? static_cast<double>(val_long_cast(v, i)) : val_double_cast(v, i));
        val_free(v);
        return out;
    }

    zqtest::LogCapture log_;
    // Holds the copied hook modules for the lifetime of the fixture.
    zqtest::TempDir modules_;
    std::vector<std::string> names_;
    msie msie_{};
    itemdb *items_ = nullptr;
    func *func_ = nullptr;
    eval *eval_ = nullptr;
    db *db_ = nullptr;
    event *builder_ = nullptr;
    evtbuf *event_ = nullptr;
};

// The required size is len + n. If it fits in size, nothing changes; otherwise the buffer becomes
// twice the required size. For example, 50 + 151 = 201 exceeds 200, so the new size is 402. A new
// size of 0x500000 bytes is still quiet, and one byte more adds a warning.
TEST(GrowEventBuffer, DoublesTheRequiredSizeKeepingTheBytes)
{
    zqtest::LogCapture log;
    struct {
        uint32_t len, size, n, new_size;
        const char *debug, *warning;
    } cases[] = {
        {0, 0, 100, 200, "required: 100 bytes. available: 0 bytes. new size: 200 bytes\n", nullptr},
        {50, 200, 150, 200, nullptr, nullptr},  // exactly enough: unchanged
        {50, 200, 151, 402, "required: 201 bytes. available: 200 bytes. new size: 402 bytes\n", nullptr},
        {0, 16, 0x280000, 0x500000, "new size: 5242880 bytes\n", nullptr},  // the limit itself is quiet
        {0, 16, 0x280001, 0x500002, "new size: 5242882 bytes\n", "event buffer size: 5242882 bytes.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        log.clear();
        // Allocates at least one byte so the zero-size case still has a real buffer to grow.
        evtbuf b{static_cast<unsigned char *>(xmalloc(c.size ? c.size : 1)), c.len, c.size};
        memset(b.data, 0x5a, c.len);
        ASSERT_EQ(grow_event_buffer(&b, c.n), 0);
        EXPECT_EQ(b.size, c.new_size);
        EXPECT_EQ(b.len, c.len);
        for (uint32_t i = 0; i < c.len; i++)
            ASSERT_EQ(b.data[i], 0x5a) << i;
        // Writing every byte of the reported size lets a memory checker catch a buffer smaller
        // than its size field.
        if (c.new_size > c.size)
            memset(b.data, 0, c.new_size);  // the whole new size is ours
        std::string text = log.text();
        EXPECT_EQ(has(text, "required:"), c.debug != nullptr) << text;
        if (c.debug) {
            EXPECT_TRUE(has(text, c.debug)) << text;
        }
        EXPECT_EQ(has(text, "event buffer size:"), c.warning != nullptr) << text;
        if (c.warning) {
            EXPECT_TRUE(has(text, c.warning)) << text;
        }
        xfree(b.data);
    }
}

// EVENT_MAX_BYTES is 2147483647, as the logged limit shows.
TEST(GrowEventBuffer, RefusesEventsTheEvaluatorCannotCount)
{
    zqtest::LogCapture log;
    // Nothing is allocated: the refusal comes before any growth.
    evtbuf b{nullptr, EVENT_MAX_BYTES - 10, EVENT_MAX_BYTES};
    // len + 10 equals the limit exactly and size already covers it, so nothing is allocated and
    // the call succeeds.
    EXPECT_EQ(grow_event_buffer(&b, 10), 0);
    // len + 11 is 2147483648, one byte over, which is the number in the log line below.
    EXPECT_EQ(grow_event_buffer(&b, 11), -1);
    // Adding UINT32_MAX to len does not fit in 32 bits, and it is still refused.
    EXPECT_EQ(grow_event_buffer(&b, UINT32_MAX), -1);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, EVENT_MAX_BYTES);
    EXPECT_TRUE(has(log.text(), "event of 2147483648 bytes exceeds the limit of 2147483647 bytes\n"))
        << log.text();

    // Doubling stops at the limit (the memory is reserved, never touched).
    evtbuf big{nullptr, 0, 0};
    // Doubling 0x40000001 would give 2147483650, so the size is capped at the limit instead.
    ASSERT_EQ(grow_event_buffer(&big, 0x40000001), 0);
    EXPECT_EQ(big.size, EVENT_MAX_BYTES);
    xfree(big.data);
}

// The "single" kind makes one event of each packet whatever its sequence flags, so the flags 0 and
// 1 packets here stand alone.
TEST_F(Events, EveryPacketIsAnEvent)
{
    store({{.data = ccsds(0, 1, 40, 1), .ert = 0x180000001, .filename = "a.dat"},
           {.data = ccsds(0, 9, 7, 2), .ert = std::nullopt, .filename = std::nullopt},
           {.data = ccsds(1, 3, 100, 3), .ert = 12345, .filename = "c.dat"}});
    ASSERT_NO_FATAL_FAILURE(open("single"));
    struct {
        std::string bytes, ert, filename;
    } expected[] = {{ccsds(0, 1, 40, 1), "-2147483647", "a.dat"},
                    {ccsds(0, 9, 7, 2), "0", "n/a"},
                    {ccsds(1, 3, 100, 3), "12345", "c.dat"}};
    for (const auto &e : expected) {
        std::string bytes;
        ASSERT_EQ(next(&bytes), 0) << log_.text();
        EXPECT_EQ(bytes, e.bytes);
        EXPECT_EQ(stat("event_npackets"), "1");
        EXPECT_EQ(stat("event_length"), std::to_string(e.bytes.size()));
        // An ert of 0x180000001 keeps its low 32 bits, 0x80000001, which as a signed 32-bit value
        // is -2147483647. A NULL ert reads 0, and a NULL filename reads n/a.
        EXPECT_EQ(stat("event_ert"), e.ert);
        EXPECT_EQ(stat("event_ssr_filename"), e.filename);
        EXPECT_EQ(stat("event_nbuild_failures"), "0");
        // The evaluator sees the same length as the statistic.
        EXPECT_EQ(value_of("event_length", ZQ_LONG), std::vector<double>{double(e.bytes.size())});
    }
    // Without hooks these stay as the definitions say.
    EXPECT_EQ(stat("event_was_preprocessed"), "0");
    EXPECT_EQ(stat("event_was_postprocessed"), "0");

    log_.clear();
    // End of data is code -3, logged as such.
    EXPECT_EQ(next(), EVENT_END_OF_DATA);
    EXPECT_TRUE(has(log_.text(), "event builder got code: -3\n")) << log_.text();
    // The stream starts over after its end, as the packet database does.
    std::string bytes;
    // The next call after the end starts over from the first stored packet.
    ASSERT_EQ(next(&bytes), 0);
    EXPECT_EQ(bytes, ccsds(0, 1, 40, 1));
}

TEST_F(Events, SegmentsJoinWithoutTheirDroppedBytes)
{
    // A stray continuation before the first segment is skipped; counts
    // 16383 and 0 follow each other.
    store({seg(0, 40, 100, 9), seg(1, 41, 100, 10), seg(0, 42, 100, 20), seg(2, 43, 100, 30),
           seg(1, 16382, 50, 40), seg(0, 16383, 50, 50), seg(2, 0, 50, 60)});
    ASSERT_NO_FATAL_FAILURE(open("segmented"));
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // The first packet keeps its header but loses its last 2 bytes. Each later packet loses its
    // 6-byte header and its last 2 bytes. That gives 98 + 92 + 92 = 282 bytes.
    std::string want = ccsds(1, 41, 100, 10).substr(0, 98) + ccsds(0, 42, 100, 20).substr(6, 92) +
                       ccsds(2, 43, 100, 30).substr(6, 92);
    ASSERT_EQ(want.size(), 282u);
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(stat("event_npackets"), "3");
    EXPECT_EQ(stat("event_length"), "282");

    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // The count is 14 bits wide, so 0 following 16383 keeps the sequence.
    EXPECT_EQ(bytes, ccsds(1, 16382, 50, 40).substr(0, 48) + ccsds(0, 16383, 50, 50).substr(6, 42) +
                         ccsds(2, 0, 50, 60).substr(6, 42));
    EXPECT_EQ(stat("event_npackets"), "3");
    EXPECT_EQ(stat("event_nbuild_failures"), "0");
    EXPECT_FALSE(has(log_.text(), "sequence check failed")) << log_.text();
    EXPECT_EQ(next(), EVENT_END_OF_DATA);
}

// A break counts a build failure and logs the expected and actual counts. The breaking packet is
// then judged again as a possible first packet, so an unsegmented one starts its own event and a
// continuation or last packet is skipped.
TEST_F(Events, ASequenceBreakDropsTheEventAndRetestsThePacket)
{
    // 41 then 43: the unsegmented 43 is an event of its own. 100 then 102:
    // the continuation 102 is no first packet and is skipped.
    store({seg(1, 41, 30, 1), seg(3, 43, 30, 2), seg(1, 100, 30, 3), seg(0, 102, 30, 4),
           seg(2, 103, 30, 5), seg(3, 7, 30, 6)});
    ASSERT_NO_FATAL_FAILURE(open("segmented"));
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // An unsegmented packet of 30 bytes without its last 2 bytes gives 28.
    EXPECT_EQ(bytes, ccsds(3, 43, 30, 2).substr(0, 28));
    EXPECT_EQ(stat("event_nbuild_failures"), "1");
    EXPECT_EQ(stat("event_npackets"), "1");
    std::string text = log_.text();
    size_t drop = text.find("dropping event - sequence check failed\n");
    ASSERT_NE(drop, std::string::npos) << text;
    EXPECT_NE(text.find("expected 42 got 43\n", drop), std::string::npos) << text;

    // After 102 is skipped, the last packet 103 cannot open an event either, so the next event is
    // count 7.
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    EXPECT_EQ(bytes, ccsds(3, 7, 30, 6).substr(0, 28));
    EXPECT_EQ(stat("event_nbuild_failures"), "2");
    EXPECT_TRUE(has(log_.text(), "expected 101 got 102\n")) << log_.text();
    EXPECT_EQ(next(), EVENT_END_OF_DATA);
}

TEST_F(Events, TheEndOfTheDataInsideAnEventReportsTheEnd)
{
    store({seg(3, 1, 20, 1), seg(1, 2, 20, 2), seg(0, 3, 20, 3)});
    ASSERT_NO_FATAL_FAILURE(open("segmented"));
    ASSERT_EQ(next(), 0);
    log_.clear();
    // The packet with flags 1 and the continuation are read, but the data ends before a last
    // packet arrives.
    EXPECT_EQ(next(), EVENT_END_OF_DATA);
    EXPECT_TRUE(has(log_.text(), "event builder got code: -3\n")) << log_.text();
    // Nothing of the partial event was recorded.
    EXPECT_EQ(stat("event_npackets"), "1");
    EXPECT_EQ(stat("event_length"), "18");
}

// The "filtered" kind drops an event when its filter evaluates to zero, without logging, counting
// or updating statistics.
TEST_F(Events, AFilterOfZeroDropsTheEventUnrecorded)
{
    // keep is the first payload byte of an event's first packet.
    row dropped = seg(1, 1, 40), dropped_too = seg(1, 20, 40);
    // Byte 6 is the first payload byte, right after the 6-byte primary header.
    dropped.data[6] = dropped_too.data[6] = 0;
    row kept = seg(3, 9, 20);
    kept.data[6] = 5;
    store({dropped, seg(2, 2, 40), kept, dropped_too, seg(2, 21, 40)});
    ASSERT_NO_FATAL_FAILURE(open("filtered"));
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // The unsegmented 20-byte packet loses its last 2 bytes, leaving 18.
    EXPECT_EQ(bytes, kept.data.substr(0, 18));
    EXPECT_EQ(next(), EVENT_END_OF_DATA);
    // The statistics are still those of the delivered event.
    EXPECT_EQ(stat("event_npackets"), "1");
    EXPECT_EQ(stat("event_length"), "18");
}

// The expand hook writes each input byte four times, adding 0, 1, 2 and 3. A 1000-byte event
// therefore becomes 4000 bytes, and the size ratio is 1000 / 4000 = 0.25.
TEST_F(Events, APostprocessorReplacesTheEvent)
{
    // Two events: the second one is built in the buffer the first one's
    // postprocessing handed back.
    store({{.data = ccsds(3, 1, 1000, 1)}, {.data = ccsds(3, 2, 1000, 77)}});
    ASSERT_NO_FATAL_FAILURE(open("expand"));
    for (unsigned seed : {1u, 77u}) {
        std::string raw = ccsds(3, seed == 1 ? 1 : 2, 1000, seed), want;
        for (char c : raw)
            for (int k = 0; k < 4; k++)
                want += static_cast<char>(static_cast<unsigned char>(c) + k);
        std::string bytes;
        ASSERT_EQ(next(&bytes), 0) << log_.text();
        EXPECT_EQ(bytes, want);
        EXPECT_EQ(stat("event_postprocess_size_ratio"), "0.250000");
        EXPECT_EQ(stat("event_was_postprocessed"), "1");
        EXPECT_EQ(stat("event_length"), "4000");
        // The 1000 raw bytes of the event are left in postbuf.
        EXPECT_EQ(builder_->postbuf.len, 1000u);
    }
}

TEST_F(Events, APreprocessorMayHandBackAnotherPacket)
{
    store({{.data = ccsds(3, 1, 60, 1), .filename = "sub.dat"}});
    ASSERT_NO_FATAL_FAILURE(open("substitute"));
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // The hook's bytes replace the packet entirely, while the filename still comes from the stored
    // row.
    EXPECT_EQ(bytes, "substituted!");
    EXPECT_EQ(stat("event_was_preprocessed"), "1");  // bit 0 of the flag 3
    EXPECT_EQ(stat("event_ssr_filename"), "sub.dat");
}

// Hook names that are not found are logged one by one at open. The builder then runs without them
// and passes the packet through unchanged.
TEST_F(Events, UnknownHookNamesLeaveTheHooksOut)
{
    store({{.data = ccsds(3, 1, 60, 1)}});
    ASSERT_NO_FATAL_FAILURE(open("missinghook"));
    std::string text = log_.text();
    EXPECT_TRUE(has(text, "Unable to find function called: \"no_such_hook\"\n")) << text;
    EXPECT_TRUE(has(text, "Unable to find function called: \"no_such_hook_either\"\n")) << text;
    EXPECT_EQ(builder_->prepfunc, nullptr);
    EXPECT_EQ(builder_->postfunc, nullptr);
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    EXPECT_EQ(bytes, ccsds(3, 1, 60, 1));
}

TEST_F(Events, ASmallMaxsizeStillHoldsTheFirstPacket)
{
    store({seg(1, 1, 100, 1), seg(2, 2, 100, 2)});
    ASSERT_NO_FATAL_FAILURE(open("smallmax"));
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // The joined event is the same 98 + 92 bytes that the segmented kind gives, even though the
    // kind's maxsize is small.
    EXPECT_EQ(bytes, ccsds(1, 1, 100, 1).substr(0, 98) + ccsds(2, 2, 100, 2).substr(6, 92));
}

// Each of these event kinds fails every build, over every packet, with its
// own error line; the packet that failed a run is not read again.
TEST_F(Events, FailingBuildsSayWhy)
{
    // Each case names a mission, an event kind and the error line its build must log.
    struct {
        const char *mission, *kind, *line;
    } cases[] = {
        {"evt", "nomaxsize", "postprocessor function defined without an event maxsize.\n"},
        {"evt", "overrun", "event postprocessor output of 201 bytes exceeds its buffer of 200 bytes\n"},
        {"evt", "emptyout", "event postprocessor returned an empty event\n"},
        {"evt", "postfail", "calling event postprocessor failed\n"},
        {"evt", "prefail", "calling event preprocessor failed\n"},
        {"evt", "prenull", "calling event preprocessor failed\n"},
        {"evt", "badfirst", "unable to find \"no_such_item\" in the database\n"},
        {"evt", "shortfirst", "packet of 100 bytes is shorter than rindex 200\n"},
        {"evt", "negativelindex", "negative event lindex, rindex or maxsize: -1, 0, 0\n"},
        {"evt", "negativerindex", "negative event lindex, rindex or maxsize: 0, -3, 0\n"},
        {"evt", "negativemaxsize", "negative event lindex, rindex or maxsize: 0, 0, -8\n"},
        {"bare", "expand", "setting item value failed\n"},
    };
    // Both packets are stored once and shared by every case; the store is not emptied between
    // reopenings.
    store({{.data = ccsds(3, 1, 100, 1)}, {.data = ccsds(3, 2, 100, 2)}});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // Reopening resets the builder, so each kind reads the two packets from the start.
        ASSERT_NO_FATAL_FAILURE(open(c.kind, c.mission));
        // Each run consumes one packet: two failures use up both packets, and the third call
        // reports the end of data.
        for (int run = 0; run < 2; run++) {
            log_.clear();
            EXPECT_EQ(next(), EVENT_FAILURE);
            std::string text = log_.text();
            EXPECT_TRUE(has(text, c.line)) << text;
            EXPECT_TRUE(has(text, "event builder got code: -1\n")) << text;
        }
        EXPECT_EQ(next(), EVENT_END_OF_DATA);
    }
}

TEST_F(Events, ContinuationPacketsTooShortForLindexAndRindexFail)
{
    // lindex 60 and rindex 50: a 100-byte continuation fails, but a
    // 100-byte packet that breaks the sequence is judged as a first packet.
    store({seg(1, 5, 120, 1), seg(3, 9, 100, 2), seg(1, 20, 120, 3), seg(2, 21, 100, 4),
           seg(3, 30, 60, 5)});
    ASSERT_NO_FATAL_FAILURE(open("shortnext"));
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // Count 9 breaks the sequence after 5, so it is judged as a first packet. Only the trailing 50
    // bytes (rindex) are cut, which leaves 50 of its 100.
    EXPECT_EQ(bytes, ccsds(3, 9, 100, 2).substr(0, 50));
    // The continuation 21 of 100 bytes is shorter than the 60 + 50 = 110 bytes that a continuation
    // must have.
    EXPECT_EQ(next(), EVENT_FAILURE);
    EXPECT_TRUE(has(log_.text(), "packet of 100 bytes is shorter than lindex 60 plus rindex 50\n"))
        << log_.text();
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // A 60-byte unsegmented packet minus 50 trailing bytes gives 10.
    EXPECT_EQ(bytes, ccsds(3, 30, 60, 5).substr(0, 10));
}

TEST_F(Events, ABadPacketRowFailsTheBuild)
{
    // A length column of 0 disagrees with 20 bytes of data. That one row fails, and the next one
    // builds normally.
    store({{.data = ccsds(3, 1, 20, 1), .length = 0}, {.data = ccsds(3, 2, 20, 2)}});
    ASSERT_NO_FATAL_FAILURE(open("single"));
    EXPECT_EQ(next(), EVENT_FAILURE);
    EXPECT_TRUE(has(log_.text(), "event builder got code: -1\n")) << log_.text();
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    EXPECT_EQ(bytes, ccsds(3, 2, 20, 2));
}

TEST_F(Events, AnEventHoldsAtMostTenThousandPackets)
{
    // Ten-byte packets: an event of exactly 10,000, then one of 10,001
    // whose last packet is never reached. Counts run through the wrap.
    _server->sql("INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, "
                 "length, data, scet, ert, filename) "
                 "SELECT 0, 0, 1, 100, f, c, 10, "
                 "CONCAT(CHAR(8, 100, (f << 6) | (c >> 8), c & 255, 0, 3 USING binary), 'abcd'), "
                 "seq, 0, 'bulk.dat' FROM (SELECT seq, (16000 + seq) % 16384 AS c, "
                 "CASE WHEN seq IN (1, 10001) THEN 1 WHEN seq IN (10000, 20001) THEN 2 ELSE 0 END AS f "
                 "FROM seq_1_to_20001) s;");
    // Rows 1 to 10000 form one event; rows 10001 to 20001 make 10001 packets. Each 10-byte packet
    // is a 6-byte header with length field 3 followed by "abcd". Counts are (16000 + seq) mod
    // 16384, so they wrap to 0 part way through.
    ASSERT_NO_FATAL_FAILURE(open("segmented"));
    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    EXPECT_EQ(stat("event_npackets"), "10000");
    // The first packet gives 10 - 2 = 8 bytes. Each of the 9999 continuations gives only "ab", its
    // 4 payload bytes minus the trailing 2.
    EXPECT_EQ(bytes.size(), 8u + 9999 * 2);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), "abab");
    log_.clear();
    EXPECT_EQ(next(), EVENT_TOO_MANY_PACKETS);
    EXPECT_TRUE(has(log_.text(), "event builder got code: -2\n")) << log_.text();
    EXPECT_EQ(builder_->npackets, EVENT_MAX_PACKETS);
    // The packet that overflowed the event is not looked at again.
    EXPECT_EQ(next(), EVENT_END_OF_DATA);
}

// ---- The sample module magwave over the kestrel sample definitions ----

uint16_t crc16(const std::string &bytes)
{
    // A bitwise CRC, most significant bit first, over the polynomial 0x1021. It starts from 0xFFFF
    // and has no final xor.
    uint16_t crc = 0xFFFF;
    for (unsigned char c : bytes) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

std::string with_crc(std::string bytes)
{
    // The two check bytes are appended high byte first.
    uint16_t crc = crc16(bytes);
    bytes += static_cast<char>(crc >> 8);
    bytes += static_cast<char>(crc & 0xff);
    return bytes;
}

// 12-bit samples packed two in three bytes, most significant bits first.
std::string pack12(const std::vector<int> &samples)
{
    // Example: samples -2048 and 2047 mask to 0x800 and 0x7FF and pack into 0x80 0x07 0xFF. An odd
    // last sample gives two bytes, with a zero low nibble in the second.
    std::string out;
    for (size_t i = 0; i < samples.size(); i += 2) {
        unsigned a = samples[i] & 0xfff;
        unsigned b = i + 1 < samples.size() ? samples[i + 1] & 0xfff : 0;
        out += static_cast<char>(a >> 4);
        out += static_cast<char>(((a & 0xf) << 4) | (b >> 8));
        if (i + 1 < samples.size())
            out += static_cast<char>(b & 0xff);
    }
    return out;
}

std::string be16(int v)
{
    // Big-endian two's complement: -7 gives 0xFF 0xF9, and 1234 gives 0x04 0xD2.
    return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

// One waveform capture split into segments of the given sample counts: the
// first with the time, status word and total count, the others with the
// time only, each ending in its checksum.
std::vector<row> capture(unsigned first_seq, const std::vector<std::vector<int>> &segments,
                         unsigned status = 0x0002)
{
    // The total sample count goes into the first segment only.
    unsigned total = 0;
    for (const auto &s : segments)
        total += s.size();
    std::vector<row> rows;
    for (size_t k = 0; k < segments.size(); k++) {
        // A capture of one segment is unsegmented (3). Otherwise the flags are 1 for the first
        // segment, 2 for the last and 0 for the middle ones.
        unsigned flags = segments.size() == 1 ? 3 : k == 0 ? 1 : k + 1 == segments.size() ? 2 : 0;
        unsigned seq = first_seq + k;
        std::string body = std::string("\x12\x34\x56\x78\x00\x01", 6);  // the time
        if (k == 0)
            body += be16(status) + be16(total);
        body += pack12(segments[k]);
        // A header-only packet with apid 930. Its length bytes are wrong until they are rewritten
        // just below.
        std::string data = ccsds(flags, seq, 6, 0, 930) + body;
        // The length counts the 2 checksum bytes still to come, minus 7. The checksum is then
        // computed over the header and body together.
        data[4] = static_cast<char>(((data.size() + 2 - 7) >> 8) & 0xff);
        data[5] = static_cast<char>((data.size() + 2 - 7) & 0xff);
        rows.push_back({.flags = flags, .seq = seq, .data = with_crc(data), .apid = 930});
    }
    return rows;
}

TEST_F(Events, SampleWaveformHooksCheckAndWidenTheSamples)
{
    // "123456789" with its published check value passes (and as a
    // continuation opens nothing); a damaged capture fails its run.
    std::vector<row> rows = {{.flags = 0, .seq = 1, .data = "123456789\x29\xb1", .apid = 930}};
    // Five samples in segments of 2, 2 and 1 give counts 10, 11 and 12.
    std::vector<row> good = capture(10, {{-2048, 2047}, {-1, 0}, {1234}});
    std::vector<row> bad = capture(20, {{5, 6}});
    // Byte 17 lies in the packed samples, after the 6 header, 6 time, 2 status and 2 count bytes.
    // Flipping a bit there breaks the checksum.
    bad[0].data[17] ^= 0x40;
    std::vector<row> after = capture(30, {{-7}});
    for (const auto *part : {&good, &bad, &after})
        rows.insert(rows.end(), part->begin(), part->end());
    store(rows);
    // The fixture root is freed before it is replaced, because open() builds the item database
    // from config_root.
    xfree(_config->config_root);
    _config->config_root = xstrdup(SAMPLES.c_str());
    ASSERT_NO_FATAL_FAILURE(open("waveform", "kestrel", "kestrel1", "mag"));
    ASSERT_NE(builder_->prepfunc, nullptr);
    ASSERT_NE(builder_->postfunc, nullptr);

    std::string bytes;
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    // The delivered event is the first packet's 16 bytes of header, time, status and count,
    // followed by each sample widened to 16 bits.
    std::string want = good[0].data.substr(0, 16);
    for (int s : {-2048, 2047, -1, 0, 1234})
        want += be16(s);
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(stat("event_npackets"), "3");
    EXPECT_EQ(stat("event_was_preprocessed"), "1");
    EXPECT_EQ(stat("event_postprocess_size_ratio"), "0.923077");  // 24 packed bytes over 26
    EXPECT_EQ(value_of("mag_wave_nsamples", ZQ_LONG), std::vector<double>{5});
    // The raw samples keep their sign. Each count is scaled by 0.03125 here, so, for example, 1234
    // becomes 38.5625 and -2048 becomes -64.
    EXPECT_EQ(value_of("mag_wave_raw", ZQ_LONG), (std::vector<double>{-2048, 2047, -1, 0, 1234}));
    // Range 0: 64 nT over 32768 counts of the 16-bit converter.
    EXPECT_EQ(value_of("mag_wave", ZQ_DOUBLE), (std::vector<double>{-64, 63.96875, -0.03125, 0, 38.5625}));

    log_.clear();
    // The damaged capture fails its checksum in the preprocessor and takes this run only.
    EXPECT_EQ(next(), EVENT_FAILURE);
    EXPECT_TRUE(has(log_.text(), "calling event preprocessor failed\n")) << log_.text();
    // The capture after it is built normally: 16 bytes followed by the widened sample -7.
    ASSERT_EQ(next(&bytes), 0) << log_.text();
    EXPECT_EQ(bytes, after[0].data.substr(0, 16) + be16(-7));
    EXPECT_EQ(next(), EVENT_END_OF_DATA);
}

}  // namespace
