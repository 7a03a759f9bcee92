// Formatted output for the DOS build: snprintf with the conversions DT's texts use, into a
// bounded buffer, so that nothing lands past the caller's buffer.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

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

// Keeps the first size-1 characters and counts them all, as snprintf returns the length the
// whole text would have had.
struct bounded_text {
    char* buf;
    size_t size;
    size_t length;

    void put(char c)
    {
        if (length + 1 < size) buf[length] = c;
        ++length;
    }
    void put_padding(int count)
    {
        for (; count > 0; --count) put(' ');
    }
};

}  // namespace

int snprintf(char* buf, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bounded_text out{buf, size, 0};
    while (*fmt != '\0') {
        if (*fmt != '%') {
            out.put(*fmt++);
            continue;
        }
        ++fmt;
        bool left = *fmt == '-';
        if (left) ++fmt;
        int width = 0;
        while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
        int longs = 0;
        for (; *fmt == 'l'; ++fmt) ++longs;
        char conv = *fmt;
        if (conv == '\0') break;
        ++fmt;

        const char* text;
        char digits[21];  // a sign and the 20 digits of 2^64 - 1
        if (conv == 's') {
            text = va_arg(ap, const char*);
        } else if (conv == 'd' || conv == 'u') {
            uint64_t v = longs >= 2 ? va_arg(ap, unsigned long long)
                         : longs == 1 ? va_arg(ap, unsigned long)
                                      : va_arg(ap, unsigned);
            bool negative = false;
            if (conv == 'd') {
                // The signed value of the argument's own width, negated as unsigned, which
                // keeps the most negative value exact.
                int64_t s = longs >= 2 ? static_cast<int64_t>(v)
                            : longs == 1 ? static_cast<long>(v)
                                         : static_cast<int>(v);
                negative = s < 0;
                v = negative ? 0 - static_cast<uint64_t>(s) : v;
            }
            char* p = digits + sizeof digits - 1;
            *p = '\0';
            do {
                *--p = static_cast<char>('0' + divide_by_ten(v));
            } while (v != 0);
            if (negative) *--p = '-';
            text = p;
        } else {
            // "%%", and any conversion this build lacks, shows as the character itself.
            out.put(conv);
            continue;
        }
        int len = 0;
        while (text[len] != '\0') ++len;
        if (!left) out.put_padding(width - len);
        for (int i = 0; i < len; ++i) out.put(text[i]);
        if (left) out.put_padding(width - len);
    }
    va_end(ap);
    if (size != 0) buf[out.length < size ? out.length : size - 1] = '\0';
    return static_cast<int>(out.length);
}
