/*
 * Exercises the red-black tree: case-insensitive and byte-order comparison, refusal of duplicates,
 * the newest-first insertion list kept beside the tree, balance under sorted and shuffled input,
 * and release of each stored item on free. check walks the nodes verifying parent links, colouring
 * and equal black heights, while height measures the deepest path for the balance bound.
 */
#include "rbtree.hpp"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

// Records whose first field is the name, compared without regard to case,
// as the item and prefetch trees use them.
struct named {
    const char *name;
};

// Compares with the arguments swapped and maps the result onto three outcomes: -1 for names equal
// ignoring case, which the tree refuses as a duplicate; 0 when b sorts before a; and 1 when it
// sorts after.
int case_compare(const void *a, const void *b)
{
    int c = strcasecmp(static_cast<const named *>(b)->name, static_cast<const named *>(a)->name);
    return c == 0 ? -1 : (c < 0 ? 0 : 1);
}

int calls = 0;
// Counts every comparison, so a test can show that a lookup made none.
int counting_compare(const void *a, const void *b)
{
    calls++;
    return default_compare(a, b);
}

std::vector<std::string> released;
// Records each released item as a string, so a test can count what rbtree_free handed back.
void record_release(void *data)
{
    released.emplace_back(static_cast<const char *>(data));
}
// Leaves items alone, for trees holding data the test owns on its stack.
void no_release(void *) {}

// Checks the red-black rules and returns the black height.
int check(const rbtree_node *n, const rbtree_node *parent)
{
    // An empty child counts as one black node.
    if (!n)
        return 1;
    EXPECT_EQ(n->parent, parent);
    // Colour 0 is red, and a red node may have only black (1) children.
    if (n->color == 0) {
        EXPECT_TRUE(!n->left || n->left->color == 1);
        EXPECT_TRUE(!n->right || n->right->color == 1);
    }
    int l = check(n->left, n), r = check(n->right, n);
    EXPECT_EQ(l, r);
    // Black nodes add 1 to the height passed up; red nodes add 0.
    return l + n->color;
}

int height(const rbtree_node *n)
{
    return n ? 1 + std::max(height(n->left), height(n->right)) : 0;
}

class RbtreeTest : public ::testing::Test {
protected:
    zqtest::LogCapture log;
};

TEST_F(RbtreeTest, FindOnEmptyTreeCallsNoCallback)
{
    rbtree *t = rbtree_new(counting_compare);
    calls = 0;
    EXPECT_EQ(rbtree_find(t, "x"), nullptr);
    EXPECT_EQ(calls, 0);
    rbtree_free(t, no_release);
}

TEST_F(RbtreeTest, CaseInsensitiveTreeRefusesDuplicateInOtherCase)
{
    named a{"Scale"}, b{"SCALE"};
    rbtree *t = rbtree_new(case_compare);
    ASSERT_EQ(rbtree_insert(t, &a), 0);
    EXPECT_EQ(rbtree_insert(t, &b), -1);
    EXPECT_NE(log.text().find("error(rbtree.cpp): duplicate keys not allowed\n"), std::string::npos);
    EXPECT_EQ(t->last->data, &a);  // the failed insertion left the list alone
    EXPECT_EQ(t->last->prev, nullptr);
    const char *key = "scale";
    // Passing &key works as a named record because named's only field is the name pointer.
    EXPECT_EQ(rbtree_find(t, &key), &a);
    rbtree_free(t, no_release);

    char s1[] = "Scale", s2[] = "SCALE";
    rbtree *d = rbtree_new(nullptr);  // byte order: both fit
    EXPECT_EQ(rbtree_insert(d, s1), 0);
    EXPECT_EQ(rbtree_insert(d, s2), 0);
    rbtree_free(d, no_release);
}

TEST_F(RbtreeTest, InsertionListIsNewestFirst)
{
    char a[] = "b", b[] = "c", c[] = "a";
    rbtree *t = rbtree_new(nullptr);
    for (char *s : {a, b, c})
        ASSERT_EQ(rbtree_insert(t, s), 0);
    std::string order;
    for (rbtree_node *n = t->last; n; n = n->prev)
        order += static_cast<const char *>(n->data);
    // Walking from last through prev gives newest first, regardless of sort order: inserting b, c,
    // a reads back as acb.
    EXPECT_EQ(order, "acb");
    released.clear();
    rbtree_free(t, record_release);
    EXPECT_EQ(released.size(), 3u);
}

TEST_F(RbtreeTest, StaysBalancedForSortedAndShuffledInput)
{
    for (bool shuffled : {false, true}) {
        std::vector<std::string> keys;
        for (int i = 0; i < 2000; i++) {
            char k[16];
            // Six-digit zero padding makes byte order match numeric order; 7919 shares no factor
            // with 2000, so i*7919 mod 2000 visits each of 0..1999 once.
            snprintf(k, sizeof k, "%06d", shuffled ? (i * 7919) % 2000 : i);
            keys.emplace_back(k);
        }
        rbtree *t = rbtree_new(nullptr);
        for (auto &k : keys)
            ASSERT_EQ(rbtree_insert(t, k.data()), 0);
        // The root must be black (1).
        EXPECT_EQ(t->root->color, 1);
        check(t->root, nullptr);
        // A red-black tree of n nodes is at most 2·log2(n+1) deep, about 21.9 here.
        EXPECT_LE(height(t->root), 2 * std::log2(2001.0));
        for (auto &k : keys)
            EXPECT_EQ(rbtree_find(t, k.c_str()), k.data());
        EXPECT_EQ(rbtree_find(t, "missing"), nullptr);
        released.clear();
        rbtree_free(t, record_release);
        EXPECT_EQ(released.size(), keys.size());
    }
}

TEST_F(RbtreeTest, FreeingAnEmptyTreeReleasesNothing)
{
    released.clear();
    rbtree_free(rbtree_new(nullptr), record_release);
    EXPECT_TRUE(released.empty());
}

}  // namespace
