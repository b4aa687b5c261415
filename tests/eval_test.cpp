#include "eval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "config.hpp"
#include "eval_functions.hpp"
#include "func.hpp"
#include "test_support.hpp"
#include "val.hpp"
#include "xalloc.hpp"

namespace {

void register_test_functions(func *registry);

// An evaluator record without item database, whose registry holds the
// sample module's functions and the test's own.
class EvalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        _config->module_dir = xstrdup(ZQ_TEST_BIN_DIR "/modules");
        ASSERT_EQ(func_init(&ev.func), 0);
        register_test_functions(ev.func);
        log.clear();
    }
    void TearDown() override
    {
        release_token_pool(&ev);
        func_free(ev.func);
    }

    std::string log_text() const { return log.text(); }

    zqtest::LogCapture log;
    eval ev{};
};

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

// ---------------------------------------------------------------- tokenizer

struct Lexed {
    int32_t type;
    std::string text;
    uint32_t val_type = 0;  // for T_NUM
    double value = 0;
};

// Every token of text up to the end or the first lexical error; error_at is
// the offset returned with the error, -1 when there was none.
std::vector<Lexed> lex(eval *e, const char *text, long *error_at)
{
    std::vector<Lexed> out;
    *error_at = -1;
    const char *p = text;
    for (;;) {
        token *t = reinterpret_cast<token *>(1);
        const char *q = next_token(e, &t, p);
        if (!t) {
            if (q)
                *error_at = q - text;
            break;
        }
        Lexed l{t->type, t->text};
        if (t->type == T_NUM) {
            l.val_type = t->val->type;
            l.value = val_double_cast(t->val, 0);
            EXPECT_EQ(t->val->len, 1);
        } else {
            EXPECT_EQ(t->val, nullptr);
        }
        out.push_back(l);
        free_token(e, t);
        p = q;
    }
    return out;
}

struct LexCase {
    const char *text;
    std::vector<Lexed> tokens;
    long error_at;          // -1: the text is read to its end
    const char *message;    // logged line ending, or null for none
};

Lexed num(const char *text, uint32_t type, double value)
{
    return {T_NUM, text, type, value};
}

