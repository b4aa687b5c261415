/*
 * Tests for the item database's loading of definition files: item precedence across directory
 * levels and common directories, the parsing of extracts, values, xlate tables, types, hidden
 * flags and valid texts, entity substitution, the value setters, event definition lookup, and the
 * refusal of unsafe names and bad files. Each test fills a Domain, turns it into an msie tuple,
 * calls itemdb_init, then checks items through itemdb_query_item and the items and common_items
 * trees, and checks the captured log text. Defs points the configuration at the fixture tree, and
 * Samples points it at the shipped sample definitions. TearDown in Defs frees db, so a test that
 * frees db itself sets it back to null. The network test runs a watcher thread on a loopback port
 * and counts every connection it accepts.
 */
#include "itemdb.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "test_support.hpp"
#include "xalloc.hpp"

namespace {

namespace fs = std::filesystem;

// The fixture tree holds the missions alpha and broken, which the Defs tests configure.
const std::string FIXTURES = std::string(ZQ_SOURCE_DIR) + "/tests/fixtures/definitions";
const std::string SAMPLES = std::string(ZQ_SOURCE_DIR) + "/config/definitions";

// The tuple's four pointers point into these strings' buffers, so a tuple stays usable only while
// its Domain lives unchanged; reassigning the Domain means calling tuple() again.
struct Domain {
    std::string mission, spacecraft, instrument, event;
    msie tuple() { return {mission.data(), spacecraft.data(), instrument.data(), event.data()}; }
};

// The texts of an item's definitions, the one that applies first.
std::vector<std::string> values(const item *it)
{
    // The list is walked head first, so the first text is the definition that applies.
    std::vector<std::string> out;
    for (const itemdef *d = it->defs; d; d = d->next)
        out.push_back(d->kind == ITEMDEF_STRING ? d->string : (d->value ? d->value : "(null)"));
    return out;
}

std::vector<item *> all_items(rbtree *tree)
{
    std::vector<item *> out;
    // A null tree, as common_items is without a common directory, gives an empty vector; the order
    // is the tree's last-to-first order.
    if (tree)
        for (rbtree_node *n = tree->last; n; n = n->prev)
            out.push_back(static_cast<item *>(n->data));
    return out;
}

// A letter, then letters, digits and underscores.
bool is_expression_name(const std::string &name)
{
    // These are plain ASCII ranges, so the result does not depend on the locale as isalpha would.
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // For example, "mag_bmag" passes, "_x" fails on its first character, and "a-b" fails on the
    // '-'.
    if (name.empty() || !letter(name[0]))
        return false;
    for (char c : name)
        if (!letter(c) && !digit(c) && c != '_')
            return false;
    return true;
}

std::string text_or_null(const char *s)
{
    // A null valid and an expected null both become "(null)", so EXPECT_EQ can compare them as
    // strings.
    return s ? s : "(null)";
}

// A configuration whose definition root is the fixture tree: alpha with a
// common directory, broken without.
class Defs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from this root; alpha gets the common directory "common", and broken
        // gets none.
        _config->config_root = xstrdup(FIXTURES.c_str());
        new_mission_cfg("alpha")->sc_common_dir = xstrdup("common");
        new_mission_cfg("broken");
    }
    void TearDown() override
    {
        if (db)
            itemdb_free(db);
    }
    // The pointer is freed and nulled, so later itemdb_init calls for alpha skip the common
    // directories; nothing restores it within a test.
    void drop_common_dir()
    {
        mission_cfg *cfg = config_get_mission_cfg("alpha");
        xfree(cfg->sc_common_dir);
        cfg->sc_common_dir = nullptr;
    }
    int32_t init(const std::string &event)
    {
        // domain is set first and tuple is taken after it, because the tuple points into domain's
        // strings.
        domain = {"alpha", "sc1", "inst", event};
        tuple = domain.tuple();
        return itemdb_init(&db, &tuple);
    }
    item *query(const char *name)
    {
        // EXPECT rather than ASSERT records the missing name and lets the test go on, returning
        // null.
        item *it = itemdb_query_item(db, name);
        EXPECT_NE(it, nullptr) << name;
        return it;
    }

    // This collects the log output that the tests search with text().
    zqtest::LogCapture log;
    Domain domain;
    msie tuple{};
    itemdb *db = nullptr;
};

