// Run control: the run state that the walk and the report read, and the program's entry.
#pragma once

#include <stdint.h>

#include "dos_services.h"
#include "text_buffer.h"

// The report form follows from the two flags: detailed; else list_subdirs (the subdirectory
// report); else the summary report.
extern bool detailed;
extern bool list_subdirs;
extern bool redirected;       // standard output is not a character device
extern int16_t screen_rows;   // where the pager pauses
extern int16_t line_count;    // records shown since the last pause; the banner counts 3
// The start directory as typed (upper-cased), or "." resolved; empty when refused.
extern text_buffer<path_max> start_dir;
extern char drive_name[2];
// Directories entered, the start directory included. 32 bits where DOS would keep 16: a host
// tree holds far more than 32,767 directories.
extern int32_t dir_count;
// 64-bit sums where DOS would keep 32: a host tree or disk passes 4 GiB.
extern uint64_t total_bytes;
extern uint64_t free_bytes;

// Runs DT over the command line and ends the process itself: 0 after a complete report or a
// quit at the pager, 1 after a usage error or failure.
[[noreturn]] void dt_main(int argc, char** argv);

// The failure table (failures.cpp): each of these writes its message on standard error.
// The usage text, then status 1.
[[noreturn]] void usage_exit();
// "Invalid argument: ARG" or "Invalid start directory: PATH", a blank line, the usage text,
// then status 1.
[[noreturn]] void refuse_argument(const char* argument);
[[noreturn]] void refuse_start_dir(const char* path);
// A failure that ends the run midway: "\nTEXT.  Aborting...\n\n", then status 1.
enum class failure : uint8_t { out_of_memory, write_failure, number_format, search_order, tree_changed };
[[noreturn]] void abort_run(failure why);
// "Path too long, not walked: DIR\NAME" (DIR alone when `name` is null); the run goes on.
void warn_path_too_long(const char* dir, const char* name);
// The closing notice of a redirected run, before the core pads it.
extern const char closing_notice[];

// Decides whether output is redirected and how many rows the screen has.
void check_console();
