// Definition directory scanning. The definition trees below config_root are
// organised by the four names of a domain; a scan visits the directories that
// apply to one domain in a fixed order and hands every definition file in
// them to a callback. Nothing here opens or parses the files.
//
// A definition file lies directly in a visited directory, has a name that
// does not begin with "." and ends with ".xml" (lower case), and is a regular
// file once symbolic links are followed. Within a directory, files come in
// listing order, unsorted. A missing directory is a warning, not a failure.
//
// The domain names come from clients. A name that is empty, "." or "..", or
// that contains "/", is refused with an error line before any path is formed,
// and so is a path that does not fit in FSSCAN_PATH_MAX - 1 characters: a
// scan never reads outside the directory its names stand for.
#pragma once
#include <cstdint>

// The domain tuple: mission, spacecraft, instrument and event kind, in this
// order. The session record of the telemetry access interface begins with it.
struct msie {
    char *mission;
    char *spacecraft;
    char *instrument;
    char *event;
};

constexpr int FSSCAN_PATH_MAX = 1024;

// A domain name may name one directory level and nothing else: it must not be
// empty, "." or "..", nor hold a "/".
bool fsscan_name_is_safe(const char *name);

// Gets the full path of one definition file and the caller's context;
// returns 0 to go on, anything else to stop the whole scan.
typedef int32_t (*fsscan_func)(const char *path, void *context);

// Root, mission, spacecraft, instrument, event directory. 0, or -1 when the
// callback stopped the scan or a name was refused.
int32_t fsscan_items(const msie *m, fsscan_func func, void *context);
// The mission's common, common instrument and common event directory; 0
// without visiting anything when the mission has no sc_common_dir; -1 when
// the callback stopped the scan, a name was refused or the mission is not
// configured.
int32_t fsscan_common_items(const msie *m, fsscan_func func, void *context);
// Instrument, mission, then common instrument when the mission has an
// sc_common_dir. Results as for fsscan_common_items.
int32_t fsscan_events(const msie *m, fsscan_func func, void *context);
// One directory: 0 (also when it cannot be opened), or -1 when the callback
// returned non-zero.
int32_t process_dir(const char *path, fsscan_func func, void *context);
