// The terminal form of names: control characters shown as "\xHH", so that no name written
// to a terminal (a report line, the progress line, a message) can move its cursor, set its
// title or clear its screen.
#include "terminal_names.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence of two or more bytes that starts at `p`, or 0: no
// overlong form, no surrogate, nothing past U+10FFFF.
size_t sequence_length(const unsigned char* p)
{
    unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return is_continuation(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!is_continuation(p[1]) || !is_continuation(p[2])) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] >= 0xA0) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

// How many bytes at `p` form one control character (1 or 2), or 0 when what starts there is
// no control character; `printable` then says how many bytes pass as they stand.
size_t control_at(const unsigned char* p, size_t& printable)
{
    printable = 1;
    if (is_c0_or_del(p[0])) return 1;
    if (p[0] < 0x80) return 0;
    size_t len = sequence_length(p);
    if (len == 2 && p[0] == 0xC2 && p[1] <= 0x9F) return 2;
    if (len > 0) {
        printable = len;
        return 0;
    }
    return p[0] <= 0x9F ? 1 : 0;
}

std::string shown;

}  // namespace

const char* terminal_name(const char* name)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    // Most names hold nothing to escape: they are looked at, never copied.
    size_t at = 0;
    size_t step = 0;
    while (bytes[at] != 0 && control_at(bytes + at, step) == 0) at += step;
    if (bytes[at] == 0) return name;

    static const char hex[] = "0123456789ABCDEF";
    shown.assign(name, at);
    while (bytes[at] != 0) {
        size_t control = control_at(bytes + at, step);
        if (control == 0) {
            shown.append(name + at, step);
            at += step;
            continue;
        }
        for (size_t i = 0; i < control; ++i, ++at) {
            shown += '\\';
            shown += 'x';
            shown += hex[bytes[at] >> 4];
            shown += hex[bytes[at] & 0x0F];
        }
    }
    return shown.c_str();
}
