// Item resolution and typed requests over the real definition file
// tests/fixtures/evaluation/evm/items.xml, with the sample module's functions
// and a few of the test's own in the registry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "config.hpp"
#include "eval.hpp"
#include "eval_functions.hpp"
#include "extract.hpp"
#include "func.hpp"
#include "itemdb.hpp"
#include "test_support.hpp"
#include "val.hpp"
#include "xalloc.hpp"

namespace {

const std::string FIXTURES = std::string(ZQ_SOURCE_DIR) + "/tests/fixtures/evaluation";

// Counts its calls: the n-th call gives n.
int64_t ticks = 0;

int32_t fn_tick(int32_t, void **argv)
{
    val *r = val_alloc(ZQ_LONG, 1);
    *static_cast<int64_t *>(r->data) = ++ticks;
    argv[0] = r;
    return 0;
}

// The event: a count byte and that many signed samples, a float at byte 8
// and a double at byte 12.
const unsigned char EVENT[20] = {0x03, 0xFF, 0x02, 0x80, 0, 0, 0, 0, 0x3F, 0x80,
                                 0x00, 0x00, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18};

int32_t free_vals()
{
    int32_t n = 0;
    for (val *v = _val_free_list; v; v = v->impl->next)
        n++;
    return n;
}

int32_t free_tokens(eval *e)
{
    int32_t n = 0;
    for (token *t = e->pool; t; t = t->pool_next)
        n++;
    return n;
}

struct Request;

// Run with the table of kept forms that eval_init gives (0), with none (-1:
// every text is cut anew) and with one of a single slot (1: texts keep
// taking each other's place, and nested evaluations meet a form in use).
class Resolve : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        _config->config_root = xstrdup(FIXTURES.c_str());
        _config->module_dir = xstrdup(ZQ_TEST_BIN_DIR "/modules");
        new_mission_cfg("evm");
        ASSERT_EQ(itemdb_init(&db, &tuple), 0) << log.text();
        ASSERT_EQ(func_init(&registry), 0);
        const struct {
            const char *name;
            opfunc fn;
        } table[] = {{"tick", fn_tick},
                     {"types", zqtest::fn_types},
                     {"nargs", zqtest::fn_argc},
                     {"digits", zqtest::fn_digits}};
        for (const auto &f : table)
            ASSERT_EQ(func_add(registry, f.name, f.fn), 0) << f.name;
        ASSERT_EQ(eval_init(&ev, db, registry), 0);
        if (GetParam() != 0) {
            eval_cache_free(ev->cache);
            ev->cache = GetParam() > 0 ? eval_cache_new(static_cast<uint32_t>(GetParam())) : nullptr;
        }
        val_free(val_alloc(ZQ_LONG, 1));  // the value pool exists before anything counts it
        free_token(ev, new_token(ev, T_NUM));  // so does the token pool, before logs are compared
        log.clear();
    }
    void TearDown() override
    {
        eval_free(ev);
        if (registry)
            func_free(registry);
        if (db)
            itemdb_free(db);
    }

    // Asks for r.item over the event data/len and checks the answer.
    void run(const Request &r, const unsigned char *data, int32_t len);
    void run_once(const Request &r, const unsigned char *data, int32_t len);

    // Every token is back in the pool, and every value when the pool kept its size.
    void expect_nothing_held(int32_t pool_before, int32_t free_before)
    {
        EXPECT_EQ(free_tokens(ev), ev->pool_count);
        EXPECT_EQ(ev->depth, 0);
        if (_pool_size == pool_before) {
            EXPECT_EQ(free_vals(), free_before);
        }
    }

    zqtest::LogCapture log;
    char names[4][8] = {"evm", "sc", "inst", "ev"};
    msie tuple{names[0], names[1], names[2], names[3]};
    itemdb *db = nullptr;
    func *registry = nullptr;
    eval *ev = nullptr;
};

using Want = std::variant<std::vector<int64_t>, std::vector<int32_t>, std::vector<double>,
                          std::vector<float>, std::string>;

