#include "eval.hpp"

#include <strings.h>

#include <array>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "extract.hpp"
#include "func.hpp"
#include "itemdb.hpp"
#include "log.hpp"
#include "util.hpp"
#include "val.hpp"
#include "xalloc.hpp"

static_assert(T_UNKNOWN == 258 && T_NUM == 260 && T_OPOR == 265 && T_OPNEG == 283,
              "token codes are part of the language");

namespace {

// Character classes, indexed by the character code; bytes of 0x80 and above
// belong to no class.
using char_lut = std::array<bool, 128>;

template <class Pred>
constexpr char_lut make_lut(Pred member)
{
    char_lut lut{};
    for (int c = 0; c < 128; c++)
        lut[c] = member(c);
    return lut;
}

constexpr char_lut isspace_lut = make_lut([](int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
});
constexpr char_lut isdigit_lut = make_lut([](int c) { return c >= '0' && c <= '9'; });
constexpr char_lut isalpha_lut =
    make_lut([](int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
constexpr char_lut isalnum_lut =
    make_lut([](int c) { return isdigit_lut[c] || isalpha_lut[c] || c == '_'; });
constexpr char_lut ishex_lut = make_lut([](int c) {
    return isdigit_lut[c] || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == 'X' ||
           c == 'x';
});

bool in(const char_lut &lut, char c)
{
    auto u = static_cast<unsigned char>(c);
    return u < 128 && lut[u];
}

struct symbol {
    const char *spelling;
    int32_t type;
};

// Two-character symbols are tried before the one-character ones, so that
// "**" is not read as two "*".
constexpr symbol SYMBOLS[] = {
    {"**", T_OPEXP}, {"<<", T_OPLSHFT}, {">>", T_OPRSHFT}, {"+", T_OPADD},   {"-", T_OPMIN},
    {"*", T_OPMUL},  {"/", T_OPDIV},    {"|", T_OPBOR},    {"&", T_OPBAND},  {"^", T_OPBXOR},
    {",", T_COMMA},  {"(", T_LPAREN},   {")", T_RPAREN},
};

// Dotted operators: the letters after the first dot, matched regardless of
// case, and the closing dot.
constexpr symbol DOTTED[] = {
    {"and.", T_OPAND}, {"eq.", T_OPEQ}, {"ge.", T_OPGE}, {"gt.", T_OPGT},
    {"le.", T_OPLE},   {"lt.", T_OPLT}, {"ne.", T_OPNE}, {"or.", T_OPOR},
};

constexpr size_t TOKEN_MAX = TOKEN_TEXT_SIZE - 1;

const char *lexical_error(const char *at)
{
    log_e("syntax error: \"%s\"\n", at);
    return at;
}

// A new token whose text is prefix followed by n characters of from, or null
// after logging when that does not fit the record: nothing longer than 255
// characters is ever written.
token *make_token(eval *e, int32_t type, const char *prefix, const char *from, size_t n)
{
    size_t plen = strlen(prefix);
    if (plen + n > TOKEN_MAX) {
        log_e("token longer than %zu characters: \"%.*s...\"\n", TOKEN_MAX,
              static_cast<int>(TOKEN_MAX), from);
        return nullptr;
    }
    token *t = new_token(e, type);
    memcpy(t->text, prefix, plen);
    memcpy(t->text + plen, from, n);
    t->text[plen + n] = '\0';
    return t;
}

// The token of the n characters at p: the position behind them, or p itself
// when the token is refused.
const char *emit(eval *e, token **tok, int32_t type, const char *p, size_t n)
{
    *tok = make_token(e, type, "", p, n);
    return *tok ? p + n : p;
}

const char *skip_digits(const char *p)
{
    while (in(isdigit_lut, *p))
        p++;
    return p;
}

// An exponent: the letter, an optional sign, and digits (possibly none).
const char *skip_exponent(const char *p)
{
    p++;
    if (*p == '+' || *p == '-')
        p++;
    return skip_digits(p);
}

// A number starting at p; lead is "0" when p is the dot of ".5".
const char *read_number(eval *e, token **tok, const char *p, const char *lead)
{
    const char *q = p;
    bool real = false;
    if (*lead) {
        q = skip_digits(q + 1);
        real = true;
        if (*q == 'e' || *q == 'E')
            q = skip_exponent(q);
    } else if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) {
        while (in(ishex_lut, *q))
            q++;
    } else {
        q = skip_digits(q);
        if (*q == 'e' || *q == 'E') {
            real = true;
            q = skip_exponent(q);
        } else if (*q == '.') {
            real = true;
            q = skip_digits(q + 1);
            if (*q == 'e' || *q == 'E')
                q = skip_exponent(q);
        }
    }
    token *t = make_token(e, T_NUM, lead, p, static_cast<size_t>(q - p));
    if (!t)
        return p;

    char *end;
    errno = 0;
    if (real) {
        double d = strtod(t->text, &end);
        if (errno == ERANGE) {
            log_syserr();
        } else if (end == t->text) {
            log_e("double conversion error: %s\n", t->text);
        } else {
            t->val = val_alloc(ZQ_DOUBLE, 1);
            *static_cast<double *>(t->val->data) = d;
        }
    } else {
        // Base 0: "0x" is hexadecimal and a leading 0 octal, so 09 reads as 0.
        long long l = strtoll(t->text, &end, 0);
        if (errno == ERANGE) {
            log_syserr();
        } else {
            t->val = val_alloc(ZQ_LONG, 1);
            *static_cast<int64_t *>(t->val->data) = l;
        }
    }
    if (!t->val) {
        free_token(e, t);
        return q;  // behind the number that failed
    }
    *tok = t;
    return q;
}

const char *read_dotted(eval *e, token **tok, const char *p)
{
    if (in(isdigit_lut, p[1]))
        return read_number(e, tok, p, "0");
    for (const symbol &s : DOTTED) {
        size_t n = strlen(s.spelling);
        if (strncasecmp(p + 1, s.spelling, n) == 0) {
            // The text is the operator in lower case with both dots.
            *tok = make_token(e, s.type, ".", s.spelling, n);
            return p + 1 + n;
        }
    }
    // g and l each begin two operators, so the error points behind them.
    char c = p[1];
    if (c == 'g' || c == 'G' || c == 'l' || c == 'L')
        return lexical_error(p + 2);
    return lexical_error(p + 1);
}

const char *read_name(eval *e, token **tok, const char *p)
{
    const char *q = p + 1;
    while (in(isalnum_lut, *q))
        q++;
    // Only a "(" right behind the name makes a call; it stays for the next token.
    return emit(e, tok, *q == '(' ? T_FUNC : T_ITEM, p, static_cast<size_t>(q - p));
}

itemdef *resolve_record(eval *e, item *it, const char *itemname);

// The value of the item named by tok, stored as tok->val: the definition
// that applies, computed afresh. Every cycle of definitions (an item's value,
// valid text or layout naming the item again, directly or through others)
// passes through here, so the nesting count catches them all.
int32_t item_value(eval *e, token *tok)
{
    if (e->depth >= EVAL_DEPTH_LIMIT) {
        log_e("item \"%s\" nests item references deeper than %d: a definition refers to "
              "itself\n",
              tok->text, EVAL_DEPTH_LIMIT);
        return -1;
    }
    e->depth++;
    itemdef *d = tok->record ? resolve_record(e, tok->record, tok->text) : resolve(e, tok->text);
    int32_t rc = d ? evaluate(e, d, &tok->val) : -1;
    e->depth--;
    return rc;
}

// A new char val holding text and its terminating NUL.
val *char_val(const char *text)
{
    size_t n = strlen(text) + 1;
    ZQ_ASSERT(n <= static_cast<size_t>(INT32_MAX));
    val *v = val_alloc(ZQ_CHAR, static_cast<int32_t>(n));
    memcpy(v->data, text, n);
    return v;
}

// ---------------------------------------------------------------- read forms
//
// A text that has once been read to its end without a lexical error is kept,
// for the life of the evaluator, as the tokens next_token gave for it: their
// codes, texts and literal values. Reading the text again takes its tokens
// from the kept form instead of cutting the text anew. Everything else is
// done at every evaluation exactly as before: items are resolved and
// computed, functions looked up and called, operands converted and the
// queue parsed, in the order written, with the same pool operations and the
// same log lines. A text with a lexical error is never kept, so the error is
// logged at every evaluation.

// One token of a kept text. The item database does not change while its
// evaluator lives, so the record an item name was found as once stays the
// record it names: keeping it saves the search by name at every replay.
struct lexeme {
    int32_t type;
    uint32_t val_type;  // T_NUM: the literal's type (long or double)
    uint64_t bits;      // T_NUM: the literal's value
    uint32_t text_at;   // in the form's texts
    uint32_t text_len;
    item *record;       // T_ITEM: the item of that name, or null when there is none
};

struct read_form {
    char *key;  // the expression text
    uint32_t key_len, key_cap;
    char *texts;  // the token texts, each with its NUL
    uint32_t texts_len, texts_cap;
    lexeme *lexemes;
    uint32_t count, cap;
    uint64_t hash;
    uint64_t used;   // when it was last found or kept; 0: an empty slot
    int32_t replays; // evaluations reading it right now: it cannot be replaced
};

// Every text lands in one of two slots chosen by its hash, replacing the one
// used longer ago, unless an evaluation that the new text's evaluation is
// nested in is still reading it. The table never grows, and a slot's
// buffers are reused by the next text kept there, so a steady stream of
// evaluations allocates nothing even when some texts change all the time
// (the event statistics). Longer texts than FORM_TEXT_MAX, which no
// definition needs, are cut anew at every evaluation.
constexpr uint32_t FORM_SLOTS = 2048;
constexpr uint32_t FORM_TEXT_MAX = 1024;

}  // namespace

// What is known of an extracted item's layout read from these texts: when all
// eight are kept long literals, the layout as eval_get_int gave them.
struct kept_layout {
    const extract *x;  // null: an empty slot
    const char *texts[8];
    bool literal;        // false: some text is not a kept long literal, so the
                         // layout is evaluated and not examined again
    extract_request req; // when literal
};

struct eval_cache {
    itemdb *db;           // the item database whose records the forms hold
    kept_layout *layouts; // nslots of them, by the extract record's address
    read_form *slots;
    uint32_t nslots;      // a power of two
    read_form **scratch;  // the tokens of each text being read from its characters, by nesting
    int32_t nscratch;
    int32_t reading;      // texts being read from their characters right now
    uint64_t clock;       // counts finds and keeps
};

namespace {

void reserve_bytes(char **buf, uint32_t *cap, uint32_t need)
{
    if (need <= *cap)
        return;
    uint32_t n = need < 64 ? 64 : need * 2;
    *buf = static_cast<char *>(xrealloc(*buf, n));
    *cap = n;
}

void reserve_lexemes(read_form *f, uint32_t need)
{
    if (need <= f->cap)
        return;
    uint32_t n = need < 8 ? 8 : need * 2;
    f->lexemes = static_cast<lexeme *>(xrealloc(f->lexemes, sizeof(lexeme) * n));
    f->cap = n;
}

void free_form(read_form *f)
{
    xsafefree(f->key);
    xsafefree(f->texts);
    xsafefree(f->lexemes);
}

// FNV-1a over the text; also its length.
uint64_t text_hash(const char *text, size_t *len)
{
    uint64_t h = 14695981039346656037ull;
    const char *p = text;
    for (; *p; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    *len = static_cast<size_t>(p - text);
    return h;
}

read_form *slot_of(eval_cache *c, uint64_t hash, int which)
{
    return &c->slots[(which ? hash >> 32 : hash) & (c->nslots - 1)];
}

read_form *find_form(eval_cache *c, const char *text, uint64_t hash, uint32_t len)
{
    for (int which = 0; which < 2; which++) {
        read_form *f = slot_of(c, hash, which);
        if (f->used && f->hash == hash && f->key_len == len && memcmp(f->key, text, len) == 0) {
            f->used = ++c->clock;
            return f;
        }
    }
    return nullptr;
}

void keep_form(eval_cache *c, const char *text, uint64_t hash, uint32_t len, const read_form *read)
{
    read_form *a = slot_of(c, hash, 0), *b = slot_of(c, hash, 1);
    if (a->replays)
        a = b;
    else if (b->replays)
        b = a;
    read_form *f = a->used <= b->used ? a : b;
    if (f->replays)
        return;
    reserve_bytes(&f->key, &f->key_cap, len + 1);
    memcpy(f->key, text, len + 1);
    f->key_len = len;
    reserve_bytes(&f->texts, &f->texts_cap, read->texts_len);
    if (read->texts_len)
        memcpy(f->texts, read->texts, read->texts_len);
    f->texts_len = read->texts_len;
    reserve_lexemes(f, read->count);
    if (read->count)
        memcpy(f->lexemes, read->lexemes, sizeof(lexeme) * read->count);
    f->count = read->count;
    f->hash = hash;
    f->used = ++c->clock;
}

// Forms hold item records of one database; an evaluator pointed at another
// one starts afresh.
void forget_forms(eval_cache *c, itemdb *db)
{
    for (uint32_t i = 0; i < c->nslots; i++) {
        c->slots[i].used = 0;
        c->layouts[i].x = nullptr;
    }
    c->db = db;
}

// An empty form for the tokens of a text about to be read; its buffers are
// those of the last text read at this nesting level.
read_form *begin_reading(eval_cache *c)
{
    if (c->reading == c->nscratch) {
        c->scratch = static_cast<read_form **>(
            xrealloc(c->scratch, sizeof(read_form *) * static_cast<size_t>(c->nscratch + 1)));
        c->scratch[c->nscratch++] = static_cast<read_form *>(xcalloc(1, sizeof(read_form)));
    }
    read_form *f = c->scratch[c->reading++];
    f->count = 0;
    f->texts_len = 0;
    return f;
}

void note_token(eval *e, read_form *f, const token *t)
{
    reserve_lexemes(f, f->count + 1);
    auto n = static_cast<uint32_t>(strlen(t->text));
    reserve_bytes(&f->texts, &f->texts_cap, f->texts_len + n + 1);
    lexeme &l = f->lexemes[f->count++];
    l = lexeme{t->type, 0, 0, f->texts_len, n, nullptr};
    if (t->type == T_ITEM && e->itemdb)
        l.record = itemdb_query_item(e->itemdb, t->text);
    memcpy(f->texts + f->texts_len, t->text, n + 1);
    f->texts_len += n + 1;
    if (t->type == T_NUM && t->val) {
        l.val_type = t->val->type;
        memcpy(&l.bits, t->val->data, sizeof l.bits);  // a long or a double
    }
}

// Where the tokens of an evaluation come from: the characters of the text
// (noting them when the text may be kept), or a kept form.
struct token_source {
    const char *text;        // reading characters: where the next token starts
    read_form *noting;       // reading characters: the tokens so far, or null
    bool exhausted;          // reading characters: the whole text was read
    const read_form *form;   // or: the kept form being replayed ...
    uint32_t next;           // ... and its next token
};

// 1 and a new token in *tok; 0 when the text is exhausted; -1 after a
// lexical error (logged). The same three outcomes as next_token.
int read_token(eval *e, token_source *src, token **tok)
{
    if (src->form) {
        *tok = nullptr;
        if (src->next == src->form->count)
            return 0;
        const lexeme &l = src->form->lexemes[src->next++];
        // The order of next_token: the token first, then the literal's value.
        token *t = new_token(e, l.type);
        memcpy(t->text, src->form->texts + l.text_at, l.text_len + 1);
        t->record = l.record;
        if (l.type == T_NUM) {
            t->val = val_alloc(l.val_type, 1);
            memcpy(t->val->data, &l.bits, sizeof l.bits);
        }
        *tok = t;
        return 1;
    }
    const char *behind = next_token(e, tok, src->text);
    if (!*tok) {
        if (behind)
            return -1;
        src->exhausted = true;
        return 0;
    }
    src->text = behind;
    if (src->noting) {
        note_token(e, src->noting, *tok);
        (*tok)->record = src->noting->lexemes[src->noting->count - 1].record;  // found once
    }
    return 1;
}

int32_t evaluate_call(eval *e, token *ftok, token_source *src, val **result);

// The value of a text that is one number, such as most layout attributes,
// without the token that would carry it from the queue to the parser and
// back: the token pool is grown where taking that token would grow it, and
// the value is made and converted as the token's would be.
int32_t literal_value(eval *e, const lexeme &l, uint32_t type, val **result)
{
    if (!e->pool)
        grow_token_pool(e);
    val *v = val_alloc(l.val_type, 1);
    memcpy(v->data, &l.bits, sizeof l.bits);
    val_convert(v, type);
    *result = v;
    return 0;
}

}  // namespace

const char *next_token(eval *e, token **tok, const char *text)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(tok);
    ZQ_ASSERT(text);
    *tok = nullptr;
    const char *p = text;
    while (in(isspace_lut, *p))
        p++;
    if (*p == '\0')
        return nullptr;
    // Spellings are one or two characters: comparing them in place reads the
    // same as strncmp over their length, without measuring each one.
    for (const symbol &s : SYMBOLS) {
        if (p[0] != s.spelling[0] || (s.spelling[1] && p[1] != s.spelling[1]))
            continue;
        return emit(e, tok, s.type, p, s.spelling[1] ? 2 : 1);
    }
    if (*p == '.')
        return read_dotted(e, tok, p);
    if (in(isdigit_lut, *p))
        return read_number(e, tok, p, "");
    if (in(isalpha_lut, *p))
        return read_name(e, tok, p);
    return lexical_error(p);
}

token *new_token(eval *e, int32_t type)
{
    ZQ_ASSERT(e);
    if (!e->pool)
        grow_token_pool(e);
    token *t = e->pool;
    e->pool = t->pool_next;
    memset(t, 0, sizeof *t);
    t->type = type;
    return t;
}

void free_token(eval *e, token *tok)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(tok);
    if (tok->val) {
        val_free(tok->val);
        tok->val = nullptr;
    }
    tok->pool_next = e->pool;
    e->pool = tok;
}

