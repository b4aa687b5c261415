// Expression language: the tokenizer, the token pool, the parse queue and the
// grammar that combines values.
//
// An expression is cut into tokens first, every operand becoming a T_NUM
// token that owns one reference to its value (literals here, item values and
// call results by the evaluator); only then does the parser run over the
// queue. A token belongs either to the evaluator's pool or to exactly one
// holder: a parse queue, or the code that has just read it.
#pragma once
#include <cstdint>

#include "eval_parser.hpp"  // the token codes T_UNKNOWN (258) to T_OPNEG (283)
#include "zqlib/module.h"

struct itemdb;
struct item;
struct itemdef;
struct xlate;
struct func;
struct extract;
struct extract_request;

constexpr int TOKEN_TEXT_SIZE = 256;     // a token text holds at most 255 characters
constexpr int32_t TOKEN_POOL_GROWTH = 50;
constexpr int32_t TOKEN_POOL_LIMIT = 200;  // growing past this many tokens warns
// Item references nested deeper than this fail the request: only definitions
// that refer to themselves, directly or through other items, get there, and
// they would otherwise recurse until the stack runs out.
constexpr int32_t EVAL_DEPTH_LIMIT = 100;

struct token {
    char text[TOKEN_TEXT_SIZE];
    int32_t type;     // token code
    struct val *val;  // on T_NUM tokens: one reference owned by the token
    token *next;      // in the parse queue
    token *pool_next; // in the evaluator's free pool
    token *arg_next;  // next argument of a call
    opfunc func;      // on the T_FUNC token heading a call
    struct item *record;  // on a T_ITEM token replayed from a kept text: its item, when known
};

// One evaluator per selected domain. The tokenizer uses only the pool.
struct eval {
    struct itemdb *itemdb;      // not owned
    struct func *func;          // not owned
    const unsigned char *data;  // bytes of the current event; not owned
    int32_t len;
    token *pool;                // free tokens, linked through pool_next
    int32_t pool_count;         // tokens ever created for the pool
    int32_t depth;              // item references being computed right now
    // How each text read so far cuts into tokens, kept from eval_init to
    // eval_free; null in a record made without eval_init, whose texts are
    // then cut anew at every evaluation.
    struct eval_cache *cache;
};

// The tokens of one parse, linked through next and owned by the queue.
struct parse_state {
    token *head;
    token *cursor;  // next token for the parser
    token *tail;
    struct val *result;
};

// Reads one token from text. A token: *tok is a new pool token and the
// result the position behind it. Only whitespace left: null and *tok null.
// A lexical error (logged): *tok null and a non-null position. A token longer
// than 255 characters is such an error.
const char *next_token(eval *e, token **tok, const char *text);

token *new_token(eval *e, int32_t type);  // cleared, from the pool
void free_token(eval *e, token *tok);     // releases its value, back to the pool
void grow_token_pool(eval *e);
// Gives every pooled token back to the system; eval_free calls it.
void release_token_pool(eval *e);

void push_token(parse_state *state, token *tok);
token *pop_token(parse_state *state);  // null past the end
// Frees every queued token; the queue record itself is not reset.
void free_parse_q(eval *e, parse_state *state);

// Parses the queued tokens: 0 with state->result holding one reference for
// the caller; 1 on a syntax error or a failed operator or call; 2 when the
// parser's stack limit is exceeded. On failure result is null.
int32_t parse_queue(parse_state *state);

// Calls ftok's function with the values of the argument list (linked through
// arg_next, null for none); its result becomes ftok's value. 0, or -7 after
// logging when the function fails or leaves no result.
int32_t call_function(token *ftok, token *args);

// Evaluates text as an expression of the given type: every operand (number,
// item value, call result) is converted to type before it is queued, and
// the queue is parsed once the text is exhausted. 0 with *result a new val
// for the caller, or a failure code with *result null: -1 an item name
// without value (or a lexical error inside call arguments), -5 a lexical or
// syntax error, a failed operator or a token that call arguments do not
// allow, -6 an unregistered function, 1 or 2 a failed call parse.
int32_t evaluate_text(eval *e, const char *text, uint32_t type, struct val **result);

// Reads the call that ftok (a T_FUNC token) starts from *expr, which points
// just behind the name and is advanced past the call. Arguments are numbers
// and item names, each with an optional unary minus, separated by commas;
// the first ")" ends the call. Codes as evaluate_text; on failure *result
// is null and every token of the call has been released.
int32_t evaluate_function(eval *e, token *ftok, const char **expr, struct val **result);

// ---- Evaluation and item resolution ----
// Result codes: 0; -1 no usable definition; -2 xlate failure; -4 extraction
// failed; -5 lexical/syntax error or failed operator; -6 unregistered
// function; -8 requested type differs from the item's; 1 or 2 a failed call.
// Every request computes its items afresh: only how a text cuts into tokens
// is kept (for texts without a lexical error), never a value.

// How texts cut into tokens, kept in a table of `slots` entries (a power of
// two); eval_init gives every evaluator one and eval_free releases it. A
// record set up by hand may take one too (and must release it itself).
struct eval_cache *eval_cache_new(uint32_t slots);
void eval_cache_free(struct eval_cache *c);

// A new evaluator over the domain's item database and function registry.
int32_t eval_init(eval **e, struct itemdb *db, struct func *f);
void eval_free(eval *e);
// The value of the named item for the event data/len, as the given type
// code; on success *v is a new val owned by the caller. A long item asked
// for as char is translated through its xlate table; when the translation
// itself fails (no matching entry, a failing key) *v still holds the numeric
// value, which the caller releases. Every other failure leaves *v null.
int32_t eval_get_item(eval *e, const unsigned char *data, int32_t len, const char *item, struct val **v,
                      int32_t type);
// The value of the expression text as a signed 32-bit integer.
int32_t eval_get_int(eval *e, const unsigned char *data, int32_t len, const char *expr, int32_t *ip);
// The value of the expression text as an expression of the given type.
int32_t eval_expr(eval *e, const unsigned char *data, int32_t len, const char *expr, struct val **v,
                  int32_t type);

// An extracted item's layout whose eight texts are all kept long literals
// (most layouts are: "12", "0", "3") is kept as well, by the extract
// record's address and the addresses of its texts. eval_kept_layout gives
// it as the eight evaluations would, and leaves the evaluator as they
// would: true with *req filled, or false when the layout is not kept (or
// the value pool has no val to spare), and the texts must be evaluated.
// eval_keep_layout keeps a layout just evaluated into *req when its texts
// qualify, and remembers when they do not, so that a layout is examined
// once and not at every evaluation.
bool eval_kept_layout(eval *e, const struct extract *x, const unsigned char *data, int32_t len,
                      struct extract_request *req);
void eval_keep_layout(eval *e, const struct extract *x, const struct extract_request *req);

// The definition of the named item that applies to the current event: the
// first one when it has no valid text, else the first whose valid text holds.
// Null after an error line when there is none (or the evaluator has no item
// database).
itemdef *resolve(eval *e, const char *itemname);
// Computes one definition: 0 with *v a new val for the caller, or a failure
// code with *v null.
int32_t evaluate(eval *e, itemdef *d, struct val **v);
// Replaces the long scalar *v by a char val holding the text of the first
// entry whose key equals it. -2 after an error line when no entry matches or
// the match has no text: *v is then left as it was, still the caller's.
int32_t eval_xlate(eval *e, struct xlate *x, struct val **v);

// The parser's entry points, named by the grammar's prefix.
int evlex(token **lvalp, parse_state *state);
void everror(parse_state *state, const char *error);
