// The telemetry access interface in-process, over the sample definitions of
// the demo mission and a throwaway packet store.
#include "zq.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "config.hpp"
#include "kestrel_store.hpp"
#include "val.hpp"
#include "xalloc.hpp"

namespace {

using zqtest::KestrelStore;

// Filled once by the global environment below before any test runs and shared by every test, so a
// test that adds packets must remove them again.
KestrelStore *_store = nullptr;  // one packet store for the whole program

// Five housekeeping packets at SCETs 10 to 50; "beta" tags the middle three.
[[maybe_unused]] auto *const _environment = ::testing::AddGlobalTestEnvironment(
    new zqtest::SharedEnvironment<KestrelStore>(&_store, [] {
        _store->add_numbered(5);
        _store->tag("alpha", {1});
        _store->tag("beta", {2, 3, 4});
        // A tag with no packets still counts, so the TAGS readout lists alpha, beta and gamma.
        _store->tag("gamma", {});
    }));

// A configuration record as the daemon would load it for kestrel.
class Session : public ::testing::Test {
protected:
    // Points the global configuration at the source tree's definitions and the built modules. It
    // builds a kestrel mission record whose database settings come from the store's environment,
    // and tests later reach that record as _config->missions to change it.
    Session()
    {
        _config->config_root = xstrdup((std::string(ZQ_SOURCE_DIR) + "/config/definitions").c_str());
        _config->module_dir = xstrdup((std::string(ZQ_TEST_BIN_DIR) + "/modules").c_str());
        _config->db_poll_interval = 100000;
        mission_cfg *m = new_mission_cfg("kestrel");
        m->db_host = xstrdup("127.0.0.1");
        m->db_port = std::stoi(_store->env("ZQ_DB_PORT"));
        m->db_name = xstrdup(_store->env("ZQ_DB_NAME").c_str());
        m->db_username = xstrdup(_store->env("ZQ_DB_USER").c_str());
        m->db_password = xstrdup(_store->env("ZQ_DB_PASSWORD").c_str());
        m->sc_common_dir = xstrdup("common");
    }
    // Closing after each test leaves no domain selected for the next one; closing with nothing
    // open is harmless, as NothingSelected shows.
    ~Session() override { zq_close(); }

    // The error readout for a word, as a client would get it.
    static std::string error(const char *word)
    {
        // len counts the trailing NUL, so "No Error" comes back with len 9. The string takes len -
        // 1 characters, and the last byte is checked to be that NUL. An unknown word makes
        // zq_error fail and yields "<failed>".
        char *text = nullptr;
        int32_t len = 0;
        if (zq_error(word, &text, &len) != 0)
            return "<failed>";
        std::string s(text, static_cast<size_t>(len - 1));
        EXPECT_EQ(text[len - 1], '\0');
        xfree(text);
        return s;
    }
    static std::string help(const char *request, int32_t *status, int32_t *len)
    {
        char *text = nullptr;
        *status = zq_help(request, &text, len);
        // text may stay null when the request fails, hence xsafefree; xfree of null ends in an
        // assertion.
        std::string s = text ? text : "";
        xsafefree(text);
        return s;
    }

