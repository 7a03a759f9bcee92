// The DOS build's formatted output: the snprintf the core formats its records with. The core
// writes its text through write_text, so there are no streams.
#pragma once

#include <stddef.h>

// Conversions: %s, %d and %u with the l and ll size prefixes, a field width in digits and the
// '-' flag, and %%. 64-bit values convert without any library division helper.
int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
