// Standard output and standard error for the DOS build: text streams over handles 1 and 2.
// Every call writes its whole text before it returns, "\n" as CR LF (write_text does both).
#include <stdio.h>

#include "dos_services.h"
#include "format_sink.h"

namespace {

FILE stdout_file{stdout_handle};
FILE stderr_file{stderr_handle};

// Collects formatted text in a small block and hands each full block to write_text.
struct stream_sink : format_sink {
    int handle;
    char block[96];
    unsigned used = 0;
    int length = 0;
    bool failed = false;
    explicit stream_sink(int h) : handle(h) {}
    void put(char c) override
    {
        if (used + 1 == sizeof block) flush();
        block[used++] = c;
        ++length;
    }
    void flush()
    {
        block[used] = '\0';
        if (!write_text(handle, block)) failed = true;
        used = 0;
    }
};

}  // namespace

#undef stdout
#undef stderr
FILE* const stdout = &stdout_file;
FILE* const stderr = &stderr_file;

int vfprintf(FILE* stream, const char* fmt, va_list ap)
{
    stream_sink sink(stream->handle);
    format_to(sink, fmt, ap);
    sink.flush();
    return sink.failed ? -1 : sink.length;
}

int fprintf(FILE* stream, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stream, fmt, ap);
    va_end(ap);
    return n;
}

int printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(&stdout_file, fmt, ap);
    va_end(ap);
    return n;
}

int fputs(const char* text, FILE* stream) { return write_text(stream->handle, text) ? 0 : EOF; }

int puts(const char* text)
{
    return write_text(stdout_handle, text) && write_text(stdout_handle, "\n") ? 0 : EOF;
}

int fputc(int c, FILE* stream)
{
    char text[2] = {static_cast<char>(c), '\0'};
    // A NUL cannot pass through write_text's text; it is the one byte this stream drops.
    if (text[0] == '\0') return c & 0xFF;
    return write_text(stream->handle, text) ? c & 0xFF : EOF;
}

int putchar(int c) { return fputc(c, &stdout_file); }