    // Captures the library's log; tests search it for lines that must or must not appear.
    zqtest::LogCapture log;
};

// An item's value as text, or its status in brackets.
std::string item(int32_t (*getter)(const char *, val **), const char *name)
{
    val *v = nullptr;
    int32_t status = getter(name, &v);
    std::string out;
    if (status != 0) {
        out = "[" + std::to_string(status) + "]";
    } else {
        // Only the first element is shown, and any type besides the four listed is read as a
        // double. std::to_string gives an R8 of 10.0 as "10.000000".
        switch (v->type) {
        case ZQ_CHAR:
            out = std::string(static_cast<const char *>(v->data));
            break;
        case ZQ_INT:
            out = std::to_string(static_cast<const int32_t *>(v->data)[0]);
            break;
        case ZQ_LONG:
            out = std::to_string(static_cast<const int64_t *>(v->data)[0]);
            break;
        case ZQ_FLOAT:
            out = std::to_string(static_cast<const float *>(v->data)[0]);
            break;
        default:
            out = std::to_string(static_cast<const double *>(v->data)[0]);
        }
    }
    // v is freed whenever the getter set it, whatever the status.
    if (v)
        val_free(v);
    return out;
}

TEST_F(Session, NothingSelected)
{
    double pos;
    val *v = nullptr;
    // Stream selection and item reads need a domain, while stepping and positioning need a stream,
    // so each reports its own code.
    EXPECT_EQ(zq_select_stream(""), ZQ_NO_DOMAIN_SELECTED);
    EXPECT_EQ(zq_select_stream_timerange(1, 2), ZQ_NO_DOMAIN_SELECTED);
    EXPECT_EQ(zq_get_item_i8("mag_mode", &v), ZQ_NO_DOMAIN_SELECTED);
    EXPECT_EQ(zq_find_event(), ZQ_NO_DATA_SET_SELECTED);
    EXPECT_EQ(zq_get_position(&pos), ZQ_NO_DATA_SET_SELECTED);
    EXPECT_EQ(zq_set_position(1.0), ZQ_NO_DATA_SET_SELECTED);
    int32_t status, len;
    help("TAGS", &status, &len);
    EXPECT_EQ(status, ZQ_NO_DOMAIN_SELECTED);
    // Without a session record nothing is kept, and any word reads "No Error".
    char *text = nullptr;
    ASSERT_EQ(zq_error("anything", &text, &len), 0);
    EXPECT_STREQ(text, "No Error");
    EXPECT_EQ(len, 9);
    xfree(text);
    zq_close();
    zq_close();
}

TEST_F(Session, DomainNamesAreRefusedBeforeAnythingChanges)
{
    // The rows cover a null name, "..", a name climbing out with "/../..", an empty name and ".".
    const char *bad[][4] = {{nullptr, "kestrel1", "mag", "hk"}, {"kestrel", "kestrel1", "mag", nullptr},
                            {"kestrel", "..", "mag", "hk"},     {"kestrel", "kestrel1", "mag/../..", "hk"},
                            {"", "kestrel1", "mag", "hk"},      {"kestrel", "kestrel1", ".", "hk"}};
    for (auto &names : bad) {
        EXPECT_EQ(zq_select_domain(names[0], names[1], names[2], names[3]), ZQ_BAD_REQUEST);
        EXPECT_EQ(error("name"), "ZQ_BAD_REQUEST");
        EXPECT_EQ(error("message"), "Invalid domain names.");
    }
    // Neither line is logged, so the refusal comes before any definitions are read or an event
    // builder is set up.
    EXPECT_EQ(log.text().find("lex using"), std::string::npos);
    EXPECT_EQ(log.text().find("initializing event builder"), std::string::npos);

    // A refused request leaves the selected domain as it was.
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), 0) << log.text();
    // The refusal reports ZQ_BAD_REQUEST, whose code reads "-8", and the kestrel1 hk selection
    // stays active.
    EXPECT_EQ(zq_select_domain("kestrel", "kestrel1", "..", "hk"), ZQ_BAD_REQUEST);
    EXPECT_EQ(zq_state(), 1);
    EXPECT_EQ(item(zq_get_item_char, "zizuz_event"), "hk");
    EXPECT_EQ(error("code"), "-8");
}

TEST_F(Session, UnknownEventKindAndUnreachableDatabase)
{
    // An unknown event kind leaves no domain, so stream selection is refused afterwards.
    EXPECT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "nosuchkind"), ZQ_EVENT_NOT_FOUND);
    EXPECT_EQ(error("NAME"), "ZQ_EVENT_NOT_FOUND");
    EXPECT_EQ(error("message"), "Unable to find the given event name.");
    EXPECT_EQ(error("code"), "-4");
    EXPECT_EQ(zq_select_stream(""), ZQ_NO_DOMAIN_SELECTED);

    // Nothing listens on a free port, so the connection fails and the state falls back to 0.
    _config->missions->db_port = zqtest::free_port();
    EXPECT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), ZQ_DB_CONNECTION_ERROR);
    EXPECT_EQ(error("name"), "ZQ_DB_CONNECTION_ERROR");
    EXPECT_EQ(error("Message"), "Unable to connect to the database");
    EXPECT_EQ(zq_state(), 0);
}

TEST_F(Session, SelectionSetsTheServerItems)
{
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel2", "mag", "hk"), 0) << log.text();
    EXPECT_EQ(item(zq_get_item_char, "zizuz_server_version"), "3.5.2");
    EXPECT_EQ(item(zq_get_item_char, "ZIZUZ_SPACECRAFT"), "kestrel2");
    // The interval bounds are the first and last packet SCETs in the store, 10 and 50.
    EXPECT_EQ(item(zq_get_item_r8, "zizuz_server_boi"), std::to_string(10.0));
    EXPECT_EQ(item(zq_get_item_r8, "zizuz_server_eoi"), std::to_string(50.0));
    EXPECT_EQ(error("name"), "No Error");
    // An extracted item has no event bytes yet; stepping needs a stream.
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "[-1]");
    EXPECT_EQ(zq_find_event(), ZQ_NO_DATA_SET_SELECTED);
    EXPECT_EQ(error("message"), "You must select a tag(s) or time range first.");

    // A new selection starts from nothing: empty error record, no stream.
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), 0);
    EXPECT_EQ(error("name"), "No Error");
    EXPECT_EQ(zq_find_event(), ZQ_NO_DATA_SET_SELECTED);
}

