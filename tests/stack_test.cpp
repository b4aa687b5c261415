/*
 * Tests the string stack: pops come back in reverse order, an empty pop gives null with top at -1,
 * capacity after pops and pushes, and the 500-character cut.
 */
#include "stack.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"
#include "xalloc.hpp"

namespace {

TEST(Stack, PopsInReverseOrderAndEmptyGivesNull)
{
    zqtest::LogCapture log;
    stack *st = stack_new();
    EXPECT_EQ(stack_pop(st), nullptr);
    EXPECT_EQ(st->top, -1);
    stack_push(st, "one");
    stack_push(st, "two");
    char *s = stack_pop(st);
    EXPECT_STREQ(s, "two");
    xfree(s);  // the popped string is the caller's; the stack frees "one"
    stack_push(st, "three");
    // Two pushes, one pop and one more push leave two entries, so the capacity stays at two.
    EXPECT_EQ(st->capacity, 2);
    stack_free(st);
}

TEST(Stack, LongTextIsCutAt500Characters)
{
    zqtest::LogCapture log;
    stack *st = stack_new();
    std::string text(600, 'x');
    text[499] = 'y';
    stack_push(st, text.c_str());
    char *s = stack_pop(st);
    EXPECT_EQ(std::string(s), text.substr(0, 500));
    xfree(s);
    stack_free(st);
}

}  // namespace
