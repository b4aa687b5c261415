/*
 * Writes configuration text into a temporary directory and drives config_init over it, checking
 * its return code, the lines it logs and the global _config it leaves behind; then looks missions
 * up through config_get_mission_cfg and config_set_server_name. The cases show -3 when the file
 * cannot be opened, -4 when parsing fails, -5 when required settings or missions are missing, and
 * 0 on success. _config is expected to be null exactly when the code is nonzero. Each load clears
 * the captured log first, so a case sees only its own lines.
 */
#include "config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// The four db settings that the "mission settings missing" case shows are required for a mission.
const std::string MISSION = "[alpha]\ndb username = zq\ndb password = pw\ndb name = alpha\ndb host = 127.0.0.1\n";
// Supplies port, whose absence otherwise draws a warning.
const std::string GLOBAL = "[global]\nport = 5009\n";

struct Loaded {
    int rc;
    std::string log;
};

// Loads a configuration file with the given text; _config stays for the test.
class ConfigTest : public ::testing::Test {
protected:
    // Rewrites the same file name in the same directory on each call, after clearing the log.
    Loaded load(const std::string &text)
    {
        log.clear();
        int rc = config_init(dir.write("zizuz_server.conf", text).c_str());
        return {rc, log.text()};
    }
    zqtest::TempDir dir;
    zqtest::LogCapture log;
};

struct Case {
    const char *name;
    std::string text;
    int rc;
    std::vector<std::string> lines;  // each must appear in the log
};