struct Request {
    const char *item;
    int32_t type;
    int32_t rc;
    Want want;            // the value on success
    const char *message;  // a logged line (its message part), or null
};

void expect_value(const val *v, const Want &want)
{
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->impl->refcount, 1);
    auto elements = [v](auto *data, const auto &expected, uint32_t type) {
        ASSERT_EQ(v->type, type);
        ASSERT_EQ(static_cast<size_t>(v->len), expected.size());
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_EQ(data[i], expected[i]) << i;
    };
    if (auto *l = std::get_if<std::vector<int64_t>>(&want))
        elements(static_cast<const int64_t *>(v->data), *l, ZQ_LONG);
    else if (auto *n = std::get_if<std::vector<int32_t>>(&want))
        elements(static_cast<const int32_t *>(v->data), *n, ZQ_INT);
    else if (auto *d = std::get_if<std::vector<double>>(&want))
        elements(static_cast<const double *>(v->data), *d, ZQ_DOUBLE);
    else if (auto *f = std::get_if<std::vector<float>>(&want))
        elements(static_cast<const float *>(v->data), *f, ZQ_FLOAT);
    else {
        const std::string &s = std::get<std::string>(want);
        ASSERT_EQ(v->type, static_cast<uint32_t>(ZQ_CHAR));
        ASSERT_EQ(static_cast<size_t>(v->len), s.size() + 1);  // with its NUL
        EXPECT_EQ(std::string(static_cast<const char *>(v->data), s.size() + 1),
                  std::string(s.c_str(), s.size() + 1));
    }
}

std::vector<int64_t> L(std::vector<int64_t> v) { return v; }

// Asks twice: the second request, which reads its texts from kept forms,
// must answer and log exactly as the first.
void Resolve::run(const Request &r, const unsigned char *data, int32_t len)
{
    std::string first;
    for (int pass = 0; pass < 2; pass++) {
        run_once(r, data, len);
        if (pass == 0)
            first = log.messages();
        else
            EXPECT_EQ(log.messages(), first) << r.item;
    }
}

