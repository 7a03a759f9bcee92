// The DOS build's formatted output: the snprintf family the core formats its records with,
// and the two text streams, each "\n" written as CR LF and nothing held back.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Conversions: %s %c %d %i %u %x %X %%, with the l and ll size prefixes, a field width
// (digits or *), precision for %s, and the '-' and '0' flags. 64-bit values convert without
// any library division helper.
int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int snprintf(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// A stream is a DOS file handle.
struct FILE {
    int handle;
};
extern FILE* const stdout;
extern FILE* const stderr;
#define stdout stdout
#define stderr stderr

#define EOF (-1)

int vfprintf(FILE* stream, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int fprintf(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int fputs(const char* text, FILE* stream);
int puts(const char* text);
int fputc(int c, FILE* stream);
int putchar(int c);
// Nothing is ever held back, so there is nothing to flush.
inline int fflush(FILE*) { return 0; }