// Reading order is root down to the event directory, then the common
// directories; every new definition goes to the front.
TEST_F(Defs, LaterDirectoriesPrevailAndCommonPrevailsOverAll)
{
    ASSERT_EQ(init("science"), 0);
    EXPECT_EQ(values(query("level")), (std::vector<std::string>{"7", "6", "5", "4", "3", "2", "1", "0"}));
    // First defined by the root, so the item lives in items; the common
    // definition joins it there.
    item *mixed = query("sc_vs_common");
    EXPECT_EQ(values(mixed), (std::vector<std::string>{"common", "spacecraft", "root"}));
    // The item was created from the root's definition, so it stays in items while its common
    // definition is linked in there.
    EXPECT_EQ(rbtree_find(db->items, mixed), mixed);
    EXPECT_EQ(rbtree_find(db->common_items, mixed), nullptr);
    // Defined only in a common directory: found through common_items.
    item *common = query("common_only");
    EXPECT_EQ(rbtree_find(db->items, common), nullptr);
    EXPECT_EQ(rbtree_find(db->common_items, common), common);
    EXPECT_EQ(itemdb_query_item(db, "absent"), nullptr);

    // nitems counts elements: every definition of every item.
    int32_t defs = 0;
    for (rbtree *tree : {db->items, db->common_items})
        for (item *it : all_items(tree))
            defs += static_cast<int32_t>(values(it).size());
    // nitems counts definitions, not distinct items, and the log's total line repeats that same
    // sum.
    EXPECT_EQ(db->nitems, defs);
    EXPECT_NE(log.text().find("found " + std::to_string(defs) + " items total\n"), std::string::npos);

    // The database is freed and nulled before it is loaded again, so TearDown does not free it a
    // second time.
    itemdb_free(db);
    db = nullptr;
    drop_common_dir();
    ASSERT_EQ(init("science"), 0);
    EXPECT_EQ(db->common_items, nullptr);
    EXPECT_EQ(values(query("level")), (std::vector<std::string>{"4", "3", "2", "1", "0"}));
    EXPECT_EQ(itemdb_query_item(db, "common_only"), nullptr);
}

TEST_F(Defs, ElementsOfOneFileAndNamesInAnyCase)
{
    ASSERT_EQ(init("science"), 0);
    // Within one file, the later element also goes to the front: "second" comes before "first".
    EXPECT_EQ(values(query("dup")), (std::vector<std::string>{"second", "first"}));
    item *mixed = query("case_item");
    EXPECT_STREQ(mixed->name, "Case_Item");
    EXPECT_EQ(values(mixed), (std::vector<std::string>{"2", "1"}));
    // Lookup ignores letter case, while the stored name keeps its spelling from the file.
    EXPECT_EQ(query("CASE_item"), mixed);
    EXPECT_EQ(mixed->defs->item, mixed);
    EXPECT_EQ(mixed->defs->next->item, mixed);

    // "string" makes a constant string; its "value" is not read.
    const itemdef *both = query("both")->defs;
    EXPECT_EQ(both->kind, ITEMDEF_STRING);
    EXPECT_STREQ(both->string, "text");
    EXPECT_EQ(both->value, nullptr);
    EXPECT_EQ(query("empty_string")->defs->kind, ITEMDEF_STRING);
    EXPECT_STREQ(query("empty_string")->defs->string, "");

    // Unknown elements are passed over with everything inside them.
    EXPECT_EQ(itemdb_query_item(db, "under_note"), nullptr);
}

