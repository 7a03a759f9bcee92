// SCREEN.COM: shows the tests what a DOS program left on the text screen, where its standard
// error and its prompts go.
//     SCREEN DUMP <file>    writes the screen as it stands now
//     SCREEN HOOK <xx>      stays resident and copies the screen each time a program calls
//                           INT 21h with AH = xx (hex), up to four times
//     SCREEN SNAPS <file>   writes the copies that the resident hook took, in order
// A screen is written as 25 rows of 80 character bytes, each row ended by CR LF. The hook
// catches what a program shows at a moment it cannot be stopped at: its prompt just before it
// reads the key (AH=07h), or its progress line just before it searches a directory (AH=4Eh).
#include <stdint.h>

#include "dos_services.h"
#include "start_texts.h"

constexpr uint16_t rows = 25;
constexpr uint16_t columns = 80;
constexpr uint16_t screen_bytes = rows * columns * 2;  // a character and an attribute per cell
constexpr uint16_t max_snaps = 4;

// The resident part. The hook runs inside another program, with only CS to find its data by,
// so it is plain assembly over these variables; the second copy of SCREEN.COM that writes the
// snaps finds them at the same offsets in the resident copy's segment.
extern "C" {
char hook_signature[8] = "DTSNAPS";
uint8_t hook_function;
uint16_t snap_count;
uint32_t old_vector;  // offset, then segment
char snaps[max_snaps][screen_bytes];
void screen_hook();
extern char __bss_end[];  // the end of the resident part
}

asm(R"(
    .text
    .code16
    .globl screen_hook
screen_hook:
    pushfw
    cmpb    %ah, %cs:hook_function
    jne     1f
    cmpw    $4, %cs:snap_count           # max_snaps
    jae     1f
    pushaw
    pushw   %ds
    pushw   %es
    movw    %cs:snap_count, %ax
    movw    $4000, %dx
    mulw    %dx
    addw    $snaps, %ax
    movw    %ax, %di
    pushw   %cs
    popw    %es
    movw    $0xB800, %ax
    movw    %ax, %ds
    xorw    %si, %si
    movw    $2000, %cx
    cld
    rep movsw
    incw    %cs:snap_count
    popw    %es
    popw    %ds
    popaw
1:  popfw
    ljmpw   *%cs:old_vector
    .code16gcc
)");

namespace {

char dump[rows * (columns + 2)];

uint16_t offset_of(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

// Copies `size` bytes from `segment`:`from` to `to` in this program's own segment; DS is back
// before the compiled code runs again.
void far_copy(uint16_t segment, uint16_t from, void* to, uint16_t size)
{
    uint16_t si = from, di = offset_of(to), cx = size;
    asm volatile("pushw %%ds\n\t"
                 "movw %3, %%ds\n\t"
                 "cld\n\t"
                 "rep movsb\n\t"
                 "popw %%ds"
                 : "+S"(si), "+D"(di), "+c"(cx)
                 : "r"(segment)
                 : "memory");
}

// Creates `name` and writes each of `count` pieces of `size` bytes produced by `fill`.
template <typename Fill>
bool write_file(const char* name, uint16_t count, uint16_t size, Fill fill)
{
    bool failed;
    uint16_t ax = 0x3C00;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax) : "c"(uint16_t{0}), "d"(offset_of(name))
                 : "memory");
    if (failed) return false;
    uint16_t handle = ax;
    bool ok = true;
    for (uint16_t i = 0; i < count; ++i) {
        const char* data = fill(i);
        ax = 0x4000;
        asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax)
                     : "b"(handle), "c"(size), "d"(offset_of(data)) : "memory");
        ok = ok && !failed && ax == size;
    }
    ax = 0x3E00;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax) : "b"(handle));
    return ok && !failed;
}

