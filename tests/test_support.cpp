/*
 * Implements the shared test helpers: scratch directories, a log routed into a readable file, a
 * zqlibd child process and a raw TCP client. Server writes a configuration on a free loopback
 * port, forks zqlibd with its output and error sent to files in its directory, and polls
 * /proc/net/tcp until the port listens or the child dies. Wire frames each request as a four-byte
 * big-endian length, then the code byte and the payload, and reads replies framed the same way.
 * Children are reaped by a non-blocking wait that retries every 10 ms until a deadline.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "config.hpp"
#include "log.hpp"
#include "xalloc.hpp"

namespace zqtest {

namespace fs = std::filesystem;

TempDir::TempDir()
{
    // mkdtemp replaces the six X's in place, so the template has to be a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/zqtest.XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // The error_code overload keeps remove_all from throwing out of a destructor; a failed removal
    // is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &contents) const
{
    std::string p = file(name);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << contents;
    return p;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

LogCapture::LogCapture() : path_(dir_.file("log"))
{
    // A record left by an earlier test is freed first, then replaced by a zeroed one whose
    // log_file names the capture file.
    if (_config)
        config_free();
    _config = static_cast<config *>(xcalloc(1, sizeof(config)));
    _config->log_file = xstrdup(path_.c_str());
    log_init("test");
    // Open the file now: a test may replace the configuration record before
    // the first line is written.
    open_log_file();
}

LogCapture::~LogCapture()
{
    log_free();
    if (_config)
        config_free();
}

std::string LogCapture::text() const
{
    return read_file(path_);
}

std::string LogCapture::messages() const
{
    const std::string all = text();
    std::string out;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        end = end == std::string::npos ? all.size() : end + 1;
        // Each stamp "%b %e %H:%M:%S " is 16 characters, e.g. "Jan  5 12:00:01 ", so the first 16
        // are dropped; end counts the newline, so a line of 16 or fewer characters including it is
        // dropped whole.
        if (end - at > 16)
            out += all.substr(at + 16, end - at - 16);
        at = end;
    }
    return out;
}

void LogCapture::clear() const
{
    std::ofstream(path_, std::ios::trunc).flush();
}

uint16_t free_port()
{
    // Binding to port 0 lets the kernel choose an unused port; the socket is closed at once, so
    // the port is only free until someone else binds it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

namespace {

bool port_listening(uint16_t port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[8];
    // /proc/net/tcp shows the local address as hex IP:PORT, so port 8080 is matched as ":1F90" at
    // the end of that field; state 0A is LISTEN.
    snprintf(want, sizeof want, ":%04X", port);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st;
        ls >> sl >> local >> remote >> st;
        // Only IPv4 sockets are seen, since /proc/net/tcp6 is not read.
        if (st == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, want) == 0)
            return true;
    }
    return false;
}

pid_t spawn(const std::vector<std::string> &args, const std::string &out, const std::string &err)
{
    // The child points standard output and error at the given files and standard input at
    // /dev/null, then runs zqlibd with args after argv[0]; a failed execv ends it with status 127
    // through _exit, which skips the parent's atexit handlers and stdio buffers.
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        std::vector<char *> argv;
        std::string bin = std::string(ZQ_TEST_BIN_DIR) + "/zqlibd";
        argv.push_back(const_cast<char *>(bin.c_str()));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int wait_pid(pid_t pid, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

Server::Server(const std::string &global_extra, bool start_now, const std::string &missions)
    : port_(free_port())
{
    conf_ = dir_.write("zizuz_server.conf",
                       "[global]\nport = " + std::to_string(port_) + "\n" + global_extra + "\n" +
                           (missions.empty() ? "[demo]\ndb username = zq\ndb password = zq\n"
                                               "db name = demo\ndb host = 127.0.0.1\n"
                                             : missions));
    if (start_now)
        start();
}

void Server::start(const std::string &conf_arg)
{
    pid_ = spawn({"-d", "-c", conf_arg.empty() ? conf_ : conf_arg}, dir_.file("out"), dir_.file("err"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!port_listening(port_)) {
        int status;
        // A child that exits before listening is reaped here, so pid_ is cleared and the
        // destructor won't signal a reaped pid; the message carries both output files.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("zqlibd exited at start-up: " + log() + err());
        }
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("zqlibd did not start listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Server::stop(int signo)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, signo);
    return wait_exit(10000);
}

int Server::wait_exit(int timeout_ms)
{
    if (pid_ <= 0)
        return -1;
    int status = wait_pid(pid_, timeout_ms);
    // pid_ is cleared only once the child has been reaped, so after a timeout a later wait_exit or
    // the destructor's SIGKILL can still reach it.
    if (status >= 0)
        pid_ = -1;
    return status;
}

Server::~Server()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_pid(pid_, 5000);
    }
}

std::string Server::log() const
{
    return read_file(dir_.file("out"));
}

std::string Server::err() const
{
    return read_file(dir_.file("err"));
}

bool Server::wait_log(const std::string &text, int timeout_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

RunResult run_zqlibd(const std::vector<std::string> &args, int timeout_ms)
{
    TempDir dir;
    pid_t pid = spawn(args, dir.file("out"), dir.file("err"));
    int status = wait_pid(pid, timeout_ms);
    // On timeout the child is killed and reaped, but the returned status stays -1; the files are
    // read before dir is removed on return.
    if (status < 0) {
        kill(pid, SIGKILL);
        wait_pid(pid, 5000);
    }
    return {status, read_file(dir.file("out")), read_file(dir.file("err"))};
}

Wire::Wire(uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error(std::string("connect: ") + strerror(errno));
}

Wire::~Wire()
{
    close(fd_);
}

void Wire::send_bytes(const std::vector<uint8_t> &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL makes sending to a closed peer fail with an error instead of raising
        // SIGPIPE, which would end the test program.
        ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            throw std::runtime_error("send failed");
        off += static_cast<size_t>(n);
    }
}

void Wire::send_request(uint8_t code, const std::string &payload)
{
    // The length counts the code byte plus the payload: payload "ab" gives 00 00 00 03, the code,
    // then 'a' 'b'.
    uint32_t len = static_cast<uint32_t>(payload.size() + 1);
    std::vector<uint8_t> b = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                              static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), code};
    b.insert(b.end(), payload.begin(), payload.end());
    send_bytes(b);
}

std::vector<uint8_t> Wire::read_bytes(size_t n, int timeout_ms)
{
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
        // One deadline covers the whole read; each poll waits only for the time left, and a
        // timeout, error or peer close returns what arrived so far.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        uint8_t buf[65536];
        size_t want = std::min(sizeof buf, n - out.size());
        ssize_t r = recv(fd_, buf, want, 0);
        if (r <= 0)
            break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

std::vector<uint8_t> Wire::read_reply(int timeout_ms)
{
    std::vector<uint8_t> head = read_bytes(4, timeout_ms);
    if (head.size() < 4)
        return head;
    uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    // The reply keeps its four length bytes in front; the body read gets its own full timeout, so
    // a reply can take up to twice timeout_ms.
    std::vector<uint8_t> rest = read_bytes(len, timeout_ms);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

bool Wire::closed(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    uint8_t b;
    // MSG_PEEK leaves any waiting byte unread; only a zero-byte recv, an orderly close, counts,
    // while data, an error or no event within the time give false.
    return recv(fd_, &b, 1, MSG_PEEK) == 0;
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int x : list)
        v.push_back(static_cast<uint8_t>(x));
    return v;
}

}  // namespace zqtest