void grow_token_pool(eval *e)
{
    ZQ_ASSERT(e);
    log_d("growing token pool\n");
    if (e->pool_count > TOKEN_POOL_LIMIT)
        log_w("pool is quite large, possible memory leak\n");
    for (int32_t i = 0; i < TOKEN_POOL_GROWTH; i++) {
        token *t = static_cast<token *>(xcalloc(1, sizeof(token)));
        t->type = T_UNKNOWN;
        t->pool_next = e->pool;
        e->pool = t;
        e->pool_count++;
    }
}

void release_token_pool(eval *e)
{
    ZQ_ASSERT(e);
    while (e->pool) {
        token *t = e->pool;
        e->pool = t->pool_next;
        xfree(t);
    }
}

void push_token(parse_state *state, token *tok)
{
    ZQ_ASSERT(state);
    ZQ_ASSERT(tok);
    tok->next = nullptr;
    if (!state->head) {
        state->head = state->cursor = state->tail = tok;
        return;
    }
    state->tail->next = tok;
    state->tail = tok;
}

token *pop_token(parse_state *state)
{
    ZQ_ASSERT(state);
    token *t = state->cursor;
    if (t)
        state->cursor = t->next;
    return t;
}

void free_parse_q(eval *e, parse_state *state)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(state);
    for (token *t = state->head; t;) {
        token *next = t->next;
        free_token(e, t);
        t = next;
    }
}