void Resolve::run_once(const Request &r, const unsigned char *data, int32_t len)
{
    SCOPED_TRACE(std::string(r.item) + " as type " + std::to_string(r.type));
    log.clear();
    int32_t pool = _pool_size;
    int32_t free_before = free_vals();
    val *v = reinterpret_cast<val *>(1);
    EXPECT_EQ(eval_get_item(ev, data, len, r.item, &v, r.type), r.rc);
    std::string text = log.text();
    if (r.message) {
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
    if (r.rc == 0) {
        expect_value(v, r.want);
        EXPECT_EQ(text.find("error("), std::string::npos) << text;
        val_free(v);
    } else {
        // Only a failed translation leaves a value, the numeric one, which
        // the caller releases; the rows say which.
        auto *none = std::get_if<std::vector<int64_t>>(&r.want);
        if (none && none->empty()) {
            EXPECT_EQ(v, nullptr);
        } else {
            EXPECT_EQ(r.type, ZQ_CHAR);
            expect_value(v, r.want);
            if (v)
                val_free(v);
        }
    }
    expect_nothing_held(pool, free_before);
}

TEST_P(Resolve, RequestsOverAnEvent)
{
    const double pi = 3.141592653589793;
    const Request cases[] = {
        {"plain", ZQ_LONG, 0, L({5}), nullptr},
        {"PLAIN", ZQ_LONG, 0, L({5}), nullptr},  // letter case ignored
        {"plain", ZQ_INT, 0, std::vector<int32_t>{5}, nullptr},
        {"big", ZQ_LONG, 0, L({4294967297}), nullptr},
        {"big", ZQ_INT, 0, std::vector<int32_t>{1}, nullptr},  // the low 32 bits
        {"big", ZQ_DOUBLE, -8, {}, nullptr},
        {"big", ZQ_FLOAT, -8, {}, nullptr},
        {"f32", ZQ_FLOAT, 0, std::vector<float>{1.0f}, nullptr},
        {"f32", ZQ_DOUBLE, -8, {}, nullptr},  // no widening
        {"f32", ZQ_LONG, -8, {}, nullptr},
        {"f64", ZQ_DOUBLE, 0, std::vector<double>{pi}, nullptr},
        {"label", ZQ_CHAR, 0, std::string("hello"), nullptr},
        {"label", ZQ_LONG, -8, {}, nullptr},
        {"dsum", ZQ_DOUBLE, 0, std::vector<double>{3.0}, nullptr},  // a and 1 as doubles
        {"samples", ZQ_LONG, 0, L({-1, 2, -128}), nullptr},  // as many as the count byte says
        {"samples", ZQ_INT, 0, std::vector<int32_t>{-1, 2, -128}, nullptr},
        {"nibble", ZQ_LONG, 0, L({3}), nullptr},  // an int item reads as long
        {"scaled", ZQ_DOUBLE, 0, std::vector<double>{-0.5}, nullptr},  // calib's lincal
        // Arguments keep their own types: a long, -2 long, f32 float, label char.
        {"argtypes", ZQ_LONG, 0, L({ZQ_LONG, ZQ_LONG, ZQ_FLOAT, ZQ_CHAR}), nullptr},
        {"callslots", ZQ_LONG, 0, L({3, 1}), nullptr},  // result slot empty, then a and -2

        // Choosing the definition.
        {"chosen", ZQ_LONG, 0, L({20}), nullptr},
        {"first_plain", ZQ_LONG, 0, L({2}), nullptr},
        {"trunc", ZQ_LONG, 0, L({7}), nullptr},  // 3.2 and 3.5 compared as longs
        {"missing_valid", ZQ_LONG, -1, {}, "error(eval.cpp): item \"missing_valid\" missing valid expression\n"},
        {"never", ZQ_LONG, -1, {}, "error(eval.cpp): item \"never\" had no true valid expressions\n"},
        {"gated", ZQ_LONG, -1, {}, "item \"gated\" had no true valid expressions\n"},
        {"bad_valid", ZQ_LONG, -1, {}, "parser error: syntax error, unexpected $end"},
        {"nosuch", ZQ_LONG, -1, {}, "error(eval.cpp): unable to find \"nosuch\" in the database\n"},
        {"empty", ZQ_LONG, -5, {}, "parser error: syntax error, unexpected $end"},
        // Found, but its name read as an expression is "with" minus "hyphen".
        {"with-hyphen", ZQ_LONG, -1, {}, "unable to find \"with\" in the database\n"},

        // Translations.
        {"mode", ZQ_CHAR, 0, std::string("OFF"), nullptr},  // the first matching entry
        {"nibble", ZQ_CHAR, 0, std::string("THREE"), nullptr},
        {"minus_one", ZQ_CHAR, 0, std::string("ALL"), nullptr},  // 0xFFFFFFFF keyed as -1
        {"mode2", ZQ_CHAR, -2, L({2}), "error(eval.cpp): unable to map xlate\n"},
        {"big", ZQ_CHAR, -2, {}, "error(eval.cpp): requested xlate, but \"big\" contains none\n"},
        {"samples", ZQ_CHAR, -2, {}, "error(eval.cpp): no xlate on vector items\n"},
        {"badkey", ZQ_CHAR, -5, L({1}), "parser error: syntax error, unexpected $end"},
        // Keys are computed without event bytes.
        {"eventkey", ZQ_CHAR, -4, L({1}), "[count] extract tried to index past end of buffer\n"},
        {"label", ZQ_FLOAT, -8, {}, nullptr},
    };
    for (const Request &r : cases)
        run(r, EVENT, sizeof EVENT);

    // The setter changes what the conditions see.
    ASSERT_EQ(itemdb_set_long_value(db, "flag", 0), 0);
    const Request flag_off[] = {
        {"chosen", ZQ_LONG, 0, L({10}), nullptr},
        {"gated", ZQ_LONG, 0, L({1}), nullptr},
    };
    for (const Request &r : flag_off)
        run(r, EVENT, sizeof EVENT);
}

TEST_P(Resolve, EventBytesDecideLayoutAndAbsenceFails)
{
    const unsigned char one[] = {0x01, 0x01};
    const unsigned char none[] = {0x00};
    const unsigned char short_of_one[] = {0x02, 0x05};  // two samples announced, one present
    const struct {
        const unsigned char *data;
        int32_t len;
        Request r;
    } cases[] = {
        {one, 2, {"samples", ZQ_LONG, 0, L({1}), nullptr}},
        {one, 2, {"samples", ZQ_CHAR, 0, std::string("ONE"), nullptr}},  // a scalar this time
        {none, 1, {"samples", ZQ_LONG, -4, {}, "[samples] extract layout gives no elements"}},
        {short_of_one, 2, {"samples", ZQ_LONG, -4, {}, "[samples] extract tried to index past end of buffer\n"}},
        {one, 2, {"f32", ZQ_FLOAT, -4, {}, "[f32] extract tried to index past end of buffer\n"}},
        // Before the first event: no bytes at all.
        {nullptr, 0, {"f32", ZQ_FLOAT, -4, {}, "[f32] extract tried to index past end of buffer\n"}},
        {nullptr, 0, {"samples", ZQ_LONG, -4, {}, "[count] extract tried to index past end of buffer\n"}},
        {nullptr, 0, {"label", ZQ_CHAR, 0, std::string("hello"), nullptr}},
        {nullptr, 0, {"mode", ZQ_CHAR, 0, std::string("OFF"), nullptr}},
    };
    for (const auto &c : cases)
        run(c.r, c.data, c.len);
}

TEST_P(Resolve, ExpressionsOverItems)
{
    const struct {
        const char *expr;
        int32_t rc;
        std::vector<int64_t> want;
        const char *message;
    } cases[] = {
        {"a + plain * 2", 0, {12}, nullptr},
        {"digits(a, plain, -a)", 0, {248}, nullptr},  // 2, 5, -2 in the order written
        {"samples + 1", 0, {0, 3, -127}, nullptr},
        {"lincal(count, 1, 2)", 0, {7}, nullptr},  // double result, long expression
        {"digits(a + 1)", -5, {}, "error(eval.cpp): unexpected token in function arguments: \"+\"\n"},
        {"digits(tick(1))", -5, {}, "error(eval.cpp): unexpected token in function arguments: \"tick\"\n"},
        {"digits((a))", 1, {}, "unexpected $end, expecting T_COMMA or T_RPAREN\n"},
        {"digits(a $)", -1, {}, "error(eval.cpp): syntax error: \"$)\"\n"},
        {"digits(nosuch)", -1, {}, "unable to find \"nosuch\" in the database\n"},
        {"digits(never)", -1, {}, "item \"never\" had no true valid expressions\n"},
        {"nosuch(a)", -6, {}, "Unable to find function called: \"nosuch\"\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expr);
        log.clear();
        int32_t pool = _pool_size;
        int32_t free_before = free_vals();
        val *v = reinterpret_cast<val *>(1);
        EXPECT_EQ(eval_expr(ev, EVENT, sizeof EVENT, c.expr, &v, ZQ_LONG), c.rc);
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
        if (c.rc == 0) {
            expect_value(v, c.want);
            val_free(v);
        } else {
            EXPECT_EQ(v, nullptr);
        }
        expect_nothing_held(pool, free_before);
    }

    int32_t i = 77;
    EXPECT_EQ(eval_get_int(ev, EVENT, sizeof EVENT, "count * 2", &i), 0);
    EXPECT_EQ(i, 6);
    EXPECT_EQ(eval_get_int(ev, EVENT, sizeof EVENT, "big", &i), 0);
    EXPECT_EQ(i, 1);  // the low 32 bits
    EXPECT_EQ(eval_get_int(ev, EVENT, sizeof EVENT, "0 - big", &i), 0);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(eval_get_int(ev, EVENT, sizeof EVENT, "samples", &i), 0);
    EXPECT_EQ(i, -1);  // the first element
    i = 77;
    EXPECT_EQ(eval_get_int(ev, EVENT, sizeof EVENT, "1 +", &i), -5);
    EXPECT_EQ(eval_get_int(ev, nullptr, 0, "count", &i), -4);
    EXPECT_EQ(i, 77);

    // Layout-like texts of one literal, read and then replayed.
    const struct {
        const char *text;
        int32_t want;
    } literals[] = {
        {"12", 12}, {" 7 ", 7}, {"0x1FFFFFFFF", -1}, {"09", 0}, {"1.9", 1}, {"2e0", 2},
    };
    for (int pass = 0; pass < 2; pass++)
        for (const auto &l : literals) {
            i = 77;
            EXPECT_EQ(eval_get_int(ev, EVENT, sizeof EVENT, l.text, &i), 0) << l.text;
            EXPECT_EQ(i, l.want) << l.text << " pass " << pass;
        }
    // With the value pool empty, a replayed literal grows it as the first
    // reading did.
    for (int pass = 0; pass < 2; pass++) {
        std::vector<val *> held;
        while (_val_free_list)
            held.push_back(val_alloc(ZQ_LONG, 1));
        int32_t size = _pool_size;
        EXPECT_EQ(eval_get_int(ev, EVENT, sizeof EVENT, "12", &i), 0);
        EXPECT_EQ(i, 12);
        EXPECT_GT(_pool_size, size) << "pass " << pass;
        for (val *v : held)
            val_free(v);
    }
}

// No value is kept: every reference computes its item again, left to right,
// before any operator.
TEST_P(Resolve, EveryReferenceComputesAfresh)
{
    ticks = 0;
    val *v;
    ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, "ticked", &v, ZQ_LONG), 0);
    expect_value(v, L({1}));
    val_free(v);
    ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, "ticked", &v, ZQ_LONG), 0);
    expect_value(v, L({2}));
    val_free(v);
    ASSERT_EQ(eval_expr(ev, EVENT, sizeof EVENT, "ticked * 10 + ticked", &v, ZQ_LONG), 0);
    expect_value(v, L({34}));
    val_free(v);
    EXPECT_EQ(ticks, 4);
}