TEST_F(EvalTest, TokenizerTable)
{
    const std::string long_name(255, 'n');
    const std::string too_long_name(256, 'n');
    const std::string digits_254 = "." + std::string(254, '5');  // "0." and 254 digits: 256
    const std::string digits_253 = "." + std::string(253, '5');
    const LexCase cases[] = {
        {" \t\r\n\v\f", {}, -1, nullptr},
        {"+-*/|&^,()", {{T_OPADD, "+"}, {T_OPMIN, "-"}, {T_OPMUL, "*"}, {T_OPDIV, "/"},
                        {T_OPBOR, "|"}, {T_OPBAND, "&"}, {T_OPBXOR, "^"}, {T_COMMA, ","},
                        {T_LPAREN, "("}, {T_RPAREN, ")"}}, -1, nullptr},
        {"** * << >>", {{T_OPEXP, "**"}, {T_OPMUL, "*"}, {T_OPLSHFT, "<<"}, {T_OPRSHFT, ">>"}},
         -1, nullptr},
        {"***", {{T_OPEXP, "**"}, {T_OPMUL, "*"}}, -1, nullptr},
        {".AND. .And. .and.", {{T_OPAND, ".and."}, {T_OPAND, ".and."}, {T_OPAND, ".and."}}, -1,
         nullptr},
        {".or..eq..NE..lt..Le..gt..gE.",
         {{T_OPOR, ".or."}, {T_OPEQ, ".eq."}, {T_OPNE, ".ne."}, {T_OPLT, ".lt."},
          {T_OPLE, ".le."}, {T_OPGT, ".gt."}, {T_OPGE, ".ge."}}, -1, nullptr},
        {"0x1F 0X1f", {num("0x1F", ZQ_LONG, 31), num("0X1f", ZQ_LONG, 31)}, -1, nullptr},
        {"0x1x2", {num("0x1x2", ZQ_LONG, 1)}, -1, nullptr},  // longest valid prefix
        {"010 09 7", {num("010", ZQ_LONG, 8), num("09", ZQ_LONG, 0), num("7", ZQ_LONG, 7)}, -1,
         nullptr},
        {"1e3 1. .5 2.5E-1 3e+2 4e", {num("1e3", ZQ_DOUBLE, 1000), num("1.", ZQ_DOUBLE, 1),
                                      num("0.5", ZQ_DOUBLE, 0.5), num("2.5E-1", ZQ_DOUBLE, 0.25),
                                      num("3e+2", ZQ_DOUBLE, 300), num("4e", ZQ_DOUBLE, 4)},
         -1, nullptr},
        {"1.5.5", {num("1.5", ZQ_DOUBLE, 1.5), num("0.5", ZQ_DOUBLE, 0.5)}, -1, nullptr},
        {"9223372036854775807", {num("9223372036854775807", ZQ_LONG, 9223372036854775807.0)},
         -1, nullptr},
        {"ab_1(", {{T_FUNC, "ab_1"}, {T_LPAREN, "("}}, -1, nullptr},
        {"ab_1 (", {{T_ITEM, "ab_1"}, {T_LPAREN, "("}}, -1, nullptr},
        {"X9+y", {{T_ITEM, "X9"}, {T_OPADD, "+"}, {T_ITEM, "y"}}, -1, nullptr},
        {"_a", {}, 0, "syntax error: \"_a\"\n"},
        {"a < b", {{T_ITEM, "a"}}, 2, "syntax error: \"< b\"\n"},
        {"a > b", {{T_ITEM, "a"}}, 2, "syntax error: \"> b\"\n"},
        {"a $ b", {{T_ITEM, "a"}}, 2, "syntax error: \"$ b\"\n"},
        {".x.", {}, 1, "syntax error: \"x.\"\n"},
        {".and", {}, 1, "syntax error: \"and\"\n"},
        {".gx.", {}, 2, "syntax error: \"x.\"\n"},
        {".L", {}, 2, "syntax error: \"\"\n"},
        {"1 \xc3\xa9", {num("1", ZQ_LONG, 1)}, 2, "syntax error: \"\xc3\xa9\"\n"},
        {"99999999999999999999 1", {}, 20, "Numerical result out of range (line "},
        {"1e999", {}, 5, "Numerical result out of range (line "},
        {"1e-999", {}, 6, "Numerical result out of range (line "},
        {long_name.c_str(), {{T_ITEM, long_name}}, -1, nullptr},
        {too_long_name.c_str(), {}, 0, "token longer than 255 characters: \"nnnn"},
        {digits_253.c_str(), {num(("0" + digits_253).c_str(), ZQ_DOUBLE, 0.5555555555555556)},
         -1, nullptr},
        {digits_254.c_str(), {}, 0, "token longer than 255 characters: \".555"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text).substr(0, 40));
        log.clear();
        long error_at;
        auto got = lex(&ev, c.text, &error_at);
        ASSERT_EQ(got.size(), c.tokens.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].type, c.tokens[i].type) << i;
            EXPECT_EQ(got[i].text, c.tokens[i].text) << i;
            EXPECT_EQ(got[i].val_type, c.tokens[i].val_type) << i;
            EXPECT_EQ(got[i].value, c.tokens[i].value) << i;
        }
        EXPECT_EQ(error_at, c.error_at);
        std::string text = log_text();
        if (c.message)
            EXPECT_NE(text.find(std::string("error(eval.cpp): ") + c.message), std::string::npos)
                << text;
        else
            EXPECT_EQ(text.find("error("), std::string::npos) << text;
    }
}

TEST_F(EvalTest, OverlongTokenWritesNothingPastTheRecord)
{
    // Every pool token sits in its own allocation, so the sanitizer sees any
    // write past the text; the refused token is not handed out at all.
    std::string huge(100000, 'z');
    token *t = reinterpret_cast<token *>(1);
    const char *at = next_token(&ev, &t, huge.c_str());
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(at, huge.c_str());
    std::string hex = "0x" + std::string(300, 'f');
    at = next_token(&ev, &t, hex.c_str());
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(at, hex.c_str());
    EXPECT_EQ(free_tokens(&ev), ev.pool_count);
}

