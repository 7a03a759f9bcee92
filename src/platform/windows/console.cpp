// The console: device test, screen rows, the key read (with the console's input mode always
// put back, Ctrl-C included), and the progress line kept within the console's width.
#include <windows.h>

#include <string>

#include "dos_services.h"
#include "win_console.h"
#include "win_text.h"

HANDLE std_handle(int handle)
{
    DWORD which = handle == 0 ? STD_INPUT_HANDLE : handle == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    return GetStdHandle(which);
}

bool is_console(int handle)
{
    static int known[3] = {-1, -1, -1};
    if (handle < 0 || handle > 2) return false;
    if (known[handle] < 0) {
        DWORD mode = 0;
        known[handle] = GetConsoleMode(std_handle(handle), &mode) ? 1 : 0;
    }
    return known[handle] == 1;
}

// Only a console is the screen: a file, a pipe and the NUL device count as redirection, so a
// script never waits at a prompt.
bool stdout_is_char_device() { return is_console(stdout_handle); }

uint8_t bios_rows_byte()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    for (int handle : {stdout_handle, stderr_handle}) {
        if (!GetConsoleScreenBufferInfo(std_handle(handle), &info)) continue;
        int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (rows <= 0) continue;
        // The byte is read as signed: a window taller than 128 rows pages at 128.
        if (rows > 128) rows = 128;
        return static_cast<uint8_t>(rows - 1);
    }
    return 24;
}

namespace {

// The input mode to put back if Ctrl-C, Ctrl-Break or closing the window ends the run while
// the key read has the console in its own mode. Windows keeps a console's mode after the
// program that set it is gone, so it must always be put back.
HANDLE key_input = INVALID_HANDLE_VALUE;
DWORD saved_mode = 0;
volatile LONG mode_saved = 0;

BOOL WINAPI restore_on_break(DWORD)
{
    if (InterlockedExchange(&mode_saved, 0) != 0) SetConsoleMode(key_input, saved_mode);
    return FALSE;  // the default handler then ends the process as usual
}

bool is_modifier(WORD key)
{
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK:
    case VK_SCROLL: case VK_LWIN: case VK_RWIN: case VK_APPS:
        return true;
    default:
        return false;
    }
}

// One key press from the console: its character when it has one (only ASCII passes, so no
// other character can read as q), 0 for a key without one (an arrow, a function key), as DOS
// gives 0 first for those. A modifier alone is no key.
uint8_t read_console_key(HANDLE input)
{
    for (;;) {
        INPUT_RECORD event;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &event, 1, &got)) return '\r';
        if (got != 1 || event.EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
        if (!key.bKeyDown || is_modifier(key.wVirtualKeyCode)) continue;
        wchar_t c = key.uChar.UnicodeChar;
        if (c == 0) return 0;
        return c < 0x80 ? static_cast<uint8_t>(c) : 0xFF;
    }
}

uint8_t read_input_byte(HANDLE input)
{
    unsigned char byte = 0;
    DWORD got = 0;
    // End of input or an error answers like any key but q: the report goes on.
    if (!ReadFile(input, &byte, 1, &got, nullptr) || got != 1) return '\r';
    return byte;
}

}  // namespace

uint8_t read_key()
{
    HANDLE input = std_handle(0);
    if (!is_console(0)) return read_input_byte(input);

    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) return read_input_byte(input);
    key_input = input;
    saved_mode = mode;
    InterlockedExchange(&mode_saved, 1);
    SetConsoleCtrlHandler(restore_on_break, TRUE);
    // One key, unechoed and unbuffered; Ctrl-C stays a break rather than a key.
    SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                              ENABLE_PROCESSED_INPUT);
    uint8_t key = read_console_key(input);
    if (InterlockedExchange(&mode_saved, 0) != 0) SetConsoleMode(input, saved_mode);
    SetConsoleCtrlHandler(restore_on_break, FALSE);
    return key;
}

namespace {

// Columns of the console window that standard error shows, or 0 when it is no console.
uint16_t stderr_console_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!is_console(stderr_handle) || !GetConsoleScreenBufferInfo(std_handle(stderr_handle), &info))
        return 0;
    int cols = info.srWindow.Right - info.srWindow.Left + 1;
    return cols > 0 ? static_cast<uint16_t>(cols) : 0;
}

}  // namespace

// The progress line as the core hands it over whole (the text, its padding and "\r"). On a
// console it is cut to the window's width here, counted in characters rather than bytes, and
// padded over what the console shows from the last one; elsewhere it goes as it stands.
bool write_progress(const char* text)
{
    uint16_t width = stderr_console_columns();
    if (width <= 1) return write_text(stderr_handle, text);

    static size_t shown_len = 0;  // characters the console shows of the last progress text
    std::string_view bytes = text;
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == ' ')) bytes.remove_suffix(1);
    std::wstring line = wide_for_display(bytes);
    // One column stays free, so the console never wraps before the carriage return; a long
    // path keeps its end, never starting on the second half of a surrogate pair.
    size_t room = static_cast<size_t>(width) - 1;
    size_t from = line.size() > room ? line.size() - room : 0;
    if (from > 0 && from < line.size() && line[from] >= 0xDC00 && line[from] <= 0xDFFF) ++from;
    line.erase(0, from);
    size_t len = line.size();
    if (shown_len > len) line.append(shown_len - len, L' ');
    line += L'\r';
    shown_len = len;
    return write_console_all(std_handle(stderr_handle), line);
}