TEST_F(Session, SteppingThroughEventsAndTypedItems)
{
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), 0) << log.text();
    ASSERT_EQ(zq_select_stream(""), 0);
    EXPECT_EQ(item(zq_get_item_char, "event_tags"), "");
    // Packet i has SCET 10·i and accepted count i, so each step's position and item follow the
    // store's order.
    for (int i = 1; i <= 5; i++) {
        ASSERT_EQ(zq_find_event(), 0) << i << log.text();
        EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), std::to_string(i));
        double pos = 0;
        ASSERT_EQ(zq_get_position(&pos), 0);
        EXPECT_EQ(pos, 10.0 * i);
    }
    // Typed requests of the current event.
    EXPECT_EQ(item(zq_get_item_i4, "mag_cmd_accepted"), "5");
    EXPECT_EQ(item(zq_get_item_r8, "mag_temp_electronics"), std::to_string(-5.12));
    EXPECT_EQ(item(zq_get_item_char, "mag_last_opcode"), "MAG_SET_RANGE");
    EXPECT_EQ(item(zq_get_item_r8, "mag_cmd_accepted"), "[-9]");
    EXPECT_EQ(error("message"), "The given item is not an R8");
    EXPECT_EQ(item(zq_get_item_r4, "mag_temp_electronics"), "[-9]");
    EXPECT_EQ(error("message"), "The given item is not an R4");
    EXPECT_EQ(item(zq_get_item_char, "mag_cmd_rejected"), "[-1]");  // no xlate table
    EXPECT_EQ(error("message"), "An internal error occured.");
    EXPECT_EQ(item(zq_get_item_i8, "no_such_item"), "[-7]");
    EXPECT_EQ(error("name"), "ZQ_ITEM_NOT_FOUND");

    // Past the end: no more data, no current event, then the stream rewinds.
    EXPECT_EQ(zq_find_event(), ZQ_EVENT_NO_MORE_DATA);
    EXPECT_EQ(error("message"), "There is no more data matching your criteria.");
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "[-1]");
    ASSERT_EQ(zq_find_event(), 0);
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "1");

    // Moving the start re-reads from there.
    ASSERT_EQ(zq_set_position(30.0), 0);
    ASSERT_EQ(zq_find_event(), 0);
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "3");
}

TEST_F(Session, TagsAndTimeRangesCombine)
{
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), 0) << log.text();
    ASSERT_EQ(zq_select_stream("beta"), 0);
    EXPECT_EQ(item(zq_get_item_char, "event_tags"), "beta");
    // With beta (packets 2, 3 and 4) and a start of 25, the matches are packet 3 at 30 and packet
    // 4 at 40; an end of 0 excludes neither.
    ASSERT_EQ(zq_select_stream_timerange(25.0, 0.0), 0);  // keeps the tag
    ASSERT_EQ(zq_find_event(), 0);
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "3");
    ASSERT_EQ(zq_find_event(), 0);
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "4");
    EXPECT_EQ(zq_find_event(), ZQ_EVENT_NO_MORE_DATA);
    // Dropping the tag keeps the start of 25, so packet 3 comes first; clearing both times starts
    // at packet 1 again.
    ASSERT_EQ(zq_select_stream(""), 0);  // keeps the times
    ASSERT_EQ(zq_find_event(), 0);
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "3");
    ASSERT_EQ(zq_select_stream_timerange(0, 0), 0);
    ASSERT_EQ(zq_find_event(), 0);
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "1");
}

