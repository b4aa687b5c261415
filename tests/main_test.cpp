// The real zqlibd, started as a process: command line, start-up, signals and
// the client processes it forks.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace {

using zqtest::run_zqlibd;
using zqtest::Server;

// Substring test used for checking log and output text.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Children of pid as (pid, state) pairs, read from /proc.
std::vector<std::pair<int, char>> children_of(int pid)
{
    std::vector<std::pair<int, char>> out;
    // Scans every numeric entry of /proc and keeps those whose parent is pid.
    DIR *dir = opendir("/proc");
    while (dirent *e = readdir(dir)) {
        int child = atoi(e->d_name);
        if (child <= 0)
            continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The command name in stat may hold spaces or parentheses, so fields are read after the
        // last ')': state, then parent pid.
        auto close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        // A process that ended between readdir and the read gives an empty line, which fails the
        // rfind and is skipped.
        char state;
        int ppid;
        if (sscanf(stat.c_str() + close_paren + 2, "%c %d", &state, &ppid) == 2 && ppid == pid)
            out.emplace_back(child, state);
    }
    closedir(dir);
    return out;
}

// Polls every 20 ms; returns false once the deadline, 5 s by default, has passed without cond
// holding.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ended: no such process, or a zombie that its new parent has not reaped.
bool gone(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat))
        return true;
    auto close_paren = stat.rfind(')');
    // A detached daemon is not our child, so its zombie counts as ended.
    return close_paren != std::string::npos && stat[close_paren + 2] == 'Z';
}

// The pid of the client process serving the newest connection.
int newest_client_pid(const Server &s)
{
    const std::string log = s.log();
    auto at = log.rfind("zqlibd forked with pid: ");
    // 24 is the length of "zqlibd forked with pid: "; rfind picks the newest fork.
    return at == std::string::npos ? -1 : atoi(log.c_str() + at + 24);
}

TEST(CommandLine, OptionsDecideBeforeAnythingElse)
{
    // -v prints the version and exits 0 without reading the missing configuration file.
    auto v = run_zqlibd({"-v", "-c", "/nonexistent"});
    EXPECT_EQ(v.status, 0);
    // "zqlibd v3.5.2 compiled Oct 29 2019 @ 15:31:19": the build's date and time.
    const std::string head = "zqlibd v3.5.2 compiled ";
    ASSERT_EQ(v.out.substr(0, head.size()), head) << v.out;
    const std::string stamp = v.out.substr(head.size());
    // After the 11-character date come " @ " at 11 to 13, then the time with colons at 16 and 19,
    // then the newline.
    ASSERT_EQ(stamp.size(), std::string("Oct 29 2019 @ 15:31:19\n").size()) << v.out;
    EXPECT_EQ(stamp.substr(11, 3), " @ ");
    EXPECT_EQ(stamp.substr(16, 1) + stamp.substr(19, 1), "::");
    EXPECT_EQ(stamp.back(), '\n');
    const std::string bin = std::string(ZQ_TEST_BIN_DIR) + "/zqlibd";
    const std::string usage = "usage: " + bin + " [-c conffile] [-d] [-v] [-h]\n";
    // An unknown option, -h and -c with no argument all print usage and exit 0.
    for (auto args : {std::vector<std::string>{"-x"}, {"-h", "-v"}, {"-d", "-c"}}) {
        auto r = run_zqlibd(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, usage) << args[0];
    }
    EXPECT_FALSE(run_zqlibd({"-x"}).err.empty());  // the option parser's own complaint
}

TEST(CommandLine, BrokenConfigurationEndsWith255)
{
    zqtest::TempDir dir;
    // A zero port fails in the parser, and the failure is reported again by config.cpp.
    auto r = run_zqlibd({"-d", "-c", dir.write("bad.conf", "[global]\nport = 0\n")});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.out, "main error(config_parser.y): invalid port: 0\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "main error(config.cpp): unable to parse configuration file\n"));

    auto missing = run_zqlibd({"-d", "-c", dir.file("none.conf")});
    EXPECT_EQ(missing.status, 255);
    EXPECT_TRUE(contains(missing.out, "unable to open config file"));
}

TEST(CommandLine, UnopenableLogFileEndsWith255)
{
    // The configuration is written without starting a daemon; the test runs zqlibd itself.
    Server s("log file = /nonexistent-dir/zqlibd.log\n", false);
    auto r = run_zqlibd({"-d", "-c", s.conf_path()});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.out, "error(log.cpp): No such file or directory (line ")) << r.out;
}

