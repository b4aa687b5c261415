// One whole client session against zqlibd running under valgrind's memcheck:
// no invalid access in the listener or the client processes, and nothing
// lost when a client process ends in order. Slow, and meaningless in a
// sanitizer build, so it runs only when ZQ_VALGRIND is set; scripts/valgrind.sh
// builds a plain tree and runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "kestrel_store.hpp"
#include "session_client.hpp"
#include "test_support.hpp"

namespace {

using namespace zqtest;
namespace fs = std::filesystem;

// The numbers of memcheck's summary lines in one process's log.
struct Memcheck {
    // Each count stays -1 when its label is missing from the log, so a log without a summary fails
    // the checks against 0 instead of passing them.
    long errors = -1, definitely = -1, indirectly = -1, possibly = -1;
};

// Reads the number after the first occurrence of label, skipping thousands commas and spaces: for
// "definitely lost: 1,024 bytes" it gathers "1024" and stops at the 'b'. It returns -1 when the
// label is absent or no digit follows it.
long number_after(const std::string &text, const std::string &label)
{
    auto at = text.find(label);
    if (at == std::string::npos)
        return -1;
    std::string digits;
    for (size_t i = at + label.size(); i < text.size() && (isdigit(text[i]) || text[i] == ',' || text[i] == ' ');
         i++)
        if (isdigit(text[i]))
            digits += text[i];
    return digits.empty() ? -1 : atol(digits.c_str());
}

Memcheck summary(const std::string &log)
{
    Memcheck m;
    m.errors = number_after(log, "ERROR SUMMARY: ");
    // A process that freed everything has no leak summary at all.
    bool all_freed = log.find("All heap blocks were freed") != std::string::npos;
    m.definitely = all_freed ? 0 : number_after(log, "definitely lost: ");
    m.indirectly = all_freed ? 0 : number_after(log, "indirectly lost: ");
    m.possibly = all_freed ? 0 : number_after(log, "possibly lost: ");
    return m;
}

TEST(Valgrind, WholeSessionIsClean)
{
    if (!getenv("ZQ_VALGRIND"))
        GTEST_SKIP() << "set ZQ_VALGRIND=1 in a build without sanitizers (scripts/valgrind.sh)";
    KestrelStore store;
    std::vector<HkPacket> packets;
    // The five packets sit at SCETs 10 to 50 with accepted counts 1 to 5. "beta" tags packets 2 to
    // 4, so the session below steps through three tagged events.
    for (unsigned i = 1; i <= 5; i++) {
        HkPacket p;
        p.seq = i;
        p.scet = 10.0 * i;
        p.accepted = static_cast<uint8_t>(i);
        packets.push_back(p);
    }
    store.add(packets);
    store.tag("beta", {2, 3, 4});

    TempDir dir;
    const uint16_t port = free_port();
    const std::string conf = dir.write("zizuz_server.conf", "[global]\nport = " + std::to_string(port) + "\n" +
                                                                KestrelStore::global_section() + "\n" +
                                                                store.mission_section());
    // The child's stdout and stderr go to "out" so a failed start can be shown. Valgrind writes
    // each traced process's report to vg.<pid>, and with --child-silent-after-fork=no the daemon's
    // forked client processes each get a log of their own. Because execlp replaces the child, the
    // daemon runs under pid itself, and that tells its log apart later.
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        std::string bin = std::string(ZQ_TEST_BIN_DIR) + "/zqlibd";
        std::string logs = "--log-file=" + dir.path() + "/vg.%p";
        execlp("valgrind", "valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite,indirect,possible",
               "--track-origins=yes", "--child-silent-after-fork=no", logs.c_str(), bin.c_str(), "-d", "-c",
               conf.c_str(), static_cast<char *>(nullptr));
        // Reached only when execlp fails.
        _exit(127);
    }
    // Valgrind starts slowly: wait for the port.
    bool up = false;
    // Up to 600 tries 100 ms apart, about a minute in all; the connection that finally succeeds is
    // one of the client processes counted below.
    for (int i = 0; i < 600 && !up; i++) {
        try {
            Wire probe(port);
            up = true;
        } catch (const std::exception &) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(up) << read_file(dir.file("out"));

    {
        // The probe's connection and a phase 1 connect end their processes.
        Client phase1(port);
        phase1.timeout_ms = 120000;
        phase1.wire().send_request(22);
        EXPECT_EQ(phase1.wire().read_reply(120000).size(), 16u);
    }
    {
        // The third connection selects kestrel and reads items while there is no current event,
        // which gives -1. It then steps the three "beta" events and a fourth step that fails with
        // -6. Finally it reads the whole stream from its start and again from position 30.0, where
        // the packet has accepted 3.
        Client c(port);
        c.timeout_ms = 120000;
        ASSERT_EQ(c.call(22, "x"), 0);
        ASSERT_EQ(c.select_kestrel(), 0) << read_file(dir.file("out"));
        EXPECT_EQ(c.call(7, "mag_cmd_accepted"), -1);
        EXPECT_EQ(c.call(9, "mag_last_opcode"), -1);
        EXPECT_EQ(c.call(1, "TAGS"), 0);
        ASSERT_EQ(c.call(4, "beta"), 0);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(c.call(5), 0);
        EXPECT_EQ(c.call(5), -6);
        EXPECT_EQ(c.call(8, "mag_temp_electronics"), -1);  // no current event
        EXPECT_EQ(c.call(2, "description"), 0);
        ASSERT_EQ(c.call(4, ""), 0);
        EXPECT_EQ(c.call(5), 0);
        EXPECT_EQ(c.long_item("mag_cmd_accepted"), 1);
        EXPECT_EQ(c.call(13), 0);
        // Eight big-endian bytes of an IEEE double; the six bytes not listed are zero.
        uint8_t pos[8] = {0x40, 0x3e};  // 30.0
        EXPECT_EQ(c.call(14, std::string(reinterpret_cast<char *>(pos), 8)), 0);
        EXPECT_EQ(c.call(5), 0);
        EXPECT_EQ(c.long_item("mag_cmd_accepted"), 3);
        EXPECT_EQ(c.call(3, "1.0 kestrel kestrel2 mag science"), 0);
        EXPECT_EQ(c.call(11), 0);
        EXPECT_EQ(c.call(15), 0);
    }
    // The client processes end in order when their connections go.
    std::vector<std::string> logs;
    // Memcheck writes its ERROR SUMMARY as each process ends. Three finished logs mean the
    // probe's, phase 1's and this session's client processes are all done, and three minutes
    // bounds the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
        logs.clear();
        int ended = 0;
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind("vg.", 0) == 0) {
                logs.push_back(read_file(e.path()));
                if (contains(logs.back(), "ERROR SUMMARY"))
                    ended++;
            }
        if (ended >= 3 || std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The listener stops only on a signal; waitpid lets its log be complete before the final scan.
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);

