/*
 * Builds directory paths below config_root from a domain's names and hands every definition file
 * found in them to a callback. Each public scan checks the names first, then lays out a table of
 * dir_row entries and walks it in order through scan_rows, which stops at the first non-zero
 * result. scan_dir joins one row into a path and process_dir lists that directory. The common and
 * event scans also fetch the mission's configuration section through scan_config, after the name
 * check. The global _config must be set before any scan.
 */
#include "fsscan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "config.hpp"
#include "log.hpp"
#include "util.hpp"

namespace {

// A directory below config_root: the domain names that lead to it.
struct dir_row {
    // How many entries of names are joined after config_root; entries past depth are never read.
    int depth;
    const char *names[4];
};

}  // namespace

// A client's name stands for exactly one directory level: anything that
// would climb out of it or span several levels is refused.
bool fsscan_name_is_safe(const char *name)
{
    // name must not be null: its first byte is read before any other check.
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

namespace {

bool domain_is_safe(const msie *m)
{
    ZQ_ASSERT(m->mission);
    ZQ_ASSERT(m->spacecraft);
    ZQ_ASSERT(m->instrument);
    ZQ_ASSERT(m->event);
    // All four names are checked even by scans that join only some of them, so fsscan_events
    // refuses a domain with an unsafe event name although it never puts that name into a path.
    for (const char *name : {m->mission, m->spacecraft, m->instrument, m->event}) {
        if (!fsscan_name_is_safe(name)) {
            log_e("refusing unsafe domain name: \"%s\"\n", name);
            return false;
        }
    }
    return true;
}

// A path cut to fit the buffer would name some other directory, so a path
// that does not fit is refused instead.
int32_t scan_dir(const dir_row &row, fsscan_func func, void *context)
{
    ZQ_ASSERT(_config->config_root);
    char path[FSSCAN_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s", _config->config_root);
    // n keeps the length the full path would have, so once it reaches the buffer size the loop
    // stops writing past the end. Example: a root of 1020 characters plus "/abc" gives n = 1024,
    // equal to sizeof path, and the scan is refused.
    for (int i = 0; i < row.depth && n >= 0 && static_cast<size_t>(n) < sizeof path; i++)
        n += snprintf(path + n, sizeof path - n, "/%s", row.names[i]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        // The logged path is the shortened text left in the buffer.
        log_e("path too long: %s\n", path);
        return -1;
    }
    return process_dir(path, func, context);
}

int32_t scan_rows(const dir_row *rows, size_t count, fsscan_func func, void *context)
{
    // A refused path and a callback that stopped the scan both end the walk, and no later row is
    // visited.
    for (size_t i = 0; i < count; i++)
        if (int32_t rc = scan_dir(rows[i], func, context); rc != 0)
            return rc;
    return 0;
}

// The mission's section, or null after the error line.
mission_cfg *mission_of(const msie *m)
{
    mission_cfg *cfg = config_get_mission_cfg(m->mission);
    if (!cfg)
        log_e("no config for mission: %s\n", m->mission);
    return cfg;
}

// The mission's section for a scan of the domain, or null when its names are
// unsafe for paths or the mission has none (both logged).
mission_cfg *scan_config(const msie *m, fsscan_func func)
{
    ZQ_ASSERT(m);
    ZQ_ASSERT(func);
    ZQ_ASSERT(_config);
    // mission_of is reached only with safe names.
    return domain_is_safe(m) ? mission_of(m) : nullptr;
}

}  // namespace

int32_t fsscan_items(const struct msie *msie, fsscan_func func, void *context)
{
    ZQ_ASSERT(msie);
    const struct msie *m = msie;
    ZQ_ASSERT(func);
    ZQ_ASSERT(_config);
    if (!domain_is_safe(m))
        return -1;
    // Row 0 is config_root itself; each row after it adds one name, so directories go from the
    // most general to the most specific.
    const dir_row rows[] = {
        {0, {}},
        {1, {m->mission}},
        {2, {m->mission, m->spacecraft}},
        {3, {m->mission, m->spacecraft, m->instrument}},
        {4, {m->mission, m->spacecraft, m->instrument, m->event}},
    };
    return scan_rows(rows, std::size(rows), func, context);
}

int32_t fsscan_common_items(const struct msie *msie, fsscan_func func, void *context)
{
    const struct msie *m = msie;
    mission_cfg *cfg = scan_config(m, func);
    if (!cfg)
        return -1;
    if (!cfg->sc_common_dir) {
        log_d("no common dir, skipping\n");
        return 0;
    }
    const char *common = cfg->sc_common_dir;
    const dir_row rows[] = {
        {2, {m->mission, common}},
        {3, {m->mission, common, m->instrument}},
        {4, {m->mission, common, m->instrument, m->event}},
    };
    return scan_rows(rows, std::size(rows), func, context);
}

int32_t fsscan_events(const struct msie *msie, fsscan_func func, void *context)
{
    const struct msie *m = msie;
    mission_cfg *cfg = scan_config(m, func);
    if (!cfg)
        return -1;
    const dir_row rows[] = {
        {3, {m->mission, m->spacecraft, m->instrument}},
        {1, {m->mission}},
        {3, {m->mission, cfg->sc_common_dir, m->instrument}},
    };
    // The third row may hold a null sc_common_dir, so it must stay last: a count of 2 keeps
    // scan_rows from ever reading it.
    return scan_rows(rows, cfg->sc_common_dir ? 3 : 2, func, context);
}

int32_t process_dir(const char *path, fsscan_func func, void *context)
{
    ZQ_ASSERT(path);
    ZQ_ASSERT(func);
    DIR *dir = opendir(path);
    if (!dir) {
        // errno is read straight after opendir, before any other call can change it.
        _log_w(__FILE_NAME__, "%s (line %d)\n", strerror(errno), __LINE__);
        log_w("%s\n", path);
        // An unreadable directory gives 0, so the scan goes on with the next row.
        return 0;
    }
    int32_t result = 0;
    while (const dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        // A leading "." also skips the "." and ".." entries.
        if (name[0] == '.' || !ends_with(name, ".xml"))
            continue;
        char file[FSSCAN_PATH_MAX];
        int n = snprintf(file, sizeof file, "%s/%s", path, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof file) {
            log_e("path too long: %s\n", file);
            // A file whose path does not fit is skipped; the rest of the directory is still
            // listed.
            continue;
        }
        struct stat st;
        // stat follows symbolic links: a link to a regular file passes, while a broken link fails
        // here, is logged and skipped.
        if (stat(file, &st) != 0) {
            log_syserr();
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        if (func(file, context) != 0) {
            result = -1;
            // closedir still runs after the callback stops the listing.
            break;
        }
    }
    closedir(dir);
    return result;
}
