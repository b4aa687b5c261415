/*
 * Checks that a vector keeps pointers in the order they were added and frees each element with
 * itself, and that an empty vector has a null item array.
 */
#include "vector.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "xalloc.hpp"

namespace {

TEST(Vector, KeepsElementsInOrderAndOwnsThem)
{
    zqtest::LogCapture log;
    vector *v = vector_new();
    EXPECT_EQ(vector_iter(v), nullptr);
    EXPECT_EQ(vector_len(v), 0);
    for (const char *s : {"alpha", "beta", "gamma"})
        vector_add(v, xstrdup(s));
    ASSERT_EQ(vector_len(v), 3);
    void **items = vector_iter(v);
    EXPECT_STREQ(static_cast<char *>(items[0]), "alpha");
    EXPECT_STREQ(static_cast<char *>(items[2]), "gamma");
    vector_free(v);  // ASan reports a leak if any element were left
    // Freeing a vector that never held an element is exercised too.
    vector_free(vector_new());
}

}  // namespace
