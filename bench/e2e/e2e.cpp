// End-to-end benchmark: zqlibd over loopback against its physical limits,
// all measured in one run.
//
//   zq_e2e_bench [--quick] --zq-port PORT --zq-pid PID --packets N
//
// with the packet store's connection settings in the environment
// (ZQ_DB_HOST, ZQ_DB_PORT, ZQ_DB_NAME, ZQ_DB_USER, ZQ_DB_PASSWORD, as
// scripts/test-mariadb.sh env prints them). The store holds N kestrel MAG
// housekeeping packets (APID 928); zqlibd (listener pid PID) serves it.
// bench/e2e/run.sh sets all of this up.
//
// Figures, each printed as it is measured:
//  - the limit: rows per second of CALL query_packets(...) streamed through
//    the MySQL C API with mysql_use_result;
//  - the protocol floor: no-op round trips per second against a minimal
//    server of the same framing (echo_server.cpp), and against zqlibd;
//  - zqlibd find-event: events per second with 0, 10 and 100 prefetched
//    items, one client and four at once;
//  - resident memory of zqlibd's client process while it streams all N
//    packets, and of this process streaming them through the C API;
//  - domain selection time for the sample event kinds.
// Then the ratios zqlibd / limit. Nothing is checked against a figure.
#include <arpa/inet.h>
#include <dirent.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "echo_server.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Command codes and type codes of the wire protocol.
enum : uint8_t {
    CMD_SELECT_DOMAIN = 3,
    CMD_SELECT_STREAM = 4,
    CMD_FIND_EVENT = 5,
    CMD_ITEM_I8 = 7,
    CMD_ITEM_R8 = 8,
    CMD_ITEM_CHAR = 9,
    CMD_NOOP = 15,
    CMD_CONNECT = 22,
};
constexpr int32_t NO_MORE_DATA = -6;

// A blocking connection speaking the framing: every request goes out in one
// write, every reply is read whole.
class Conn {
public:
    explicit Conn(uint16_t port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error(std::string("connect: ") + strerror(errno));
        int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Conn() { close(fd_); }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    // Sends a request and returns the reply's status; the whole reply is
    // left in reply().
    int32_t request(uint8_t code, const std::string &payload = "")
    {
        uint32_t len = static_cast<uint32_t>(payload.size() + 1);
        unsigned char out[1030];
        out[0] = static_cast<unsigned char>(len >> 24);
        out[1] = static_cast<unsigned char>(len >> 16);
        out[2] = static_cast<unsigned char>(len >> 8);
        out[3] = static_cast<unsigned char>(len);
        out[4] = code;
        memcpy(out + 5, payload.data(), payload.size());
        size_t n = payload.size() + 5;
        if (write(fd_, out, n) != static_cast<ssize_t>(n))
            throw std::runtime_error("write failed");
        read_exact(4);
        uint32_t rlen = (uint32_t{buf_[0]} << 24) | (uint32_t{buf_[1]} << 16) | (uint32_t{buf_[2]} << 8) | buf_[3];
        read_exact(rlen, 4);
        if (rlen < 4)
            return 0;  // the first connect reply carries no status of this form
        return static_cast<int32_t>((uint32_t{buf_[4]} << 24) | (uint32_t{buf_[5]} << 16) |
                                    (uint32_t{buf_[6]} << 8) | buf_[7]);
    }
    size_t reply_size() const { return reply_len_; }

private:
    void read_exact(size_t n, size_t at = 0)
    {
        if (buf_.size() < at + n)
            buf_.resize(at + n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd_, buf_.data() + at + got, n - got);
            if (r <= 0)
                throw std::runtime_error("connection closed");
            got += static_cast<size_t>(r);
        }
        reply_len_ = at + n;
    }

    int fd_;
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(65536);
    size_t reply_len_ = 0;
};

struct Options {
    bool quick = false;
    uint16_t zq_port = 0;
    pid_t zq_pid = 0;
    long packets = 0;
    double duration = 1.5;  // seconds per rate measurement
    int rounds = 3;         // the best of this many is reported
};
Options opt;

const char *const DOMAIN_HK = "1.0 kestrel kestrel1 mag hk";

