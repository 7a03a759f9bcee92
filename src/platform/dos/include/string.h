// The DOS build's string and memory functions: those the core and the backend call.
#pragma once

#include <stddef.h>

size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
void* memcpy(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
