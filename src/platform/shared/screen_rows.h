// The screen's rows as the pager reads them, the same on the host's terminal and Windows'
// console.
#pragma once

#include <stdint.h>

// The BIOS rows byte (the window's rows minus one) for a window of `rows` rows, or the byte
// of a 25-row screen when the window does not say (`rows` 0 or less). The byte is read as
// signed: a window taller than 128 rows pages at 128 instead of going negative.
uint8_t rows_byte_for(int rows);