    int clients = 0;
    for (const auto &e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().rfind("vg.", 0) != 0)
            continue;
        const std::string log = read_file(e.path());
        Memcheck m = summary(log);
        // Valgrind names each log by pid, so the listener's log is vg.<pid> of the forked child.
        bool listener = e.path().filename().string() == "vg." + std::to_string(pid);
        // What memcheck concluded, for whoever runs this by hand.
        std::cout << (listener ? "listener " : "client process ") << e.path().filename().string().substr(3) << ":\n";
        for (const char *label : {"in use at exit:", "total heap usage:", "definitely lost:", "indirectly lost:",
                                  "possibly lost:", "still reachable:", "ERROR SUMMARY:"}) {
            auto at = log.find(label);
            if (at != std::string::npos)
                std::cout << "  " << log.substr(at, log.find('\n', at) - at) << "\n";
        }
        // Invalid accesses and uses of uninitialised values fail any process, the listener
        // included.
        EXPECT_FALSE(contains(log, "Invalid read")) << log;
        EXPECT_FALSE(contains(log, "Invalid write")) << log;
        EXPECT_FALSE(contains(log, "uninitialised")) << log;
        EXPECT_FALSE(contains(log, "Mismatched free")) << log;
        if (listener)
            continue;  // ended by a signal, with everything still held
        // Error and leak counts are checked only for client processes, which end in order; a -1
        // from a missing summary also fails here.
        clients++;
        EXPECT_EQ(m.errors, 0) << log;
        EXPECT_EQ(m.definitely, 0) << log;
        EXPECT_EQ(m.indirectly, 0) << log;
        EXPECT_EQ(m.possibly, 0) << log;
    }
    // One log each for the probe, phase 1 and the session connection.
    EXPECT_EQ(clients, 3);
}

}  // namespace
