#include "fsscan.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config.hpp"
#include "test_support.hpp"
#include "xalloc.hpp"

namespace {

namespace fs = std::filesystem;

const std::string SCAN_ROOT = std::string(ZQ_SOURCE_DIR) + "/tests/fixtures/scan";

// A domain whose names the test owns.
struct Domain {
    std::string mission, spacecraft, instrument, event;
    msie tuple() { return {mission.data(), spacecraft.data(), instrument.data(), event.data()}; }
};

// The paths a scan visited, relative to the root; the callback stops the
// scan on the file named stop_at.
struct Visits {
    std::string root;
    std::vector<std::string> paths;
    std::string stop_at;
};

int32_t record(const char *path, void *context)
{
    auto *v = static_cast<Visits *>(context);
    std::string p = path;
    EXPECT_EQ(p.rfind(v->root + "/", 0), 0u) << p;
    p = p.substr(v->root.size() + 1);
    v->paths.push_back(p);
    return p == v->stop_at ? 7 : 0;
}

size_t count_lines(const std::string &log, const std::string &level)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find(" " + level + "(", pos)) != std::string::npos; pos++)
        n++;
    return n;
}

class Scan : public ::testing::Test {
protected:
    void SetUp() override
    {
        _config->config_root = xstrdup(SCAN_ROOT.c_str());
        new_mission_cfg("m")->sc_common_dir = xstrdup("c");
    }
    Visits visits() const { return Visits{_config->config_root, {}, ""}; }

    zqtest::LogCapture log;
    Domain domain{"m", "s", "i", "e"};
};

// Within one directory the listing order is the platform's, so the event
// directory's two files are compared as a set.
TEST_F(Scan, ItemsVisitRootDownToEventAndOnlyDefinitionFiles)
{
    Visits v = visits();
    msie m = domain.tuple();
    ASSERT_EQ(fsscan_items(&m, record, &v), 0);
    ASSERT_EQ(v.paths.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(v.paths.begin(), v.paths.begin() + 4),
              (std::vector<std::string>{"root.xml", "m/mission.xml", "m/s/spacecraft.xml",
                                        "m/s/i/instrument.xml"}));
    // DEFS.XML, .hidden.xml, the directory more.xml, the link to a directory,
    // other suffixes and everything in subdirectories are passed over; the
    // link to a regular file is visited.
    EXPECT_EQ(std::set<std::string>(v.paths.begin() + 4, v.paths.end()),
              (std::set<std::string>{"m/s/i/e/event.xml", "m/s/i/e/defs.xml"}));
    // The dangling link cannot be examined: one error line, no failure.
    std::string text = log.text();
    EXPECT_EQ(count_lines(text, "error"), 1u) << text;
    EXPECT_NE(text.find("No such file or directory (line "), std::string::npos);
    EXPECT_EQ(count_lines(text, "warning"), 0u) << text;
}

TEST_F(Scan, CommonItemsAndEventsVisitTheirRows)
{
    msie m = domain.tuple();
    Visits common = visits();
    ASSERT_EQ(fsscan_common_items(&m, record, &common), 0);
    EXPECT_EQ(common.paths,
              (std::vector<std::string>{"m/c/common.xml", "m/c/i/cinstrument.xml", "m/c/i/e/cevent.xml"}));

    Visits events = visits();
    ASSERT_EQ(fsscan_events(&m, record, &events), 0);
    EXPECT_EQ(events.paths,
              (std::vector<std::string>{"m/s/i/instrument.xml", "m/mission.xml", "m/c/i/cinstrument.xml"}));
}

TEST_F(Scan, MissionWithoutCommonDirectory)
{
    mission_cfg *cfg = config_get_mission_cfg("m");
    xfree(cfg->sc_common_dir);
    cfg->sc_common_dir = nullptr;

    msie m = domain.tuple();
    Visits common = visits();
    ASSERT_EQ(fsscan_common_items(&m, record, &common), 0);
    EXPECT_TRUE(common.paths.empty());
    EXPECT_NE(log.text().find("no common dir, skipping\n"), std::string::npos);

    Visits events = visits();
    ASSERT_EQ(fsscan_events(&m, record, &events), 0);
    EXPECT_EQ(events.paths, (std::vector<std::string>{"m/s/i/instrument.xml", "m/mission.xml"}));
}

