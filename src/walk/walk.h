// Tree measurement: the recursive walk and the totals of one directory.
#pragma once

#include <stdint.h>

// 64-bit sums where DOS would keep 32: a host directory can hold more than 4 GiB.
struct dir_totals {
    uint64_t bytes;         // files directly in the directory
    uint64_t nested_bytes;  // everything below it
    uint32_t files;         // files directly in the directory
};

// Whether the search pattern of `path` ("\\*.*" after it, one trailing backslash dropped)
// fits the path buffer, both as written and in the full form DOS resolves it to. A start
// directory must pass this before scan_dir, which then holds every pattern below it to both.
bool search_fits(const char* path);

// True while the walk's first find_first, the start directory's, is under way: a trouble the
// backend reports then is the start's (run control ends the run for it).
extern bool searching_start;

// Walks `path`, whose search pattern fits, and everything below it, writing the
// per-directory records the report form asks for, in post-order. The caller owns the returned record and frees it with free().
dir_totals* scan_dir(const char* path, int16_t depth);
