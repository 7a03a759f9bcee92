// Standard output and standard error: wide characters to a console, whatever its code page;
// UTF-8 with CR LF line ends to a file or pipe. Each text goes out at once; and the exit.
#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>

#include "dos_services.h"
#include "terminal_names.h"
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

// Names go to a console escaped (a console with virtual-terminal processing acts on escape
// sequences as any terminal does) and to a file or a pipe as Windows has them.
const char* shown_name(int handle, const char* name)
{
    if (handle != stdout_handle && handle != stderr_handle) return name;
    return is_console(handle) ? terminal_name(name) : name;
}

bool write_closing_notice(const char* text)
{
    if (!is_console(stderr_handle)) return write_text(stderr_handle, text);
    // The command prompt writes its prompt from the column where the cursor stands, over a
    // notice that ends in "\r": on a console the notice (without the padding that only blanked
    // the last path, which the console's progress line blanks before any text in any case)
    // ends in a line end instead.
    std::string line(text);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    line += '\n';
    return write_text(stderr_handle, line.c_str());
}

void exit_process(int status)
{
    // Nothing is held back, so nothing is lost by ending here.
    ExitProcess(static_cast<UINT>(status));
}
