// Hands the Windows backend's write_progress the progress texts given on the command line, each
// padded over the one before and ended by "\r" as the core formats them, then a newline. The
// texts come further apart than the console's refreshes, so that each one is shown; with -f
// first, they come all at once, as a fast walk gives them.
// Usage: progress_probe [-f] TEXT...
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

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
    bool fast = count > 1 && std::wstring_view(wide[1]) == L"-f";
    for (int i = fast ? 2 : 1; i < count; ++i) {
        if (!fast && i > 1) Sleep(80);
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
