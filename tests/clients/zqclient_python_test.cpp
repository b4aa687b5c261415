// Runs the Python client's unittest suite against the real zqlibd over the
// packet store of client_world.hpp; the suite's own report is the failure
// message.
#include <gtest/gtest.h>

#include "client_world.hpp"

namespace {

TEST(PythonClient, UnittestSuitePasses)
{
    zqtest::ClientWorld world;
    zqtest::RunResult r = zqtest::run_program({"python3", "-B", ZQ_PYTHON_TESTS, "-v"},
                                              {"PYTHONPATH=" ZQ_PYTHON_CLIENT_DIR, "PYTHONDONTWRITEBYTECODE=1",
                                               "ZQ_TEST_PORT=" + std::to_string(world.port())});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("\nOK"), std::string::npos) << r.err;
}

}  // namespace