// ---------------------------------------------------------------- parser

// Functions for calls, following the module calling convention.
int32_t fn_sum(int32_t argc, void **argv)
{
    int64_t s = 0;
    for (int32_t i = 1; i < argc; i++)
        s += val_long_cast(static_cast<val *>(argv[i]), 0);
    val *r = val_alloc(ZQ_LONG, 1);
    *static_cast<int64_t *>(r->data) = s;
    argv[0] = r;
    return 0;
}

int32_t fn_first(int32_t argc, void **argv)
{
    if (argc < 2)
        return 1;
    argv[0] = val_retain(static_cast<val *>(argv[1]));
    return 0;
}

int32_t fn_fail(int32_t, void **)
{
    return 1;
}

int32_t fn_no_result(int32_t, void **)
{
    return 0;
}

void register_test_functions(func *registry)
{
    const struct {
        const char *name;
        opfunc fn;
    } table[] = {
        {"sum", fn_sum},       {"digits", zqtest::fn_digits}, {"nargs", zqtest::fn_argc},
        {"first", fn_first},   {"fail", fn_fail},             {"types", zqtest::fn_types},
        {"noresult", fn_no_result},
    };
    for (const auto &f : table)
        ASSERT_EQ(func_add(registry, f.name, f.fn), 0) << f.name;
}

// Queues the tokens of text as they come, a call's name heading the tokens
// of its arguments, and parses them: the grammar's view of calls, whose
// arguments may be any expression. -5 for a lexical error, else the parse
// result.
int32_t parse_text(eval *e, const std::string &text, val **result)
{
    parse_state st{};
    *result = nullptr;
    const char *p = text.c_str();
    for (;;) {
        token *t;
        const char *q = next_token(e, &t, p);
        if (!t) {
            if (q) {
                free_parse_q(e, &st);
                return -5;
            }
            break;
        }
        if (t->type == T_FUNC) {
            t->func = func_find(e->func, t->text);
            EXPECT_NE(t->func, nullptr) << t->text;
        }
        push_token(&st, t);
        p = q;
    }
    int32_t rc = parse_queue(&st);
    free_parse_q(e, &st);
    *result = st.result;
    return rc;
}

struct ParseCase {
    std::string text;
    int32_t rc;
    std::vector<int64_t> longs;  // a long result
    std::vector<double> reals;   // or a double result
    std::string message;         // the error line's message, when rc is not 0
};

ParseCase gives(std::string text, std::vector<int64_t> longs)
{
    return {std::move(text), 0, std::move(longs), {}, ""};
}

ParseCase gives_real(std::string text, std::vector<double> reals)
{
    return {std::move(text), 0, {}, std::move(reals), ""};
}

ParseCase fails(std::string text, int32_t rc, std::string message)
{
    return {std::move(text), rc, {}, {}, std::move(message)};
}

void check_parse(eval *e, const zqtest::LogCapture &log, const ParseCase &c)
{
    SCOPED_TRACE(c.text.substr(0, 60));
    log.clear();
    int32_t vals_before = _pool_size > 0 ? free_vals() : 0;
    int32_t pool_before = _pool_size;
    val *r;
    EXPECT_EQ(parse_text(e, c.text, &r), c.rc);
    std::string text = log.text();
    if (c.rc != 0) {
        EXPECT_EQ(r, nullptr);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    } else {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(text.find("error("), std::string::npos) << text;
        // The queue is gone: the caller holds the only reference.
        EXPECT_EQ(r->impl->refcount, 1);
        if (!c.longs.empty()) {
            ASSERT_EQ(r->type, static_cast<uint32_t>(ZQ_LONG));
            ASSERT_EQ(static_cast<size_t>(r->len), c.longs.size());
            for (int32_t i = 0; i < r->len; i++)
                EXPECT_EQ(static_cast<int64_t *>(r->data)[i], c.longs[i]);
        } else {
            ASSERT_EQ(r->type, static_cast<uint32_t>(ZQ_DOUBLE));
            ASSERT_EQ(static_cast<size_t>(r->len), c.reals.size());
            for (int32_t i = 0; i < r->len; i++)
                EXPECT_DOUBLE_EQ(static_cast<double *>(r->data)[i], c.reals[i]);
        }
        val_free(r);
    }
    // Every value of the parse is back in the pool, and every token.
    if (_pool_size == pool_before && pool_before > 0) {
        EXPECT_EQ(free_vals(), vals_before);
    }
    EXPECT_EQ(free_tokens(e), e->pool_count);
}

