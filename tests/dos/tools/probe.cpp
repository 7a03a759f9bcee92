// PROBE.COM: exercises the DOS backend without the core. It prints what the freestanding C
// library and each DOS service give, one fact per line; the test holds the expected lines.
//     PROBE <pattern>     e.g. PROBE C:\LIST\*.*
// It ends with a breach of the search order, whose fault ends it with status 3; the core's
// own handler of that fault is not linked here, so this one stands in for it.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dos_services.h"
#include "start_texts.h"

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
    char shown[sizeof b.buf + 1] = {};
    for (size_t i = 0; i < size && i < sizeof b.buf && b.buf[i] != '\0'; ++i) shown[i] = b.buf[i];
    b.guard[3] = '\0';
    snprintf(line, sizeof line, "bounded %u %s: %d [%s] guard %s\n", static_cast<unsigned>(size),
             text, n, shown, b.guard);
    put_line();
}

void formats()
{
    snprintf(line, sizeof line, "[%s] [%5s] [%-5s] [%9s Kb] [%-3s] [%1s] [%%]\n", "abc", "ab",
             "ab", "1,234", "", "long");
    put_line();
    snprintf(line, sizeof line, "[%d] [%d] [%d] [%u] [%4d] [%-4d]\n", -42, INT16_MIN, 7,
             4000000000u, -3, 3);
    put_line();
    snprintf(line, sizeof line, "[%ld] [%ld] [%lu] [%ld]\n", -123456789L, static_cast<long>(INT32_MIN),
             4294967295UL, 0L);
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
    // Freeing the newest block gives its room back at once, and a block comes back zeroed
    // although it was written before, as the walk's reuse of one level's room expects.
    auto* a = static_cast<unsigned char*>(calloc(4, 5));
    memset(a, 0xA5, 20);
    free(a);
    auto* b = static_cast<unsigned char*>(calloc(5, 4));
    unsigned sum = 0;
    for (int i = 0; i < 20; ++i) sum += b[i];
    auto* c = static_cast<unsigned char*>(calloc(1, 1));
    snprintf(line, sizeof line, "heap reuse %s, zeroed %u, next %d\n", a == b ? "yes" : "no", sum,
             static_cast<int>(c - b));
    put_line();
    free(c);
    free(b);

    // Filling the heap ends in a null pointer, and freeing the oldest block gives it all back.
    void* blocks[64];
    int count = 0;
    while (count < 64 && (blocks[count] = calloc(256, 1)) != nullptr) ++count;
    bool full = count < 64;
    free(blocks[0]);
    void* whole = calloc(static_cast<size_t>(count), 256);
    snprintf(line, sizeof line, "heap full %s after %d, whole again %s, huge %s %s, empty %s\n",
             full ? "yes" : "no", count, whole == blocks[0] ? "yes" : "no",
             calloc(60000, 1) == nullptr ? "refused" : "given",
             calloc(0x8000, 4) == nullptr ? "refused" : "given",
             calloc(0, 4) == nullptr ? "null" : "given");
    put_line();
    free(whole);
}

void strings()
{
    char buf[9];
    memset(buf, 'x', 8);
    buf[8] = '\0';
    memcpy(buf, "abc", 4);
    snprintf(line, sizeof line, "strings %s %s %u %u %d %d %d %d %d\n", buf, buf + 4,
             static_cast<unsigned>(strlen(buf)), static_cast<unsigned>(strlen("")),
             strcmp("abc", "abd") < 0, strcmp("b", "a") > 0, strcmp("ab", "ab"),
             strcmp("\xCD", "a") > 0, strcmp("ab", "abc") < 0);
    put_line();
}

void services(const char* pattern)
{
    find_record rec;
    bool more = find_first(pattern, attr_all, rec);
    while (more) {
        snprintf(line, sizeof line, "entry %u %llu %s\n", record_attrib(rec), record_size(rec),
                 record_name(rec));
        put_line();
        more = find_next(rec);
    }
    snprintf(line, sizeof line, "find none %d\n", find_first("C:\\NOSUCH\\*.*", attr_all, rec));
    put_line();

    char dir[path_max];
    bool dir_ok = current_directory(dir, sizeof dir);
    char tiny[1];
    char drive[] = {static_cast<char>('A' + current_drive()), '\0'};
    snprintf(line, sizeof line, "drive %s dir %d [%s] tiny %d\n", drive, dir_ok,
             dir_ok ? dir : "", current_directory(tiny, sizeof tiny));
    put_line();

    const char* const tested[] = {"C:\\LIST", "C:\\NOSUCH", "C:\\LIST\\HIDDEN", "C:\\LIST\\A.TXT"};
    uint8_t attrib[4] = {};
    bool found[4];
    for (int i = 0; i < 4; ++i) found[i] = path_attributes(tested[i], attrib[i]);
    snprintf(line, sizeof line, "attributes %d %u %d %d %u %d %u\n", found[0], attrib[0], found[1],
             found[2], attrib[2], found[3], attrib[3]);
    put_line();

    // The current directory is \LIST: a relative pattern is resolved against it.
    const char* const patterns[] = {"C:\\*.*", "HIDDEN\\*.*", "..\\LIST\\.\\*.*"};
    for (const char* pattern : patterns) {
        size_t len = 0;
        bool ok = full_path_length(pattern, len);
        snprintf(line, sizeof line, "full %s %d %u\n", pattern, ok, static_cast<unsigned>(len));
        put_line();
    }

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

// Goes on with an outer search while a search nested in it lasts, which the backend must
// catch: search_order_fault below then ends the probe with status 3.
void search_order_breach(const char* pattern)
{
    find_record outer, inner;
    bool outer_found = find_first(pattern, attr_all, outer);
    bool inner_found = find_first("C:\\*.*", attr_all, inner);
    snprintf(line, sizeof line, "nested %d %d\n", outer_found, inner_found);
    put_line();
    find_next(outer);
    write_text(stdout_handle, "search order not checked\n");
}

}  // namespace

// The backend names a directory it could not search; the core's handler is not linked here.
void report_dir_trouble(dir_trouble why, const char* dir)
{
    snprintf(line, sizeof line, "trouble %d [%s]\n", static_cast<int>(why), dir);
    put_line();
}

[[noreturn]] void search_order_fault()
{
    write_text(stdout_handle, "search order fault\n");
    exit_process(3);
}

[[noreturn]] void dt_main(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        snprintf(line, sizeof line, "argv[%d] [%s]\n", i, argv[i]);
        put_line();
    }
    formats();
    heap();
    strings();
    if (argc > 1) {
        services(argv[1]);
        search_order_breach(argv[1]);
    }
    exit_process(0);
}
