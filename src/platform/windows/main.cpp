// The Windows program's entry: the command line as Windows holds it (UTF-16), handed to run
// control in UTF-8, so that a path in any script reaches the walk unchanged.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "run.h"
#include "win_text.h"

int main(int argc, char** argv)
{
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
