// The DOS and BIOS services the core calls, each one INT 21h function (or one BIOS byte).
//
// The program is one tiny-model segment, so every pointer's low 16 bits are its offset from
// DS, which DOS's DS:DX and DS:SI arguments need. Each asm names as outputs or clobbers every
// register that the function returns something in.
#include <string.h>

#include "dos_services.h"

namespace {

uint16_t offset_of(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

void set_transfer_area(find_record& rec)
{
    asm volatile("int $0x21" : : "a"(uint16_t{0x1A00}), "d"(offset_of(&rec)) : "memory");
}

}  // namespace

namespace {

// The offsets of the records of the searches that last, outermost at live[1] and innermost at
// live[live_count]; live[0] stays 0, the PSP's offset, where no record lies. Each level of a
// walk adds at least "\X" to a pattern that must fit path_max, so no more than path_max / 2
// searches nest.
uint16_t live[path_max / 2 + 1];
uint16_t live_count = 0;

// A search ends with the call on it that fails.
bool search_step(bool found)
{
    if (!found) --live_count;
    return found;
}

// Find first's errors that only say nothing matched: the directory was searched.
constexpr uint16_t error_file_not_found = 0x02;
constexpr uint16_t error_no_more_files = 0x12;

// A find first that failed for any other reason (path not found, access denied, a disk
// error) could not search the directory at all; run control names it. `pattern` is the
// directory followed by "\*.*", as the walk always gives it.
void report_failed_search(const char* pattern)
{
    char dir[path_max];
    size_t len = strlen(pattern);
    len = len >= 4 && len <= path_max ? len - 4 : 0;
    memcpy(dir, pattern, len);
    dir[len] = '\0';
    report_dir_trouble(dir_trouble::not_readable, dir);
}

}  // namespace

bool find_first(const char* pattern, uint8_t attr_mask, find_record& rec)
{
    // A new search nests inside those that last, in a record of its own.
    uint16_t at = offset_of(&rec);
    if (live_count == path_max / 2 || live[live_count] == at) search_order_fault();
    live[++live_count] = at;
    // The transfer area is set before every call, because a child's search between two calls
    // of its parent's moves it to the child's record.
    set_transfer_area(rec);
    bool failed;
    uint16_t ax = 0x4E00;
    asm volatile("int $0x21"
                 : "=@ccc"(failed), "+a"(ax)
                 : "c"(uint16_t{attr_mask}), "d"(offset_of(pattern))
                 : "memory");
    search_step(!failed);
    if (failed && ax != error_file_not_found && ax != error_no_more_files) report_failed_search(pattern);
    return !failed;
}

bool find_next(find_record& rec)
{
    // Only the innermost search goes on.
    if (live[live_count] != offset_of(&rec)) search_order_fault();
    set_transfer_area(rec);
    bool failed;
    uint16_t ax = 0x4F00;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax) : : "memory");
    return search_step(!failed);
}

bool path_attributes(const char* path, uint8_t& attrib)
{
    bool failed;
    uint16_t ax = 0x4300;
    uint16_t cx;
    asm volatile("int $0x21"
                 : "=@ccc"(failed), "+a"(ax), "=c"(cx)
                 : "d"(offset_of(path))
                 : "memory");
    attrib = static_cast<uint8_t>(cx);
    return !failed;
}

bool full_path_length(const char* pattern, size_t& len)
{
    // The walk's patterns all end in "\*.*". DOS is asked for the directory's own full form
    // ("DIR\." for "DIR\*.*"), since some versions spell a wildcard out as "????????.???",
    // and the "\*.*" is added back after.
    size_t at = strlen(pattern);
    if (at < 4 || at > path_max) return false;
    char dir[path_max];
    memcpy(dir, pattern, at - 3);
    dir[at - 3] = '.';
    dir[at - 2] = '\0';
    // DOS writes up to 128 bytes, a terminator included; one more stays a terminator whatever
    // it writes. A DOS without the function leaves the block as it is, so it starts empty: a
    // length of 4 then asks for nothing beyond the text's own.
    char full[129];
    full[0] = '\0';
    full[128] = '\0';
    bool failed;
    uint16_t ax = 0x6000, si = offset_of(dir), di = offset_of(full);
    // Some DOS versions move SI and DI while they work: both are named as changed. DOS 2
    // answers a function it lacks with the flags as they were, so the carry starts clear.
    asm volatile("clc\n\tint $0x21" : "=@ccc"(failed), "+a"(ax), "+S"(si), "+D"(di) : : "memory");
    if (failed) return false;
    len = strlen(full);
    // A root comes back as "C:\", whose backslash the pattern's own "\*.*" brings.
    if (len > 0 && full[len - 1] == '\\') --len;
    len += 4;
    return true;
}