TEST_F(Scan, UnconfiguredMissionVisitsNothing)
{
    Domain d{"nomission", "s", "i", "e"};
    msie m = d.tuple();
    for (auto scan : {fsscan_common_items, fsscan_events}) {
        log.clear();
        Visits v = visits();
        EXPECT_EQ(scan(&m, record, &v), -1);
        EXPECT_TRUE(v.paths.empty());
        std::string text = log.text();
        EXPECT_NE(text.find("no mission named nomission defined\n"), std::string::npos);
        EXPECT_NE(text.find("no config for mission: nomission\n"), std::string::npos);
    }
}

TEST_F(Scan, MissingDirectoriesAreWarningsNotFailures)
{
    Domain d{"nomission", "nosc", "noinst", "noevent"};
    msie m = d.tuple();
    Visits v = visits();
    ASSERT_EQ(fsscan_items(&m, record, &v), 0);
    EXPECT_EQ(v.paths, std::vector<std::string>{"root.xml"});
    std::string text = log.text();
    // Two warning lines for each of the four missing directories.
    EXPECT_EQ(count_lines(text, "warning"), 8u) << text;
    EXPECT_NE(text.find("No such file or directory (line "), std::string::npos);
    EXPECT_NE(text.find(SCAN_ROOT + "/nomission/nosc/noinst/noevent\n"), std::string::npos);
}

TEST_F(Scan, FailingCallbackStopsTheWholeScan)
{
    msie m = domain.tuple();
    Visits v = visits();
    v.stop_at = "m/mission.xml";
    EXPECT_EQ(fsscan_items(&m, record, &v), -1);
    EXPECT_EQ(v.paths, (std::vector<std::string>{"root.xml", "m/mission.xml"}));

    Visits e = visits();
    e.stop_at = "m/s/i/instrument.xml";
    EXPECT_EQ(fsscan_events(&m, record, &e), -1);
    EXPECT_EQ(e.paths, std::vector<std::string>{"m/s/i/instrument.xml"});
}

// Names come from clients: none of them may form a path at all, so nothing
// is visited and not even a missing directory is reported.
TEST_F(Scan, UnsafeNamesAreRefusedBeforeAnyPathIsFormed)
{
    for (const char *bad : {"", ".", "..", "a/b", "../m", "/", "m/"}) {
        for (int position = 0; position < 4; position++) {
            Domain d = domain;
            std::string *names[] = {&d.mission, &d.spacecraft, &d.instrument, &d.event};
            *names[position] = bad;
            msie m = d.tuple();
            for (auto scan : {fsscan_items, fsscan_common_items, fsscan_events}) {
                log.clear();
                Visits v = visits();
                EXPECT_EQ(scan(&m, record, &v), -1) << bad << " at " << position;
                EXPECT_TRUE(v.paths.empty());
                std::string text = log.text();
                EXPECT_NE(text.find("refusing unsafe domain name: \"" + std::string(bad) + "\"\n"),
                          std::string::npos)
                    << text;
                EXPECT_EQ(count_lines(text, "warning"), 0u) << text;
                EXPECT_EQ(count_lines(text, "error"), 1u) << text;
            }
        }
    }
}

TEST_F(Scan, DirectoryPathThatDoesNotFitIsRefused)
{
    std::string long_name(400, 'x');
    new_mission_cfg(long_name.c_str())->sc_common_dir = xstrdup("c");
    Domain d{long_name, long_name, long_name, long_name};
    msie m = d.tuple();
    for (auto scan : {fsscan_items, fsscan_common_items, fsscan_events}) {
        log.clear();
        Visits v = visits();
        EXPECT_EQ(scan(&m, record, &v), -1);
        EXPECT_NE(log.text().find("path too long: "), std::string::npos);
    }
}

// Cut to the buffer, the path of a long entry name would name another file
// of the directory, one that is no definition file at all.
TEST_F(Scan, EntryPathThatDoesNotFitIsSkippedRatherThanCut)
{
    zqtest::TempDir root;
    std::string dir = root.path();
    for (int i = 0; i < 3; i++)
        dir += "/" + std::string(250, 'd');
    fs::create_directories(dir);
    std::string entry = std::string(251, 'n') + ".xml";
    size_t cut = FSSCAN_PATH_MAX - 1 - dir.size() - 1;
    ASSERT_LT(cut, entry.size());
    for (const std::string &name : {entry, entry.substr(0, cut), std::string("ok.xml")})
        std::ofstream(dir + "/" + name) << "<x/>";

    Visits v{dir, {}, ""};
    EXPECT_EQ(process_dir(dir.c_str(), record, &v), 0);
    EXPECT_EQ(v.paths, std::vector<std::string>{"ok.xml"});
    EXPECT_NE(log.text().find("path too long: "), std::string::npos);
}

}  // namespace
