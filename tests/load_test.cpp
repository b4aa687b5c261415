// Load: 200 clients connected at once, each in its own connection and so in
// its own client process, selecting a domain and a stream and stepping
// through every event with prefetched items. All are served with the right
// values, and the listener ends as it began: no children left, no zombies,
// no more descriptors and no more memory than before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrel_store.hpp"
#include "session_client.hpp"
#include "test_support.hpp"

namespace {

using namespace zqtest;

constexpr int NCLIENTS = 200;
constexpr unsigned NPACKETS = 12;

int16_t temp_raw(unsigned seq)
{
    return static_cast<int16_t>(-512 + 37 * static_cast<int>(seq));
}

// Entries of /proc/pid/fd.
int descriptors(int pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// A field of /proc/pid/status in kB.
long status_kb(int pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return atol(line.c_str() + field.size() + 1);
    return -1;
}

// The children of pid, with their state letters.
std::vector<std::pair<int, char>> children(int pid)
{
    std::vector<std::pair<int, char>> out;
    DIR *d = opendir("/proc");
    while (const dirent *e = readdir(d)) {
        int child = atoi(e->d_name);
        if (child <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat))
            continue;
        auto paren = stat.rfind(')');
        if (paren == std::string::npos)
            continue;
        char state = stat[paren + 2];
        int ppid = atoi(stat.c_str() + paren + 4);
        if (ppid == pid)
            out.emplace_back(child, state);
    }
    closedir(d);
    return out;
}

double be_double(const uint8_t *p)
{
    uint64_t bits = be64(p);
    double d;
    memcpy(&d, &bits, sizeof d);
    return d;
}

// Checks one find-event reply: the remembered items newest first, each its
// name, NUL and item reply. Returns what is wrong, or nothing.
std::string check_event(const std::vector<uint8_t> &r, unsigned seq)
{
    const std::string temp = "mag_temp_electronics", accepted = "mag_cmd_accepted";
    const size_t size = 8 + temp.size() + 1 + 16 + accepted.size() + 1 + 16;
    if (r.size() != size || status_of(r) != 0)
        return "reply of " + std::to_string(r.size()) + " bytes, status " + std::to_string(status_of(r));
    size_t at = 8;
    if (std::string(reinterpret_cast<const char *>(&r[at])) != temp)
        return "first entry is not " + temp;
    at += temp.size() + 1;
    double t = be_double(&r[at + 8]);
    if (status_of({r.begin() + static_cast<long>(at), r.end()}) != 0 ||
        t != static_cast<double>(temp_raw(seq)) * 0.01)
        return "temperature " + std::to_string(t) + " for packet " + std::to_string(seq);
    at += 16;
    if (std::string(reinterpret_cast<const char *>(&r[at])) != accepted)
        return "second entry is not " + accepted;
    at += accepted.size() + 1;
    int64_t a = static_cast<int64_t>(be64(&r[at + 8]));
    if (a != seq)
        return "accepted " + std::to_string(a) + " for packet " + std::to_string(seq);
    return "";
}

// One client's whole session; what went wrong, or nothing.
std::string session(Client &c, int index)
{
    c.timeout_ms = 180000;  // 200 processes share the machine
    if (c.call(22, "phase 2") != 0)
        return "connect";
    std::string domain = std::string("2.1 kestrel kestrel") + (index % 2 ? "2" : "1") + " mag hk";
    if (int32_t st = c.call(3, domain); st != 0)
        return "select domain: " + std::to_string(st);
    // All packets, the odd ones by their tag, or those from SCET 15 on.
    std::vector<unsigned> seqs;
    int32_t st = 0;
    if (index % 3 == 0) {
        st = c.call(4, "");
        for (unsigned s = 1; s <= NPACKETS; s++)
            seqs.push_back(s);
    } else if (index % 3 == 1) {
        st = c.call(4, "odd");
        for (unsigned s = 1; s <= NPACKETS; s += 2)
            seqs.push_back(s);
    } else {
        uint8_t range[16] = {0x40, 0x2e};  // 15.0, then 0: no end
        st = c.call(16, std::string(reinterpret_cast<char *>(range), sizeof range));
        for (unsigned s = 5; s <= NPACKETS; s++)
            seqs.push_back(s);
    }
    if (st != 0)
        return "select stream: " + std::to_string(st);
    // Remembered before any event, replayed with every one.
    if (c.call(7, "mag_cmd_accepted") != -1 || c.call(8, "mag_temp_electronics") != -1)
        return "items before the first event";
    for (unsigned seq : seqs) {
        if (c.call(5) != 0)
            return "find event for packet " + std::to_string(seq) + ": " + std::to_string(status_of(c.last()));
        if (std::string wrong = check_event(c.last(), seq); !wrong.empty())
            return wrong;
    }
    if (int32_t end = c.call(5); end != -6)
        return "past the end: " + std::to_string(end);
    return "";
}

TEST(Load, TwoHundredClientsAtOnce)
{
    KestrelStore store;
    std::vector<HkPacket> packets;
    for (unsigned i = 1; i <= NPACKETS; i++) {
        HkPacket p;
        p.seq = i;
        p.scet = 10.0 + i;
        p.accepted = static_cast<uint8_t>(i);
        p.temp_electronics = temp_raw(i);
        packets.push_back(p);
    }
    store.add(packets);
    store.tag("odd", {1, 3, 5, 7, 9, 11});
    Server s(KestrelStore::global_section(), true, store.mission_section());
    const int listener = s.pid();

    // A first session raises the database's connection limit (the daemon
    // does at every connect) above the 151 a fresh server allows, and lets
    // the listener reach its steady state.
    {
        Client first(s);
        ASSERT_EQ(first.select_kestrel(), 0) << s.log();
    }
    for (int i = 0; i < 500 && !children(listener).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(children(listener).empty());
    const int fds_before = descriptors(listener);
    const long rss_before = status_kb(listener, "VmRSS");
    const long vm_before = status_kb(listener, "VmSize");

    std::vector<std::unique_ptr<Client>> clients(NCLIENTS);
    std::vector<std::string> failures(NCLIENTS);
    std::barrier all_connected(NCLIENTS);
    std::vector<std::thread> threads;
    for (int i = 0; i < NCLIENTS; i++)
        threads.emplace_back([&, i] {
            auto n = static_cast<size_t>(i);
            try {
                clients[n] = std::make_unique<Client>(s);
            } catch (const std::exception &e) {
                failures[n] = e.what();
            }
            all_connected.arrive_and_wait();
            if (!clients[n])
                return;
            try {
                failures[n] = session(*clients[n], i);
            } catch (const std::exception &e) {
                failures[n] = e.what();
            }
        });
    // Every client is connected, and so has a process of its own, at once.
    for (int i = 0; i < 3000 && children(listener).size() < NCLIENTS; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(children(listener).size(), static_cast<size_t>(NCLIENTS));
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < NCLIENTS; i++)
        EXPECT_EQ(failures[static_cast<size_t>(i)], "") << "client " << i;
    clients.clear();

    // Every client process ends and is reaped.
    for (int i = 0; i < 3000 && !children(listener).empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto left = children(listener);
    EXPECT_TRUE(left.empty()) << left.size() << " children left, the first " << left[0].first << " in state "
                              << left[0].second;
    EXPECT_EQ(descriptors(listener), fds_before);
    EXPECT_LE(status_kb(listener, "VmSize"), vm_before);
    EXPECT_LE(status_kb(listener, "VmRSS") - rss_before, 256) << "kB more resident memory";
    EXPECT_FALSE(contains(s.log(), "exiting on signal"));
    EXPECT_EQ(s.stop(SIGTERM), 1);
}

}  // namespace