int32_t parse_queue(parse_state *state)
{
    ZQ_ASSERT(state);
    state->result = nullptr;
    int32_t rc = evparse(state);
    // The whole expression may have been reduced, its value retained, before
    // a trailing token failed the parse ("1 2"): that reference is ours.
    if (rc != 0 && state->result) {
        val_free(state->result);
        state->result = nullptr;
    }
    return rc;
}

int evlex(token **lvalp, parse_state *state)
{
    token *t = pop_token(state);
    *lvalp = t;
    return t ? t->type : -1;  // the parser takes anything below 1 as the end
}

void everror(parse_state *, const char *error)
{
    log_e("parser error: %s\n", error);
}

int32_t call_function(token *ftok, token *args)
{
    ZQ_ASSERT(ftok);
    ZQ_ASSERT(ftok->func);
    int32_t argc = 1;
    for (token *t = args; t; t = t->arg_next)
        argc++;
    // Calls of a few arguments, the usual ones, reach no allocator.
    void *local[16];
    void **argv = argc <= 16 ? local : static_cast<void **>(xmalloc(sizeof(void *) * argc));
    argv[0] = nullptr;
    int32_t i = 1;
    for (token *t = args; t; t = t->arg_next)
        argv[i++] = t->val;
    int32_t rc = ftok->func(argc, argv);
    val *result = static_cast<val *>(argv[0]);
    if (argv != local)
        xfree(argv);
    // A function that claims success but leaves no result fails as well.
    if (rc != 0 || !result) {
        log_e("calling user defined function failed\n");
        return -7;
    }
    if (ftok->val)
        val_free(ftok->val);
    ftok->val = result;
    return 0;
}