const char *const EXPECT_OPERAND = "expecting T_NUM or T_FUNC or T_LPAREN or T_OPMIN\n";

TEST_F(EvalTest, PrecedenceAndGrouping)
{
    const ParseCase cases[] = {
        gives("2+3*4", {14}),                  // a + (b * c)
        gives("10 - 3 - 2", {5}),              // (a - b) - c
        gives("1 .or. 1 .and. 0", {0}),        // (a .or. b) .and. c
        gives("3 .lt. 2 .eq. 0", {1}),         // (a .lt. b) .eq. c
        gives("1 | 2 & 0", {0}),               // (a | b) & c
        gives("6 ^ 3 & 1", {1}),
        gives("2 ** 3 ** 2", {64}),            // ** groups to the left
        gives("2 * 3 ** 2", {36}),             // at the level of *
        gives("- 2 ** 2", {4}),                // unary minus binds tightest
        gives("5 - - 3", {8}),
        gives("--1", {1}),
        gives("1 << 2 + 1", {8}),              // + above shifts
        gives("16 >> 1 .eq. 8", {1}),          // shifts above comparisons
        gives("1 + 2 .eq. 3 .and. 2 .gt. 1", {1}),
        gives("1 .ne. 1 | 1", {1}),            // bits below comparisons: 1 .ne. (1 | 1) is 0
        gives("(1 + 2) * 3", {9}),
        gives("((((7))))", {7}),
        gives("7 / 2 - -7 / 2", {6}),
        gives_real("1.5 * 2.0 - .5", {2.5}),
        gives_real("2.0 ** 0.5", {std::sqrt(2.0)}),
        gives("1 .ge. 1 .or. 2 .le. 1", {1}),
    };
    for (const auto &c : cases)
        check_parse(&ev, log, c);
}

TEST_F(EvalTest, SyntaxAndOperatorErrors)
{
    const std::string pe = "error(eval.cpp): parser error: syntax error, ";
    const ParseCase cases[] = {
        fails("", 1, pe + "unexpected $end, " + EXPECT_OPERAND),
        fails(" \t ", 1, pe + "unexpected $end, " + EXPECT_OPERAND),
        fails("+ 1", 1, pe + "unexpected T_OPADD, " + EXPECT_OPERAND),
        fails("1 +", 1, pe + "unexpected $end, " + EXPECT_OPERAND),
        fails(")", 1, pe + "unexpected T_RPAREN, " + EXPECT_OPERAND),
        fails("( 1", 1, pe + "unexpected $end\n"),
        fails("1 2", 1, pe + "unexpected T_NUM, expecting $end\n"),
        fails("(1) (2)", 1, pe + "unexpected T_LPAREN, expecting $end\n"),
        fails("sum(1,)", 1, pe + "unexpected T_RPAREN, " + EXPECT_OPERAND),
        fails("sum(1", 1, pe + "unexpected $end, expecting T_COMMA or T_RPAREN\n"),
        fails("1, 2", 1, pe + "unexpected T_COMMA, expecting $end\n"),
        fails("1 $", -5, "error(eval.cpp): syntax error: \"$\"\n"),
        fails("1 + 2.0", 1, "error(op.cpp): operands to + must be of same type\n"),
        fails("1 / 0", 1, "error(op.cpp): division by zero\n"),
        fails("2 * (1 / 0) + 1", 1, "error(op.cpp): division by zero\n"),
        gives("-(1.0 .eq. 1.0)", {-1}),
    };
    for (const auto &c : cases)
        check_parse(&ev, log, c);
}

