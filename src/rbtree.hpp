// Red-black tree over caller-owned records, ordered by a comparison callback.
//
// compare(a, b) gets a stored record as a and the record being inserted (or
// the key looked up) as b, and returns -1 when b equals a, 0 when b sorts
// before a and 1 when it sorts after. The tree never owns the records; it
// keeps an insertion list (last, then prev links) that visits every record
// newest first, the only way to walk the whole tree.
#pragma once

extern "C" {
typedef int (*rbtree_compare)(const void *a, const void *b);
typedef void (*rbtree_release)(void *data);

typedef struct rbtree_node {
    void *data;
    struct rbtree_node *parent;
    struct rbtree_node *left;
    struct rbtree_node *right;
    int color;  // 1 black, 0 red
    struct rbtree_node *prev;  // node inserted just before this one
} rbtree_node;

typedef struct rbtree {
    rbtree_compare compare;
    rbtree_node *root;
    rbtree_node *last;  // newest node: head of the insertion list
} rbtree;

// Records and keys are texts, ordered by strcmp(b, a).
int default_compare(const void *a, const void *b);

rbtree *rbtree_new(rbtree_compare compare);  // null compare: default_compare
int rbtree_insert(rbtree *tree, void *data);  // 0, or -1 for a duplicate key
void *rbtree_find(rbtree *tree, const void *key);
void rbtree_free(rbtree *tree, rbtree_release release);
}