uint8_t current_drive()
{
    uint16_t ax = 0x1900;
    asm volatile("int $0x21" : "+a"(ax));
    return static_cast<uint8_t>(ax);
}

bool current_directory(char* buf, size_t size)
{
    // DOS itself fills 64 bytes at most, but DOSBox writes its whole current path (up to 78
    // bytes) and network redirectors may write more, so DOS writes into a block twice the
    // longest path, and only a text that fits the caller's buffer is copied out.
    char dos_buf[2 * path_max];
    bool failed;
    uint16_t ax = 0x4700;
    asm volatile("int $0x21"
                 : "=@ccc"(failed), "+a"(ax)
                 : "d"(uint16_t{0}), "S"(offset_of(dos_buf))
                 : "memory");
    if (failed) return false;
    size_t len = 0;
    while (len < sizeof dos_buf && dos_buf[len] != '\0') ++len;
    if (len == sizeof dos_buf || len + 1 > size) return false;
    for (size_t i = 0; i <= len; ++i) buf[i] = dos_buf[i];
    return true;
}

bool disk_free_space(uint8_t drive, disk_space& space)
{
    uint16_t ax = 0x3600, bx, cx, dx = drive;
    asm volatile("int $0x21" : "+a"(ax), "=b"(bx), "=c"(cx), "+d"(dx));
    if (ax == 0xFFFF) {
        space = disk_space{};
        return false;
    }
    space.avail_clusters = bx;
    space.bytes_per_sector = cx;
    space.sectors_per_cluster = ax;
    return true;
}

bool stdout_is_char_device()
{
    bool failed;
    uint16_t ax = 0x4400, dx;
    asm volatile("int $0x21" : "=@ccc"(failed), "+a"(ax), "=d"(dx) : "b"(uint16_t{stdout_handle}));
    return !failed && (dx & 0x80) != 0;
}

uint8_t read_key()
{
    uint16_t ax = 0x0700;
    asm volatile("int $0x21" : "+a"(ax));
    return static_cast<uint8_t>(ax);
}

uint8_t bios_rows_byte()
{
    // The compiled code takes ES to equal DS, so ES is back before anything else runs.
    uint8_t rows;
    asm volatile("pushw %%es\n\t"
                 "movw $0x40, %%ax\n\t"
                 "movw %%ax, %%es\n\t"
                 "movb %%es:0x84, %0\n\t"
                 "popw %%es"
                 : "=q"(rows)
                 :
                 : "ax");
    return rows;
}

namespace {

bool write_handle(int handle, const char* data, unsigned count)
{
    // A write of zero bytes would truncate a file at its position, so it is never issued.
    if (count == 0) return true;
    bool failed;
    uint16_t ax = 0x4000;
    asm volatile("int $0x21"
                 : "=@ccc"(failed), "+a"(ax)
                 : "b"(static_cast<uint16_t>(handle)), "c"(static_cast<uint16_t>(count)), "d"(offset_of(data))
                 : "memory");
    return !failed && ax == count;
}

}  // namespace

bool write_text(int handle, const char* text)
{
    // Text goes out in chunks of a local block, each "\n" as CR LF; the last chunk is written
    // before returning, so nothing stays behind.
    char chunk[128];
    unsigned used = 0;
    bool ok = true;
    for (const char* p = text; *p != '\0'; ++p) {
        if (used + 2 > sizeof chunk) {
            ok = write_handle(handle, chunk, used) && ok;
            used = 0;
        }
        if (*p == '\n') chunk[used++] = '\r';
        chunk[used++] = *p;
    }
    return write_handle(handle, chunk, used) && ok;
}

// The DOS console wraps a long line itself: the progress text goes out as it stands.
bool write_progress(const char* text) { return write_text(stderr_handle, text); }

// COMMAND.COM starts its prompt on a new line: the notice keeps its "\r" alone.
bool write_closing_notice(const char* text) { return write_text(stderr_handle, text); }

// DOS names are 8.3 names of the code page, which DOS keeps free of control characters.
const char* shown_name(int, const char* name) { return name; }

[[noreturn]] void exit_process(int status)
{
    asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x4C00 | (status & 0xFF))));
    __builtin_unreachable();
}