// zqlibd's two-phase connect: the first connection learns the port and is
// closed by the server; the second one is the session.
std::unique_ptr<Conn> zq_connect()
{
    {
        Conn first(opt.zq_port);
        first.request(CMD_CONNECT);
    }
    auto c = std::make_unique<Conn>(opt.zq_port);
    if (c->request(CMD_CONNECT, "e2e") != 0)
        throw std::runtime_error("connect refused");
    return c;
}

// An item and the command that asks for it in its own type.
struct Item {
    const char *name;
    uint8_t cmd;
};

// Ten items a housekeeping display would show: extracted fields, derived
// values, an item chosen by its validity condition and two translations.
const Item TEN[] = {
    {"sclk", CMD_ITEM_R8},          {"ccsds_apid", CMD_ITEM_I8},         {"ccsds_seq_count", CMD_ITEM_I8},
    {"mag_mode", CMD_ITEM_CHAR},    {"mag_temp_sensor", CMD_ITEM_R8},    {"mag_temp_electronics", CMD_ITEM_R8},
    {"mag_p5v", CMD_ITEM_R8},       {"mag_n5v", CMD_ITEM_R8},            {"mag_cmd_accepted", CMD_ITEM_I8},
    {"mag_last_opcode", CMD_ITEM_CHAR},
};

// Every other item of the sample definitions that an hk event answers,
// then the benchmark's own items (bench/e2e/bench_items.xml) up to 100.
const Item REST[] = {
    {"ccsds_version", CMD_ITEM_I8},       {"ccsds_type", CMD_ITEM_CHAR},
    {"ccsds_sec_hdr_flag", CMD_ITEM_I8},  {"ccsds_seq_flags", CMD_ITEM_CHAR},
    {"ccsds_length", CMD_ITEM_I8},        {"ccsds_packet_size", CMD_ITEM_I8},
    {"sclk_coarse", CMD_ITEM_I8},         {"sclk_fine", CMD_ITEM_I8},
    {"mag_status", CMD_ITEM_I8},          {"mag_range", CMD_ITEM_CHAR},
    {"mag_heater", CMD_ITEM_CHAR},        {"mag_cal_coil", CMD_ITEM_CHAR},
    {"mag_sensor", CMD_ITEM_CHAR},        {"mag_rate", CMD_ITEM_CHAR},
    {"mag_vector_period", CMD_ITEM_R8},   {"mag_scale", CMD_ITEM_R8},
    {"mag_temp_sensor_raw", CMD_ITEM_I8}, {"mag_temp_electronics_raw", CMD_ITEM_I8},
    {"mag_p5v_raw", CMD_ITEM_I8},         {"mag_n5v_raw", CMD_ITEM_I8},
    {"mag_cmd_rejected", CMD_ITEM_I8},    {"mag_offset_x", CMD_ITEM_R8},
    {"mag_offset_y", CMD_ITEM_R8},        {"mag_offset_z", CMD_ITEM_R8},
    {"mag_gain_x", CMD_ITEM_R8},          {"mag_gain_y", CMD_ITEM_R8},
    {"mag_gain_z", CMD_ITEM_R8},          {"zizuz_server_version", CMD_ITEM_CHAR},
    {"zizuz_mission", CMD_ITEM_CHAR},     {"zizuz_spacecraft", CMD_ITEM_CHAR},
    {"zizuz_instrument", CMD_ITEM_CHAR},  {"zizuz_event", CMD_ITEM_CHAR},
    {"zizuz_server_boi", CMD_ITEM_R8},    {"zizuz_server_eoi", CMD_ITEM_R8},
    {"event_tags", CMD_ITEM_CHAR},        {"event_length", CMD_ITEM_I8},
    {"event_npackets", CMD_ITEM_I8},      {"event_nbuild_failures", CMD_ITEM_I8},
    {"event_ert", CMD_ITEM_I8},           {"event_ssr_filename", CMD_ITEM_CHAR},
    {"event_was_preprocessed", CMD_ITEM_CHAR}, {"event_was_postprocessed", CMD_ITEM_CHAR},
    {"event_postprocess_size_ratio", CMD_ITEM_R8},
};

