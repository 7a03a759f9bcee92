// The standard handles: which are consoles, and the whole writes to a console or a file.
#include <windows.h>

#include <string_view>

#include "win_console.h"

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

bool write_console_all(HANDLE handle, std::wstring_view text)
{
    // Some consoles refuse one very long write; pieces of 8K units, never split inside a
    // surrogate pair, always pass.
    constexpr size_t piece = 8192;
    while (!text.empty()) {
        size_t len = text.size() < piece ? text.size() : piece;
        if (len < text.size() && text[len - 1] >= 0xD800 && text[len - 1] <= 0xDBFF) --len;
        DWORD done = 0;
        if (!WriteConsoleW(handle, text.data(), static_cast<DWORD>(len), &done, nullptr) || done == 0)
            return false;
        text.remove_prefix(done);
    }
    return true;
}

bool write_file_all(HANDLE handle, std::string_view data)
{
    while (!data.empty()) {
        DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
        DWORD done = 0;
        if (!WriteFile(handle, data.data(), chunk, &done, nullptr) || done == 0) return false;
        data.remove_prefix(done);
    }
    return true;
}
