// PROBE.COM: exercises the DOS backend without the core. It prints what the freestanding C
// library and each DOS service give, one fact per line; the test holds the expected lines.
//     PROBE <pattern>     e.g. PROBE C:\LIST\*.*
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dos_services.h"

namespace {

char line[100];

void put_line() { write_text(stdout_handle, line); }

// Formats into a short buffer with a guard after it, so that a write past the stated size
// shows as a damaged guard.
void bounded(size_t size, const char* text)
{
    struct {
        char buf[8];
        char guard[4];
    } b;
    memset(&b, '#', sizeof b);
    int n = snprintf(b.buf, size, "%s", text);
    b.guard[3] = '\0';
    snprintf(line, sizeof line, "bounded %u %s: %d [%.8s] guard %s\n", static_cast<unsigned>(size),
             text, n, size == 0 ? "" : b.buf, b.guard);
    put_line();
}

void formats()
{
    snprintf(line, sizeof line, "[%s] [%5s] [%-5s] [%.2s] [%c%c]\n", "abc", "ab", "ab", "abc",
             'x', 'y');
    put_line();
    snprintf(line, sizeof line, "[%d] [%d] [%i] [%05d] [%-4d] [%u]\n", -42, INT32_MIN, 7, -42,
             3, 4000000000u);
    put_line();
    snprintf(line, sizeof line, "[%ld] [%lu] [%9s Kb] [%x] [%X] [%%] [%*d]\n", -123456789L,
             4294967295UL, "1,234", 0xbeefu, 0xbeefu, 6, 12);
    put_line();
    snprintf(line, sizeof line, "[%llu] [%llu] [%llu] [%llu]\n", 0ull, 4294967296ull,
             10000000000ull, UINT64_MAX);
    put_line();
    snprintf(line, sizeof line, "[%lld] [%lld] [%20llu]\n", INT64_MIN, -1ll, 1234567890123ull);
    put_line();
    // The CP437 arrow passes through as its two bytes.
    snprintf(line, sizeof line, "arrow \xCD\x10 %s\n", "ok");
    put_line();
    bounded(4, "abcdef");
    bounded(8, "abcdefg");
    bounded(8, "abcdefgh");
    bounded(1, "abc");
    bounded(0, "abc");
}

void heap()
{
    // A block freed before the next request is handed out again, as the walk expects.
    void* a = malloc(20);
    free(a);
    void* b = malloc(20);
    int* zeroed = static_cast<int*>(calloc(4, sizeof(int)));
    snprintf(line, sizeof line, "heap reuse %s, calloc %d %d %d %d\n", a == b ? "yes" : "no",
             zeroed[0], zeroed[1], zeroed[2], zeroed[3]);
    put_line();
    free(zeroed);
    free(b);

    // Filling the heap ends in a null pointer, and freeing everything gives it all back.
    void* blocks[64];
    int count = 0;
    while (count < 64 && (blocks[count] = malloc(256)) != nullptr) {
        memset(blocks[count], 0x5A, 256);
        ++count;
    }
    bool full = count < 64;
    // Freed out of order, so that free blocks have to merge.
    for (int i = 0; i < count; i += 2) free(blocks[i]);
    for (int i = 1; i < count; i += 2) free(blocks[i]);
    void* whole = malloc(static_cast<size_t>(count) * 256);
    snprintf(line, sizeof line, "heap full %s, whole again %s, huge %s\n", full ? "yes" : "no",
             whole != nullptr ? "yes" : "no", malloc(60000) == nullptr ? "refused" : "given");
    put_line();
    free(whole);
}

void strings()
{
    char buf[16];
    strcpy(buf, "abcdef");
    memmove(buf + 2, buf, 4);
    char tail[8];
    strncpy(tail, "xy", sizeof tail);
    snprintf(line, sizeof line, "strings %s %d %d %d %d %s %s %u %d\n", buf,
             strcmp("abc", "abd") < 0, strcmp("b", "a") > 0, strncmp("abcx", "abcy", 3),
             strcmp("\xCD", "a") > 0, strchr("a\\b", '\\'), strrchr("a\\b\\c", '\\'),
             static_cast<unsigned>(strlen("")), memcmp(tail + 2, "\0\0\0\0\0\0", 6));
    put_line();
}

void services(const char* pattern)
{
    find_record rec;
    bool more = find_first(pattern, attr_all, rec);
    while (more) {
        snprintf(line, sizeof line, "entry %02x %llu %s\n", record_attrib(rec), record_size(rec),
                 record_name(rec));
        put_line();
        more = find_next(rec);
    }
    snprintf(line, sizeof line, "find none %d\n", find_first("C:\\NOSUCH\\*.*", attr_all, rec));
    put_line();

    char dir[path_max];
    bool dir_ok = current_directory(dir, sizeof dir);
    char tiny[1];
    snprintf(line, sizeof line, "drive %c dir %d [%s] tiny %d\n", 'A' + current_drive(), dir_ok,
             dir_ok ? dir : "", current_directory(tiny, sizeof tiny));
    put_line();

    snprintf(line, sizeof line, "exists %d %d %d\n", path_exists("C:\\LIST"),
             path_exists("C:\\NOSUCH"), path_exists("C:\\LIST\\HIDDEN"));
    put_line();

    disk_space space;
    bool c_ok = disk_free_space(3, space);
    snprintf(line, sizeof line, "free C %d %llu %lu %lu\n", c_ok, space.avail_clusters,
             static_cast<unsigned long>(space.bytes_per_sector),
             static_cast<unsigned long>(space.sectors_per_cluster));
    put_line();
    bool y_ok = disk_free_space(25, space);
    snprintf(line, sizeof line, "free Y %d\n", y_ok);
    put_line();

    snprintf(line, sizeof line, "char device %d rows %u progress %d\n", stdout_is_char_device(),
             bios_rows_byte(), write_progress(""));
    put_line();
}

}  // namespace

[[noreturn]] void dt_main(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        snprintf(line, sizeof line, "argv[%d] [%s]\n", i, argv[i]);
        put_line();
    }
    formats();
    heap();
    strings();
    if (argc > 1) services(argv[1]);
    // Text streams: CR LF for "\n", and exit's status reaches ERRORLEVEL.
    fputs("stream\n", stdout);
    fprintf(stdout, "%s %d\n", "printf", 5);
    exit(argc > 2 ? 3 : 0);
}
