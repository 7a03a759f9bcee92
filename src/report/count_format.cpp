// The two count formatters: digit grouping and the kilobyte conversion.
#include <stdio.h>

#include "report.h"
#include "run.h"

char num_buf[num_buf_size];

const char* group_digits(uint64_t value)
{
    snprintf(num_buf, sizeof num_buf, "%llu", static_cast<unsigned long long>(value));
    int src = 0;
    while (num_buf[src + 1] != '\0') ++src;
    int dst = src + src / 3;

    // Cannot happen for 64 bits (26 characters at most); kept as the guard it is.
    if (dst + 2 > static_cast<int>(sizeof num_buf)) abort_run(failure::number_format);

    // Spread the digits towards the end in place, a comma after every third from the right.
    num_buf[dst + 1] = '\0';
    for (int count = 0; dst >= 0; --dst, ++count) {
        if (count == 3) {
            num_buf[dst] = ',';
            count = -1;
        } else {
            num_buf[dst] = num_buf[src--];
        }
    }
    return num_buf;
}

uint64_t to_kbytes(uint64_t value)
{
    return (value >> 10) + ((value & 0x3FF) != 0 ? 1 : 0);
}
