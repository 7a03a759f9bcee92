// Report output: the line buffer every record is formatted into, the count formatters, the
// emitter (with the pager in front of it) and the progress line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dos_services.h"
#include "text_buffer.h"

// The longest record is the total line: 45 characters of text, the start directory as shown
// (shown_name), a signed 32-bit count (11) and a grouped 64-bit number (26). The detailed
// line of a walked directory and the padded progress text are shorter than that for the same
// path length. Each record makes room for its own text (line_room) before it is formatted.
constexpr size_t line_fixed_size = 45 + 11 + 26;
constexpr size_t line_buf_size = shown_path_max + line_fixed_size;
extern text_buffer<line_buf_size> line_buf;

// The line buffer, with room for a record that shows a path of `shown_len` bytes.
inline char* line_room(size_t shown_len) { return line_buf.room(shown_len + line_fixed_size); }

// A 64-bit value has at most 20 digits, so its grouped text has at most 26 characters.
constexpr size_t num_buf_size = 30;
extern char num_buf[num_buf_size];

// Decimal text of `value` with a comma between groups of three digits. The result lives in
// num_buf until the next call.
const char* group_digits(uint64_t value);

// Bytes to kilobytes, rounded up.
uint64_t to_kbytes(uint64_t value);

// Writes line_buf to standard output, after the pager's turn when output is the screen.
void emit_line();

// Formats and emits the kilobyte line of the summary and subdirectory reports.
void emit_kbytes_line(uint64_t kbytes, const char* path);

// Shows `path`, of `len` bytes (0: not known), as the progress line on standard error,
// blanking the tail of a longer one.
void show_progress(const char* path, size_t len);

// One line on standard error for a directory whose path would not fit the path buffers:
// `dir` and `name` joined by a backslash, or `dir` alone when `name` is null. It is not
// walked; the run goes on.
void report_long_path(const char* dir, const char* name);

// Writes `text` to one of the two streams; a failed write to standard output ends the run.
void write_or_fail(int handle, const char* text);
