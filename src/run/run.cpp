// Run control: the banner, the command line, the console check, the start directory and
// the closing records.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report.h"
#include "run.h"
#include "walk.h"

bool detailed = true;
bool list_subdirs = false;
bool redirected = false;
int16_t screen_rows = 0;
int16_t line_count = 0;
char start_dir[path_max];
char drive_name[2];
int32_t dir_count = 0;
uint64_t total_bytes = 0;
uint64_t free_bytes = 0;

static const char banner[] =
    "[D]ir         Version 1.2      Free software, no warranty.\n"
    "[T]ally\n"
    "\n";

// The usage text, around the platform's arrow.
static const char usage_head[] = " Usage ";
static const char usage_text[] =
    " DT [-s|-d] <dir_path>\n"
    "\n"
    "      -s = Summary of <dir_path> only, in Kbytes (1024 bytes)\n"
    "      -d = Summary of <dir_path> and immediate sub-directories, in Kbytes\n"
    "\n"
    " The figures returned using -d or -s are the total Kbytes for each named\n"
    " directory and the sum of all of its sub-directories.\n"
    "\n"
    " If no argument is specified, DT will return the traditional detailed summary\n"
    " of <dir_path> and all sub-directories where the figures represent the total\n"
    " bytes in that directory only, similar to previous versions.\n";

void usage_exit()
{
    write_text(stderr_handle, usage_head);
    write_text(stderr_handle, report_arrow);
    write_text(stderr_handle, usage_text);
    exit_process(1);
}

// Message, argument, two line feeds: written in pieces, so an argument of any length is
// named whole without a buffer to outgrow.
[[noreturn]] static void refuse(const char* message, const char* argument)
{
    write_text(stderr_handle, message);
    write_text(stderr_handle, argument);
    write_text(stderr_handle, "\n\n");
    usage_exit();
}

void search_order_fault()
{
    write_text(stderr_handle, "\nDirectory searches out of order.  Aborting...\n\n");
    exit_process(1);
}

void check_console()
{
    if (!stdout_is_char_device()) redirected = true;
    screen_rows = static_cast<int16_t>(static_cast<int8_t>(bios_rows_byte()) + 1);
}

static void upper_case(char* text)
{
    for (; *text != '\0'; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

// "." becomes the current directory of the current drive, when that text fits.
static void resolve_dot()
{
    static char cwd[path_max];  // the host's path_max is far too large for a stack
    if (!current_directory(cwd, sizeof cwd)) return;
    size_t cwd_len = strlen(cwd);
    if (cwd_len + 4 > sizeof start_dir) return;
    start_dir[0] = static_cast<char>('A' + current_drive());
    start_dir[1] = ':';
    start_dir[2] = '\\';
    memcpy(start_dir + 3, cwd, cwd_len + 1);
}

void dt_main(int argc, char** argv)
{
    write_or_fail(stdout_handle, banner);
    line_count = 3;

    if (argc == 1 || argc > 3) usage_exit();

    // A path argument too long for start_dir is kept aside and refused as a start directory,
    // unless a later path replaces it.
    const char* long_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        char* arg = argv[i];
        if (arg[0] == '-') {
            char option = arg[1];
            if (option == 's' || option == 'S') {
                detailed = false;
            } else if (option == 'd' || option == 'D') {
                list_subdirs = true;
                detailed = false;
            } else {
                refuse("Invalid argument: ", arg);
            }
            continue;
        }
        upper_case(arg);
        size_t len = strlen(arg);
        if (len >= sizeof start_dir) {
            long_path = arg;
            start_dir[0] = '\0';
        } else {
            long_path = nullptr;
            memcpy(start_dir, arg, len + 1);
        }
    }

    check_console();

    if (strcmp(start_dir, ".") == 0) resolve_dot();
    if (long_path != nullptr) refuse("Invalid start directory: ", long_path);
    if (start_dir[0] == '\0' || !path_exists(start_dir)) refuse("Invalid start directory: ", start_dir);

    drive_name[0] = start_dir[1] == ':' ? start_dir[0] : static_cast<char>('A' + current_drive());
    drive_name[1] = '\0';

    dir_count = 0;
    dir_totals* totals = scan_dir(start_dir, 0);
    total_bytes = totals->bytes + totals->nested_bytes;
    free(totals);

    if (detailed) {
        disk_space space{};
        disk_free_space(static_cast<uint8_t>(drive_name[0] - 64), space);
        free_bytes = space.avail_clusters * space.bytes_per_sector * space.sectors_per_cluster;
        snprintf(line_buf, sizeof line_buf, "\n Total space in %s and all %ld subdirs = %s bytes\n\n",
                 start_dir, static_cast<long>(dir_count - 1), group_digits(total_bytes));
        emit_line();
        snprintf(line_buf, sizeof line_buf, " Free space on drive %s: = %s bytes\n", drive_name,
                 group_digits(free_bytes));
        emit_line();
    } else {
        total_bytes = to_kbytes(total_bytes);
        emit_kbytes_line(total_bytes, start_dir);
    }

    if (redirected) {
        snprintf(line_buf, sizeof line_buf, "%-79s\r", "Done! Output re-directed.");
        write_or_fail(stderr_handle, line_buf);
    }
    exit_process(0);
}
