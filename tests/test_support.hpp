// Helpers shared by the tests: temporary directories, a configuration record
// whose log goes to a file the test can read, a running zqlibd on a free
// port, and a small client that speaks the wire protocol byte for byte.
#pragma once
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zqtest {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes name with the given contents and returns its path.
    std::string write(const std::string &name, const std::string &contents) const;

private:
    std::string path_;
};

std::string read_file(const std::string &path);

// Gives the process a configuration record whose log_file is a temporary
// file, so that log lines can be read back; restores an empty state after.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;  // everything logged so far
    // The lines logged so far without their time stamps ("%b %e %H:%M:%S "),
    // for comparing what two runs logged.
    std::string messages() const;
    void clear() const;

private:
    TempDir dir_;
    std::string path_;
};

// A port nobody listens on right now.
uint16_t free_port();

// A zqlibd started in the foreground with a given configuration file; its
// standard output and error go to files in its own temporary directory.
class Server {
public:
    // Writes a configuration listening on a free port, with extra appended to
    // the global section, followed by the mission sections (a minimal valid
    // one when empty).
    explicit Server(const std::string &global_extra = "", bool start_now = true,
                    const std::string &missions = "");
    ~Server();
    // Starts it; conf_arg replaces the configuration path given with -c.
    void start(const std::string &conf_arg = "");
    // Sends a signal and waits for the exit status (-1 when it does not end).
    int stop(int signo = 15);
    int wait_exit(int timeout_ms);
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    std::string log() const;  // standard output so far
    std::string err() const;  // standard error so far
    const std::string &conf_path() const { return conf_; }
    // Waits until a line holding text has been logged.
    bool wait_log(const std::string &text, int timeout_ms = 5000) const;

private:
    TempDir dir_;
    std::string conf_;
    uint16_t port_;
    pid_t pid_ = -1;
};

// Runs zqlibd with args and returns its exit status and output.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult run_zqlibd(const std::vector<std::string> &args, int timeout_ms = 10000);

// A blocking TCP client for one connection.
class Wire {
public:
    explicit Wire(uint16_t port);
    ~Wire();
    void send_bytes(const std::vector<uint8_t> &bytes);
    void send_request(uint8_t code, const std::string &payload = "");
    // Reads exactly n bytes; fewer when the peer closes or the time runs out.
    std::vector<uint8_t> read_bytes(size_t n, int timeout_ms = 5000);
    // Reads one reply: the length word and what it announces.
    std::vector<uint8_t> read_reply(int timeout_ms = 5000);
    // True when the server closed the connection within the time.
    bool closed(int timeout_ms = 5000);
    int fd() const { return fd_; }

private:
    int fd_;
};

std::vector<uint8_t> bytes_of(std::initializer_list<int> list);

// One object shared by every test of a program (a packet store, a set of
// running servers): made before the first test, then filled, and deleted
// after the last. Register it with ::testing::AddGlobalTestEnvironment.
template <class T>
class SharedEnvironment : public ::testing::Environment {
public:
    explicit SharedEnvironment(T **slot, std::function<void()> fill = nullptr)
        : slot_(slot), fill_(std::move(fill))
    {
    }
    void SetUp() override
    {
        *slot_ = new T;
        if (fill_)
            fill_();
    }
    void TearDown() override
    {
        delete *slot_;
        *slot_ = nullptr;
    }

private:
    T **slot_;
    std::function<void()> fill_;
};

}  // namespace zqtest
