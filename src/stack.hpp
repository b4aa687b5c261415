// A last-in-first-out store of string copies (at most 500 characters each),
// offered to function modules. The stack owns the copies it holds; a popped
// string belongs to the caller.
#pragma once
#include <cstdint>

#include "zqlib/module.h"

extern "C" {
stack *stack_new(void);
void stack_push(stack *st, const char *s);
char *stack_pop(stack *st);
void stack_free(stack *st);
}
