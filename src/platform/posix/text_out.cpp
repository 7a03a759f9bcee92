// Standard output and standard error on the host: written at once, the CP437 arrow in its
// UTF-8 form, and the exit that passes the status.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "dos_services.h"

namespace {

bool write_all(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t done = ::write(fd, data, len);
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += done;
        len -= static_cast<size_t>(done);
    }
    return true;
}

// CP437 0xCD 0x10 (a double bar and a right triangle) is U+2550 U+25BA on a UTF-8 host.
constexpr char utf8_arrow[] = "\xE2\x95\x90\xE2\x96\xBA";

}  // namespace

bool write_text(int handle, const char* text)
{
    // Translated into a bounded buffer and written in as few calls as it takes: a record is
    // one write, so nothing is held back and nothing is split needlessly. Text without the
    // arrow, such as every progress line, goes out as it stands.
    size_t len = strlen(text);
    const char* arrow = static_cast<const char*>(memchr(text, 0xCD, len));
    if (arrow == nullptr) return write_all(handle, text, len);

    char out[8192];
    size_t used = 0;
    bool ok = true;
    for (const char* p = text; *p != '\0'; ++p) {
        if (used + sizeof utf8_arrow > sizeof out) {
            ok = write_all(handle, out, used) && ok;
            used = 0;
        }
        if (p[0] == '\xCD' && p[1] == '\x10') {
            memcpy(out + used, utf8_arrow, sizeof utf8_arrow - 1);
            used += sizeof utf8_arrow - 1;
            ++p;
        } else {
            out[used++] = *p;
        }
    }
    return write_all(handle, out, used) && ok;
}

void exit_process(int status)
{
    // Worker threads may still be listing ahead: end at once, without running destructors
    // under them. Nothing is buffered, so nothing is lost.
    _exit(status);
}