int32_t evaluate_function(eval *e, token *ftok, const char **expr, val **result)
{
    ZQ_ASSERT(expr);
    ZQ_ASSERT(*expr);
    token_source src{*expr, nullptr, false, nullptr, 0};
    int32_t rc = evaluate_call(e, ftok, &src, result);
    *expr = src.text;
    return rc;
}

namespace {

int32_t evaluate_call(eval *e, token *ftok, token_source *src, val **result)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(ftok);
    ZQ_ASSERT(ftok->text[0] != '\0');
    ZQ_ASSERT(result);
    *result = nullptr;
    token *call = new_token(e, T_FUNC);
    strcpy(call->text, ftok->text);
    call->func = func_find(e->func, ftok->text);
    if (!call->func) {
        free_token(e, call);
        return -6;
    }
    parse_state st{};
    push_token(&st, call);

    int32_t rc = 0;
    for (bool closed = false; !closed && rc == 0;) {
        token *t;
        int got = read_token(e, src, &t);
        if (got <= 0) {
            if (got < 0)
                rc = -1;  // the lexical error is logged
            break;        // else the text is exhausted: the parse will say what is missing
        }
        switch (t->type) {
        case T_ITEM:
            rc = item_value(e, t);
            t->type = T_NUM;
            break;
        case T_RPAREN:
            closed = true;
            break;
        case T_NUM:
        case T_COMMA:
        case T_LPAREN:
        case T_OPMIN:
            break;
        default:
            log_e("unexpected token in function arguments: \"%s\"\n", t->text);
            rc = -5;
        }
        if (rc != 0)
            free_token(e, t);
        else
            push_token(&st, t);
    }
    if (rc == 0) {
        rc = parse_queue(&st);
        if (rc == 0)
            *result = st.result;
    }
    free_parse_q(e, &st);
    return rc;
}

