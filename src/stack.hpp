// A last-in-first-out store of string copies (at most 500 characters each),
// offered to function modules. The stack owns the copies it holds; a popped
// string belongs to the caller.
#pragma once
#include <cstdint>

extern "C" {
typedef struct stack {
    char **items;      // null until the first push
    int32_t capacity;  // slots in items
    int32_t top;       // index of the top element, -1 when empty
} stack;

stack *stack_new(void);
void stack_push(stack *st, const char *s);
char *stack_pop(stack *st);
void stack_free(stack *st);
}