TEST_P(Resolve, SelfReferenceFailsWithTheItemsName)
{
    const struct {
        const char *item;
        int32_t type;
        int32_t rc;
        std::vector<std::string> names;  // one of these is named
    } cases[] = {
        {"selfish", ZQ_LONG, -1, {"selfish"}},
        {"ping", ZQ_LONG, -1, {"ping", "pong"}},
        {"pong", ZQ_LONG, -1, {"ping", "pong"}},
        {"loop_valid", ZQ_LONG, -1, {"loop_valid"}},  // through its own condition
        {"loop_layout", ZQ_LONG, -4, {"loop_layout"}},  // through its element count
        {"loop_call", ZQ_DOUBLE, -1, {"loop_call"}},    // through a call's argument
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.item);
        log.clear();
        val *v = reinterpret_cast<val *>(1);
        EXPECT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, c.item, &v, c.type), c.rc);
        EXPECT_EQ(v, nullptr);
        const std::string text = log.text();
        bool named = false;
        for (const std::string &n : c.names)
            named |= text.find("error(eval.cpp): item \"" + n +
                               "\" nests item references deeper than 100: a definition refers "
                               "to itself\n") != std::string::npos;
        EXPECT_TRUE(named) << text;
        EXPECT_EQ(free_tokens(ev), ev->pool_count);
        EXPECT_EQ(ev->depth, 0);
        // The evaluator goes on working.
        ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, "plain", &v, ZQ_LONG), 0);
        val_free(v);
    }
}

