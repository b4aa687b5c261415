// Faults around a running zqlibd and its packet store: the database going
// away in the middle of a stream and coming back, clients that vanish in the
// middle of a reply or send garbage and go silent, SIGTERM while clients are
// busy, a log file that cannot be opened. Nothing may crash, hang or spin,
// and every client the fault does not concern is served as before.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrel_store.hpp"
#include "session_client.hpp"
#include "test_support.hpp"

namespace {

using namespace zqtest;

constexpr unsigned NPACKETS = 60000;  // about 5 MB of rows: more than the sockets between server and daemon hold
constexpr unsigned NTAGS = 1200;      // their list makes a help reply of about 220 kB

KestrelStore *_store = nullptr;  // one packet store for the whole program

[[maybe_unused]] auto *const _environment = ::testing::AddGlobalTestEnvironment(
    new zqtest::SharedEnvironment<KestrelStore>(&_store, [] {
        std::vector<HkPacket> packets;
        for (unsigned i = 1; i <= NPACKETS; i++) {
            HkPacket p;
            p.seq = i % 16384;
            p.scet = 10.0 + i;
            p.accepted = static_cast<uint8_t>(i);
            packets.push_back(p);
            if (packets.size() == 10000) {
                _store->add(packets);
                packets.clear();
            }
        }
        std::string tags = "INSERT INTO tags (display_name) VALUES ";
        for (unsigned i = 0; i < NTAGS; i++)
            tags += (i ? ",('" : "('") + std::string(180, 'a' + i % 26) + std::to_string(i) + "')";
        _store->sql(tags + ";");
        // The newest packet arrived in real time: a realtime stream starts
        // behind it and waits.
        _store->sql("UPDATE packets SET filename = NULL ORDER BY id DESC LIMIT 1;");
    }));

std::string db_dir()
{
    std::string sock = _store->env("ZQ_DB_SOCKET");
    return sock.substr(0, sock.rfind('/'));
}

int db_script(const std::string &args)
{
    std::string cmd = std::string(ZQ_SOURCE_DIR) + "/scripts/test-mariadb.sh " + args + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kestrel server with extra global settings.
std::string global(const std::string &extra = "")
{
    return KestrelStore::global_section() + extra;
}

TEST(DatabaseFault, StoppedMidStreamFailsTheStreamAndComesBack)
{
    Server s(global(), true, _store->mission_section());
    Client a(s), b(s);
    ASSERT_EQ(a.select_kestrel(), 0) << s.log();
    ASSERT_EQ(a.call(4, ""), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(a.call(5), 0);
    ASSERT_EQ(b.select_kestrel(), 0);
    // A realtime stream waits in the database's polling for a packet that
    // does not come.
    Client r(s);
    ASSERT_EQ(r.select_kestrel(), 0);
    ASSERT_EQ(r.call(4, "realtime"), 0);
    r.wire().send_request(5);
    pollfd quiet{r.wire().fd(), POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 500), 0) << "a realtime event came";
    ASSERT_EQ(db_script("stop " + db_dir()), 0);
    // Polling a database that is gone fails the request.
    auto waiting = r.wire().read_reply(30000);
    EXPECT_NE(status_of(waiting), 0);
    EXPECT_NE(status_of(waiting), INT32_MIN) << "no reply to the realtime client\n" << s.log().substr(s.log().size() - 3000);
    EXPECT_EQ(r.call(15), 0);

    // Whatever the sockets still held is served; then the broken stream is a
    // failure, not the end of the data, and every reply comes.
    int32_t status = 0;
    unsigned served = 3;
    while ((status = a.call(5)) == 0)
        served++;
    ASSERT_LT(served, NPACKETS) << "the whole stream had arrived before the database stopped";
    EXPECT_NE(status, -6) << "a broken stream read as the end of the data after " << served << " events\n"
                          << s.log().substr(s.log().size() - 2000);
    EXPECT_NE(a.error_name(), "No Error");
    EXPECT_EQ(a.call(15), 0);
    EXPECT_EQ(b.call(15), 0);
    EXPECT_NE(b.select_kestrel(), 0);  // no database to connect to
    EXPECT_EQ(b.call(15), 0);

    // The same server, port and packet store again; it keeps its user, whose
    // password the start replaced.
    ASSERT_EQ(db_script("start " + db_dir() + " " + std::to_string(_store->port()) + " " +
                        std::to_string(getpid())),
              0);
    _store->sql("SET PASSWORD FOR '" + _store->env("ZQ_DB_USER") + "'@'127.0.0.1' = PASSWORD('" +
                _store->env("ZQ_DB_PASSWORD") + "');");
    for (Client *c : {&a, &b}) {
        ASSERT_EQ(c->select_kestrel(), 0) << s.log();
        ASSERT_EQ(c->call(4, ""), 0);
        ASSERT_EQ(c->call(7, "mag_cmd_accepted"), -1);  // no event yet, remembered for the replay
        ASSERT_EQ(c->call(5), 0);
        // The replay: the name, its NUL, then the item reply 12, 0, the value 1.
        const auto &r = c->last();
        std::string name(r.begin() + 8, r.begin() + 8 + 16);
        EXPECT_EQ(name, "mag_cmd_accepted");
        ASSERT_EQ(r.size(), 8u + 17 + 16);
        EXPECT_EQ(r.back(), 1);
    }
    Client c(s);
    EXPECT_EQ(c.select_kestrel(), 0);
    EXPECT_FALSE(contains(s.log(), "exiting on signal"));
    EXPECT_FALSE(contains(s.log(), "assertion"));
}

TEST(ClientFault, DisconnectInTheMiddleOfALargeReply)
{
    Server s(global(), true, _store->mission_section());
    // The first bytes of the list, then the client goes: by closing with the
    // rest unread (a reset), by a half close, and by an abortive close.
    for (int round = 0; round < 3; round++) {
        int pid;
        {
            Client big(s);
            pid = wait_client(s, static_cast<size_t>(round) + 1);
            ASSERT_EQ(big.select_kestrel(), 0) << s.log();
            big.wire().send_request(1, "TAGS");
            auto head = big.wire().read_bytes(4096, 120000);  // the list takes a while to build
            ASSERT_EQ(head.size(), 4096u);
            uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
            EXPECT_GT(len, 200000u);
            if (round == 1)
                shutdown(big.wire().fd(), SHUT_WR);
            linger lg{1, 0};
            if (round == 2)
                setsockopt(big.wire().fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        EXPECT_TRUE(gone(pid)) << "client process " << pid << " lingers in state " << process_state(pid);
    }
    EXPECT_TRUE(s.wait_log("shutting down server with pid: " + std::to_string(client_pids(s).back())));
    // A reset client is noticed by the write of the rest of the reply.
    EXPECT_TRUE(contains(s.log(), "error(zqproto.cpp): Connection reset by peer (line ") ||
                contains(s.log(), "error(zqproto.cpp): Broken pipe (line "));
    EXPECT_FALSE(contains(s.log(), "exiting on signal"));
    Client other(s);
    EXPECT_EQ(other.call(15), 0);
    EXPECT_EQ(other.select_kestrel(), 0);
}

// True when the server ended the connection within 5 s: an orderly end,
// or a reset when it left bytes of ours unread.
bool ended(Wire &w)
{
    pollfd p{w.fd(), POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0)
        return false;
    uint8_t b;
    return recv(w.fd(), &b, 1, MSG_PEEK) <= 0;
}

// Bytes after which the server must end the connection at once.
struct Garbage {
    const char *what;
    std::vector<uint8_t> bytes;
    const char *line;  // the log line that says why
};

TEST(ClientFault, GarbageAndOversizedFramesEndTheConnection)
{
    Server s(global(), true, _store->mission_section());
    std::vector<uint8_t> huge = {0x7f, 0xff, 0xff, 0xff, 0x03};
    huge.resize(70000, 'x');
    const Garbage cases[] = {
        {"text instead of frames", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}, "request too large\n"},
        {"length 1,026", {0x00, 0x00, 0x04, 0x02, 0x03}, "request too large\n"},
        {"length 0", {0x00, 0x00, 0x00, 0x00, 0x0f}, "request too large\n"},
        {"huge length and its bytes", huge, "request too large\n"},
        {"code 0", {0x00, 0x00, 0x00, 0x01, 0x00}, "unknown command: 0\n"},
        {"code 255 with payload", {0x00, 0x00, 0x00, 0x03, 0xff, 0x01, 0x02}, "unknown command: 255\n"},
        {"set position with 3 bytes", {0x00, 0x00, 0x00, 0x04, 0x0e, 0x3f, 0xf0, 0x00}, "shutting down server"},
        {"time range with 8 bytes", {0x00, 0x00, 0x00, 0x09, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}, "shutting down server"},
    };
    size_t n = 0;
    for (const Garbage &g : cases) {
        Client c(s);
        int pid = wait_client(s, ++n);
        c.select_kestrel();
        try {
            c.wire().send_bytes(g.bytes);
        } catch (const std::exception &) {
            // The server may end the connection before everything is sent.
        }
        EXPECT_TRUE(ended(c.wire())) << g.what;
        EXPECT_TRUE(gone(pid)) << g.what;
        EXPECT_TRUE(contains(s.log(), g.line)) << g.what;
    }
    Client other(s);
    EXPECT_EQ(other.call(15), 0);
}

TEST(ClientFault, HalfAFrameThenSilenceWaitsIdleUntilTheWatchdog)
{
    Server s(global("timeout = 2\n"), true, _store->mission_section());
    // Half a header, and a whole header with half its payload; the one
    // without connect phase 2 has no watchdog.
    Client half_header(s), half_payload(s), unwatched(s);
    int pids[3];
    for (int i = 0; i < 3; i++)
        pids[i] = wait_client(s, static_cast<size_t>(i) + 1);
    ASSERT_EQ(half_header.call(22, "x"), 0);
    ASSERT_EQ(half_payload.call(22, "x"), 0);
    ASSERT_EQ(half_payload.select_kestrel(), 0);
    half_header.wire().send_bytes({0x00, 0x00, 0x00});
    half_payload.wire().send_bytes({0x00, 0x00, 0x00, 0x20, 0x08, 'm', 'a', 'g'});
    unwatched.wire().send_bytes({0x00, 0x00});

    long before = cpu_ticks(pids[2]);
    EXPECT_TRUE(half_header.wire().closed(6000));
    EXPECT_TRUE(half_payload.wire().closed(6000));
    EXPECT_TRUE(gone(pids[0]));
    EXPECT_TRUE(gone(pids[1]));
    EXPECT_TRUE(contains(s.log(), "watchdog timeout\n"));
    // Waiting for the rest of a frame costs no CPU time.
    EXPECT_LE(cpu_ticks(pids[2]) - before, 5);
    EXPECT_FALSE(unwatched.wire().closed(100));
    EXPECT_NE(process_state(pids[2]), 0);
    // The rest of the frame completes the request.
    unwatched.wire().send_bytes({0x00, 0x01, 0x0f});
    auto reply = unwatched.wire().read_reply();
    EXPECT_EQ(status_of(reply), 0);
}

TEST(SignalFault, TermWhileClientsAreBusy)
{
    Server s(global(), true, _store->mission_section());
    constexpr int NCLIENTS = 6;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<int> pids;
    for (int i = 0; i < NCLIENTS; i++) {
        clients.push_back(std::make_unique<Client>(s));
        pids.push_back(wait_client(s, static_cast<size_t>(i) + 1));
        ASSERT_EQ(clients.back()->select_kestrel(), 0) << s.log();
        ASSERT_EQ(clients.back()->call(4, ""), 0);
        ASSERT_EQ(clients.back()->call(8, "mag_temp_electronics"), -1);
    }
    // Every client steps as fast as it can until told to stop; a terminated
    // one sees its connection end, the others go on. Stepping is bounded by
    // time, not by a count, so that a fast machine cannot finish early.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<int>> steps(NCLIENTS);
    std::vector<int32_t> ends(NCLIENTS, 0);
    std::vector<std::thread> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < NCLIENTS; i++)
        threads.emplace_back([&, i] {
            Client &c = *clients[static_cast<size_t>(i)];
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                int32_t st = INT32_MIN;
                try {
                    st = c.call(5);
                } catch (const std::exception &) {
                    // the connection ended while the request was sent
                }
                if (st != 0) {
                    ends[static_cast<size_t>(i)] = st;
                    return;
                }
                steps[static_cast<size_t>(i)]++;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.stop(SIGTERM), 1);  // the listener ends; its clients are their own
    for (int i = 0; i < NCLIENTS / 2; i++) {
        kill(pids[static_cast<size_t>(i)], SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < NCLIENTS / 2; i++)
        threads[static_cast<size_t>(i)].join();
    std::vector<int> before;
    for (int i = NCLIENTS / 2; i < NCLIENTS; i++)
        before.push_back(steps[static_cast<size_t>(i)]);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    for (int i = NCLIENTS / 2; i < NCLIENTS; i++)
        threads[static_cast<size_t>(i)].join();
    for (int i = 0; i < NCLIENTS; i++) {
        if (i < NCLIENTS / 2) {
            EXPECT_EQ(ends[static_cast<size_t>(i)], INT32_MIN) << "client " << i << " was not ended";
            EXPECT_TRUE(gone(pids[static_cast<size_t>(i)], 5000, true)) << "client " << i << " hangs on SIGTERM";
        } else {
            EXPECT_EQ(ends[static_cast<size_t>(i)], 0) << "client " << i;
            // it was still being served after the others were gone
            EXPECT_GT(steps[static_cast<size_t>(i)], before[static_cast<size_t>(i - NCLIENTS / 2)]) << "client " << i;
            kill(pids[static_cast<size_t>(i)], SIGTERM);
            EXPECT_TRUE(gone(pids[static_cast<size_t>(i)], 5000, true));
        }
    }
    EXPECT_TRUE(contains(s.log(), "exiting on signal (15)\n"));
}

TEST(LogFault, LogFileThatCannotBeOpened)
{
    zqtest::TempDir dir;
    // A directory, a path below a file, a name too long for the system.
    const std::string cases[] = {dir.path(), dir.write("plain", "x") + "/zqlibd.log",
                                 dir.path() + "/" + std::string(300, 'l')};
    for (const std::string &path : cases) {
        Server s("log file = " + path + "\n", false);
        auto r = zqtest::run_zqlibd({"-d", "-c", s.conf_path()});
        EXPECT_EQ(r.status, 255) << path;
        // The reason is the last line, on standard output.
        EXPECT_TRUE(contains(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "main error(log.cpp): "))
            << r.out;
    }

    // A log file removed while the server runs: its clients keep logging to
    // what they have open and are served.
    Server s(global("log file = " + dir.file("zqlibd.log") + "\n"), true, _store->mission_section());
    ASSERT_EQ(unlink(dir.file("zqlibd.log").c_str()), 0);
    Client c(s);
    EXPECT_EQ(c.select_kestrel(), 0);
    EXPECT_EQ(c.call(15), 0);
}

}  // namespace
