// Typed values: reference-counted vectors of char, int, long, float or
// double elements, taken from a per-process pool and never given back to the
// system allocator. A val handed out by val_alloc has one reference and at
// least `size` bytes of storage; the last val_free puts it back on the free
// list with its storage, which later requests reuse and only ever enlarge.
//
// Casts read one element by the source's type: long to int keeps the low 32
// bits; float and double to int or long truncate toward zero, saturate at the
// target's limits when out of range, and give 0 for NaN. Char and int sources
// convert to nothing: the cast logs and yields 0.
#pragma once
#include <cstdint>

#include "zqlib/module.h"

struct val_impl {
    int32_t refcount;
    val *next;         // next free val while on the free list; null in use
    int32_t capacity;  // bytes the storage really holds; size may be less
};

// The pool: the free vals, linked through impl->next, and the number of vals
// ever created for it. Only val_alloc, val_free and grow_pool change them.
extern val *_val_free_list;
extern int32_t _pool_size;

// Element index of v as a signed 32-bit integer (used by val_convert).
int32_t val_int_cast(val *v, int32_t index);

constexpr int32_t VAL_POOL_GROWTH = 50;  // vals added by every growth
constexpr int32_t VAL_POOL_LIMIT = 100;  // growing past this size warns

// Element size of a type code times len; an unknown code ends the process.
int32_t get_size(uint32_t type, int32_t len);
// One fresh pool val: long, length 1, 8 zero bytes, refcount 0.
val *new_val();
// Adds VAL_POOL_GROWTH vals to the free list.
void grow_pool();

// The truncation toward zero of d as a 64- or 32-bit integer, saturated at
// the limits, 0 for NaN. Shared with the operators, whose long ** goes
// through double.
int64_t val_double_to_long(double d);
int32_t val_double_to_int(double d);
