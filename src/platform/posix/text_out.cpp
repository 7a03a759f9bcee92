// Standard output and standard error on the host: written at once, byte for byte, and the
// exit that passes the status.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "dos_services.h"
#include "host_output.h"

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

bool write_text(int handle, const char* text)
{
    // One call per text: a record is one write, nothing held back, and every byte (names
    // included) as the host has it. The arrow is already UTF-8 (report_arrow).
    size_t len = strlen(text);
    if (handle == stderr_handle) return write_stderr(text, len);
    return write_all(handle, text, len);
}

void exit_process(int status)
{
    // Worker threads may still be listing ahead: end at once, without running destructors
    // under them. Nothing is buffered, so nothing is lost.
    extern void sanitizer_exit_check() __attribute__((weak));  // sanitizer build only: leaks
    if (sanitizer_exit_check != nullptr) sanitizer_exit_check();
    _exit(status);
}