int32_t evaluate_tokens(eval *e, token_source *src, uint32_t type, val **result)
{
    parse_state st{};
    for (;;) {
        token *t;
        int got = read_token(e, src, &t);
        if (got <= 0) {
            if (got == 0)
                break;  // the text is exhausted
            free_parse_q(e, &st);
            return -5;
        }
        int32_t rc = 0;
        if (t->type == T_ITEM) {
            rc = item_value(e, t);
        } else if (t->type == T_FUNC) {
            rc = evaluate_call(e, t, src, &t->val);
        }
        if (rc != 0) {
            free_token(e, t);
            free_parse_q(e, &st);
            return rc;
        }
        if (t->val) {
            // Operands share the expression's type; a failed conversion (to
            // char) leaves the operand as it is for the operators to refuse.
            t->type = T_NUM;
            val_convert(t->val, type);
        }
        push_token(&st, t);
    }
    // A lone operand is the whole expression: the grammar reduces it to
    // itself and the result is its value, which the parser would retain
    // just before the queue releases it. Most texts are one number or one
    // item name (layouts, conditions, the item's own name).
    if (st.head && st.head == st.tail && st.head->type == T_NUM && st.head->val) {
        *result = st.head->val;
        st.head->val = nullptr;
        free_parse_q(e, &st);
        return 0;
    }
    int32_t rc = parse_queue(&st);
    free_parse_q(e, &st);
    if (rc != 0)
        return -5;
    *result = st.result;
    return 0;
}

}  // namespace

