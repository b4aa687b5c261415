/*
 * Loads the one configuration file into the heap record _config and answers lookups on it.
 * config_init drops any earlier record, derives the server and config roots from the running
 * executable, and picks a file: either the given path or the first existing candidate of
 * find_config_file. It then parses that file with the cc-prefixed parser reading ccin, forces
 * module_dir, validates the record and normalises the poll interval. Every failure after
 * allocation releases the record, so a nonzero return always leaves _config null. Missions form a
 * singly linked list with the newest at its head.
 */
#include "config.hpp"

#include <libgen.h>
#include <climits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

// Entry points of the generated scanner and parser; ccerror and ccwrap are defined below for them.
extern FILE *ccin;
int ccparse(void);
int cclex_destroy(void);
void ccerror(const char *message);
extern "C" int ccwrap(void);

config *_config = nullptr;  // the process-wide record; set by config_init

namespace {

constexpr const char *CONFIG_FILE_NAME = "zizuz_server.conf";
constexpr const char *HOME_ENV = "ZIzuz_RAD_Home";

bool _config_valid = false;  // verdict of the last validate_config
char _found_path[1025];      // the path find_config_file settled on
FILE *_lex_file = nullptr;   // the scanner's input until ccwrap closes it

// Frees a mission and every string it owns; next is not followed, so callers must read it before
// the call.
void free_mission_cfg(mission_cfg *cfg)
{
    xsafefree(cfg->name);
    xsafefree(cfg->sc_common_dir);
    xsafefree(cfg->db_username);
    xsafefree(cfg->db_password);
    xsafefree(cfg->db_name);
    xsafefree(cfg->db_host);
    xfree(cfg);
}

// Frees the missions first and then the record, leaving _config null, the state config_init checks
// for.
void release_record()
{
    config *c = _config;
    if (!c)
        return;
    for (mission_cfg *m = c->missions; m;) {
        mission_cfg *next = m->next;
        free_mission_cfg(m);
        m = next;
    }
    xsafefree(c->server_root);
    xsafefree(c->config_root);
    xsafefree(c->module_dir);
    xsafefree(c->log_file);
    xsafefree(c->server_name);
    xfree(c);
    _config = nullptr;
}

// Formats a candidate into the shared _found_path buffer, so each call overwrites the previous
// candidate; a null result makes try_candidate skip that candidate.
char *format_path(const char *fmt, const char *a, const char *b)
{
    int n = snprintf(_found_path, sizeof _found_path, fmt, a, b);
    if (n < 0 || static_cast<size_t>(n) >= sizeof _found_path)
        return nullptr;  // longer than 1024 characters: not tried
    return _found_path;
}

// Sets server_root to the directory of the running executable with links resolved, and config_root
// to config/definitions beside it: an executable at /opt/x/bin/srv gives /opt/x/bin and
// /opt/x/bin/../config/definitions. On failure neither is touched.
int auto_find_roots()
{
    char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) {
        log_e("could not determine the executable's directory\n");
        return -1;
    }
    // readlink does not terminate its result, hence the byte held back and the explicit
    // terminator.
    exe[n] = '\0';
    char resolved[PATH_MAX];
    if (!realpath(exe, resolved)) {
        log_syserr();
        return -1;
    }
    // dirname may point into resolved, which ends with this call, so the directory is copied.
    char *dir = dirname(resolved);
    xsafefree(_config->server_root);
    _config->server_root = xstrdup(dir);
    char root[1024];
    snprintf(root, sizeof root, "%s/../config/definitions", dir);
    xsafefree(_config->config_root);
    _config->config_root = xstrdup(root);
    log_d("auto_find server root is: %s\n", _config->server_root);
    log_d("auto_find config root is: %s\n", _config->config_root);
    return 0;
}

// A candidate counts as found when stat succeeds, whatever kind of file it is; last only changes
// the log line.
bool try_candidate(const char *path, bool last)
{
    if (!path)
        return false;
    log_d("trying %s\n", path);
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    log_d(last ? "(x) found config file at %s\n" : "found config file at %s\n", path);
    return true;
}

