// The standard handles as the backend sees them: which are consoles, and the console writes
// that the text output and the progress line share.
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
