// The progress line: the directory being scanned, shown on standard error while the report
// goes to a file.
#include <string.h>

#include "report.h"
#include "run.h"

// Length of the last progress text written, without its padding.
static size_t progress_len;

// Cuts `text` of `len` bytes to its last `width` bytes, never starting inside a UTF-8
// sequence, so that a long host path still fits one terminal row.
static const char* fit_width(const char* text, size_t& len, size_t width)
{
    if (len <= width) return text;
    const char* tail = text + (len - width);
    while ((static_cast<unsigned char>(*tail) & 0xC0) == 0x80) ++tail;
    len = strlen(tail);
    return tail;
}

static void pad_and_write(const char* text, size_t len, const char* end)
{
    size_t width = stderr_columns();
    // One column is kept free so that the terminal never wraps before the carriage return.
    if (width > 1) text = fit_width(text, len, width - 1);
    size_t pad_to = progress_len;
    if (width > 1 && pad_to > width - 1) pad_to = width - 1;

    memcpy(line_buf, text, len);
    size_t used = len;
    while (used < pad_to) line_buf[used++] = ' ';
    memcpy(line_buf + used, end, strlen(end) + 1);
    progress_len = len;
    write_or_fail(stderr_handle, line_buf);
}

void show_progress(const char* path)
{
    pad_and_write(path, strlen(path), "\r");
}

void report_long_path(const char* dir, const char* name)
{
    // The progress text may still stand on this row: blank it first, then the message gets a
    // row of its own.
    if (progress_len > 0) pad_and_write("", 0, "\r");
    warn_path_too_long(dir, name);
}
