/*
 * Red-black tree of caller-owned data pointers, ordered by a comparison callback that returns -1
 * for a match, 0 to go left and 1 to go right of a node. Insertion descends by that rule, refuses
 * a duplicate, hangs a red node and rebalances; each new node also records the previously inserted
 * one, so tree->last starts a chain in reverse insertion order. Freeing hands every datum to a
 * release callback.
 */
#include "rbtree.hpp"

#include <cstring>

#include "log.hpp"
#include "util.hpp"
#include "xalloc.hpp"

namespace {

constexpr int RED = 0;
constexpr int BLACK = 1;

// Zeroed, so no parent, children or predecessor; red so that hanging it changes no path's black
// count.
rbtree_node *new_node(void *data)
{
    auto *n = static_cast<rbtree_node *>(xcalloc(1, sizeof(rbtree_node)));
    n->data = data;
    n->color = RED;
    return n;
}

// Requires x->right; that child takes x's place under x's parent or as root, and its left subtree
// becomes x's right.
void rotate_left(rbtree *t, rbtree_node *x)
{
    rbtree_node *y = x->right;
    x->right = y->left;
    if (y->left)
        y->left->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        t->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(rbtree *t, rbtree_node *x)
{
    rbtree_node *y = x->left;
    x->left = y->right;
    if (y->right)
        y->right->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        t->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

bool is_red(const rbtree_node *n)
{
    return n && n->color == RED;
}

void rebalance(rbtree *t, rbtree_node *x)
{
    // Only a red node under a red parent breaks the rules; a red parent is never the root, so the
    // grandparent exists.
    while (x != t->root && is_red(x->parent)) {
        rbtree_node *p = x->parent;
        rbtree_node *g = p->parent;
        if (p == g->left) {
            rbtree_node *u = g->right;
            // Red uncle: recolor and continue from the grandparent, two levels up.
            if (is_red(u)) {
                p->color = BLACK;
                u->color = BLACK;
                g->color = RED;
                x = g;
                continue;
            }
            // An inner child is first rotated to the outside, after which x and p swap roles.
            if (x == p->right) {
                rotate_left(t, p);
                x = p;
                p = x->parent;
            }
            // Rotating at the grandparent and recoloring ends the violation, so the loop stops.
            rotate_right(t, g);
            p->color = BLACK;
            g->color = RED;
            break;
        }
        rbtree_node *u = g->left;
        if (is_red(u)) {
            p->color = BLACK;
            u->color = BLACK;
            g->color = RED;
            x = g;
            continue;
        }
        if (x == p->left) {
            rotate_right(t, p);
            x = p;
            p = x->parent;
        }
        rotate_left(t, g);
        p->color = BLACK;
        g->color = RED;
        break;
    }
    // Recoloring may have left the root red.
    t->root->color = BLACK;
}

// Post-order, with an explicit walk so a deep tree cannot exhaust the stack.
void tree_free_r(rbtree_node *node, rbtree_release release)
{
    while (node) {
        if (node->left) {
            node = node->left;
            continue;
        }
        if (node->right) {
            node = node->right;
            continue;
        }
        rbtree_node *parent = node->parent;
        // Clearing the parent's link makes it look like a leaf once both children are gone, so the
        // walk frees it on a later pass.
        if (parent) {
            if (parent->left == node)
                parent->left = nullptr;
            else
                parent->right = nullptr;
        }
        release(node->data);
        xfree(node);
        node = parent;
    }
}

}  // namespace

int default_compare(const void *a, const void *b)
{
    ZQ_ASSERT(a);
    ZQ_ASSERT(b);
    // Node data is a and the key b: strcmp("c", "m") is negative, so key "c" against node "m"
    // gives 0, go left; equal strings give -1.
    int c = strcmp(static_cast<const char *>(b), static_cast<const char *>(a));
    return c == 0 ? -1 : (c < 0 ? 0 : 1);
}

rbtree *rbtree_new(rbtree_compare compare)
{
    auto *t = static_cast<rbtree *>(xcalloc(1, sizeof(rbtree)));
    t->compare = compare ? compare : default_compare;
    return t;
}

int rbtree_insert(rbtree *tree, void *data)
{
    ZQ_ASSERT(tree);
    ZQ_ASSERT(data);
    if (!tree->root) {
        rbtree_node *n = new_node(data);
        n->color = BLACK;
        tree->root = n;
        tree->last = n;
        return 0;
    }
    rbtree_node *cur = tree->root;
    rbtree_node **link = nullptr;
    for (;;) {
        int c = tree->compare(cur->data, data);
        // A duplicate is not stored; the caller keeps its data.
        if (c == -1) {
            log_e("duplicate keys not allowed\n");
            return -1;
        }
        link = c == 0 ? &cur->left : &cur->right;
        if (!*link)
            break;
        cur = *link;
    }
    rbtree_node *n = new_node(data);
    n->parent = cur;
    *link = n;
    n->prev = tree->last;
    tree->last = n;
    rebalance(tree, n);
    return 0;
}

void *rbtree_find(rbtree *tree, const void *key)
{
    ZQ_ASSERT(tree);
    ZQ_ASSERT(key);
    rbtree_node *cur = tree->root;
    while (cur) {
        // The key goes where insert passes new data, so the comparison must accept a key in that
        // position.
        int c = tree->compare(cur->data, key);
        if (c == -1)
            return cur->data;
        cur = c == 0 ? cur->left : cur->right;
    }
    return nullptr;
}

void rbtree_free(rbtree *tree, rbtree_release release)
{
    ZQ_ASSERT(tree);
    ZQ_ASSERT(release);
    tree_free_r(tree->root, release);
    xfree(tree);
}