// The screen image `cells` (characters and attributes) as rows of characters.
void rows_of(const char* cells, char* out)
{
    for (uint16_t row = 0; row < rows; ++row) {
        for (uint16_t col = 0; col < columns; ++col) *out++ = cells[(row * columns + col) * 2];
        *out++ = '\r';
        *out++ = '\n';
    }
}

[[noreturn]] void usage()
{
    write_text(stderr_handle, "usage: SCREEN DUMP <file> | HOOK <xx> | SNAPS <file>\n");
    exit_process(2);
}

bool same(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) ++a, ++b;
    return *a == *b;
}

unsigned hex_value(const char* text)
{
    unsigned v = 0;
    for (; *text != '\0'; ++text) {
        char c = *text;
        unsigned digit = c >= '0' && c <= '9' ? c - '0'
                         : c >= 'a' && c <= 'f' ? c - 'a' + 10
                         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                : 16;
        if (digit == 16) usage();
        v = v * 16 + digit;
    }
    return v;
}

// The INT 21h vector (AX=3521h), as segment << 16 | offset. ES is given back at once.
uint32_t dos_vector()
{
    uint16_t segment, offset;
    uint16_t ax = 0x3521;
    asm volatile("pushw %%es\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %1\n\t"
                 "popw %%es"
                 : "+a"(ax), "=r"(segment), "=b"(offset));
    return (static_cast<uint32_t>(segment) << 16) | offset;
}

[[noreturn]] void install_hook(uint8_t function)
{
    hook_function = function;
    snap_count = 0;
    old_vector = dos_vector();
    uint16_t ax = 0x2521;
    asm volatile("int $0x21" : "+a"(ax) : "d"(offset_of(reinterpret_cast<void*>(screen_hook)))
                 : "memory");
    // Keep the PSP, the code and everything up to the snaps; the stack and heap above go.
    uint16_t paragraphs = static_cast<uint16_t>((offset_of(__bss_end) + 15u) / 16u);
    asm volatile("int $0x21" : : "a"(uint16_t{0x3100}), "d"(paragraphs));
    __builtin_unreachable();
}

[[noreturn]] void write_snaps(const char* file)
{
    // The hook is the vector's target, so the vector's segment is the resident copy's.
    uint16_t segment = static_cast<uint16_t>(dos_vector() >> 16);
    char signature[sizeof hook_signature];
    far_copy(segment, offset_of(hook_signature), signature, sizeof signature);
    if (!same(signature, hook_signature)) {
        write_text(stderr_handle, "SCREEN: no hook installed\n");
        exit_process(1);
    }
    uint16_t count;
    far_copy(segment, offset_of(&snap_count), &count, sizeof count);
    if (count > max_snaps) count = max_snaps;
    bool ok = write_file(file, count, sizeof dump, [segment](uint16_t i) {
        // Fetched into this copy's own snap space, which it does not use otherwise.
        far_copy(segment, offset_of(snaps[i]), snaps[i], screen_bytes);
        rows_of(snaps[i], dump);
        return dump;
    });
    exit_process(ok ? 0 : 1);
}

// The live screen, copied into the first snap's space, which a copy that is not resident
// does not use.
[[noreturn]] void write_screen(const char* file)
{
    far_copy(0xB800, 0, snaps[0], screen_bytes);
    rows_of(snaps[0], dump);
    exit_process(write_file(file, 1, sizeof dump, [](uint16_t) { return dump; }) ? 0 : 1);
}

}  // namespace

// The backend names a directory it could not search through run control, which is not
// linked here; this tool searches none.
void report_dir_trouble(dir_trouble, const char*) {}

[[noreturn]] void dt_main(int argc, char** argv)
{
    if (argc != 3) usage();
    if (same(argv[1], "DUMP")) write_screen(argv[2]);
    if (same(argv[1], "SNAPS")) write_snaps(argv[2]);
    if (same(argv[1], "HOOK")) install_hook(static_cast<uint8_t>(hex_value(argv[2])));
    usage();
}
