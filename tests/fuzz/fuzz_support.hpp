// Set-up shared by the fuzzing harnesses: a logger that writes nowhere, a
// scratch directory of the process, and the demo mission's configuration.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config.hpp"
#include "log.hpp"
#include "xalloc.hpp"

namespace zqfuzz {

// A fresh configuration record whose log stream is /dev/null, opened at
// once: a log file that a fuzzed input names later is then never opened.
inline void quiet_config()
{
    if (_config)
        config_free();
    _config = static_cast<config *>(xcalloc(1, sizeof(config)));
    _config->log_file = xstrdup("/dev/null");
    log_free();
    log_init("fuzz");
    open_log_file();
}

// A directory of this process under /tmp, removed when it ends.
inline const std::string &scratch_dir()
{
    static std::string dir = [] {
        char templ[] = "/tmp/zqfuzz-XXXXXX";
        std::string d = mkdtemp(templ) ? templ : "/tmp";
        static std::string removal = "rm -rf " + d;
        atexit([] { (void)!system(removal.c_str()); });
        return d;
    }();
    return dir;
}

inline void write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        fwrite(data, 1, size, f);
    fclose(f);
}

// The sample definitions and the built modules; the mission's packet store
// is a loopback port that nobody listens on, so a domain selection goes as
// far as the database and fails there.
inline void kestrel_config()
{
    quiet_config();
    _config->server_root = xstrdup(ZQ_SOURCE_DIR);
    _config->config_root = xstrdup(ZQ_SOURCE_DIR "/config/definitions");
    _config->module_dir = xstrdup(ZQ_FUZZ_MODULE_DIR);
    _config->port = 5009;
    _config->db_poll_interval = 100000;
    mission_cfg *m = new_mission_cfg("kestrel");
    m->db_host = xstrdup("127.0.0.1");
    m->db_port = 1;
    m->db_name = xstrdup("zqlib");
    m->db_username = xstrdup("zqlib");
    m->db_password = xstrdup("none");
    m->sc_common_dir = xstrdup("common");
}

}  // namespace zqfuzz
