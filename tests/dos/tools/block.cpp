// BLOCK.COM: writes the size of the memory block DOS gave it, in paragraphs (hex), from its
// PSP to the segment at PSP:0002. A .COM started the same way gets the same block, so this
// tells a test how much memory DT.COM will get under a given loadfix.
#include <stdint.h>

#include "dos_services.h"
#include "start_texts.h"

// The backend names a directory it could not search through run control, which is not
// linked here; this tool searches none.
void report_dir_trouble(dir_trouble, const char*) {}

[[noreturn]] void dt_main(int, char**)
{
    uint16_t paragraphs;
    asm("movw 0x0002, %0\n\t"
        "movw %%cs, %%dx\n\t"
        "subw %%dx, %0"
        : "=a"(paragraphs)
        :
        : "dx");
    char text[] = "0000\n";
    for (int i = 3; i >= 0; --i, paragraphs >>= 4) text[i] = "0123456789ABCDEF"[paragraphs & 0xF];
    write_text(stdout_handle, text);
    exit_process(0);
}