TEST_F(Session, HelpAndErrorReadout)
{
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), 0) << log.text();
    int32_t status = 0, len = 0;
    // The tag names come joined by commas; len 17 is the 16 characters plus the NUL.
    EXPECT_EQ(help("TAGS", &status, &len), "alpha,beta,gamma");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(len, 17);
    // Only the first word selects the request, and the keyword must match in case, so "tags" is
    // refused.
    EXPECT_EQ(help("TAGS and more words", &status, &len), "alpha,beta,gamma");
    help("tags", &status, &len);
    EXPECT_EQ(status, ZQ_BAD_REQUEST);
    EXPECT_EQ(error("message"), "Unknown request protocol.");

    val *v = nullptr;
    EXPECT_EQ(zq_get_item_r8("mag_cmd_accepted", &v), ZQ_TYPE_MISMATCH);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(error("NAME"), "ZQ_TYPE_MISMATCH");
    EXPECT_EQ(error("code"), "-9");
    EXPECT_EQ(error("Description"),
              "The given item asked for is not defined as an R8. Please request the item as its native type.");
    // Later successes leave the failure readable; an unknown word replaces it.
    EXPECT_EQ(item(zq_get_item_char, "zizuz_mission"), "kestrel");
    EXPECT_EQ(error("name"), "ZQ_TYPE_MISMATCH");
    char *text = nullptr;
    EXPECT_EQ(zq_error("size", &text, &len), ZQ_BAD_REQUEST);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(error("name"), "ZQ_BAD_REQUEST");
    EXPECT_EQ(error("message"), "Unknown error request.");
    EXPECT_NE(log.text().find("debug(zq.cpp): setting error: ZQ_BAD_REQUEST\n"), std::string::npos);

    // Closing drops the record, so the readout is back to "No Error" and nothing is selected.
    zq_close();
    EXPECT_EQ(error("name"), "No Error");
    EXPECT_EQ(zq_state(), 0);
}

TEST_F(Session, RefusedSessionSettingAndAnEmptyTagTable)
{
    // A user who may read the store but not change the server's settings,
    // on a second store without tags.
    const std::string schema = zqtest::read_file(std::string(ZQ_SOURCE_DIR) + "/db/schema.sql");
    // IF NOT EXISTS lets the database and the user remain from earlier runs against the same
    // store.
    _store->sql("CREATE DATABASE IF NOT EXISTS bare_store;");
    _store->sql(schema, "bare_store");
    _store->sql("CREATE USER IF NOT EXISTS 'plain'@'127.0.0.1' IDENTIFIED BY 'plainpw';"
                "GRANT SELECT, EXECUTE ON bare_store.* TO 'plain'@'127.0.0.1';");
    mission_cfg *m = _config->missions;
    xfree(m->db_username);
    xfree(m->db_password);
    m->db_username = xstrdup("plain");
    m->db_password = xstrdup("plainpw");
    xfree(m->db_name);
    m->db_name = xstrdup("bare_store");
    // The database module fails to start for this user, and the selection reports an internal
    // error; the log must not contain the password.
    EXPECT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), ZQ_INTERNAL_ERROR);
    EXPECT_EQ(error("message"), "Unable to initialize the database module.");
    EXPECT_EQ(log.text().find("plainpw"), std::string::npos);

    // The daemon's own user on the empty store: no tags, an empty reply.
    xfree(m->db_username);
    xfree(m->db_password);
    m->db_username = xstrdup(_store->env("ZQ_DB_USER").c_str());
    m->db_password = xstrdup(_store->env("ZQ_DB_PASSWORD").c_str());
    // The daemon's user needs rights on the new schema. With no packets the interval start reads
    // 0.0, and TAGS gives an empty text whose len 1 is only the NUL.
    _store->sql("GRANT SELECT, EXECUTE ON bare_store.* TO '" + _store->env("ZQ_DB_USER") + "'@'127.0.0.1';");
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), 0) << log.text();
    EXPECT_EQ(item(zq_get_item_r8, "zizuz_server_boi"), std::to_string(0.0));
    int32_t status = 0, len = 0;
    EXPECT_EQ(help("TAGS", &status, &len), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(len, 1);
}

TEST_F(Session, RealtimeStreamWaitsForTheNextPacket)
{
    ASSERT_EQ(zq_select_domain("kestrel", "kestrel1", "mag", "hk"), 0) << log.text();
    // The keyword is matched regardless of case here, unlike TAGS in zq_help.
    ASSERT_EQ(zq_select_stream("ReAlTiMe"), 0);
    // Nothing arrived in real time yet, so the first poll brings the archive.
    for (int i = 1; i <= 5; i++)
        ASSERT_EQ(zq_find_event(), 0);
    // The packet arrives 500 ms later with sequence count 6, accepted 66 and SCET 60, after the
    // five archive packets.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        _store->sql("INSERT INTO packets (version, type, sec_hdr_flag, apid, seq_flags, seq_count, length, data, "
                    "scet, ert, filename) VALUES (0, 0, 1, 928, 3, 6, 28, X'" +
                    zqtest::hex_of(zqtest::hk_bytes({.seq = 6, .accepted = 66})) + "', 60, 1006, NULL);");
    });
    int32_t rc = zq_find_event();  // blocks, polling, until the packet is there
    // Joined before asserting, so the thread never outlives a failing test.
    later.join();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(item(zq_get_item_i8, "mag_cmd_accepted"), "66");
    // Removed again so that the other tests sharing the store still see five packets.
    _store->sql("DELETE FROM packets WHERE seq_count = 6;");
}

}  // namespace
