// The DOS build's heap.
#pragma once

#include <stddef.h>

// A bump heap between the end of the program's data and its stack, for blocks freed newest
// first, which is how the walk uses it: free(p) gives back p and every block allocated after
// it. Null when the heap has no room.
void* calloc(size_t count, size_t size);
void free(void* block);
