// Tree measurement: the recursive walk and the totals of one directory.
#pragma once

#include <stdint.h>

struct dir_totals {
    uint64_t bytes;         // files directly in the directory
    uint64_t nested_bytes;  // everything below it
    uint32_t files;         // files directly in the directory
};

// Walks `path` and everything below it, writing the per-directory records the report form
// asks for, in post-order. The caller owns the returned record and frees it with free().
dir_totals* scan_dir(const char* path, int16_t depth);
