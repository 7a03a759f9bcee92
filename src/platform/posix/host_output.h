// Writing on the host's standard streams: whole buffers, and standard error's texts kept in
// order behind a progress line that waits to be shown.
#pragma once

#include <stddef.h>

// Writes all `len` bytes of `data` on descriptor `fd`, going on after interruptions. False
// when a write failed. (text_out.cpp)
bool write_all(int fd, const char* data, size_t len);

// Writes `len` bytes of `data` on standard error after the progress text that waits to be
// shown, if any: a text the core writes after a progress text never lands before it, and a
// waiting progress text never after it. (progress_line.cpp)
bool write_stderr(const char* data, size_t len);

// Writes the progress texts held for a file or a pipe, if any: called before every write on
// standard output and before the process ends, so that no text is lost or comes after a
// later one. (progress_line.cpp)
void flush_progress();
