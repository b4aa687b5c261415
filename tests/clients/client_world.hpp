// What the client tests talk to: a throwaway packet store with four kestrel
// housekeeping packets of known contents, the sample definitions plus a few
// test items (a float, vectors of every numeric type, texts that need
// quoting, an item valid only in some events), and a real zqlibd serving
// them. Also a helper that runs a program and collects what it printed.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrel_store.hpp"

extern char **environ;

namespace zqtest {

// 2024-01-01T00:00:00Z as UR8 days.
constexpr double DAY_2024 = 15340.0;

// The items the sample definitions lack: a float, a vector of each numeric
// type (the two 12-bit supply monitors), texts with a quote, a comma, a line
// break and a backslash, and an item defined only for events whose command
// counter is above 2.
inline const char *const CLIENT_TEST_ITEMS = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE definitions SYSTEM "../../../../zqlibd.dtd">
<definitions>
  <extract name="test_monitors" type="long" base="18" offset="4" width="12" eskip="4" nelem="2"/>
  <item name="test_monitors_f" type="float" value="test_monitors * 0.5"/>
  <item name="test_monitors_d" type="double" value="test_monitors * 0.25"/>
  <item name="test_temp_f" type="float" value="mag_temp_electronics_raw * 0.25"/>
  <item name="test_note" string="say &quot;hi&quot;, world"/>
  <item name="test_lines" string="a&#10;b\c"/>
  <item name="test_late" type="long" valid="mag_cmd_accepted .gt. 2" value="mag_cmd_accepted * 10"/>
</definitions>
)";

// Packet i (1 to 4): SCET 2024-01-01 plus i quarter days, commands accepted
// i, electronics temperature -512 + 100 i counts, opcodes MAG_SET_MODE,
// MAG_SET_RANGE, MAG_SET_RATE, MAG_HEATER, supply monitors 1000 + i and
// 2000 + i, coarse clock 4294967296 - i. Tags: pass1 = {1, 2}, pass2 = {3,
// 4}, calib = none.
inline HkPacket client_packet(unsigned i)
{
    static const uint16_t OPCODES[] = {0x4D01, 0x4D02, 0x4D03, 0x4D10};
    HkPacket p;
    p.seq = i;
    p.scet = DAY_2024 + 0.25 * i;
    p.accepted = static_cast<uint8_t>(i);
    p.temp_electronics = static_cast<int16_t>(-512 + 100 * static_cast<int>(i));
    p.opcode = OPCODES[(i - 1) % 4];
    p.p5v = static_cast<uint16_t>(1000 + i);
    p.n5v = static_cast<uint16_t>(2000 + i);
    p.sclk = static_cast<uint32_t>(4294967296ull - i);
    return p;
}

class ClientWorld {
public:
    explicit ClientWorld(const std::string &global_extra = "")
    {
        std::vector<HkPacket> packets;
        for (unsigned i = 1; i <= 4; i++)
            packets.push_back(client_packet(i));
        store_.add(packets);
        store_.tag("pass1", {1, 2});
        store_.tag("pass2", {3, 4});
        store_.tag("calib", {});
        namespace fs = std::filesystem;
        fs::copy(std::string(ZQ_SOURCE_DIR) + "/config/definitions", defs_.path(), fs::copy_options::recursive);
        defs_.write("kestrel/common/mag/hk/client_test.xml", CLIENT_TEST_ITEMS);
        server_ = std::make_unique<Server>("config root = " + defs_.path() + "\nserver root = " + ZQ_TEST_BIN_DIR +
                                               "\ndb poll interval = 100\n" + global_extra,
                                           true, store_.mission_section());
    }

    const KestrelStore &store() const { return store_; }
    Server &server() { return *server_; }
    uint16_t port() const { return server_->port(); }

private:
    KestrelStore store_;
    TempDir defs_;
    std::unique_ptr<Server> server_;
};

// Runs a program with extra environment entries; its output goes through
// files, so a large output cannot block it.
inline RunResult run_program(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
{
    TempDir dir;
    std::string out = dir.file("out"), err = dir.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char **e = environ; *e; e++)
        env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return {-1, "", std::string("cannot run ") + args[0]};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(out), read_file(err)};
}

}  // namespace zqtest
