// A growable array of pointers to heap blocks that the vector owns from the
// moment they are added. Grows one slot at a time: meant for short lists.
#pragma once
#include <cstdint>

#include "zqlib/module.h"

extern "C" {
vector *vector_new(void);
void vector_add(vector *vec, void *obj);
void **vector_iter(vector *vec);  // the element array, null when empty
int32_t vector_len(vector *vec);
void vector_free(vector *vec);
}
