/* The configuration language: a possibly empty sequence of lines, each a
 * section header or a keyword, "=" and a value. Line breaks mean nothing to
 * the grammar; the scanner decides which keywords a section knows. */
%code requires {
#include <cstdint>
}

%code {
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.hpp"
#include "log.hpp"
#include "xalloc.hpp"

int cclex(void);
void ccerror(const char *message);

namespace {

// A setting given twice keeps the later value.
void set_text(char **field, char *value)
{
    xsafefree(*field);
    *field = value;
}

}  // namespace
}

%define api.prefix {cc}
%define parse.error custom

%union {
    char *str;
}

%token <str> GLOBAL_SECTION 258
%token <str> MISSION_SECTION 259
%token <str> VALUE 260
%token SERVER_ROOT 261
%token PORT 262
%token CONFIG_ROOT 263
%token SC_COMMON_DIR 264
%token LOG_FILE 265
%token DB_USERNAME 266
%token DB_PASSWORD 267
%token DB_HOST 268
%token DB_NAME 269
%token TIMEOUT 270
%token DB_POLL_INTERVAL 271
%token DB_PORT 272

%destructor { xsafefree($$); } <str>

%%

file:
      %empty
    | file line
    ;

line:
      GLOBAL_SECTION { xsafefree($1); }
    | MISSION_SECTION {
          if (find_mission_cfg($1)) {
              log_e("duplicate sections are illegal: %s\n", $1);
              xfree($1);
              YYABORT;
          }
          new_mission_cfg($1);
          xfree($1);
      }
    | SERVER_ROOT '=' VALUE { set_text(&_config->server_root, $3); }
    | CONFIG_ROOT '=' VALUE { set_text(&_config->config_root, $3); }
    | LOG_FILE '=' VALUE { set_text(&_config->log_file, $3); }
    | PORT '=' VALUE {
          _config->port = static_cast<uint16_t>(strtol($3, nullptr, 10));
          if (_config->port == 0) {
              log_e("invalid port: %s\n", $3);
              xfree($3);
              YYABORT;
          }
          xfree($3);
      }
    | TIMEOUT '=' VALUE {
          _config->timeout = strtoll($3, nullptr, 10);
          xfree($3);
      }
    | DB_POLL_INTERVAL '=' VALUE {
          char *end;
          _config->db_poll_interval = strtoll($3, &end, 10);
          if (end == $3) {
              log_e("failed to parse integer: %s\n", $3);
              xfree($3);
              YYABORT;
          }
          xfree($3);
      }
    | SC_COMMON_DIR '=' VALUE { set_text(&_config->missions->sc_common_dir, $3); }
    | DB_USERNAME '=' VALUE { set_text(&_config->missions->db_username, $3); }
    | DB_PASSWORD '=' VALUE { set_text(&_config->missions->db_password, $3); }
    | DB_HOST '=' VALUE { set_text(&_config->missions->db_host, $3); }
    | DB_NAME '=' VALUE { set_text(&_config->missions->db_name, $3); }
    | DB_PORT '=' VALUE {
          int32_t port = config_parse_db_port($3);
          if (port < 0) {
              log_e("invalid db port: %s\n", $3);
              xfree($3);
              YYABORT;
          }
          _config->missions->db_port = port;
          xfree($3);
      }
    ;

%%

// Builds the verbose message itself so that the end of input reads "$end" and
// an unknown character "$undefined", and lists at most four expected tokens.
static int yyreport_syntax_error(const yypcontext_t *ctx)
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
    ccerror(msg);
    return 0;
}
