// The Windows program's entry: the command line as Windows holds it (UTF-16), handed to run
// control in UTF-8, so that a path in any script reaches the walk unchanged; and the answer to
// running out of memory.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dos_services.h"
#include "run.h"
#include "win_text.h"

namespace {

// Memory held back so that the message of running out can still be written: the console's
// writes convert the text, which allocates.
std::unique_ptr<char[]> reserve;

[[noreturn]] void out_of_memory()
{
    // Said once, by the first thread to run short (the walk's or the progress line's); any
    // other waits for the exit, and that thread itself, short again while it says so, ends.
    static volatile LONG saying = 0;
    LONG me = static_cast<LONG>(GetCurrentThreadId());
    LONG first = InterlockedCompareExchange(&saying, me, 0);
    if (first == me) ExitProcess(1);
    if (first != 0) for (;;) Sleep(INFINITE);
    reserve.reset();
    memory_fault();
}

}  // namespace

int main(int argc, char** argv)
{
    reserve = std::make_unique<char[]>(256 * 1024);
    std::set_new_handler(out_of_memory);
    // The C runtime's argv is in the ANSI code page, which loses every other character.
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count < 1) dt_main(argc, argv);

    std::vector<std::string> args(static_cast<size_t>(count));
    std::vector<char*> pointers;
    for (int i = 0; i < count; ++i) {
        wide_to_utf8(wide[i], args[static_cast<size_t>(i)]);
        pointers.push_back(args[static_cast<size_t>(i)].data());
    }
    pointers.push_back(nullptr);
    LocalFree(wide);
    dt_main(count, pointers.data());
}
