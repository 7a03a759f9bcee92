// The platform types of DOS itself, for the DOS backend and the simulated machine alike: the
// simulation is only worth its tests while its record and limits are the real ones.
#pragma once

#include <stddef.h>
#include <stdint.h>

// DOS paths: at most 79 characters and a terminator.
constexpr size_t path_max = 80;
// DOS shows names as they stand (shown_name), so a shown path is no longer.
constexpr size_t shown_path_max = path_max;

// The 43-byte disk transfer area that INT 21h 4Eh/4Fh fill, byte for byte.
struct find_record {
    uint8_t search_state[21];  // offsets 0-20: where find next goes on
    uint8_t attrib;            // offset 21
    uint16_t time;             // offset 22
    uint16_t date;             // offset 24
    uint32_t size;             // offset 26
    char name[13];             // offset 30: NUL-terminated 8.3 name
} __attribute__((packed));
static_assert(sizeof(find_record) == 43, "DOS find record is 43 bytes");

// The arrow of the report lines: code page 437's double bar and right triangle.
constexpr char report_arrow[] = "\xCD\x10";

inline uint8_t record_attrib(const find_record& rec) { return rec.attrib; }
inline uint64_t record_size(const find_record& rec) { return rec.size; }
inline const char* record_name(const find_record& rec) { return rec.name; }
