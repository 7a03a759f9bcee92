// The DOS build's heap and process exit.
#pragma once

#include <stddef.h>

// A small first-fit heap between the end of the program's data and its stack; freeing the
// newest block gives its room back at once, which is how the walk uses it.
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void free(void* block);

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1
[[noreturn]] void exit(int status);
[[noreturn]] void abort();
