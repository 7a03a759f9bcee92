// String and memory functions for the DOS build. The build passes
// -fno-tree-loop-distribute-patterns, so these loops are not turned back into calls to
// themselves.
#include <string.h>

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n] != '\0') ++n;
    return n;
}

int strcmp(const char* a, const char* b)
{
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
    while (*x != 0 && *x == *y) {
        ++x;
        ++y;
    }
    return *x - *y;
}

void* memcpy(void* dst, const void* src, size_t n)
{
    char* d = static_cast<char*>(dst);
    const char* s = static_cast<const char*>(src);
    while (n-- != 0) *d++ = *s++;
    return dst;
}

void* memset(void* dst, int c, size_t n)
{
    char* d = static_cast<char*>(dst);
    while (n-- != 0) *d++ = static_cast<char>(c);
    return dst;
}

