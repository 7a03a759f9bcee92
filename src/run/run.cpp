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
text_buffer<path_max> start_dir;
char drive_name[2];
int32_t dir_count = 0;
uint64_t total_bytes = 0;
uint64_t free_bytes = 0;

static const char banner[] =
    "[D]ir         Version 1.2      Free software, no warranty.\n"
    "[T]ally\n"
    "\n";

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

// "." becomes the current directory of the current drive. False when that text does not fit
// path_max: "." itself is then no name to report under. The buffer is offered small first
// and doubled while the text does not fit, so that a short working directory costs no more.
static bool resolve_dot()
{
    for (size_t size = start_dir.size();; size = size > path_max / 2 ? path_max : size * 2) {
        char* text = start_dir.room(size);
        text[0] = static_cast<char>('A' + current_drive());
        text[1] = ':';
        text[2] = '\\';
        if (current_directory(text + 3, size - 3)) return true;
        if (size == path_max) return false;
    }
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
                refuse_argument(arg);
            }
            continue;
        }
        upper_case(arg);
        size_t len = strlen(arg);
        if (len >= path_max) {
            long_path = arg;
            start_dir.text()[0] = '\0';
        } else {
            long_path = nullptr;
            memcpy(start_dir.room(len + 1), arg, len + 1);
        }
    }

    check_console();

    if (strcmp(start_dir.text(), ".") == 0 && !resolve_dot()) refuse_start_dir(".");
    if (long_path != nullptr) refuse_start_dir(long_path);
    // A start that exists but is no directory (a file, a device, a label) is refused like one
    // that does not exist, and so is a directory whose search pattern would not fit: walked,
    // either would look empty, and an empty report would pass for a true one.
    uint8_t attrib = 0;
    const char* start = start_dir.text();
    if (start[0] == '\0' || !path_attributes(start, attrib) || (attrib & attr_directory) == 0 ||
        !search_fits(start))
        refuse_start_dir(start);

    drive_name[0] = start[1] == ':' ? start[0] : static_cast<char>('A' + current_drive());
    drive_name[1] = '\0';

    dir_count = 0;
    dir_totals* totals = scan_dir(start, 0);
    total_bytes = totals->bytes + totals->nested_bytes;
    free(totals);

    if (detailed) {
        disk_space space{};
        disk_free_space(static_cast<uint8_t>(drive_name[0] - 64), space);
        free_bytes = space.avail_clusters * space.bytes_per_sector * space.sectors_per_cluster;
        const char* shown = shown_name(stdout_handle, start);
        char* line = line_room(strlen(shown));
        snprintf(line, line_buf.size(), "\n Total space in %s and all %ld subdirs = %s bytes\n\n",
                 shown, static_cast<long>(dir_count - 1), group_digits(total_bytes));
        emit_line();
        line = line_room(0);
        snprintf(line, line_buf.size(), " Free space on drive %s: = %s bytes\n", drive_name,
                 group_digits(free_bytes));
        emit_line();
    } else {
        total_bytes = to_kbytes(total_bytes);
        emit_kbytes_line(total_bytes, start);
    }

    if (redirected) {
        char* line = line_room(0);
        snprintf(line, line_buf.size(), "%-79s\r", closing_notice);
        write_closing_notice(line_buf.text());
    }
    exit_process(0);
}
