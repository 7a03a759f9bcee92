// Hands the Windows backend's write_progress the progress texts given on the command line, each
// padded over the one before and ended by "\r" as the core formats them, then a newline.
// Usage: progress_probe TEXT...
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "dos_services.h"
#include "win_text.h"

bool write_progress(const char* text);

void search_order_fault() { ExitProcess(3); }

// The rest of what the backend needs from run control; neither is met in these cases.
void report_dir_trouble(dir_trouble, const char*) {}
void memory_fault() { ExitProcess(4); }

int main()
{
    // The texts in UTF-8, as the core holds them; the C runtime's argv would be ANSI.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return 2;
    size_t last = 0;
    for (int i = 1; i < count; ++i) {
        std::string line;
        wide_to_utf8(wide[i], line);
        size_t len = line.size();
        if (len < last) line.append(last - len, ' ');
        line += '\r';
        last = len;
        if (!write_progress(line.c_str())) return 1;
    }
    return write_text(stderr_handle, "\n") ? 0 : 1;
}