TEST_F(Defs, EveryAttributeOfAnExtract)
{
    ASSERT_EQ(init("science"), 0);
    const itemdef *d = query("vector")->defs;
    EXPECT_EQ(d->kind, ITEMDEF_EXTRACT);
    EXPECT_EQ(d->type, ZQ_DOUBLE);
    const extract &e = d->extract;
    // The extract's texts are kept as written, both numbers and names such as "nbase" and "count".
    EXPECT_EQ((std::vector<std::string>{e.base, e.offset, e.width, e.eskip, e.nelem, e.bskip, e.nblk, e.issigned}),
              (std::vector<std::string>{"nbase", "4", "16", "8", "count", "2", "3", "1"}));
    EXPECT_STREQ(d->family, "fam");
    EXPECT_STREQ(d->date, "2026-01-02");
    EXPECT_STREQ(d->desc, "described");
    EXPECT_EQ(d->value, nullptr);
    EXPECT_EQ(d->string, nullptr);
    EXPECT_EQ(d->valid, nullptr);

    // The document type supplies the layout attributes a file leaves out.
    const extract &dflt = query("layout_defaults")->defs->extract;
    // Only offset 3 and width 5 come from the file; base 0, eskip 0, nelem 1, bskip 0, nblk 1 and
    // issigned 0 are the document type's defaults.
    EXPECT_EQ((std::vector<std::string>{dflt.base, dflt.offset, dflt.width, dflt.eskip, dflt.nelem, dflt.bskip,
                                        dflt.nblk, dflt.issigned}),
              (std::vector<std::string>{"0", "3", "5", "0", "1", "0", "1", "0"}));

    // Element and attribute names in any letter case.
    const itemdef *upper = query("upper_extract")->defs;
    EXPECT_EQ(upper->kind, ITEMDEF_EXTRACT);
    EXPECT_EQ(upper->type, ZQ_DOUBLE);
    EXPECT_EQ((std::vector<std::string>{upper->extract.base, upper->extract.offset, upper->extract.width,
                                        upper->extract.eskip, upper->extract.nelem, upper->extract.bskip,
                                        upper->extract.nblk, upper->extract.issigned}),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
    const itemdef *upper_item = query("upper_item")->defs;
    EXPECT_EQ(upper_item->kind, ITEMDEF_VALUE);
    EXPECT_EQ(upper_item->type, ZQ_LONG);
    EXPECT_STREQ(upper_item->value, "5");
    EXPECT_STREQ(upper_item->valid, "flag");
}

TEST_F(Defs, XlateEntriesInDocumentOrder)
{
    ASSERT_EQ(init("science"), 0);
    std::vector<std::pair<std::string, std::string>> rows;
    for (const xlate *x = query("status")->defs->xlate; x; x = x->next)
        rows.emplace_back(x->value, x->string);
    // The entries keep file order, and the texts are not interpreted: "0x2" stays as text, and an
    // empty string is kept.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"0", "OFF"}, {"1", "ON"}, {"0x2", ""}}));
    EXPECT_EQ(query("level")->defs->xlate, nullptr);
}

TEST_F(Defs, TypeAndHiddenFromTheirFirstLetter)
{
    ASSERT_EQ(init("science"), 0);
    // The type goes by the text's first letter: i and l give ZQ_LONG, f gives ZQ_FLOAT, d gives
    // ZQ_DOUBLE, and every other case listed here gives ZQ_CHAR.
    const std::pair<const char *, int32_t> types[] = {
        {"t_int", ZQ_LONG},    {"t_integer", ZQ_LONG}, {"t_long", ZQ_LONG},     {"t_short", ZQ_CHAR},
        {"t_bool", ZQ_CHAR},   {"t_float", ZQ_FLOAT},  {"t_double", ZQ_DOUBLE}, {"t_char", ZQ_CHAR},
        {"t_empty", ZQ_CHAR},  {"t_none", ZQ_CHAR},
    };
    for (auto [name, type] : types)
        EXPECT_EQ(query(name)->defs->type, type) << name;
    // Only a text starting with t sets hidden: "true" and "t" give 1, while "yes" gives 0.
    const std::pair<const char *, int> hidden[] = {
        {"h_true", 1}, {"h_t", 1}, {"h_yes", 0}, {"h_false", 0}, {"h_none", 0},
    };
    for (auto [name, flag] : hidden)
        EXPECT_EQ(query(name)->defs->hidden, flag) << name;
}

// Only the immediately enclosing if counts, and its condition is joined
// without parentheses of its own.
TEST_F(Defs, ValidTextFromTheEnclosingIf)
{
    ASSERT_EQ(init("science"), 0);
    // The item's own valid text is wrapped in parentheses and joined with the if's condition by
    // .and.; a nested item sees only its innermost if.
    const std::pair<const char *, const char *> cases[] = {
        {"if_valid", "(own .eq. 1) .and. outer"},
        {"if_plain", "outer"},
        {"if_nested", "inner"},
        {"if_nested_valid", "(mine) .and. inner"},
        {"if_no_expr", "kept"},
        {"no_if", "alone"},
        {"level", nullptr},
    };
    for (auto [name, valid] : cases)
        EXPECT_EQ(text_or_null(query(name)->defs->valid), text_or_null(valid)) << name;
    std::string text = log.text();
    // The log shows the valid text both before and after the join.
    EXPECT_NE(text.find("item: item (before)valid: own .eq. 1\n"), std::string::npos);
    EXPECT_NE(text.find("item: item (after)valid: (own .eq. 1) .and. outer\n"), std::string::npos);
}

TEST_F(Defs, EntitiesAreSubstituted)
{
    ASSERT_EQ(init("science"), 0);
    // The entity's text replaces its reference inside the attribute value.
    EXPECT_STREQ(query("entity_base")->defs->extract.base, "12");
    // An entity carrying elements adds them to the document.
    const item *from_entity = itemdb_query_item(db, "from_entity");
    ASSERT_NE(from_entity, nullptr);
    EXPECT_STREQ(from_entity->defs->value, "12 + 1");
}

TEST_F(Defs, SettersReplaceTheFirstDefinitionsText)
{
    ASSERT_EQ(init("science"), 0);
    EXPECT_EQ(itemdb_set_double_value(db, "event_postprocess_size_ratio", 0.5), 0);
    // The double setter writes six decimals, so 0.5 becomes "0.500000".
    EXPECT_STREQ(query("event_postprocess_size_ratio")->defs->value, "0.500000");
    EXPECT_EQ(itemdb_set_long_value(db, "event_length", -3), 0);
    EXPECT_STREQ(query("event_length")->defs->value, "-3");
    EXPECT_EQ(itemdb_set_long_value(db, "event_length", INT64_MIN), 0);
    // INT64_MIN comes out in full as 20 characters, which would break a fixed buffer sized for
    // smaller magnitudes.
    EXPECT_STREQ(query("event_length")->defs->value, "-9223372036854775808");
    EXPECT_EQ(itemdb_set_int_value(db, "event_length", INT32_MIN), 0);
    EXPECT_STREQ(query("event_length")->defs->value, "-2147483648");
    EXPECT_EQ(itemdb_set_double_value(db, "event_length", 1e300), 0);
    std::string huge = query("event_length")->defs->value;
    // 1e300 prints as 301 integer digits plus "." and six zeros, 308 characters in all.
    EXPECT_EQ(huge.size(), 301u + 7u);
    EXPECT_EQ(huge.substr(huge.size() - 7), ".000000");

    // A string item gets a new string; only the first definition changes.
    EXPECT_EQ(itemdb_set_char_value(db, "zizuz_mission", "alpha"), 0);
    const itemdef *d = query("zizuz_mission")->defs;
    EXPECT_STREQ(d->string, "alpha");
    EXPECT_EQ(d->value, nullptr);
    EXPECT_EQ(itemdb_set_char_value(db, "level", "42"), 0);
    // The char setter replaces only the head definition's text, even on a value item; the seven
    // older definitions remain.
    EXPECT_EQ(values(query("level")), (std::vector<std::string>{"42", "6", "5", "4", "3", "2", "1", "0"}));

    log.clear();
    // An unknown name gives -2 and a log line naming it.
    EXPECT_EQ(itemdb_set_int_value(db, "no_such_item", 1), -2);
    EXPECT_NE(log.text().find("unable to find \"no_such_item\" in the database\n"), std::string::npos);
}

TEST_F(Defs, EventDefinitionPrecedence)
{
    struct Case {
        const char *event;
        bool common;
        const char *name;
        const char *apid;
    };
    // The table is read in order, since drop_common_dir is never undone: the survey case, listed
    // after burst's false case, also runs without the common directory.
    const Case cases[] = {
        {"science", true, "Science", "100"},  // mission beats instrument, any letter case
        {"burst", true, "burst", "501"},      // common instrument beats both
        {"burst", false, "burst", "101"},
        {"survey", true, "survey", "310"},  // the first of two in one file
    };
    for (const Case &c : cases) {
        if (!c.common)
            drop_common_dir();
        ASSERT_EQ(init(c.event), 0) << c.event;
        // itemdb_query_event returns the single event definition that won for the selected event
        // kind.
        const eventdef *e = itemdb_query_event(db);
        EXPECT_STREQ(e->name, c.name);
        EXPECT_STREQ(e->apid, c.apid);
        itemdb_free(db);
        db = nullptr;
    }
}

TEST_F(Defs, EveryEventAttribute)
{
    ASSERT_EQ(init("survey"), 0);
    const eventdef *e = itemdb_query_event(db);
    // Every event attribute is kept as its text, including the expressions in first, last and
    // filter.
    EXPECT_EQ((std::vector<std::string>{e->name, e->rindex, e->lindex, e->apid, e->first, e->last, e->prepfunc,
                                        e->filter, e->postfunc, e->maxsize}),
              (std::vector<std::string>{"survey", "2", "12", "310", "ccsds_seq_flags .eq. 1",
                                        "ccsds_seq_flags .eq. 2", "unwrap", "nvec .gt. 0", "decompress", "4096"}));
    itemdb_free(db);
    db = nullptr;

    // Optional hooks absent; the document type's defaults fill the rest.
    ASSERT_EQ(init("science"), 0);
    e = itemdb_query_event(db);
    EXPECT_EQ(e->prepfunc, nullptr);
    EXPECT_EQ(e->filter, nullptr);
    EXPECT_EQ(e->postfunc, nullptr);
    // rindex, lindex and maxsize default to "0", and first and last default to "1".
    EXPECT_EQ((std::vector<std::string>{e->rindex, e->lindex, e->maxsize, e->first, e->last}),
              (std::vector<std::string>{"0", "0", "0", "1", "1"}));
    EXPECT_NE(log.text().find("found event definition: Science\n"), std::string::npos);
}

TEST_F(Defs, EventKindNotFound)
{
    // "nested" is defined only inside an if element, which the event scan
    // does not look into.
    for (const char *event : {"nowhere", "nested"}) {
        log.clear();
        // -9 means the event kind was not found; db is left null.
        EXPECT_EQ(init(event), -9) << event;
        EXPECT_EQ(db, nullptr);
        std::string text = log.text();
        size_t missing = text.find("event \"" + std::string(event) + "\" not found\n");
        ASSERT_NE(missing, std::string::npos) << text;
        // Every item file was read first.
        size_t last_file = text.rfind("parsing item definition file: " + FIXTURES + "/alpha/common/inst/cinst.xml");
        EXPECT_LT(last_file, missing);
    }
}

TEST_F(Defs, EventWithoutARequiredAttributeIsRefused)
{
    // An event that lacks a required attribute fails the whole load with -1.
    EXPECT_EQ(init("partial"), -1);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(log.text().find("missing apid attribute for event: partial\n"), std::string::npos);
}

TEST_F(Defs, UnconfiguredMission)
{
    Domain d{"gamma", "sc1", "inst", "science"};
    msie m = d.tuple();
    // A mission that the configuration does not name gives -8 before any file is read.
    EXPECT_EQ(itemdb_init(&db, &m), -8);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(log.text().find("no mission named gamma defined\n"), std::string::npos);
}

TEST_F(Defs, UnsafeNamesFailTheSelection)
{
    // The empty name, ".", "..", a path with .. and a name holding a slash are each refused before
    // any definition file is parsed.
    for (const char *bad : {"", ".", "..", "../alpha", "sc1/inst"}) {
        log.clear();
        Domain d{"alpha", bad, "inst", "science"};
        msie m = d.tuple();
        EXPECT_EQ(itemdb_init(&db, &m), -1) << bad;
        EXPECT_EQ(db, nullptr);
        std::string text = log.text();
        EXPECT_NE(text.find("refusing unsafe domain name"), std::string::npos);
        EXPECT_EQ(text.find("parsing item definition file"), std::string::npos) << text;
    }
}

// One bad file anywhere on the domain's paths fails the whole selection.
TEST_F(Defs, FailingFiles)
{
    struct Case {
        const char *spacecraft;
        std::vector<std::string> lines;
    };
    const std::string dir = FIXTURES + "/broken/";
    // Each broken spacecraft holds one kind of bad file; the listed lines are the log messages it
    // must cause.
    const Case cases[] = {
        {"nodoctype", {"failed dtd validation: " + dir + "nodoctype/defs.xml\n"}},
        {"invalid", {"failed dtd validation: " + dir + "invalid/defs.xml\n"}},
        {"malformed", {"unable to parse database file: " + dir + "malformed/defs.xml\n"}},
        {"xlatenostring",
         {"missing xlate string for item: item\n", "error parsing attributes for item \"mapped\"\n"}},
        {"xlatenovalue",
         {"missing xlate value for item: extract\n", "error parsing attributes for item \"mapped\"\n"}},
        {"noname", {"missing name attribute for item element\n"}},
        {"nolayout",
         {"missing width attribute for extract: short_of_width\n",
          "error parsing attributes for item \"short_of_width\"\n"}},
        {"emptyroot", {"unable to get root element: " + dir + "emptyroot/inst/empty.xml\n"}},
    };
    for (const Case &c : cases) {
        log.clear();
        Domain d{"broken", c.spacecraft, "inst", "ev"};
        msie m = d.tuple();
        EXPECT_EQ(itemdb_init(&db, &m), -1) << c.spacecraft;
        EXPECT_EQ(db, nullptr);
        std::string text = log.text();
        size_t at = 0;
        for (const std::string &line : c.lines) {
            // Each search starts where the last one ended, so the lines must appear in this order;
            // after one miss, every later search returns npos too.
            at = text.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.spacecraft << ": " << line << "\n" << text;
        }
    }
}

TEST_F(Defs, EventFileFailures)
{
    // A minimal hand-built database, with an empty items tree and a zeroed event record, is enough
    // to call add_eventdef directly; TearDown frees it.
    db = static_cast<itemdb *>(xcalloc(1, sizeof(itemdb)));
    db->items = rbtree_new(nullptr);
    db->eventdef = static_cast<eventdef *>(xcalloc(1, sizeof(eventdef)));
    domain = {"broken", "x", "inst", "ev"};
    tuple = domain.tuple();
    db->msie = &tuple;
    const std::string dir = FIXTURES + "/broken/";
    const std::pair<std::string, int32_t> cases[] = {
        {"malformed/defs.xml", -4}, {"nodoctype/defs.xml", -3}, {"emptyroot/inst/empty.xml", -1}};
    const char *lines[] = {"unable to parse file: ", "failed dtd validation: ", "unable to get root element: "};
    for (size_t i = 0; i < std::size(cases); i++) {
        log.clear();
        std::string file = dir + cases[i].first;
        EXPECT_EQ(add_eventdef(file.c_str(), db), cases[i].second) << file;
        EXPECT_NE(log.text().find(lines[i] + file + "\n"), std::string::npos) << log.text();
    }
    // A file that does not define the event kind leaves the record alone.
    EXPECT_EQ(add_eventdef((FIXTURES + "/alpha/mission.xml").c_str(), db), 0);
    EXPECT_EQ(db->eventdef->name, nullptr);
}

// A document type named by a network URL is never fetched: the file fails
// validation and no connection reaches the URL's server. (A fetching parser
// would wait for a reply; the watcher closes whatever connects.)
TEST(DefsNoNetwork, DocumentTypeIsNeverFetched)
{
    zqtest::LogCapture log;
    zqtest::TempDir root;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free port, and getsockname reads back
    // which one.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    std::atomic<bool> done{false};
    std::atomic<int> connections{0};
    std::thread watcher([&] {
        while (!done) {
            pollfd pfd{listener, POLLIN, 0};
            // The 50 ms timeout lets the loop see done soon after it is set; each connection is
            // closed at once, so a fetching parser would fail rather than wait.
            if (poll(&pfd, 1, 50) == 1) {
                close(accept(listener, nullptr, nullptr));
                connections++;
            }
        }
    });

    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/zqlibd.dtd";
    // The file sits at the configuration root, which every domain's scan reads.
    std::string file = root.write("net.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE definitions SYSTEM \"" + url +
                                                 "\">\n<definitions/>\n");
    _config->config_root = xstrdup(root.path().c_str());
    new_mission_cfg("m");
    Domain d{"m", "s", "i", "e"};
    msie m = d.tuple();
    itemdb *db = nullptr;
    EXPECT_EQ(itemdb_init(&db, &m), -1);
    // The watcher is stopped only after itemdb_init has returned, so any fetch it tried would
    // already have been counted.
    done = true;
    watcher.join();
    close(listener);
    EXPECT_NE(log.text().find("failed dtd validation: " + file + "\n"), std::string::npos) << log.text();
    EXPECT_EQ(connections, 0) << "a connection reached " << url;
}

// The sample definitions: every file valid for xmllint, and every sample
// domain loads with every item the server sets.
class Samples : public ::testing::Test {
protected:
    void SetUp() override
    {
        _config->config_root = xstrdup(SAMPLES.c_str());
        new_mission_cfg("kestrel")->sc_common_dir = xstrdup("common");
    }
    zqtest::LogCapture log;
};

TEST_F(Samples, EveryFileValidates)
{
    // This test cannot run without xmllint.
    ASSERT_EQ(std::system("xmllint --version > /dev/null 2>&1"), 0) << "xmllint (libxml2-utils) is needed";
    int files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(SAMPLES)) {
        if (entry.path().extension() != ".xml")
            continue;
        files++;
        // --nonet keeps xmllint itself from fetching a document type over the network.
        std::string cmd = "xmllint --valid --noout --nonet '" + entry.path().string() + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << entry.path();
    }
    // At least one file must exist, so an empty or wrong directory cannot pass without checking
    // anything.
    EXPECT_GT(files, 0);
}

