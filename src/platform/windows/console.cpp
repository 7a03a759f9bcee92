// The console: device test, screen rows, and the key read (with the console's input mode
// always put back, Ctrl-C included).
#include <windows.h>

#include "dos_services.h"
#include "screen_rows.h"
#include "win_console.h"

// Only a console is the screen: a file, a pipe and the NUL device count as redirection, so a
// script never waits at a prompt.
bool stdout_is_char_device() { return is_console(stdout_handle); }

uint8_t bios_rows_byte()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    for (int handle : {stdout_handle, stderr_handle}) {
        if (!GetConsoleScreenBufferInfo(std_handle(handle), &info)) continue;
        int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
        if (rows > 0) return rows_byte_for(rows);
    }
    return rows_byte_for(0);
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
