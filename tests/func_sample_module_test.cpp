// The sample module calib.so, loaded from the build's module directory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "config.hpp"
#include "func.hpp"
#include "test_support.hpp"
#include "xalloc.hpp"

namespace {

// Every name calib.so must register; RegistersEveryFunction looks each one up.
const char *const calib_functions[] = {"lincal", "polycal", "interp", "adc",     "c2k",
                                       "k2c",    "bits",    "sext",   "bswap16", "bswap32"};

class SampleModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        // func_init reads module_dir, so it must be set before the call; ASSERT in SetUp ends the
        // test when loading fails.
        _config->module_dir = xstrdup(ZQ_TEST_BIN_DIR "/modules");
        ASSERT_EQ(func_init(&reg), 0);
    }
    void TearDown() override { func_free(reg); }

    zqtest::LogCapture log;
    func *reg = nullptr;
};

TEST_F(SampleModule, RegistersEveryFunction)
{
    for (const char *name : calib_functions)
        EXPECT_NE(func_find(reg, name), nullptr) << name;
    // The absence of this line shows calib.so's module_init reported success.
    EXPECT_EQ(log.text().find("could not initialize module: calib.so"), std::string::npos)
        << log.text();
}

// The calls need the value pool: they build once the val module is present.
#if __has_include("val.hpp")

struct Arg {
    uint32_t type;
    std::vector<double> values;
};
Arg L(std::vector<double> v)
{
    return {ZQ_LONG, std::move(v)};
}
Arg D(std::vector<double> v)
{
    return {ZQ_DOUBLE, std::move(v)};
}
// The terminating NUL is stored too, so "abc" gives four values.
Arg C(const char *text)
{
    std::vector<double> v;
    for (const char *p = text;; p++) {
        v.push_back(*p);
        if (!*p)
            break;
    }
    return {ZQ_CHAR, v};
}

// Every value is held as a double and converted to the element type; any type other than ZQ_CHAR
// or ZQ_LONG is written as double.
val *make(const Arg &a)
{
    val *v = val_alloc(a.type, static_cast<int32_t>(a.values.size()));
    for (size_t i = 0; i < a.values.size(); i++) {
        double x = a.values[i];
        switch (a.type) {
        case ZQ_CHAR: static_cast<char *>(v->data)[i] = static_cast<char>(x); break;
        case ZQ_LONG: static_cast<int64_t *>(v->data)[i] = static_cast<int64_t>(x); break;
        default: static_cast<double *>(v->data)[i] = x; break;
        }
    }
    return v;
}

struct Call {
    const char *name;
    std::vector<Arg> args;
    Arg expected;  // type and values of the result
};

// status of the call; on success *result receives the result slot
int32_t run(func *reg, const char *name, const std::vector<Arg> &args, val **result)
{
    opfunc fn = func_find(reg, name);
    EXPECT_NE(fn, nullptr) << name;
    // argv[0] is the result slot, starting null; inputs follow from index 1, and argc counts the
    // slot, so two inputs give argc 3.
    std::vector<void *> argv{nullptr};
    for (const Arg &a : args)
        argv.push_back(make(a));
    // -1000 marks a missing function, so the status is nonzero even without a call.
    int32_t status = fn ? fn(static_cast<int32_t>(argv.size()), argv.data()) : -1000;
    for (size_t i = 1; i < argv.size(); i++)
        val_free(static_cast<val *>(argv[i]));
    *result = static_cast<val *>(argv[0]);
    return status;
}