std::vector<Item> items_for(int count)
{
    std::vector<Item> out(std::begin(TEN), std::end(TEN));
    out.insert(out.end(), std::begin(REST), std::end(REST));
    static std::vector<std::string> names;  // storage of the generated names
    if (names.empty()) {
        for (int i = 1; out.size() + names.size() < 100; i++) {
            char n[32];
            snprintf(n, sizeof n, "bench_%02d", i);
            names.emplace_back(n);
        }
    }
    for (const auto &n : names)
        out.push_back({n.c_str(), static_cast<uint8_t>(n.back() % 2 ? CMD_ITEM_R8 : CMD_ITEM_I8)});
    out.resize(static_cast<size_t>(count));
    return out;
}

// A session streaming the hk events from the first packet, with count
// items remembered for prefetch (each asked for once, before the first event).
std::unique_ptr<Conn> hk_session(int count)
{
    auto c = zq_connect();
    if (c->request(CMD_SELECT_DOMAIN, DOMAIN_HK) != 0)
        throw std::runtime_error("domain selection failed");
    if (c->request(CMD_SELECT_STREAM, "") != 0)
        throw std::runtime_error("stream selection failed");
    if (c->request(CMD_FIND_EVENT) != 0)
        throw std::runtime_error("no first event");
    for (const Item &it : items_for(count)) {
        if (c->request(it.cmd, it.name) != 0)
            throw std::runtime_error(std::string("item request failed: ") + it.name);
    }
    return c;
}

// Requests per second of one client doing op for the measurement time
// (after a short warm-up); op returns false when it can go no further.
template <class Op>
double rate(Op op)
{
    for (int i = 0; i < 200; i++)
        if (!op())
            break;
    long n = 0;
    auto t0 = clock_type::now();
    double elapsed;
    while ((elapsed = seconds_since(t0)) < opt.duration) {
        for (int i = 0; i < 64; i++, n++)
            if (!op())
                return n / seconds_since(t0);
    }
    return n / elapsed;
}

// The summed rate of `clients` processes, each making its own session and
// starting its timed loop once every session is set up.
template <class Session>
double rate_together(int clients, Session session)
{
    int ready[2], go[2], results[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0)
        throw std::runtime_error("pipe");
    std::vector<pid_t> kids;
    for (int k = 0; k < clients; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            double r = -1;
            char b = 0;
            try {
                auto run = session();  // a callable doing one request
                if (write(ready[1], &b, 1) != 1 || read(go[0], &b, 1) != 1)
                    _exit(1);
                r = rate(run);
            } catch (const std::exception &e) {
                fprintf(stderr, "client: %s\n", e.what());
                if (write(ready[1], &b, 1) != 1)
                    _exit(1);
            }
            if (write(results[1], &r, sizeof r) != sizeof r)
                _exit(1);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    for (int k = 0; k < clients; k++) {
        char b;
        if (read(ready[0], &b, 1) != 1)
            throw std::runtime_error("a client did not start");
    }
    char start[16] = {};
    if (write(go[1], start, static_cast<size_t>(clients)) != clients)
        throw std::runtime_error("start");
    close(go[1]);
    double total = 0;
    bool failed = false;
    for (int k = 0; k < clients; k++) {
        double r;
        if (read(results[0], &r, sizeof r) != sizeof r || r < 0)
            failed = true;
        else
            total += r;
    }
    for (pid_t p : kids)
        waitpid(p, nullptr, 0);
    for (int fd : {ready[0], ready[1], results[0], results[1]})
        close(fd);
    if (failed)
        throw std::runtime_error("a client failed");
    return total;
}

// ---------------------------------------------------------------- limits

MYSQL *db_connect()
{
    MYSQL *m = mysql_init(nullptr);
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    const char *port = getenv("ZQ_DB_PORT");
    if (!mysql_real_connect(m, getenv("ZQ_DB_HOST"), getenv("ZQ_DB_USER"), getenv("ZQ_DB_PASSWORD"),
                            getenv("ZQ_DB_NAME"), port ? static_cast<unsigned>(atoi(port)) : 0, nullptr, 0))
        throw std::runtime_error(std::string("mysql: ") + mysql_error(m));
    return m;
}

long kb_of(const std::string &status_file, const char *field)
{
    std::ifstream in(status_file);
    std::string line;
    size_t n = strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0)
            return atol(line.c_str() + n + 1);
    return -1;
}

