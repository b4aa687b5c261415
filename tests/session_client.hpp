// A client session against a running zqlibd, and what the tests read from
// /proc about the server's processes.
#pragma once
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace zqtest {

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

inline int32_t status_of(const std::vector<uint8_t> &reply)
{
    if (reply.size() < 8)
        return INT32_MIN;  // no reply at all
    return static_cast<int32_t>((uint32_t{reply[4]} << 24) | (uint32_t{reply[5]} << 16) |
                                (uint32_t{reply[6]} << 8) | reply[7]);
}

// The big-endian 64-bit word at p.
inline uint64_t be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

// A client of the kestrel server; every call waits long enough that only a
// hung server fails it.
class Client {
public:
    explicit Client(const Server &s) : wire_(s.port()) {}
    explicit Client(uint16_t port) : wire_(port) {}
    int32_t call(uint8_t code, const std::string &payload = "")
    {
        wire_.send_request(code, payload);
        last_ = wire_.read_reply(timeout_ms);
        return status_of(last_);
    }
    int32_t select_kestrel(const char *version = "1.0") { return call(3, std::string(version) + " kestrel kestrel1 mag hk"); }
    std::string error_name()
    {
        call(2, "name");
        return last_.size() > 8 ? std::string(last_.begin() + 8, last_.end() - 1) : "";
    }
    // The long value of an item of the current event; INT64_MIN when the
    // request fails.
    int64_t long_item(const std::string &name)
    {
        if (call(7, name) != 0 || last_.size() < 16)
            return INT64_MIN;
        return static_cast<int64_t>(be64(last_.data() + 8));
    }
    Wire &wire() { return wire_; }
    int timeout_ms = 30000;  // for each reply
    const std::vector<uint8_t> &last() const { return last_; }

private:
    Wire wire_;
    std::vector<uint8_t> last_;
};

// The pids of the client processes, in the order the listener forked them.
inline std::vector<int> client_pids(const Server &s)
{
    std::vector<int> pids;
    const std::string log = s.log();
    const std::string mark = "zqlibd forked with pid: ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        pids.push_back(atoi(log.c_str() + at + mark.size()));
    return pids;
}

// Waits until the listener has forked n client processes; the newest pid.
inline int wait_client(const Server &s, size_t n)
{
    for (int i = 0; i < 500; i++) {
        auto pids = client_pids(s);
        if (pids.size() >= n)
            return pids[n - 1];
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The state letter of a process, 0 when it is gone.
inline char process_state(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return 0;
    auto close_paren = stat.rfind(')');
    return close_paren == std::string::npos ? 0 : stat[close_paren + 2];
}

// Clock ticks of CPU time the process has used.
inline long cpu_ticks(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> f; i++) {
        if (i == 14)
            utime = atol(f.c_str());
        if (i == 15) {
            stime = atol(f.c_str());
            break;
        }
    }
    return utime + stime;
}

// True when the process has ended within the time and, unless its parent
// is gone (the listener), been reaped.
inline bool gone(int pid, int timeout_ms = 10000, bool orphan = false)
{
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        char st = process_state(pid);
        if (st == 0 || (orphan && st == 'Z'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace zqtest