// Returns the first existing candidate in this order: a dot-file in the user's home directory,
// config/ under the directory named by HOME_ENV, /etc, ../config beside server_root, ../config
// beside the working directory, then the working directory itself. The result is _found_path and
// stays valid until the next format_path call.
const char *find_config_file()
{
    // Clearing errno lets a null result with errno still 0, meaning the user has no entry, be told
    // apart from a failed lookup and be given ENOENT before logging.
    errno = 0;
    struct passwd *pw = getpwuid(getuid());
    if (!pw) {
        if (errno == 0)
            errno = ENOENT;
        log_syserr();
        return nullptr;
    }
    if (try_candidate(format_path("%s/.%s", pw->pw_dir, CONFIG_FILE_NAME), false))
        return _found_path;
    if (const char *home = getenv(HOME_ENV))
        if (try_candidate(format_path("%s/config/%s", home, CONFIG_FILE_NAME), false))
            return _found_path;
    // The empty second argument has no conversion to fill and is ignored by snprintf.
    if (try_candidate(format_path("/etc/%s", CONFIG_FILE_NAME, ""), false))
        return _found_path;
    if (_config->server_root &&
        try_candidate(format_path("%s/../config/%s", _config->server_root, CONFIG_FILE_NAME), true))
        return _found_path;
    char cwd[1024];
    if (getcwd(cwd, sizeof cwd)) {
        if (try_candidate(format_path("%s/../config/%s", cwd, CONFIG_FILE_NAME), false))
            return _found_path;
        if (try_candidate(format_path("%s/%s", cwd, CONFIG_FILE_NAME), false))
            return _found_path;
    }
    log_e("no config file found\n");
    return nullptr;
}

// Opens the chosen file as the scanner's input; -3 when it cannot be opened.
int config_lexer_set_file(const char *path)
{
    log_d("lex using config file: %s\n", path);
    _lex_file = fopen(path, "r");
    if (!_lex_file) {
        log_e("unable to open config file: %s\n", path);
        log_syserr();
        return -3;
    }
    ccin = _lex_file;
    return 0;
}

// Runs after every parse: ccwrap closes the file only when the scanner reaches end of input, so a
// parse that stops early on an error still leaves it open here.
void close_lexer()
{
    if (_lex_file)
        fclose(_lex_file);
    _lex_file = nullptr;
    ccin = nullptr;
    cclex_destroy();  // back to the first state with an empty state stack
}

// Marks the record invalid, with a warning naming the parameter, when value_set is null; any
// non-null pointer counts as set.
void required(const char *value_set, const char *name)
{
    if (!value_set) {
        log_w("required parameter not defined: %s\n", name);
        _config_valid = false;
    }
}

// Checks every parameter before deciding, so one run logs all missing ones rather than only the
// first.
void validate_config()
{
    _config_valid = true;
    required(_config->server_root, "server root");
    required(_config->config_root, "config root");
    required(_config->module_dir, "module dir");
    // A port of 0 counts as unset.
    required(_config->port ? "" : nullptr, "port");
    if (!_config->missions) {
        log_e("no missions defined\n");
        _config_valid = false;
    }
    for (mission_cfg *m = _config->missions; m; m = m->next) {
        required(m->db_username, "db username");
        required(m->db_password, "db password");
        required(m->db_name, "db name");
        required(m->db_host, "db host");
    }
}

}  // namespace