// The packets that zqlibd reads for an hk stream, streamed row by row as
// it streams them; rows per second. *rss_growth_kb receives the growth of
// this process's peak resident memory over the stream.
double mariadb_rows_per_second(long *rows, long *rss_growth_kb)
{
    MYSQL *m = db_connect();
    long before = kb_of("/proc/self/status", "VmHWM:");
    auto t0 = clock_type::now();
    if (mysql_query(m, "CALL query_packets(NULL, NULL, NULL, '928', NULL, FALSE)") != 0)
        throw std::runtime_error(std::string("query_packets: ") + mysql_error(m));
    MYSQL_RES *res = mysql_use_result(m);
    long n = 0;
    const char *volatile sink = nullptr;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        n++;
        sink = row[0];
        (void)sink;
    }
    double s = seconds_since(t0);
    mysql_free_result(res);
    while (mysql_next_result(m) == 0)
        if (MYSQL_RES *r = mysql_use_result(m))
            mysql_free_result(r);
    *rss_growth_kb = kb_of("/proc/self/status", "VmHWM:") - before;
    mysql_close(m);
    *rows = n;
    return n / s;
}

// ---------------------------------------------------------------- zqlibd

// Pids of the live children of parent (a listener's connection processes).
std::set<pid_t> children_of(pid_t parent)
{
    std::set<pid_t> out;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: comm may hold spaces, so read behind ")".
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close_paren + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == parent && state != 'Z')
            out.insert(pid);
    }
    if (d)
        closedir(d);
    return out;
}

std::set<pid_t> client_processes()
{
    return children_of(opt.zq_pid);
}