TEST_F(EvalTest, FunctionCalls)
{
    const ParseCase cases[] = {
        gives("sum(1, 2, 3) * 2", {12}),
        gives("digits(1, 2, 3)", {123}),       // arguments in the order written
        gives("digits(1, -2 + 4, (3))", {123}),
        gives("nargs()", {1, 1}),              // only the empty result slot
        gives("nargs(7, 8)", {3, 1}),
        gives("first(5) + 1", {6}),
        gives("first(5) + first(6) * sum()", {5}),
        gives("sum(1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1)", {20}),  // more than 16 slots
        fails("fail(1)", 1, "error(eval.cpp): calling user defined function failed\n"),
        fails("1 + noresult()", 1, "error(eval.cpp): calling user defined function failed\n"),
    };
    for (const auto &c : cases)
        check_parse(&ev, log, c);
}

TEST_F(EvalTest, ResultOfTrailingErrorIsNotLeaked)
{
    // "1 2" reduces the whole of "1" before the second operand fails the parse.
    val_free(val_alloc(ZQ_LONG, 1));
    int32_t vals = free_vals();
    int32_t pool = _pool_size;
    for (int i = 0; i < 200; i++) {
        val *r;
        EXPECT_EQ(parse_text(&ev, "1 2", &r), 1);
    }
    EXPECT_EQ(_pool_size, pool);
    EXPECT_EQ(free_vals(), vals);
}

TEST_F(EvalTest, StackGrowsToItsLimit)
{
    auto nested = [](int depth) {
        return std::string(depth, '(') + "1" + std::string(depth, ')');
    };
    // Deeper than the first 200 entries: the stack grows.
    check_parse(&ev, log, gives(nested(3000), {1}));
    check_parse(&ev, log, fails(nested(10000), 2, "error(eval.cpp): parser error: memory exhausted\n"));
}

// ---------------------------------------------------------------- pools

TEST_F(EvalTest, TokenPoolGrowsByFiftyAndWarnsPastTwoHundred)
{
    std::vector<token *> held;
    for (int round = 0; round < 6; round++) {
        log.clear();
        int32_t before = ev.pool_count;
        while (ev.pool)
            held.push_back(new_token(&ev, T_NUM));
        held.push_back(new_token(&ev, T_COMMA));
        EXPECT_EQ(ev.pool_count, before + 50);
        EXPECT_EQ(free_tokens(&ev), 49);
        std::string text = log.text();
        EXPECT_NE(text.find("debug(eval.cpp): growing token pool\n"), std::string::npos);
        bool warned =
            text.find("warning(eval.cpp): pool is quite large, possible memory leak\n") !=
            std::string::npos;
        EXPECT_EQ(warned, before > 200) << before;
    }
    // A token comes back cleared, whatever it held before.
    token *t = held.back();
    t->val = val_alloc(ZQ_LONG, 1);
    val *v = t->val;
    strcpy(t->text, "x");
    t->arg_next = t;
    free_token(&ev, t);
    held.pop_back();
    EXPECT_EQ(_val_free_list, v);  // its value went back to the value pool
    token *again = new_token(&ev, T_OPADD);
    EXPECT_EQ(again, t);
    EXPECT_EQ(again->type, T_OPADD);
    EXPECT_EQ(again->text[0], '\0');
    EXPECT_EQ(again->val, nullptr);
    EXPECT_EQ(again->arg_next, nullptr);
    held.push_back(again);
    for (token *h : held)
        free_token(&ev, h);
}

// ---------------------------------------------------------------- text

struct TextCase {
    const char *text;
    uint32_t type;
    int32_t rc;
    std::vector<double> want;  // elements of a result of the given type
    const char *message;       // the error line when rc is not 0
};

