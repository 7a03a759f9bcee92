// Windows: a find record that holds a long name as UTF-8 and a 64-bit size, and paths as long
// as Windows allows.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Windows paths reach 32,767 UTF-16 units; in UTF-8 a unit takes at most three bytes (a
// surrogate pair, two units, takes four), so this holds any of them, terminator included.
constexpr size_t path_max = 3 * 32767 + 1;
// On a console each byte of a control character is shown as "\xHH" (shown_name).
constexpr size_t shown_path_max = 4 * path_max;

struct find_record {
    uint8_t attrib;   // 0x10 for a directory that is entered, 0x20 for anything else
    uint64_t size;    // the length Windows reports, 64-bit
    char name[780];   // a name of up to 259 UTF-16 units (MAX_PATH less one) in UTF-8
};

// The arrow of the report lines: code page 437's double bar and right triangle (CD 10) are
// U+2550 U+25BA, written in UTF-8 like every other text, and shown as wide characters on a
// console whatever its code page.
constexpr char report_arrow[] = "\xE2\x95\x90\xE2\x96\xBA";

inline uint8_t record_attrib(const find_record& rec) { return rec.attrib; }
inline uint64_t record_size(const find_record& rec) { return rec.size; }
inline const char* record_name(const find_record& rec) { return rec.name; }
