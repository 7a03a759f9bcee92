// Run control: the run state that the walk and the report read, and the program's entry.
#pragma once

#include <stdint.h>

#include "dos_services.h"

// The report form follows from the two flags: detailed; else list_subdirs (the subdirectory
// report); else the summary report.
extern bool detailed;
extern bool list_subdirs;
extern bool redirected;       // standard output is not a character device
extern int16_t screen_rows;   // where the pager pauses
extern int16_t line_count;    // records shown since the last pause; the banner counts 3
extern char start_dir[path_max];
extern char drive_name[2];
extern int32_t dir_count;     // directories entered, the start directory included
extern uint64_t total_bytes;
extern uint64_t free_bytes;

// Runs DT over the command line and ends the process itself: 0 after a complete report or a
// quit at the pager, 1 after a usage error or failure.
[[noreturn]] void dt_main(int argc, char** argv);

// Writes the usage text to standard error and exits with status 1.
[[noreturn]] void usage_exit();

// Decides whether output is redirected and how many rows the screen has.
void check_console();