std::vector<TextCase> text_cases()
{
    return {
        {"1 + 2", ZQ_LONG, 0, {3}, nullptr},
        {"1 + 2.5", ZQ_DOUBLE, 0, {3.5}, nullptr},  // 1 becomes a double first
        {"1 + 2.5", ZQ_LONG, 0, {3}, nullptr},      // 2.5 becomes the long 2
        {"7 / 2", ZQ_FLOAT, 0, {3.5}, nullptr},
        {"3.5 .gt. 3", ZQ_LONG, 0, {0}, nullptr},  // compared in long arithmetic
        {"sum(1, 2) * 2", ZQ_LONG, 0, {6}, nullptr},
        {"sum(-1, -2.5)", ZQ_LONG, 0, {-3}, nullptr},
        // Arguments arrive unconverted; the result takes the expression's type.
        {"types(1, 2.5, -3)", ZQ_DOUBLE, 0, {ZQ_LONG, ZQ_DOUBLE, ZQ_LONG}, nullptr},
        {"nargs()", ZQ_LONG, 0, {1, 1}, nullptr},
        {"2 * nargs(7, 8) ", ZQ_LONG, 0, {6, 2}, nullptr},  // a scalar times a vector
        {"lincal(2, 1, 3)", ZQ_LONG, 0, {7}, nullptr},   // the sample module
        {"LINCAL(0.5, 1, 3) + 1", ZQ_DOUBLE, 0, {3.5}, nullptr},
        {"-sum(1) ** 2", ZQ_LONG, 0, {1}, nullptr},
        {"", ZQ_LONG, -5, {}, "parser error: syntax error, unexpected $end, expecting T_NUM or "
                              "T_FUNC or T_LPAREN or T_OPMIN\n"},
        {"1 $", ZQ_LONG, -5, {}, "syntax error: \"$\"\n"},
        {"1 2", ZQ_LONG, -5, {}, "syntax error, unexpected T_NUM, expecting $end\n"},
        {"1 / 0", ZQ_LONG, -5, {}, "error(op.cpp): division by zero\n"},
        {"a + 1", ZQ_LONG, -1, {}, "unable to find \"a\" in the database\n"},
        {"sum(a)", ZQ_LONG, -1, {}, "unable to find \"a\" in the database\n"},
        {"sum(1 $)", ZQ_LONG, -1, {}, "syntax error: \"$)\"\n"},
        {"sum(1 + 2)", ZQ_LONG, -5, {}, "unexpected token in function arguments: \"+\"\n"},
        {"sum(sum(1))", ZQ_LONG, -5, {}, "unexpected token in function arguments: \"sum\"\n"},
        {"sum((1))", ZQ_LONG, 1, {}, "unexpected $end, expecting T_COMMA or T_RPAREN\n"},
        {"sum(1", ZQ_LONG, 1, {}, "unexpected $end, expecting T_COMMA or T_RPAREN\n"},
        {"sum(1) 2", ZQ_LONG, -5, {}, "unexpected T_NUM, expecting $end\n"},
        {"nosuch(1) + 1", ZQ_LONG, -6, {}, "Unable to find function called: \"nosuch\"\n"},
        {"fail(1)", ZQ_LONG, 1, {}, "calling user defined function failed\n"},
        {"lincal(1)", ZQ_LONG, 1, {}, "calling user defined function failed\n"},
        {"1 + noresult()", ZQ_LONG, 1, {}, "calling user defined function failed\n"},
        // A char expression: no number converts to char; the operators refuse.
        {"1 + 1", ZQ_CHAR, 0, {2}, "invalid cast to CHAR\n"},
        // Lone numbers, as layout attributes are: converted like any operand.
        {"0x1F", ZQ_DOUBLE, 0, {31}, nullptr},
        {" 2.5 ", ZQ_LONG, 0, {2}, nullptr},
        {"7", ZQ_CHAR, 0, {7}, "invalid cast to CHAR\n"},
    };
}

TEST_F(EvalTest, EvaluateText)
{
    val_free(val_alloc(ZQ_LONG, 1));  // the pool exists before counting
    for (const auto &c : text_cases()) {
        SCOPED_TRACE(c.text);
        log.clear();
        int32_t vals = _pool_size;
        int32_t free_before = free_vals();
        val *r = reinterpret_cast<val *>(1);
        EXPECT_EQ(evaluate_text(&ev, c.text, c.type, &r), c.rc);
        std::string text = log_text();
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        }
        if (c.rc != 0) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->impl->refcount, 1);
            const uint32_t want_type = c.type == ZQ_CHAR ? uint32_t{ZQ_LONG} : c.type;
            EXPECT_EQ(r->type, want_type);
            ASSERT_EQ(static_cast<size_t>(r->len), c.want.size());
            for (int32_t i = 0; i < r->len; i++)
                EXPECT_EQ(val_double_cast(r, i), c.want[i]) << i;
            val_free(r);
        }
        // Every token and every value of the evaluation is back in its pool.
        EXPECT_EQ(free_tokens(&ev), ev.pool_count);
        if (_pool_size == vals) {
            EXPECT_EQ(free_vals(), free_before);
        }
    }
}

