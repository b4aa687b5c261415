/* The expression grammar. Every operand reaches the parser as a T_NUM token
 * carrying a value; a rule's result replaces the value of its first token,
 * which then stands for the whole. Operators never consume their operands:
 * every value stays with its token until the queue is released. */
%code requires {
#include <cstdint>
struct parse_state;
struct token;
}

%code {
#include <cstdio>

// The parser stack starts with 200 entries and grows up to 10000; deeper
// nesting fails with "memory exhausted".
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000

#include "eval.hpp"
#include "log.hpp"
#include "util.hpp"
#include "val.hpp"

namespace {

// The left token takes the operator's result as its value.
bool apply(val *(*op)(val *, val *), token *left, token *right)
{
    val *r = op(left->val, right->val);
    if (!r)
        return false;
    val_free(left->val);
    left->val = r;
    return true;
}

}  // namespace
}

%define api.prefix {ev}
%define api.pure full
%define api.value.type {token *}
%define parse.error custom
%param {parse_state *state}

/* The codes are part of the language's definition; their order also fixes
 * the precedence levels, lowest first. */
%token T_UNKNOWN 258
%token T_ITEM 259
%token T_NUM 260
%token T_COMMA 261
%token T_FUNC 262
%token T_RPAREN 263
%token T_LPAREN 264
%left T_OPOR 265 T_OPAND 266
%left T_OPBXOR 267 T_OPBAND 268 T_OPBOR 269
%left T_OPNE 270 T_OPEQ 271
%left T_OPLT 272 T_OPLE 273 T_OPGT 274 T_OPGE 275
%left T_OPRSHFT 276 T_OPLSHFT 277
%left T_OPMIN 278 T_OPADD 279
%left T_OPEXP 280 T_OPDIV 281 T_OPMUL 282
%precedence T_OPNEG 283

%%

input:
      expr { state->result = val_retain($1->val); }
    ;

args:
      expr { $$ = $1; }
    | args T_COMMA expr {
          token *last = $1;
          while (last->arg_next)
              last = last->arg_next;
          last->arg_next = $3;
          $$ = $1;
      }
    ;

expr:
      T_NUM { $$ = $1; }
    | T_FUNC T_LPAREN args T_RPAREN {
          if (call_function($1, $3) != 0)
              YYABORT;
          $$ = $1;
      }
    | T_FUNC T_LPAREN T_RPAREN {
          if (call_function($1, nullptr) != 0)
              YYABORT;
          $$ = $1;
      }
    | expr T_OPOR expr { if (!apply(op_or, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPAND expr { if (!apply(op_and, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPBOR expr { if (!apply(op_bor, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPBAND expr { if (!apply(op_band, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPBXOR expr { if (!apply(op_bxor, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPNE expr { if (!apply(op_ne, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPEQ expr { if (!apply(op_eq, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPGE expr { if (!apply(op_ge, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPGT expr { if (!apply(op_gt, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPLE expr { if (!apply(op_le, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPLT expr { if (!apply(op_lt, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPLSHFT expr { if (!apply(op_lshift, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPRSHFT expr { if (!apply(op_rshift, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPADD expr { if (!apply(op_add, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPMIN expr { if (!apply(op_sub, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPMUL expr { if (!apply(op_mul, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPEXP expr { if (!apply(op_exp, $1, $3)) YYABORT; $$ = $1; }
    | expr T_OPDIV expr { if (!apply(op_div, $1, $3)) YYABORT; $$ = $1; }
    | T_OPMIN expr %prec T_OPNEG {
          val *r = op_neg($2->val);
          if (!r)
              YYABORT;
          val_free($2->val);
          $2->val = r;
          $$ = $2;
      }
    | T_LPAREN expr T_RPAREN { $$ = $2; }
    ;

%%

// Builds the message itself: the end of input reads "$end", and the expected
// tokens are listed, in code order, only when there are at most four.
static int yyreport_syntax_error(const yypcontext_t *ctx, parse_state *state)
{
    auto name = [](yysymbol_kind_t k) -> const char * {
        if (k == YYSYMBOL_YYEOF)
            return "$end";
        if (k == YYSYMBOL_YYUNDEF)
            return "$undefined";
        return yysymbol_name(k);
    };
    char msg[256];
    int n = snprintf(msg, sizeof msg, "syntax error, unexpected %s", name(yypcontext_token(ctx)));
    yysymbol_kind_t expected[4];
    int count = yypcontext_expected_tokens(ctx, expected, 4);
    for (int i = 0; i < count && n < static_cast<int>(sizeof msg); i++)
        n += snprintf(msg + n, sizeof msg - n, i == 0 ? ", expecting %s" : " or %s", name(expected[i]));
    everror(state, msg);
    return 0;
}
