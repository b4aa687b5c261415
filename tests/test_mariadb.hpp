// A throwaway MariaDB server holding one packet store, run through
// scripts/test-mariadb.sh: its own directory under /tmp and a free loopback
// port, so test programs running side by side never meet. The server is
// stopped when the object goes, or by the script's watch when this process
// dies first.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "test_support.hpp"

namespace zqtest {

// Bytes as the hexadecimal digits of an SQL literal X'...'.
inline std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class MariaDb {
public:
    MariaDb()
    {
        // A port picked free may be taken before the server binds it.
        for (int attempt = 0; attempt < 3; attempt++) {
            port_ = free_port();
            if (script("start " + dir_.path() + " " + std::to_string(port_) + " " +
                       std::to_string(getpid())) == 0) {
                read_env();
                return;
            }
        }
        throw std::runtime_error("the throwaway MariaDB server did not start");
    }
    ~MariaDb() { script("stop " + dir_.path()); }
    MariaDb(const MariaDb &) = delete;
    MariaDb &operator=(const MariaDb &) = delete;

    uint16_t port() const { return port_; }
    // ZQ_DB_HOST, ZQ_DB_PORT, ZQ_DB_NAME, ZQ_DB_USER, ZQ_DB_PASSWORD, ZQ_DB_SOCKET.
    const std::string &env(const std::string &key) const { return env_.at(key); }

    // Runs statements as root in database (the packet store by default) and
    // returns what the client printed (tab-separated rows, a header line
    // first). Throws when the client fails.
    std::string sql(const std::string &statements, const std::string &database = "") const
    {
        std::string in = dir_.write("stmt.sql", statements);
        std::string cmd = std::string(ZQ_SOURCE_DIR) + "/scripts/test-mariadb.sh sql " +
                          dir_.path() + " " + database + " < " + in + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            throw std::runtime_error("popen failed");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int status = pclose(p);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("SQL failed: " + out);
        return out;
    }

private:
    static int script(const std::string &args)
    {
        std::string cmd = std::string(ZQ_SOURCE_DIR) + "/scripts/test-mariadb.sh " + args;
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void read_env()
    {
        std::string text = read_file(dir_.file("env"));
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                env_[line.substr(0, eq)] = line.substr(eq + 1);
            pos = end + 1;
        }
    }

    TempDir dir_;
    uint16_t port_ = 0;
    std::map<std::string, std::string> env_;
};

}  // namespace zqtest