// Once the pools hold what a request needs, a steady stream of requests takes
// nothing new: no value and no token beyond those already pooled.
TEST_P(Resolve, SteadyRequestsTakeNothingNew)
{
    const Request mix[] = {
        {"samples", ZQ_LONG, 0, L({-1, 2, -128}), nullptr},
        {"mode", ZQ_CHAR, 0, std::string("OFF"), nullptr},
        {"scaled", ZQ_DOUBLE, 0, std::vector<double>{-0.5}, nullptr},
        {"chosen", ZQ_LONG, 0, L({20}), nullptr},
        {"label", ZQ_CHAR, 0, std::string("hello"), nullptr},
        {"nibble", ZQ_INT, 0, std::vector<int32_t>{3}, nullptr},
        {"mode2", ZQ_CHAR, -2, L({2}), nullptr},
    };
    auto round = [&] {
        for (const Request &r : mix) {
            val *v;
            ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, r.item, &v, r.type), r.rc) << r.item;
            if (v)
                val_free(v);
        }
    };
    round();
    int32_t tokens = ev->pool_count;
    int32_t vals = _pool_size;
    for (int i = 0; i < 1000; i++)
        round();
    EXPECT_EQ(ev->pool_count, tokens);
    EXPECT_EQ(_pool_size, vals);
}