TEST(CommandLine, RelativeConfigPathIsBelowTheRootDirectory)
{
    // The daemon moves to "/" before reading its configuration, whatever
    // directory it was started from.
    zqtest::TempDir elsewhere;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
    Server s("", false);
    // The path without its leading '/' only resolves because the daemon works from "/".
    s.start(s.conf_path().substr(1));
    // Restores the working directory before any assertion can end the test.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(contains(s.log(), "lex using config file: " + s.conf_path().substr(1) + "\n"));
}

TEST(Listener, PortInUseEndsWith255AfterOneErrorLine)
{
    Server first;
    // The first server holds the port, so this second instance cannot bind it.
    auto r = run_zqlibd({"-d", "-c", first.conf_path()});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.out, "main error(main.cpp): Address already in use (line ")) << r.out;
}

TEST(Listener, DetachesUnlessTold)
{
    Server s("", false);
    // Without -d the started process prints the daemon's pid and returns 0.
    auto r = run_zqlibd({"-c", s.conf_path()});
    EXPECT_EQ(r.status, 0);
    // The parent's line and the daemon's own log lines share the output.
    const std::string started = "zqlibd started with pid ";
    auto at = r.out.find(started);
    ASSERT_NE(at, std::string::npos) << r.out;
    int pid = atoi(r.out.c_str() + at + started.size());
    ASSERT_GT(pid, 0);
    // The detached daemon answers on its port.
    ASSERT_TRUE(wait_until([&] {
        // Connection errors while the daemon is still starting count as not ready, so the check is
        // retried.
        try {
            zqtest::Wire w(s.port());
            w.send_request(15);
            return w.read_reply().size() == 8;
        } catch (...) {
            return false;
        }
    }));
    kill(pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return gone(pid); }));
}

TEST(Listener, EachConnectionGetsItsOwnProcessAndNoZombiesRemain)
{
    Server s;
    // Each Wire closes at the end of its iteration, which should end its client process.
    for (int i = 0; i < 5; i++) {
        zqtest::Wire w(s.port());
        w.send_request(15);
        EXPECT_EQ(w.read_reply(), zqtest::bytes_of({0, 0, 0, 4, 0, 0, 0, 0}));
    }
    // The client process logs this line, with its peer address as prefix, as it shuts down.
    ASSERT_TRUE(s.wait_log("127.0.0.1 warning(zqproto.cpp): shutting down server with pid: "));
    EXPECT_TRUE(wait_until([&] { return children_of(s.pid()).empty(); })) << "children left behind";
    const std::string log = s.log();
    EXPECT_TRUE(contains(log, "main debug(main.cpp): connection from: 127.0.0.1\n"));
    EXPECT_TRUE(contains(log, "main debug(main.cpp): zqlibd forked with pid: "));
    EXPECT_TRUE(contains(log, "127.0.0.1 debug(config.cpp): setting server_name to: 127.0.0.1\n"));
}

TEST(Signals, HarmlessSignalsAreSurvivedAndTermEndsWithStatus1)
{
    Server s;
    zqtest::Wire w(s.port());
    w.send_request(15);
    ASSERT_EQ(w.read_reply().size(), 8u);
    int client = newest_client_pid(s);
    ASSERT_GT(client, 0);
    // Each signal goes to both the listener and the client process.
    for (int sig : {SIGHUP, SIGUSR1, SIGUSR2}) {
        kill(s.pid(), sig);
        kill(client, sig);
    }
    // Both processes still serve: the client answers, the listener accepts.
    w.send_request(15);
    EXPECT_EQ(w.read_reply().size(), 8u);
    zqtest::Wire other(s.port());
    other.send_request(15);
    EXPECT_EQ(other.read_reply().size(), 8u);

    kill(client, SIGTERM);
    EXPECT_TRUE(w.closed());
    EXPECT_TRUE(s.wait_log("127.0.0.1 debug(main.cpp): exiting on signal (15)\n"));
    // The listener, stopped with SIGTERM, ends with status 1 and logs the same line under "main".
    EXPECT_EQ(s.stop(SIGTERM), 1);
    EXPECT_TRUE(contains(s.log(), "main debug(main.cpp): exiting on signal (15)\n"));
}

}  // namespace