TEST_F(ConfigTest, TableOfFiles)
{
    // The cases pin down lexical behaviour. A carriage return, a final comment without a newline,
    // an '@', a blank after '[' and an upper-case keyword all fail as unexpected $undefined, and a
    // value missing at the end of a line takes the next word.
    const Case cases[] = {
        {"comments only", "# nothing here\n\n   \t\n# more\n", -5,
         {"warning(config.cpp): required parameter not defined: port\n",
          "error(config.cpp): no missions defined\n", "error(config.cpp): invalid configuration file\n"}},
        {"empty file", "", -5, {"no missions defined\n"}},
        {"capital Global opens a mission", "[Global]\nport = 5009\n", -4,
         {"error(config.cpp): yacc error: syntax error, unexpected $undefined\n",
          "error(config.cpp): unable to parse configuration file\n"}},
        {"blank after opening bracket", "[ alpha]\n", -4, {"unexpected $undefined\n"}},
        {"keyword without equals", "[global]\nport 5009\n", -4,
         {"yacc error: syntax error, unexpected VALUE, expecting '='\n"}},
        {"two equals", "[global]\nport = = 5\n", -4,
         {"yacc error: syntax error, unexpected '=', expecting VALUE\n"}},
        {"value missing at end of file", "[global]\nport =", -4,
         {"yacc error: syntax error, unexpected $end, expecting VALUE\n"}},
        {"port 65536", "[global]\nport = 65536\n" + MISSION, -4, {"error(config_parser.y): invalid port: 65536\n"}},
        {"missing value takes the next word", "[global]\nport =\ntimeout = 5\n", -4,
         {"invalid port: timeout\n"}},
        {"password stops at a commercial at", GLOBAL + "[alpha]\ndb password = se@cret\n", -4,
         {"unexpected $undefined\n"}},
        {"carriage returns", "[global]\r\nport = 5009\r\n" + MISSION, -4, {"unexpected $undefined\n"}},
        {"last comment without newline", GLOBAL + MISSION + "# end", -4, {"unexpected $undefined\n"}},
        {"duplicate section", GLOBAL + MISSION + MISSION, -4,
         {"error(config_parser.y): duplicate sections are illegal: alpha\n"}},
        {"poll interval without digits", "[global]\ndb poll interval = abc\n", -4,
         {"error(config_parser.y): failed to parse integer: abc\n"}},
        {"mission keyword in global section", "[global]\ndb host = x\n", -4, {"unexpected $undefined\n"}},
        {"upper-case keyword", "[global]\nPORT = 1\n", -4, {"unexpected $undefined\n"}},
        {"mission settings missing", GLOBAL + "[alpha]\n", -5,
         {"required parameter not defined: db username\n", "required parameter not defined: db password\n",
          "required parameter not defined: db name\n", "required parameter not defined: db host\n"}},
        {"db port zero", GLOBAL + MISSION + "db port = 0\n", -4, {"error(config_parser.y): invalid db port: 0\n"}},
        {"db port too large", GLOBAL + MISSION + "db port = 65536\n", -4, {"invalid db port: 65536\n"}},
        {"db port with letters", GLOBAL + MISSION + "db port = 33x\n", -4, {"invalid db port: 33x\n"}},
        {"minimal valid file", GLOBAL + MISSION, 0,
         {"warning(config.cpp): database polling interval too short. raising to 100ms.\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded r = load(c.text);
        EXPECT_EQ(r.rc, c.rc);
        for (const auto &line : c.lines)
            EXPECT_NE(r.log.find(line), std::string::npos) << "missing: " << line << "log:\n" << r.log;
        EXPECT_EQ(_config == nullptr, c.rc != 0);
    }
}

TEST_F(ConfigTest, PortConversion)
{
    // -1 reads as 65535, 70000 as 4464 (70000 - 65536), and the letters after 5009 are dropped.
    const std::pair<const char *, uint16_t> cases[] = {{"-1", 65535}, {"5009abc", 5009}, {"70000", 4464}};
    for (auto [text, port] : cases) {
        ASSERT_EQ(load("[global]\nport = " + std::string(text) + "\n" + MISSION).rc, 0) << text;
        EXPECT_EQ(_config->port, port) << text;
    }
}

TEST_F(ConfigTest, SettingsAndDefaults)
{
    // This text checks a tab before a comment, trailing blanks, a password with punctuation and a
    // blank, and a section header followed by a setting on the same line.
    ASSERT_EQ(load("[global]\nport = 6000\ntimeout = 600\t# ten minutes\n"
                   "db poll interval = 250\n"
                   "[alpha]\ndb host = my host   # trailing blanks go\n"
                   "db username = zq\ndb password = a-b.c/d_e f\ndb name = alpha\n"
                   "spacecraft common dir = common\n"
                   "[global] port = 6001\n")
                  .rc,
              0);
    EXPECT_EQ(_config->port, 6001);  // a later setting wins
    EXPECT_EQ(_config->timeout, 600);
    // Stored as 1000 times the number written.
    EXPECT_EQ(_config->db_poll_interval, 250000);
    // Lookup ignores case: "ALPHA" finds [alpha].
    mission_cfg *m = config_get_mission_cfg("ALPHA");
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->db_host, "my host");
    EXPECT_STREQ(m->db_password, "a-b.c/d_e f");
    EXPECT_STREQ(m->sc_common_dir, "common");
    EXPECT_EQ(m->db_port, DEFAULT_DB_PORT);

    // Without "server root" the roots come from the running executable.
    char exe[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free and exe[n] ends the string; the
    // expected directories derive from the test binary's own path.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = '\0';
    std::string dir = std::string(exe).substr(0, std::string(exe).rfind('/'));
    EXPECT_EQ(std::string(_config->module_dir), dir + "/modules");
    EXPECT_EQ(std::string(_config->config_root), dir + "/../config/definitions");
}

TEST_F(ConfigTest, ServerRootMovesTheModuleDirectory)
{
    // server root sets module_dir to <root>/modules, and config root is taken as given.
    ASSERT_EQ(load("[global]\nserver root = /opt/zq\nconfig root = /srv/defs\nport = 1\n" + MISSION +
                   "db port = 3307\n")
                  .rc,
              0);
    EXPECT_STREQ(_config->module_dir, "/opt/zq/modules");
    EXPECT_STREQ(_config->config_root, "/srv/defs");
    EXPECT_EQ(config_get_mission_cfg("alpha")->db_port, 3307);
}

TEST_F(ConfigTest, MissionLookup)
{
    ASSERT_EQ(load(GLOBAL + MISSION + "[ALPHA]\ndb username = u\ndb password = p\ndb name = upper\ndb host = h\n" +
                   "[beta/192.0.2.7]\ndb username = u\ndb password = p\ndb name = scoped\ndb host = h\n" +
                   "[beta]\ndb username = u\ndb password = p\ndb name = plain\ndb host = h\n" +
                   "[gamma ]\ndb username = u\ndb password = p\ndb name = g\ndb host = h\n")
                  .rc,
              0);
    // Names differing only in case both load; a lookup finds the one read last.
    EXPECT_STREQ(config_get_mission_cfg("alpha")->db_name, "upper");
    EXPECT_STREQ(config_get_mission_cfg("beta")->db_name, "plain");
    // Once the server name is set, a section whose name after the slash matches it is preferred,
    // with the mission part still matched regardless of case. Missions without such a section,
    // like alpha, fall back to the plain one.
    config_set_server_name("192.0.2.7");
    EXPECT_NE(log.text().find("debug(config.cpp): setting server_name to: 192.0.2.7\n"), std::string::npos);
    EXPECT_STREQ(config_get_mission_cfg("Beta")->db_name, "scoped");
    EXPECT_STREQ(config_get_mission_cfg("alpha")->db_name, "upper");
    // A blank before the closing bracket belongs to the name.
    EXPECT_EQ(config_get_mission_cfg("gamma"), nullptr);
    EXPECT_NE(log.text().find("error(config.cpp): no mission named gamma defined\n"), std::string::npos);
    EXPECT_NE(config_get_mission_cfg("gamma "), nullptr);
}

TEST_F(ConfigTest, UnopenableFile)
{
    log.clear();
    EXPECT_EQ(config_init(dir.file("missing.conf").c_str()), -3);
    EXPECT_EQ(_config, nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find("debug(config.cpp): lex using config file: " + dir.file("missing.conf") + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("error(config.cpp): unable to open config file: " + dir.file("missing.conf") + "\n"),
              std::string::npos);
    // The errno text is logged after the open failure.
    EXPECT_NE(text.find("error(config.cpp): No such file or directory (line "), std::string::npos);
}

TEST_F(ConfigTest, SearchFindsTheFileThroughTheEnvironment)
{
    dir.write("config/zizuz_server.conf", GLOBAL + MISSION);
    // With no path given, config_init looks for config/zizuz_server.conf under this variable. It
    // is unset before asserting, so a failure cannot leave it set for later tests.
    setenv("ZIzuz_RAD_Home", dir.path().c_str(), 1);
    log.clear();
    int rc = config_init(nullptr);
    unsetenv("ZIzuz_RAD_Home");
    ASSERT_EQ(rc, 0) << log.text();
    const std::string path = dir.path() + "/config/zizuz_server.conf";
    EXPECT_NE(log.text().find("debug(config.cpp): trying " + path + "\n"), std::string::npos);
    EXPECT_NE(log.text().find("debug(config.cpp): found config file at " + path + "\n"), std::string::npos);
}

TEST_F(ConfigTest, ReloadingStartsFromAFreshScanner)
{
    // A failed parse in the middle of a value must not leave the scanner in
    // the value state for the next file.
    EXPECT_EQ(load("[global]\nport = 1 @\n").rc, -4);
    EXPECT_EQ(load(GLOBAL + MISSION).rc, 0);
}

}  // namespace