// Exact, case-sensitive match; because new missions go to the head, a repeated name finds the one
// added last.
mission_cfg *find_mission_cfg(const char *name)
{
    for (mission_cfg *m = _config->missions; m; m = m->next)
        if (strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

// A zeroed mission with the default port, pushed on the head of the list, so the list runs in
// reverse order of creation.
mission_cfg *new_mission_cfg(const char *name)
{
    auto *m = static_cast<mission_cfg *>(xcalloc(1, sizeof(mission_cfg)));
    m->name = xstrdup(name);
    m->db_port = DEFAULT_DB_PORT;
    m->next = _config->missions;
    _config->missions = m;
    return m;
}

// Accepts digits only, and at most five of them, so strtol cannot overflow and signs, spaces and
// empty text are refused: "8080" gives 8080, while "0", "65536" and "+80" give -1.
int32_t config_parse_db_port(const char *text)
{
    size_t n = strlen(text);
    if (n == 0 || n > 5 || strspn(text, "0123456789") != n)
        return -1;
    long port = strtol(text, nullptr, 10);
    return port >= 1 && port <= 65535 ? static_cast<int32_t>(port) : -1;
}

void ccerror(const char *message)
{
    log_e("yacc error: %s\n", message);
}

// Called at end of input: closes the file and returns 1, so the scanner stops instead of looking
// for more input.
int ccwrap(void)
{
    if (_lex_file)
        fclose(_lex_file);
    _lex_file = nullptr;
    return 1;
}

int config_init(const char *path)
{
    if (_config)
        config_free();
    _config = static_cast<config *>(xcalloc(1, sizeof(config)));

    // Its result is not checked; a failure only leaves the roots null, and the search then skips
    // the candidate beside server_root.
    auto_find_roots();

    if (!path) {
        path = find_config_file();
        if (!path) {
            release_record();
            return -2;
        }
    }
    if (config_lexer_set_file(path) != 0) {
        release_record();
        return -3;
    }
    // The result is kept until the lexer is closed, so the file is released on both outcomes.
    int parsed = ccparse();
    close_lexer();
    if (parsed != 0) {
        log_e("unable to parse configuration file\n");
        release_record();
        return -4;
    }
    // module_dir is always derived from the final server_root, replacing any value the file gave:
    // /opt/x/bin becomes /opt/x/bin/modules.
    if (_config->server_root) {
        char dir[2048];
        snprintf(dir, sizeof dir, "%s/%s", _config->server_root, "modules");
        xsafefree(_config->module_dir);
        _config->module_dir = xstrdup(dir);
    }
    validate_config();
    if (!_config_valid) {
        log_e("invalid configuration file\n");
        release_record();
        return -5;
    }
    // Example: 50 is raised to 100 and stored as 100000 microseconds, while 250 becomes 250000.
    if (_config->db_poll_interval < 100) {
        log_w("database polling interval too short. raising to 100ms.\n");
        _config->db_poll_interval = 100;
    }
    // Milliseconds to microseconds; an absurdly long interval is capped
    // rather than overflowing.
    constexpr int64_t max_ms = INT64_MAX / 1000;
    if (_config->db_poll_interval > max_ms)
        _config->db_poll_interval = max_ms;
    _config->db_poll_interval *= 1000;
    return 0;
}

void config_free(void)
{
    ZQ_ASSERT(_config);
    release_record();
}

// Case-insensitive lookup that prefers the name scoped to this server: with mission "abc" and
// server_name "east" it tries "abc/east" first, then "abc", and returns null with an error log
// when neither exists.
mission_cfg *config_get_mission_cfg(const char *mission)
{
    ZQ_ASSERT(_config);
    ZQ_ASSERT(mission);
    if (_config->server_name) {
        char *scoped = nullptr;
        xstrapp(&scoped, mission);
        xstrapp(&scoped, "/");
        xstrapp(&scoped, _config->server_name);
        for (mission_cfg *m = _config->missions; m; m = m->next) {
            if (strcasecmp(m->name, scoped) == 0) {
                xfree(scoped);
                return m;
            }
        }
        xfree(scoped);
    }
    for (mission_cfg *m = _config->missions; m; m = m->next)
        if (strcasecmp(m->name, mission) == 0)
            return m;
    log_e("no mission named %s defined\n", mission);
    return nullptr;
}

// Replaces any earlier name with an owned copy.
void config_set_server_name(const char *name)
{
    ZQ_ASSERT(_config);
    ZQ_ASSERT(name);
    log_d("setting server_name to: %s\n", name);
    xsafefree(_config->server_name);
    _config->server_name = xstrdup(name);
}