int32_t evaluate_text(eval *e, const char *text, uint32_t type, val **result)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(text);
    ZQ_ASSERT(result);
    *result = nullptr;
    token_source src{text, nullptr, false, nullptr, 0};
    eval_cache *c = e->cache;
    if (!c)
        return evaluate_tokens(e, &src, type, result);
    if (c->db != e->itemdb)
        forget_forms(c, e->itemdb);
    size_t n;
    uint64_t hash = text_hash(text, &n);
    if (n > FORM_TEXT_MAX)
        return evaluate_tokens(e, &src, type, result);
    auto len = static_cast<uint32_t>(n);
    if (read_form *f = find_form(c, text, hash, len)) {
        if (f->count == 1 && f->lexemes[0].type == T_NUM)
            return literal_value(e, f->lexemes[0], type, result);
        src.form = f;
        f->replays++;
        int32_t rc = evaluate_tokens(e, &src, type, result);
        f->replays--;
        return rc;
    }
    src.noting = begin_reading(c);
    int32_t rc = evaluate_tokens(e, &src, type, result);
    c->reading--;
    // Only a text read to its end without a lexical error is kept; how its
    // evaluation ended otherwise does not matter.
    if (src.exhausted)
        keep_form(c, text, hash, len, src.noting);
    return rc;
}

eval_cache *eval_cache_new(uint32_t slots)
{
    ZQ_ASSERT(slots > 0 && (slots & (slots - 1)) == 0);
    auto *c = static_cast<eval_cache *>(xcalloc(1, sizeof(eval_cache)));
    c->slots = static_cast<read_form *>(xcalloc(slots, sizeof(read_form)));
    c->layouts = static_cast<kept_layout *>(xcalloc(slots, sizeof(kept_layout)));
    c->nslots = slots;
    return c;
}

void eval_cache_free(eval_cache *c)
{
    if (!c)
        return;
    for (uint32_t i = 0; i < c->nslots; i++)
        free_form(&c->slots[i]);
    for (int32_t i = 0; i < c->nscratch; i++) {
        free_form(c->scratch[i]);
        xfree(c->scratch[i]);
    }
    xsafefree(c->scratch);
    xfree(c->slots);
    xfree(c->layouts);
    xfree(c);
}

// ---------------------------------------------------------------- items

int32_t eval_init(eval **e, itemdb *db, func *f)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(db);
    ZQ_ASSERT(f);
    auto *ev = static_cast<eval *>(xcalloc(1, sizeof(eval)));
    ev->itemdb = db;
    ev->func = f;
    ev->cache = eval_cache_new(FORM_SLOTS);
    *e = ev;
    return 0;
}

