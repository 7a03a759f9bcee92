// What runs between start.S and dt_main: the command tail into argv. Nothing in the program
// needs a constructor or a destructor run (the linker script refuses any), so there is no
// runtime beyond this.
#include <stdint.h>

#include "dos_services.h"

// The program's entry, in src/run.
[[noreturn]] void dt_main(int argc, char** argv);

extern "C" const volatile uint8_t __psp_tail[];  // PSP:0x80, placed by the linker script

namespace {

// The tail at PSP:0x80 is a length byte and at most 127 characters ending in CR. It is copied
// out first, because the default disk transfer area lies over it.
char tail[128];
// Each argument takes at least two characters of the tail (itself and a blank), so 64 fit,
// after the program name and before the closing null pointer.
char* args[1 + 64 + 1];
char program_name[] = "DT";

int split_tail()
{
    const volatile uint8_t* psp_tail = __psp_tail;
    unsigned len = psp_tail[0];
    if (len > 127) len = 127;
    for (unsigned i = 0; i < len && psp_tail[1 + i] != '\r'; ++i) tail[i] = psp_tail[1 + i];

    int argc = 0;
    args[argc++] = program_name;
    for (char* p = tail; *p != '\0';) {
        while (*p == ' ' || *p == '\t') *p++ = '\0';
        if (*p == '\0') break;
        args[argc++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    }
    args[argc] = nullptr;
    return argc;
}

}  // namespace

extern "C" [[noreturn]] void dos_start() { dt_main(split_tail(), args); }
