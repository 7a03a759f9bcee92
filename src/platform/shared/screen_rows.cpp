// The screen's rows byte: a window's height, clamped to what the pager can count.
#include "screen_rows.h"

uint8_t rows_byte_for(int rows)
{
    if (rows <= 0) return 24;
    if (rows > 128) rows = 128;
    return static_cast<uint8_t>(rows - 1);
}
