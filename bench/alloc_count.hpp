// Counts the calls that reach the system allocator (malloc, calloc, realloc,
// free and everything built on them, operator new included) so that a
// benchmark can report how many its steady-state loop makes. Under the
// sanitizers, which own the allocator, nothing is counted and
// alloc_counting() is false.
#pragma once
#include <cstdint>

bool alloc_counting();
uint64_t alloc_calls();
