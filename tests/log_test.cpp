/*
 * Tests the logger through its output: the layout of each line (time stamp, optional prefix, level
 * and source file), writing to standard output until a log file is configured, an exit with status
 * 255 when that file cannot be opened, and death when no configuration exists. The tests touch the
 * global _config directly, so each one that needs it allocates it and the second frees it with
 * config_free.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>
#include <string>

#include "config.hpp"
#include "test_support.hpp"
#include "xalloc.hpp"

namespace {

// Splits a line into its 15-character time stamp and the rest.
std::pair<std::string, std::string> split_stamp(const std::string &line)
{
    // Index 15 is the space after the stamp, so the text starts at 16; a line of 16 characters or
    // fewer yields empty text.
    return {line.substr(0, 15), line.size() > 16 ? line.substr(16) : ""};
}

TEST(Log, LineLayoutWithAndWithoutPrefix)
{
    zqtest::LogCapture log;
    log_w("first %d\n", 1);
    // With no prefix the level comes first, as in "error(log_test.cpp): second".
    log_set_prefix(nullptr);
    log_e("second\n");
    log_set_prefix("192.0.2.7");
    // No newline here, so the next message's stamp and text land on the same output line, which is
    // why only three lines are expected.
    log_d("no newline");
    log_d("third\n");
    std::istringstream in(log.text());
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u);
    const char *rest[] = {"test warning(log_test.cpp): first 1", "error(log_test.cpp): second",
                          "192.0.2.7 debug(log_test.cpp): no newline"};
    for (size_t i = 0; i < 3; i++) {
        auto [stamp, text] = split_stamp(lines[i]);
        // "%b %e %H:%M:%S": the day is padded with a space to two places.
        EXPECT_EQ(stamp[3], ' ');
        EXPECT_TRUE(stamp[4] == ' ' || isdigit(static_cast<unsigned char>(stamp[4]))) << stamp;
        // In "Oct 29 15:31:19" the month takes 0 to 2, the day 4 and 5, the hour 7 and 8, so the
        // colons fall at 9 and 12.
        EXPECT_EQ(stamp.substr(9, 1) + stamp.substr(12, 1), "::");
        EXPECT_EQ(lines[i][15], ' ');
        EXPECT_EQ(text.substr(0, strlen(rest[i])), rest[i]);
    }
    // A message without a newline runs into the next line's stamp.
    EXPECT_NE(lines[2].find("no newline"), std::string::npos);
    EXPECT_NE(lines[2].find("192.0.2.7 debug(log_test.cpp): third"), std::string::npos);
}

TEST(Log, StandardOutputUntilALogFileIsSet)
{
    zqtest::TempDir dir;
    // A zeroed configuration leaves log_file null, so messages go to standard output.
    _config = static_cast<config *>(xcalloc(1, sizeof(config)));
    log_init("main");
    testing::internal::CaptureStdout();
    log_d("to stdout\n");
    // Set after log_init, yet the very next message goes to this file and not to standard output.
    _config->log_file = xstrdup(dir.file("later.log").c_str());
    log_d("to the file\n");
    const std::string out = testing::internal::GetCapturedStdout();
    log_free();
    config_free();
    EXPECT_NE(out.find("main debug(log_test.cpp): to stdout\n"), std::string::npos);
    EXPECT_EQ(out.find("to the file"), std::string::npos);
    EXPECT_NE(zqtest::read_file(dir.file("later.log")).find("to the file\n"), std::string::npos);
}

TEST(LogDeathTest, UnopenableLogFileEndsWith255)
{
    // Runs in a child process; opening the file fails and the process must exit with 255.
    EXPECT_EXIT(
        {
            _config = static_cast<config *>(xcalloc(1, sizeof(config)));
            _config->log_file = xstrdup("/nonexistent-dir/zq.log");
            log_init("main");
            log_d("never written\n");
        },
        ::testing::ExitedWithCode(255), "");
}

TEST(LogDeathTest, LoggingNeedsAConfiguration)
{
    EXPECT_DEATH(log_d("x\n"), "_config");
}

}  // namespace