void eval_free(eval *e)
{
    if (!e)
        return;
    release_token_pool(e);
    eval_cache_free(e->cache);
    xfree(e);
}

itemdef *resolve(eval *e, const char *itemname)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(itemname);
    return resolve_record(e, e->itemdb ? itemdb_query_item(e->itemdb, itemname) : nullptr, itemname);
}

namespace {

// The kept form of a text of one token, or null when there is none.
const lexeme *kept_single_token(eval *e, const char *text)
{
    eval_cache *c = e->cache;
    if (!c || c->db != e->itemdb)
        return nullptr;
    size_t n;
    uint64_t hash = text_hash(text, &n);
    if (n > FORM_TEXT_MAX)
        return nullptr;
    const read_form *f = find_form(c, text, hash, static_cast<uint32_t>(n));
    return f && f->count == 1 ? &f->lexemes[0] : nullptr;
}

// The record of an item name that was evaluated before as a text of its own
// (every requested item is: its name is read as an expression), or null
// when there is no such kept form.
item *kept_record(eval *e, const char *itemname)
{
    const lexeme *l = kept_single_token(e, itemname);
    // Only a name that is the whole text, without blanks around it, is
    // looked up as the text itself.
    if (!l || l->type != T_ITEM || l->text_len != strlen(itemname))
        return nullptr;
    return l->record;
}

itemdef *resolve_record(eval *e, item *it, const char *itemname)
{
    if (!it) {
        log_e("unable to find \"%s\" in the database\n", itemname);
        return nullptr;
    }
    // A first definition without condition applies whatever the others say.
    if (!it->defs->valid)
        return it->defs;
    for (itemdef *d = it->defs; d; d = d->next) {
        if (!d->valid) {
            log_e("item \"%s\" missing valid expression\n", itemname);
            return nullptr;
        }
        val *v;
        if (eval_expr(e, e->data, e->len, d->valid, &v, ZQ_LONG) != 0)
            return nullptr;
        bool holds = *static_cast<int64_t *>(v->data) != 0;
        val_free(v);
        if (holds)
            return d;
    }
    log_e("item \"%s\" had no true valid expressions\n", itemname);
    return nullptr;
}

}  // namespace

int32_t evaluate(eval *e, itemdef *d, val **v)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(d);
    ZQ_ASSERT(v);
    *v = nullptr;
    switch (d->kind) {
    case ITEMDEF_STRING:
        ZQ_ASSERT(d->string);
        *v = char_val(d->string);
        return 0;
    case ITEMDEF_EXTRACT:
        return extract_decommutate(&d->extract, e, e->data, e->len, v, d) == 0 ? 0 : -4;
    default:
        // An item element with neither value nor string reads as an empty
        // expression, which the parser refuses.
        return evaluate_text(e, d->value ? d->value : "", static_cast<uint32_t>(d->type), v);
    }
}

int32_t eval_expr(eval *e, const unsigned char *data, int32_t len, const char *expr, val **v,
                  int32_t type)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(expr);
    ZQ_ASSERT(v);
    e->data = data;
    e->len = len;
    // What evaluate does with a definition whose value is this text.
    return evaluate_text(e, expr, static_cast<uint32_t>(type), v);
}

namespace {

// The kept form of a text that is one long literal (most layout attributes:
// "12", "0", "3"), or null.
const lexeme *kept_long_literal(eval *e, const char *text)
{
    const lexeme *l = kept_single_token(e, text);
    return l && l->type == T_NUM && l->val_type == ZQ_LONG ? l : nullptr;
}

}  // namespace

int32_t eval_get_int(eval *e, const unsigned char *data, int32_t len, const char *expr, int32_t *ip)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(expr);
    ZQ_ASSERT(ip);
    // A long literal's value needs no val: taking one from the pool and
    // giving it back at once leaves the pool as it was, unless the pool is
    // empty and would grow, which the full path below does, with its lines.
    // The token pool grows where the evaluation would grow it.
    if (_val_free_list) {
        if (const lexeme *l = kept_long_literal(e, expr)) {
            e->data = data;
            e->len = len;
            if (!e->pool)
                grow_token_pool(e);
            int64_t value;
            memcpy(&value, &l->bits, sizeof value);
            *ip = static_cast<int32_t>(static_cast<uint64_t>(value));
            return 0;
        }
    }
    val *v;
    int32_t rc = eval_expr(e, data, len, expr, &v, ZQ_LONG);
    if (rc != 0)
        return rc;
    *ip = static_cast<int32_t>(static_cast<uint64_t>(*static_cast<int64_t *>(v->data)));
    val_free(v);
    return 0;
}