TEST_F(Samples, EveryDomainLoadsWithTheServersItems)
{
    // Texts the server stores are strings, numbers expression items.
    const char *strings[] = {"zizuz_server_version", "zizuz_mission", "zizuz_spacecraft", "zizuz_instrument",
                             "zizuz_event", "event_tags", "event_ssr_filename"};
    const std::pair<const char *, int32_t> numbers[] = {
        {"zizuz_server_boi", ZQ_DOUBLE},       {"zizuz_server_eoi", ZQ_DOUBLE},
        {"event_postprocess_size_ratio", ZQ_DOUBLE}, {"event_was_preprocessed", ZQ_LONG},
        {"event_was_postprocessed", ZQ_LONG},  {"event_length", ZQ_LONG},
        {"event_nbuild_failures", ZQ_LONG},    {"event_npackets", ZQ_LONG},
        {"event_ert", ZQ_LONG},
    };
    std::vector<std::string> offsets;
    // Two spacecraft times two event kinds make four domains.
    for (const char *spacecraft : {"kestrel1", "kestrel2"}) {
        for (const char *event : {"hk", "science"}) {
            Domain d{"kestrel", spacecraft, "mag", event};
            msie m = d.tuple();
            itemdb *db = nullptr;
            ASSERT_EQ(itemdb_init(&db, &m), 0) << spacecraft << "/" << event << "\n" << log.text();
            for (const char *name : strings) {
                const item *it = itemdb_query_item(db, name);
                ASSERT_NE(it, nullptr) << name;
                EXPECT_EQ(it->defs->kind, ITEMDEF_STRING) << name;
                // Setting every stored string item must succeed in each domain.
                EXPECT_EQ(itemdb_set_char_value(db, name, "x"), 0);
            }
            for (auto [name, type] : numbers) {
                const item *it = itemdb_query_item(db, name);
                ASSERT_NE(it, nullptr) << name;
                EXPECT_EQ(it->defs->kind, ITEMDEF_VALUE) << name;
                EXPECT_EQ(it->defs->type, type) << name;
                EXPECT_EQ(it->defs->valid, nullptr) << name;
            }
            // Clients can only ask for items whose names are expression names.
            for (rbtree *tree : {db->items, db->common_items})
                for (item *it : all_items(tree))
                    EXPECT_TRUE(is_expression_name(it->name)) << it->name;

            const eventdef *e = itemdb_query_event(db);
            EXPECT_STREQ(e->name, event);
            // The hk event has APID 928 and the science event has APID 929.
            EXPECT_STREQ(e->apid, std::string(event) == "hk" ? "928" : "929");
            EXPECT_STREQ(e->rindex, "2");
            if (std::string(event) == "science") {
                EXPECT_STREQ(e->lindex, "12");
                EXPECT_NE(itemdb_query_item(db, "mag_bmag"), nullptr);
            } else {
                EXPECT_NE(itemdb_query_item(db, "mag_temp_sensor"), nullptr);
            }
            // The offsets are collected in loop order: kestrel1 hk, kestrel1 science, kestrel2 hk,
            // kestrel2 science.
            offsets.push_back(itemdb_query_item(db, "mag_offset_x")->defs->value);
            itemdb_free(db);
        }
    }
    // Each spacecraft brings its own calibration.
    EXPECT_EQ(offsets, (std::vector<std::string>{"1.25", "1.25", "-2.10", "-2.10"}));
}

}  // namespace
