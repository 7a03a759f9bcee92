// Host platform: a find record that holds a host name and a 64-bit size, and host-length paths.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The longest path text the host walks, terminator included: 1 MiB, far past the kernel's
// PATH_MAX, since every directory below the start is opened relative to its parent and no
// host call ever takes the whole path. Kept literal so the core needs no OS header.
constexpr size_t path_max = size_t(1) << 20;
// On a terminal each byte of a control character is shown as "\xHH" (shown_name).
constexpr size_t shown_path_max = 4 * path_max;

struct find_record {
    uint64_t search_id;        // which host search this record continues
    const find_record* self;   // where find_first filled it: a copied record is caught
    uint8_t attrib;            // 0x10 for a directory, 0x20 for anything else
    uint64_t size;             // apparent size (lstat)
    // The entry's name where its search's listing holds it, not a copy: valid until the next
    // call on that search, by which time the walk is done with it (the listing stays put
    // while searches nested in it last).
    const char* name;
};

// The arrow of the report lines: code page 437's double bar and right triangle (CD 10) are
// U+2550 U+25BA, written in UTF-8. Only this text is the arrow; names pass as the host has them.
constexpr char report_arrow[] = "\xE2\x95\x90\xE2\x96\xBA";

inline uint8_t record_attrib(const find_record& rec) { return rec.attrib; }
inline uint64_t record_size(const find_record& rec) { return rec.size; }
inline const char* record_name(const find_record& rec) { return rec.name; }
