// The emitter: the one road to standard output for report records, with the console pager
// in front of it.
#include <stdio.h>
#include <string.h>

#include "report.h"
#include "run.h"

text_buffer<line_buf_size> line_buf;

static const char* more_prompt = "--More-- (q = Quit)";
static const char* more_erase = "\r                   \r";
static uint8_t key;

void write_or_fail(int handle, const char* text)
{
    if (write_text(handle, text) || handle != stdout_handle) return;
    // A report that did not reach its file must not end as a success.
    abort_run(failure::write_failure);
}

// Counts records against the screen and pauses at a full one. The test is an equality on
// purpose: a screen of 3 rows or fewer, or a negative count from a BIOS byte of 0x80 and up,
// is only reached after the 16-bit counter wraps.
static void page_step()
{
    if (redirected) return;
    line_count = static_cast<int16_t>(line_count + 1);
    if (line_count != screen_rows) return;
    write_or_fail(stdout_handle, more_prompt);
    key = static_cast<uint8_t>(read_key() | 0x20);
    write_or_fail(stdout_handle, more_erase);
    if (key == 'q') exit_process(0);
    line_count = 2;
}

void emit_line()
{
    page_step();
    write_or_fail(stdout_handle, line_buf.text());
}

void emit_kbytes_line(uint64_t kbytes, const char* path)
{
    const char* shown = shown_name(stdout_handle, path);
    char* line = line_room(strlen(shown));
    snprintf(line, line_buf.size(), "%9s Kb %s %s\n", group_digits(kbytes), report_arrow, shown);
    emit_line();
}
