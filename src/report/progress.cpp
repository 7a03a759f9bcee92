// The progress line: the directory being scanned, shown on standard error while the report
// goes to a file.
#include <string.h>

#include "report.h"
#include "run.h"

// Length of the last progress text, without its padding.
static size_t progress_len;

// Writes `text` of `len` bytes as the progress text: padded with spaces to the length of the
// previous one, so that a shorter path blanks the tail of a longer one, then "\r" to come
// back to the start of the row. What fits a terminal's row is the backend's business.
static void pad_and_write(const char* text, size_t len)
{
    // Like every other text on standard error, a progress text that cannot be written does
    // not end the run. A host path runs to thousands of bytes: the backend pads it where it
    // puts it, so that it is copied once and never measured again.
    if constexpr (path_max > 4096) {
        size_t pad = len < progress_len ? progress_len - len : 0;
        progress_len = len;
        write_progress(text, len, pad);
        return;
    }
    char* line = line_buf.room((len > progress_len ? len : progress_len) + 2);
    memcpy(line, text, len);
    size_t used = len;
    while (used < progress_len) line[used++] = ' ';
    memcpy(line + used, "\r", 2);
    progress_len = len;
    write_progress(line);
}

void show_progress(const char* path, size_t len)
{
    const char* shown = shown_name(stderr_handle, path);
    // A name shown as it stands keeps its length: a deep path is not measured again.
    if (path_max > 4096 && len != 0 && shown == path) pad_and_write(shown, len);
    else pad_and_write(shown, strlen(shown));
}

void report_long_path(const char* dir, const char* name)
{
    // The progress text may still stand on this row: blank it first, then the message gets a
    // row of its own.
    if (progress_len > 0) pad_and_write("", 0);
    warn_path_too_long(dir, name);
}
