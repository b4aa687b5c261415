// Configuration: the one file "zizuz_server.conf", read once at start-up into
// the process-wide record reached through _config. Client processes inherit
// it through fork and add only server_name.
#pragma once
#include <cstdint>

extern "C" {
typedef struct mission_cfg {
    char *name;           // the text between the brackets, exactly
    char *sc_common_dir;  // directory standing for all spacecraft, or null
    char *db_username;
    char *db_password;
    char *db_name;
    char *db_host;
    struct mission_cfg *next;
    int32_t db_port;      // "db port", 3306 when not given
} mission_cfg;

typedef struct config {
    char *server_root;
    char *config_root;
    char *module_dir;   // always server_root + "/modules"
    char *log_file;     // null: log to standard output
    char *server_name;  // local address of a client process's connection
    uint16_t port;
    int64_t timeout;           // idle seconds; 0 or less: none
    int64_t db_poll_interval;  // microseconds after config_init, >= 100000
    mission_cfg *missions;     // the section read last first
} config;

extern config *_config;

// 0; -2 no file found; -3 cannot open; -4 cannot parse; -5 invalid.
int config_init(const char *path);
void config_free(void);
mission_cfg *config_get_mission_cfg(const char *mission);
void config_set_server_name(const char *name);
}

constexpr int32_t DEFAULT_DB_PORT = 3306;

// Used by the configuration grammar.
mission_cfg *find_mission_cfg(const char *name);
mission_cfg *new_mission_cfg(const char *name);
// The "db port" value: 1 to 65535 in decimal digits only, else -1.
int32_t config_parse_db_port(const char *text);
