/*
 * Keeps pushed strings in a heap array of copies, with top indexing the newest and -1 meaning
 * empty; pop hands the newest copy to the caller and free releases whatever copies remain.
 */
#include "stack.hpp"

#include "util.hpp"
#include "xalloc.hpp"

namespace {
constexpr size_t STACK_MAX_TEXT = 500;
}

stack *stack_new(void)
{
    auto *st = static_cast<stack *>(xcalloc(1, sizeof(stack)));
    st->top = -1;
    return st;
}

void stack_push(stack *st, const char *s)
{
    ZQ_ASSERT(st);
    ZQ_ASSERT(s);
    // Grows one slot only when the array is full, so capacity ends up equal to the greatest depth
    // reached.
    if (st->top + 1 == st->capacity) {
        st->capacity++;
        st->items = static_cast<char **>(xrealloc(st->items, sizeof(char *) * st->capacity));
    }
    st->items[++st->top] = xstrndup(s, STACK_MAX_TEXT);
}

char *stack_pop(stack *st)
{
    ZQ_ASSERT(st);
    if (st->top == -1)
        return nullptr;
    return st->items[st->top--];
}

void stack_free(stack *st)
{
    ZQ_ASSERT(st);
    for (int32_t i = 0; i <= st->top; i++)
        xfree(st->items[i]);
    xsafefree(st->items);
    xfree(st);
}
