/*
 * Holds owned pointers in a heap array resized on every add; vector_free releases each element
 * with xfree, then the array.
 */
#include "vector.hpp"

#include "util.hpp"
#include "xalloc.hpp"

vector *vector_new(void)
{
    return static_cast<vector *>(xcalloc(1, sizeof(vector)));
}

void vector_add(vector *vec, void *obj)
{
    ZQ_ASSERT(vec);
    ZQ_ASSERT(obj);
    // Length is raised first so realloc sizes for the new slot at index len - 1.
    vec->len++;
    vec->items = static_cast<void **>(xrealloc(vec->items, sizeof(void *) * vec->len));
    vec->items[vec->len - 1] = obj;
}

void **vector_iter(vector *vec)
{
    ZQ_ASSERT(vec);
    return vec->items;
}

int32_t vector_len(vector *vec)
{
    ZQ_ASSERT(vec);
    return vec->len;
}

void vector_free(vector *vec)
{
    ZQ_ASSERT(vec);
    for (int32_t i = 0; i < vec->len; i++)
        xfree(vec->items[i]);
    xsafefree(vec->items);
    xfree(vec);
}
