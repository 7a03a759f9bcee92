// Standard output and standard error: wide characters to a console, whatever its code page;
// UTF-8 with CR LF line ends to a file or pipe. Each text goes out at once; and the exit.
#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>

#include "dos_services.h"
#include "win_console.h"
#include "win_text.h"

bool write_text(int handle, const char* text)
{
    HANDLE out = std_handle(handle);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    // Every "\n" becomes CR LF, Windows' line end, on a console as in a file.
    std::string bytes;
    bytes.reserve(strlen(text) + 16);
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') bytes += '\r';
        bytes += *p;
    }
    if (bytes.empty()) return true;
    if (!is_console(handle)) return write_file_all(out, bytes);
    if (handle == stderr_handle) return write_stderr_console(bytes);
    // The core's texts are UTF-8 throughout; a damaged sequence shows as U+FFFD.
    std::wstring wide = wide_for_display(bytes);
    return write_console_all(out, wide);
}

void exit_process(int status)
{
    // Nothing is held back, so nothing is lost by ending here.
    ExitProcess(static_cast<UINT>(status));
}