// A request names its item exactly as written, even when that text was kept
// as an expression before; and a kept name follows the evaluator to another
// item database instead of holding on to the old one's records.
TEST_P(Resolve, KeptNamesAreLookedUpAsWrittenAndInTheCurrentDatabase)
{
    val *v;
    for (int pass = 0; pass < 2; pass++) {
        ASSERT_EQ(eval_expr(ev, EVENT, sizeof EVENT, " plain", &v, ZQ_LONG), 0);
        val_free(v);
        log.clear();
        EXPECT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, " plain", &v, ZQ_LONG), -1);
        EXPECT_NE(log.text().find("unable to find \" plain\" in the database\n"), std::string::npos)
            << log.text();
    }
    ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, "plain", &v, ZQ_LONG), 0);
    expect_value(v, L({5}));
    val_free(v);

    itemdb *other = nullptr;
    ASSERT_EQ(itemdb_init(&other, &tuple), 0) << log.text();
    ASSERT_EQ(itemdb_set_long_value(other, "plain", 7), 0);
    ev->itemdb = other;
    itemdb_free(db);
    db = other;
    ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, "plain", &v, ZQ_LONG), 0);
    expect_value(v, L({7}));
    val_free(v);
    ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, "dsum", &v, ZQ_DOUBLE), 0);
    expect_value(v, std::vector<double>{3.0});
    val_free(v);
}

// A layout read from literals follows its texts when they are replaced, and
// grows an empty token pool as evaluating the texts would.
TEST_P(Resolve, LayoutsFollowTheirTextsAndThePools)
{
    itemdef *d = itemdb_query_item(db, "count")->defs;
    auto ask = [&](int64_t want) {
        val *v = nullptr;
        ASSERT_EQ(eval_get_item(ev, EVENT, sizeof EVENT, "count", &v, ZQ_LONG), 0) << log.text();
        expect_value(v, L({want}));
        val_free(v);
    };
    ask(3);
    ask(3);
    const std::pair<const char *, int64_t> bases[] = {{"2", 2}, {"3", 128}, {"0x2", 2}};
    for (const auto &[text, want] : bases) {
        xfree(d->extract.base);
        d->extract.base = xstrdup(text);
        ask(want);
        ask(want);
    }
    std::vector<token *> held;
    while (ev->pool)
        held.push_back(new_token(ev, T_NUM));
    int32_t tokens = ev->pool_count;
    extract_request req{};
    ASSERT_EQ(make_request(&d->extract, ev, EVENT, sizeof EVENT, &req), 0);
    EXPECT_EQ(req.base, 2);
    EXPECT_EQ(req.width, 8);
    EXPECT_EQ(ev->pool_count, tokens + TOKEN_POOL_GROWTH);
    for (token *t : held)
        free_token(ev, t);
}

INSTANTIATE_TEST_SUITE_P(KeptForms, Resolve, ::testing::Values(0, -1, 1));

}  // namespace
