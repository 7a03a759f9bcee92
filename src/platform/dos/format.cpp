// Formatted output for the DOS build: the printf conversions DT's texts use, written into a
// bounded sink so that nothing lands past the caller's buffer.
#include <stdint.h>
#include <stdio.h>

#include "format_sink.h"

namespace {

// Divides the 64-bit `value` by 10 in place and returns the remainder. The high half is
// divided first; its remainder and the low half then form a 64/32 division whose quotient
// fits 32 bits, which the div instruction does directly. A plain 64-bit '/' would call a
// library helper that this build does not have.
uint32_t divide_by_ten(uint64_t& value)
{
    uint32_t high = static_cast<uint32_t>(value >> 32);
    uint32_t low = static_cast<uint32_t>(value);
    uint32_t high_quotient = high / 10;
    uint32_t remainder = high % 10;
    uint32_t low_quotient;
    asm("divl %4" : "=a"(low_quotient), "=d"(remainder) : "a"(low), "d"(remainder), "rm"(10u));
    value = (static_cast<uint64_t>(high_quotient) << 32) | low_quotient;
    return remainder;
}

// Writes `value` into the end of `buf` (which must hold 20 characters) in base 10 or 16 and
// returns where the digits start.
char* digits_of(uint64_t value, unsigned base, bool upper, char* end)
{
    char* p = end;
    const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        if (base == 16) {
            *--p = hex[value & 0xF];
            value >>= 4;
        } else {
            *--p = static_cast<char>('0' + divide_by_ten(value));
        }
    } while (value != 0);
    return p;
}

void put_padding(format_sink& sink, char c, int count)
{
    for (; count > 0; --count) sink.put(c);
}

// Puts `len` characters of `text` into a field of `width`, spaces (or zeros after the sign)
// filling it on the left, or spaces on the right when `left` is set.
void put_field(format_sink& sink, const char* sign, const char* text, int len, int width,
               bool left, bool zero)
{
    int sign_len = sign[0] != '\0' ? 1 : 0;
    int pad = width - len - sign_len;
    if (!left && !zero) put_padding(sink, ' ', pad);
    if (sign_len) sink.put(sign[0]);
    if (!left && zero) put_padding(sink, '0', pad);
    for (int i = 0; i < len; ++i) sink.put(text[i]);
    if (left) put_padding(sink, ' ', pad);
}

}  // namespace

void format_to(format_sink& sink, const char* fmt, va_list ap)
{
    while (*fmt != '\0') {
        if (*fmt != '%') {
            sink.put(*fmt++);
            continue;
        }
        ++fmt;
        bool left = false, zero = false;
        for (;; ++fmt) {
            if (*fmt == '-') left = true;
            else if (*fmt == '0') zero = true;
            else break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                left = true;
                width = -width;
            }
            ++fmt;
        } else {
            while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        }
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            precision = 0;
            if (*fmt == '*') {
                precision = va_arg(ap, int);
                ++fmt;
            } else {
                while (*fmt >= '0' && *fmt <= '9') precision = precision * 10 + (*fmt++ - '0');
            }
        }
        int longs = 0;
        while (*fmt == 'l') {
            ++longs;
            ++fmt;
        }
        char conv = *fmt;
        if (conv == '\0') break;
        ++fmt;
        if (left) zero = false;

        char digits[20];
        char* end = digits + sizeof digits;
        switch (conv) {
        case 's': {
            const char* s = va_arg(ap, const char*);
            if (s == nullptr) s = "(null)";
            int len = 0;
            while (s[len] != '\0' && (precision < 0 || len < precision)) ++len;
            put_field(sink, "", s, len, width, left, false);
            break;
        }
        case 'c': {
            char c = static_cast<char>(va_arg(ap, int));
            put_field(sink, "", &c, 1, width, left, false);
            break;
        }
        case 'd':
        case 'i': {
            int64_t v = longs >= 2 ? va_arg(ap, long long)
                        : longs == 1 ? va_arg(ap, long)
                                     : va_arg(ap, int);
            // Negating as unsigned keeps the most negative value exact.
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            char* start = digits_of(magnitude, 10, false, end);
            put_field(sink, v < 0 ? "-" : "", start, static_cast<int>(end - start), width, left,
                      zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v = longs >= 2 ? va_arg(ap, unsigned long long)
                         : longs == 1 ? va_arg(ap, unsigned long)
                                      : va_arg(ap, unsigned);
            char* start = digits_of(v, conv == 'u' ? 10 : 16, conv == 'X', end);
            put_field(sink, "", start, static_cast<int>(end - start), width, left, zero);
            break;
        }
        default:
            // "%%", and any conversion this build lacks, shows as the character itself.
            sink.put(conv);
            break;
        }
    }
}

namespace {

// Keeps the first size-1 characters and counts them all, as snprintf returns the length the
// whole text would have had.
struct buffer_sink : format_sink {
    char* buf;
    size_t size;
    size_t length = 0;
    buffer_sink(char* b, size_t s) : buf(b), size(s) {}
    void put(char c) override
    {
        if (length + 1 < size) buf[length] = c;
        ++length;
    }
};

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap)
{
    buffer_sink sink(buf, size);
    format_to(sink, fmt, ap);
    if (size != 0) buf[sink.length < size ? sink.length : size - 1] = '\0';
    return static_cast<int>(sink.length);
}

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
