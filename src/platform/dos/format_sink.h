// Where the DOS build's formatter puts its characters: a bounded buffer or a stream.
#pragma once

#include <stdarg.h>

struct format_sink {
    virtual void put(char c) = 0;
};

// Formats `fmt` with `ap` into `sink`, one character at a time.
void format_to(format_sink& sink, const char* fmt, va_list ap);
