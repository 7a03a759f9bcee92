// The standard handles as the backend sees them: which are consoles, and the whole writes to
// a console or to a file or pipe (std_handles.cpp, which calls nothing else of the backend);
// and standard error's writes on a console, kept in order behind the progress line
// (progress_line.cpp).
#pragma once

#include <windows.h>

#include <string_view>

// The Windows handle of standard output (1), standard error (2) or standard input (0).
HANDLE std_handle(int handle);

// Whether that handle is a console (a file, a pipe or NUL is not), asked once per run: a
// handle does not change what it is while DT runs.
bool is_console(int handle);

// Writes all of `text` to the console `handle`. False when the console refused it.
bool write_console_all(HANDLE handle, std::wstring_view text);

// Writes all of `data` to the file or pipe `handle`. False when a write failed.
bool write_file_all(HANDLE handle, std::string_view data);

// Writes the UTF-8 `text` on standard error, a console, after the progress text that waits
// to be shown, if any, and over the progress row unless it opens a row of its own: a text
// the core writes after a progress text never lands before it, nor beside a path.
bool write_stderr_console(std::string_view text);
