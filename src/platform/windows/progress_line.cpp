// The progress line on Windows. On a console the shared progress line (shared/
// progress_line.h) says which text goes on the row and when, cut to the window's width in
// screen cells; anywhere else every text goes out as the core formats it, so that a file or
// a pipe holds every directory's line. This file owns standard error's writes on a console
// and the shower thread; the width is read from the console at each row, so a window that
// is resized is followed.
#include <windows.h>

#include <string>
#include <string_view>

#include "dos_services.h"
#include "progress_line.h"
#include "win_console.h"
#include "win_text.h"

namespace {

constexpr SIZE_T shower_stack = 256 * 1024;

// Set once by the core's thread, at its first progress text, before the shower starts.
enum class stderr_kind { unknown, other, console };
stderr_kind kind = stderr_kind::unknown;

// Columns of the console window that standard error shows; 0 when it does not say.
uint16_t console_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(std_handle(stderr_handle), &info)) return 0;
    int cols = info.srWindow.Right - info.srWindow.Left + 1;
    return cols > 0 ? static_cast<uint16_t>(cols) : 0;
}

// A row in wide characters, so that every name shows whatever the console's code page.
bool write_row(const std::string& row)
{
    return row.empty() || write_console_all(std_handle(stderr_handle), wide_for_display(row));
}

DWORD WINAPI run_shower(LPVOID)
{
    progress_line& line = the_progress_line();
    progress_line::lock_type held = line.hold();
    for (;;) {
        line.wait_due(held);
        write_row(line.take_row(held, console_columns()));
    }
}

// A shower that cannot start leaves every text to be written at once.
void start_console_line()
{
    HANDLE thread = CreateThread(nullptr, shower_stack, run_shower, nullptr,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread != nullptr) CloseHandle(thread);
    progress_line& line = the_progress_line();
    progress_line::lock_type held = line.hold();
    line.set_shower(held, thread != nullptr);
}

}  // namespace

bool write_progress(const char* text)
{
    if (kind == stderr_kind::unknown) {
        kind = is_console(stderr_handle) ? stderr_kind::console : stderr_kind::other;
        if (kind == stderr_kind::console) start_console_line();
    }
    // The core's progress text holds no line feed, so it goes to a file exactly as it stands.
    if (kind == stderr_kind::other) return write_file_all(std_handle(stderr_handle), text);

    progress_line& line = the_progress_line();
    progress_line::lock_type held = line.hold();
    if (!line.offer(held, text)) return true;
    return write_row(line.take_row(held, console_columns()));
}

bool write_progress(const char* path, size_t len, size_t pad)
{
    // Made in one string that keeps its room from text to text.
    static std::string line;
    line.assign(path, len);
    line.append(pad, ' ');
    line += '\r';
    return write_progress(line.c_str());
}

bool write_stderr_console(std::string_view text)
{
    progress_line& line = the_progress_line();
    // Said from inside the line's own lock (an allocation there failed): the row's bookkeeping
    // is mid-change, so the text goes out as it stands.
    if (line.held_here()) return write_console_all(std_handle(stderr_handle), wide_for_display(text));
    progress_line::lock_type held = line.hold();
    // The text's line feeds are CR LF by now; whether it opens a row is the core's "\n".
    std::string_view core_text = text;
    if (core_text.substr(0, 2) == "\r\n") core_text.remove_prefix(1);
    if (kind == stderr_kind::console) write_row(line.before_text(held, console_columns(), core_text));
    // The core's texts are UTF-8 throughout; a damaged sequence shows as U+FFFD.
    return write_console_all(std_handle(stderr_handle), wide_for_display(text));
}