TEST_F(SampleModule, FunctionsCompute)
{
    // Written as -(2^63 - 1) - 1, this is -2^63 exactly as a double; bits at offset 63, width 1,
    // must return 1.
    const double i64min = -9223372036854775807.0 - 1.0;
    // Worked cases: bits of 0xABCD from bit 4, width 8, is 0xBC; interp over points (0,0),
    // (10,100), (20,50) gives 12 -> 90 and clamps -1 to 0 and 99 to 50; adc maps 12-bit code 2048
    // onto -5..5 as -5 + 2048*10/4095.
    const Call calls[] = {
        {"lincal", {L({0, 10, -4}), D({1.5}), D({2})}, D({1.5, 21.5, -6.5})},
        {"polycal", {D({2}), D({1}), D({-3}), D({0.5})}, D({-3})},
        {"polycal", {L({3, -1}), L({7})}, D({7, 7})},
        {"interp", {D({-1, 0, 5, 10, 12, 20, 99}), L({0}), L({0}), L({10}), L({100}), L({20}), L({50})},
         D({0, 0, 50, 100, 90, 50, 50})},
        {"adc", {L({0, 4095, 2048}), L({12}), D({-5}), D({5})}, D({-5, 5, -5 + 2048.0 * 10 / 4095})},
        {"c2k", {D({-273.15, 25})}, D({0, 298.15})},
        {"k2c", {L({300})}, D({300 - 273.15})},
        {"bits", {L({0xABCD}), L({4}), L({8})}, L({0xBC})},
        {"bits", {L({-1}), L({0}), L({64})}, L({-1})},
        {"bits", {L({i64min}), L({63}), L({1})}, L({1})},
        {"sext", {L({0xFFF, 0x7FF, 0x800}), L({12})}, L({-1, 2047, -2048})},
        {"sext", {L({-5}), L({64})}, L({-5})},
        {"bswap16", {L({0x1234, 0xABCD1234})}, L({0x3412, 0x3412})},
        {"bswap32", {L({0x12345678})}, L({0x78563412})},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        val *r = nullptr;
        ASSERT_EQ(run(reg, c.name, c.args, &r), 0);
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->type, c.expected.type);
        ASSERT_EQ(r->len, static_cast<int32_t>(c.expected.values.size()));
        for (int32_t i = 0; i < r->len; i++) {
            // ZQ_LONG results are compared exactly, any other type within 1e-9.
            if (r->type == ZQ_LONG)
                EXPECT_EQ(static_cast<int64_t *>(r->data)[i], static_cast<int64_t>(c.expected.values[i]))
                    << i;
            else
                EXPECT_NEAR(static_cast<double *>(r->data)[i], c.expected.values[i], 1e-9) << i;
        }
        val_free(r);
    }
}

TEST_F(SampleModule, BadArgumentsFailTheCall)
{
    const std::pair<const char *, std::vector<Arg>> calls[] = {
        {"lincal", {L({1}), D({2})}},                   // too few
        {"lincal", {C("abc"), D({0}), D({1})}},         // text input
        {"lincal", {L({1}), D({0, 1}), D({1})}},        // vector parameter
        {"polycal", {L({1})}},                          // no coefficient
        {"interp", {D({1}), L({0}), L({0}), L({1})}},   // half a point
        {"interp", {D({1}), L({0}), L({0})}},           // one point
        {"interp", {D({1}), L({5}), L({0}), L({1}), L({1})}},  // descending
        {"adc", {L({1}), L({0}), D({0}), D({1})}},
        {"adc", {L({1}), L({64}), D({0}), D({1})}},
        {"bits", {L({1}), L({64}), L({1})}},
        {"bits", {L({1}), L({0}), L({0})}},
        {"bits", {L({1}), L({60}), L({5})}},
        {"sext", {L({1}), L({0})}},
        {"sext", {L({1}), L({65})}},
        {"bswap16", {L({1}), L({2})}},
        {"c2k", {}},
    };
    for (const auto &[name, args] : calls) {
        SCOPED_TRACE(name);
        val *r = nullptr;
        EXPECT_NE(run(reg, name, args, &r), 0);
        // A failing call must leave the result slot null, so nothing is left to free.
        EXPECT_EQ(r, nullptr);
    }
}

#endif

}  // namespace