// What one evaluation shows: its result code, the value's type and elements,
// the log lines, and the tokens and values left out of their pools.
using Outcome = std::tuple<int32_t, uint32_t, std::vector<double>, std::string, int32_t, int32_t>;

// A text read again from the form kept for it evaluates exactly as the text
// itself does: the same result, value, log lines and pool use at every
// evaluation, also when texts keep taking each other's place in the table
// (one slot) and when the kept form is replayed (each text twice in a row).
TEST_F(EvalTest, KeptFormsEvaluateAsTheTextDoes)
{
    val_free(val_alloc(ZQ_LONG, 1));
    auto once = [this](const TextCase &c) {
        log.clear();
        int32_t free_before = free_vals() - _pool_size;
        val *r = nullptr;
        int32_t rc = evaluate_text(&ev, c.text, c.type, &r);
        Outcome o{rc, 0, {}, log.messages(), 0, 0};
        if (r) {
            std::get<1>(o) = r->type;
            for (int32_t i = 0; i < r->len; i++)
                std::get<2>(o).push_back(val_double_cast(r, i));
            val_free(r);
        }
        std::get<4>(o) = ev.pool_count - free_tokens(&ev);
        std::get<5>(o) = free_vals() - _pool_size - free_before;
        return o;
    };
    const std::vector<TextCase> cases = text_cases();
    for (const auto &c : cases)
        once(c);  // the pools grow (and say so) only here
    std::vector<Outcome> reference;
    for (const auto &c : cases)
        reference.push_back(once(c));
    for (uint32_t slots : {1u, 2048u}) {
        ev.cache = eval_cache_new(slots);
        for (int round = 0; round < 2; round++) {
            for (size_t i = 0; i < cases.size(); i++) {
                SCOPED_TRACE(std::string(cases[i].text) + " with " + std::to_string(slots) + " slots");
                EXPECT_EQ(once(cases[i]), reference[i]);
                EXPECT_EQ(once(cases[i]), reference[i]);
            }
        }
        eval_cache_free(ev.cache);
        ev.cache = nullptr;
    }
}

TEST_F(EvalTest, SteadyEvaluationTakesNothingNew)
{
    const char *text = "lincal(2, 1, 3) * 2 + (4 - 1) ** 2 .gt. 0x10 .or. -digits(1, 2) "
                       ".and. sum(1, 2.5, -3) .eq. 0";
    val *r;
    ASSERT_EQ(evaluate_text(&ev, text, ZQ_LONG, &r), 0);
    val_free(r);
    int32_t tokens = ev.pool_count;
    int32_t vals = _pool_size;
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(evaluate_text(&ev, text, ZQ_LONG, &r), 0);
        EXPECT_EQ(*static_cast<int64_t *>(r->data), 1);
        val_free(r);
    }
    EXPECT_EQ(ev.pool_count, tokens);
    EXPECT_EQ(_pool_size, vals);
    EXPECT_EQ(log_text().find("error("), std::string::npos) << log_text();
}

TEST_F(EvalTest, QueueHandsTokensOutInOrder)
{
    parse_state st{};
    EXPECT_EQ(pop_token(&st), nullptr);
    token *a = new_token(&ev, T_NUM);
    token *b = new_token(&ev, T_OPADD);
    push_token(&st, a);
    EXPECT_EQ(st.head, a);
    EXPECT_EQ(st.cursor, a);
    EXPECT_EQ(st.tail, a);
    push_token(&st, b);
    EXPECT_EQ(st.tail, b);
    EXPECT_EQ(pop_token(&st), a);
    EXPECT_EQ(pop_token(&st), b);
    EXPECT_EQ(pop_token(&st), nullptr);
    int32_t free_before = free_tokens(&ev);
    free_parse_q(&ev, &st);
    EXPECT_EQ(free_tokens(&ev), free_before + 2);
}

}  // namespace
