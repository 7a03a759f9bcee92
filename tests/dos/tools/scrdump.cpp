// SCRDUMP.COM: writes the text screen, as it stands, to a file: 25 rows of 80 character
// bytes, each row ended by CR LF. Run right after a program, it shows what that program's
// standard error and prompts left on the screen.
//     SCRDUMP <file>
#include <stdint.h>

#include "dos_services.h"

namespace {

constexpr int rows = 25;
constexpr int columns = 80;
char dump[rows * (columns + 2)];

// One character byte of the colour text screen at B800:0000 (each cell is a character byte
// and an attribute byte). ES is back to DS before anything else runs.
char screen_char(uint16_t cell)
{
    char c;
    asm volatile("pushw %%es\n\t"
                 "movw $0xB800, %%ax\n\t"
                 "movw %%ax, %%es\n\t"
                 "movb %%es:(%%bx), %0\n\t"
                 "popw %%es"
                 : "=q"(c)
                 : "b"(static_cast<uint16_t>(cell * 2))
                 : "ax");
    return c;
}

uint16_t offset_of(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

bool write_file(const char* name, const char* data, uint16_t size)
{
    bool failed;
    uint16_t ax = 0x3C00;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax) : "c"(uint16_t{0}), "d"(offset_of(name))
                 : "memory");
    if (failed) return false;
    uint16_t handle = ax;
    ax = 0x4000;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax)
                 : "b"(handle), "c"(size), "d"(offset_of(data)) : "memory");
    bool ok = !failed && ax == size;
    ax = 0x3E00;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax) : "b"(handle));
    return ok && !failed;
}

}  // namespace

[[noreturn]] void dt_main(int argc, char** argv)
{
    if (argc != 2) {
        write_text(stderr_handle, "usage: SCRDUMP <file>\n");
        exit_process(2);
    }
    char* p = dump;
    for (int row = 0; row < rows; ++row) {
        for (int col = 0; col < columns; ++col) *p++ = screen_char(row * columns + col);
        *p++ = '\r';
        *p++ = '\n';
    }
    exit_process(write_file(argv[1], dump, sizeof dump) ? 0 : 1);
}
