// Calls the Windows backend's read_key once and says whether the console's input mode is the
// same afterwards, and also when Ctrl-C ends the read: the probe's own break handler, which the
// backend's runs before, looks at the mode then.
// Usage: key_probe. Prints "key N mode same|changed" (exit 0) or "break mode same|changed"
// (exit 5).
#include <windows.h>

#include <cstdio>

#include "dos_services.h"

void search_order_fault() { ExitProcess(3); }

// The rest of what the backend needs from run control; neither is met in these cases.
void report_dir_trouble(dir_trouble, const char*) {}
void memory_fault() { ExitProcess(4); }

namespace {

DWORD mode_before = 0;

const char* compare_mode()
{
    DWORD now = 0;
    GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &now);
    return now == mode_before ? "same" : "changed";
}

// Each line in one write, so that the console shows it in one piece.
void say(const char* head, const char* mode)
{
    char line[64];
    std::snprintf(line, sizeof line, "%s%s%s\n", head, mode[0] != '\0' ? " mode " : "", mode);
    write_text(stdout_handle, line);
}

BOOL WINAPI on_break(DWORD)
{
    say("break", compare_mode());
    ExitProcess(5);
}

}  // namespace

int main()
{
    if (!GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode_before)) return 2;
    SetConsoleCtrlHandler(on_break, TRUE);
    say("reading", "");
    char head[16];
    std::snprintf(head, sizeof head, "key %u", static_cast<unsigned>(read_key()));
    say(head, compare_mode());
    return 0;
}
