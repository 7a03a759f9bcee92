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
// fits the path buffer. A start directory must pass this before scan_dir.
bool search_fits(const char* path);

// Walks `path`, whose search pattern fits, and everything below it, writing the
// per-directory records the report form asks for, in post-order. The caller owns the returned record and frees it with free().
dir_totals* scan_dir(const char* path, int16_t depth);
