// Function registry: the functions that expressions call and the event
// hooks, registered by the shared-object modules of the module directory.
// A registry is built at every domain selection and closed with the domain;
// once func_free has run no function obtained from it may be called.
#pragma once
#include <cstdint>

#include "rbtree.hpp"
#include "zqlib/module.h"

constexpr int FUNC_NAME_LEN = 100;  // names hold at most 99 characters

struct funcdef {
    char name[FUNC_NAME_LEN];  // first, so the tree compares it like a text
    ::opfunc opfunc;  // qualified: the member takes the type's name
};

struct func {
    rbtree *tree;     // funcdef records by name, letter case ignored; owned
    void **handles;   // loaded modules, in load order
    int32_t nhandles;
};

// 0 and a new registry with every module loaded, or -2 when the module
// directory cannot be read (then *f is untouched).
int32_t func_init(func **f);
// The function registered under name (case ignored), or null after an error line.
opfunc func_find(func *f, const char *name);
void func_free(func *f);
