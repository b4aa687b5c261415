/*
 * Tests the allocation helpers: appending to a null, an empty and a filled string, and bounded
 * duplication. It also covers two fatal paths: an impossible xcalloc logs its byte count and exits
 * with 255, and xfree of null fails an assertion.
 */
#include "xalloc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config.hpp"
#include "log.hpp"

#include "test_support.hpp"

// Lets a request the system cannot satisfy return null under the sanitizer
// too, as it does in a plain build, so the failure path can be observed.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

TEST(Xalloc, StrappAppendsToNullEmptyAndText)
{
    zqtest::LogCapture log;
    char *s = nullptr;
    xstrapp(&s, "");
    EXPECT_STREQ(s, "");
    xstrapp(&s, "tele");
    xstrapp(&s, "metry");
    EXPECT_STREQ(s, "telemetry");
    xfree(s);
    char *n = xstrndup("abcdef", 3);
    EXPECT_STREQ(n, "abc");
    xfree(n);
    xsafefree(nullptr);
}

TEST(XallocDeathTest, OutOfMemoryLogsSizeAndEndsWith255)
{
    zqtest::TempDir dir;
    const std::string path = dir.file("log");
    // The configuration and log are set up inside the death-test child only; the parent reads the
    // log file afterwards.
    EXPECT_EXIT(
        {
            _config = static_cast<config *>(calloc(1, sizeof(config)));
            _config->log_file = strdup(path.c_str());
            log_init("test");
            xcalloc(40, (static_cast<size_t>(1) << 58) + 1);
        },
        ::testing::ExitedWithCode(255), "");
    const std::string text = zqtest::read_file(path);
    // The logged size is the product of both arguments: 40 × (2^58 + 1) = 11529215046068469800,
    // which still fits in 64 bits.
    EXPECT_NE(text.find("error(xalloc.cpp): xcalloc: out of memory (allocating 11529215046068469800 bytes)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("error(xalloc.cpp): Cannot allocate memory (line "), std::string::npos);
}

TEST(XallocDeathTest, FreeOfNullIsAProgrammingError)
{
    EXPECT_DEATH(xfree(nullptr), "assertion \"ptr\" failed");
}

}  // namespace