// CPU seconds, user and system, that process pid has used so far.
double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close_paren + 2));
    std::string field;
    double ticks = 0;
    // utime and stime are fields 14 and 15; the text behind ")" starts at field 3.
    for (int i = 3; i <= 15 && rest >> field; i++)
        if (i >= 14)
            ticks += atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Microseconds of CPU that the server process of one session (a new child
// of parent) spends per request over `requests` requests: unlike a rate,
// hardly touched by what else runs on the machine.
template <class Session>
double server_cpu_us(pid_t parent, Session session, long requests)
{
    std::set<pid_t> before = children_of(parent);
    auto op = session();
    op();  // answered: the server process exists
    pid_t server = 0;
    for (pid_t p : children_of(parent))
        if (!before.count(p))
            server = p;  // the newest: a first connect's process may still be ending
    if (!server)
        throw std::runtime_error("cannot find the server process of a session");
    for (int i = 0; i < 100; i++)
        op();
    double t0 = cpu_seconds(server);
    long n = 0;
    while (n < requests && op())
        n++;
    return n ? (cpu_seconds(server) - t0) * 1e6 / static_cast<double>(n) : 0;
}

// Streams every hk event through one session, sampling the resident memory
// of zqlibd's process serving it at every tenth of the stream.
void stream_memory(long *events, std::vector<long> *samples_kb, long *hwm_kb, double *eps)
{
    std::set<pid_t> before = client_processes();
    auto c = hk_session(10);
    pid_t server = 0;
    for (pid_t p : client_processes())
        if (!before.count(p))
            server = p;
    if (!server)
        throw std::runtime_error("cannot find the client process of zqlibd");
    std::string status = "/proc/" + std::to_string(server) + "/status";
    long n = 1;  // hk_session stepped to the first event
    long step = std::max(1L, opt.packets / 10);
    samples_kb->push_back(kb_of(status, "VmRSS:"));
    auto t0 = clock_type::now();
    for (;;) {
        int32_t rc = c->request(CMD_FIND_EVENT);
        if (rc == NO_MORE_DATA)
            break;
        if (rc != 0)
            throw std::runtime_error("find-event failed");
        if (++n % step == 0)
            samples_kb->push_back(kb_of(status, "VmRSS:"));
    }
    *eps = n / seconds_since(t0);
    *hwm_kb = kb_of(status, "VmHWM:");
    *events = n;
}

// Milliseconds of each domain selection (a fresh one every time, in one
// session) for the event kind.
std::vector<double> domain_selection_ms(const char *domain, int times)
{
    auto c = zq_connect();
    std::vector<double> ms;
    for (int i = 0; i < times; i++) {
        auto t0 = clock_type::now();
        if (c->request(CMD_SELECT_DOMAIN, domain) != 0)
            throw std::runtime_error(std::string("domain selection failed: ") + domain);
        ms.push_back(seconds_since(t0) * 1000.0);
    }
    std::sort(ms.begin(), ms.end());
    return ms;
}

void usage()
{
    fprintf(stderr, "usage: zq_e2e_bench [--quick] --zq-port PORT --zq-pid PID --packets N\n");
    exit(2);
}

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--quick")
            opt.quick = true;
        else if (a == "--zq-port")
            opt.zq_port = static_cast<uint16_t>(atoi(next()));
        else if (a == "--zq-pid")
            opt.zq_pid = atoi(next());
        else if (a == "--packets")
            opt.packets = atol(next());
        else
            usage();
    }
    if (!opt.zq_port || !opt.zq_pid || opt.packets <= 0)
        usage();
    if (opt.quick) {
        opt.duration = 0.2;
        opt.rounds = 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    try {
        printf("packets in the store: %ld; best of %d rounds of %.1f s per rate; load average at start: ",
               opt.packets, opt.rounds, opt.duration);
        std::ifstream la("/proc/loadavg");
        std::string load;
        std::getline(la, load);
        printf("%s\n\n", load.c_str());

        long rows, db_rss_kb;
        double db_rows = mariadb_rows_per_second(&rows, &db_rss_kb);
        printf("limit   MariaDB query_packets streamed (C API, use_result): %10.0f rows/s (%ld rows)\n", db_rows,
               rows);

        // Every rate is measured in each of several rounds, one after the
        // other, and the best is kept: a burst of load from elsewhere then
        // spoils one round of a figure rather than the figure.
        uint16_t echo_port;
        pid_t echo = start_echo_server(&echo_port);
        // The echo server goes with this program, also when a measurement fails.
        struct stopper {
            pid_t pid;
            ~stopper()
            {
                if (pid > 0) {
                    kill(pid, SIGTERM);
                    waitpid(pid, nullptr, 0);
                }
            }
        } echo_stopper{echo};
        auto echo_session = [&] {
            auto c = std::make_shared<Conn>(echo_port);
            return [c] { return c->request(CMD_NOOP) == 0; };
        };
        auto noop_session = [] {
            std::shared_ptr<Conn> c = zq_connect();
            return [c] { return c->request(CMD_NOOP) == 0; };
        };
        auto find_session = [](int items) {
            return [items] {
                std::shared_ptr<Conn> c = hk_session(items);
                return [c] {
                    int32_t rc = c->request(CMD_FIND_EVENT);
                    if (rc != 0 && rc != NO_MORE_DATA)
                        throw std::runtime_error("find-event failed");
                    return rc == 0;
                };
            };
        };
        enum { ECHO1, ECHO4, NOOP1, NOOP4, FIND0_1, FIND0_4, FIND10_1, FIND10_4, FIND100_1, FIND100_4, NRATES };
        double best[NRATES] = {};
        for (int round = 0; round < opt.rounds; round++) {
            double r[NRATES] = {
                rate_together(1, echo_session),     rate_together(4, echo_session),
                rate_together(1, noop_session),     rate_together(4, noop_session),
                rate_together(1, find_session(0)),  rate_together(4, find_session(0)),
                rate_together(1, find_session(10)), rate_together(4, find_session(10)),
                rate_together(1, find_session(100)), rate_together(4, find_session(100)),
            };
            for (int i = 0; i < NRATES; i++)
                best[i] = std::max(best[i], r[i]);
        }
        // Server CPU per request: the echo server's connection process
        // and zqlibd's client process, counted by the kernel in ticks.
        long cpu_requests = opt.quick ? 500 : 20000;
        double cpu_echo = server_cpu_us(echo, echo_session, cpu_requests);
        double cpu_noop = server_cpu_us(opt.zq_pid, noop_session, cpu_requests);
        double cpu_find[3];
        for (int i = 0; i < 3; i++)
            cpu_find[i] = server_cpu_us(opt.zq_pid, find_session(i == 0 ? 0 : i == 1 ? 10 : 100),
                                        i == 2 ? cpu_requests / 4 : cpu_requests);
        double echo1 = best[ECHO1], echo4 = best[ECHO4], noop1 = best[NOOP1], noop4 = best[NOOP4];
        printf("floor   echo server no-op round trips, 1 client:           %10.0f /s\n", echo1);
        printf("floor   echo server no-op round trips, 4 clients:          %10.0f /s\n", echo4);
        printf("zqlibd  no-op round trips, 1 client:                       %10.0f /s\n", noop1);
        printf("zqlibd  no-op round trips, 4 clients:                      %10.0f /s\n", noop4);

        struct find_figure {
            int items;
            double one, four;
        };
        std::vector<find_figure> finds = {
            {0, best[FIND0_1], best[FIND0_4]},
            {10, best[FIND10_1], best[FIND10_4]},
            {100, best[FIND100_1], best[FIND100_4]},
        };
        for (const auto &f : finds) {
            printf("zqlibd  find-event, %3d prefetched items, 1 client:        %10.0f events/s\n", f.items, f.one);
            printf("zqlibd  find-event, %3d prefetched items, 4 clients:       %10.0f events/s\n", f.items, f.four);
        }

        printf("cpu     echo server per no-op round trip:                  %10.1f us\n", cpu_echo);
        printf("cpu     zqlibd per no-op round trip:                       %10.1f us\n", cpu_noop);
        for (int i = 0; i < 3; i++)
            printf("cpu     zqlibd per find-event, %3d prefetched items:        %10.1f us\n",
                   i == 0 ? 0 : i == 1 ? 10 : 100, cpu_find[i]);

        long events, hwm_kb;
        std::vector<long> samples;
        double stream_eps;
        stream_memory(&events, &samples, &hwm_kb, &stream_eps);
        printf("memory  zqlibd client process streaming %ld events (10 items): VmRSS kB at each tenth:", events);
        for (long kb : samples)
            printf(" %ld", kb);
        printf("; VmHWM %ld kB; %.0f events/s\n", hwm_kb, stream_eps);
        printf("memory  C API client streaming %ld rows: peak resident growth %ld kB\n", rows, db_rss_kb);

        for (const char *d : {DOMAIN_HK, "1.0 kestrel kestrel1 mag science", "1.0 kestrel kestrel2 mag waveform"}) {
            std::vector<double> ms = domain_selection_ms(d, opt.quick ? 3 : 20);
            printf("select  domain \"%s\": median %.2f ms, min %.2f ms, max %.2f ms (%zu times)\n", d + 4,
                   ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
        }

        printf("\nratios (goal in brackets)\n");
        printf("  no-op zqlibd / echo, 1 client:                 %.2f  [>= 0.9]\n", ratio(noop1, echo1));
        printf("  no-op zqlibd / echo, 4 clients:                %.2f  [>= 0.9]\n", ratio(noop4, echo4));
        const char *goal[] = {">= 0.9", ">= 0.8", ">= 0.5"};
        for (size_t i = 0; i < finds.size(); i++) {
            printf("  find-event %3d items / echo, 1 client:         %.2f  [%s]\n", finds[i].items,
                   ratio(finds[i].one, echo1), goal[i]);
            printf("  find-event %3d items / echo, 4 clients:        %.2f  [%s]\n", finds[i].items,
                   ratio(finds[i].four, echo4), goal[i]);
        }
        for (const auto &f : finds)
            printf("  find-event %3d items / MariaDB rows, 1 client: %.3f\n", f.items, ratio(f.one, db_rows));
        std::ifstream la_end("/proc/loadavg");
        std::getline(la_end, load);
        printf("\nload average at the end: %s\n", load.c_str());
    } catch (const std::exception &e) {
        fprintf(stderr, "zq_e2e_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