namespace {

void layout_texts(const extract *x, const char *texts[8])
{
    const char *t[8] = {x->base, x->offset, x->width, x->eskip, x->nelem, x->bskip, x->nblk, x->issigned};
    memcpy(texts, t, sizeof t);
}

kept_layout *layout_slot(eval_cache *c, const extract *x)
{
    auto a = reinterpret_cast<uintptr_t>(x);
    return &c->layouts[((a >> 4) ^ (a >> 14)) & (c->nslots - 1)];
}

// The slot holding what is known of x's layout read from these texts, or null.
kept_layout *known_layout(eval_cache *c, const extract *x, const char *const texts[8])
{
    kept_layout *k = layout_slot(c, x);
    return k->x == x && memcmp(k->texts, texts, sizeof k->texts) == 0 ? k : nullptr;
}

}  // namespace

bool eval_kept_layout(eval *e, const extract *x, const unsigned char *data, int32_t len,
                      extract_request *req)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(x);
    ZQ_ASSERT(req);
    eval_cache *c = e->cache;
    // Each literal's fast path in eval_get_int needs a spare val; so does this.
    if (!c || c->db != e->itemdb || !_val_free_list)
        return false;
    const char *texts[8];
    layout_texts(x, texts);
    const kept_layout *k = known_layout(c, x, texts);
    if (!k || !k->literal)
        return false;
    // What the eight evaluations would leave behind: the event's bytes set,
    // and the token pool grown when it was empty.
    e->data = data;
    e->len = len;
    if (!e->pool)
        grow_token_pool(e);
    *req = k->req;
    return true;
}

void eval_keep_layout(eval *e, const extract *x, const extract_request *req)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(x);
    ZQ_ASSERT(req);
    eval_cache *c = e->cache;
    if (!c || c->db != e->itemdb)
        return;
    const char *texts[8];
    layout_texts(x, texts);
    // Once examined, a layout is not examined again at every evaluation.
    if (known_layout(c, x, texts))
        return;
    bool literal = true;
    for (const char *t : texts)
        literal = literal && kept_long_literal(e, t);
    kept_layout *k = layout_slot(c, x);
    k->x = x;
    memcpy(k->texts, texts, sizeof texts);
    k->literal = literal;
    k->req = *req;
}

int32_t eval_xlate(eval *e, xlate *x, val **v)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(v);
    ZQ_ASSERT(*v);
    ZQ_ASSERT((*v)->type == ZQ_LONG && (*v)->len == 1);
    // The keys are constants, computed without event bytes; the event's bytes
    // are put back for whatever the caller evaluates next.
    const unsigned char *data = e->data;
    int32_t len = e->len;
    int64_t value = *static_cast<int64_t *>((*v)->data);
    int32_t rc = 0;
    const xlate *match = nullptr;
    for (; x && !match; x = x->next) {
        int32_t key;
        rc = eval_get_int(e, nullptr, 0, x->value, &key);
        if (rc != 0)
            break;
        if (key == value)
            match = x;
    }
    e->data = data;
    e->len = len;
    if (rc != 0)
        return rc;
    if (!match || !match->string) {
        log_e("unable to map xlate\n");
        return -2;
    }
    val_free(*v);
    *v = char_val(match->string);
    return 0;
}

int32_t eval_get_item(eval *e, const unsigned char *data, int32_t len, const char *item, val **v,
                      int32_t type)
{
    ZQ_ASSERT(e);
    ZQ_ASSERT(item);
    ZQ_ASSERT(v);
    *v = nullptr;
    e->data = data;
    e->len = len;
    bool as_int = type == ZQ_INT;
    if (as_int)
        type = ZQ_LONG;
    struct item *known = kept_record(e, item);
    itemdef *d = known ? resolve_record(e, known, item) : resolve(e, item);
    if (!d)
        return -1;
    // A long item asked for as text goes through its xlate table.
    bool xlate_request = type == ZQ_CHAR && d->type == ZQ_LONG;
    if (!xlate_request && d->type != type)
        return -8;
    // Evaluating the name as an expression of the item's type makes the
    // value carry that type.
    int32_t rc = eval_expr(e, data, len, item, v, d->type);
    if (rc != 0)
        return rc;
    if (xlate_request) {
        if ((*v)->len != 1 || !d->xlate) {
            if ((*v)->len != 1)
                log_e("no xlate on vector items\n");
            else
                log_e("requested xlate, but \"%s\" contains none\n", d->item->name);
            val_free(*v);
            *v = nullptr;
            return -2;
        }
        return eval_xlate(e, d->xlate, v);
    }
    if (as_int)
        val_convert(*v, ZQ_INT);
    return 0;
}
