// Standard output and standard error on the host: written at once, byte for byte, and the
// exit that passes the status.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dos_services.h"
#include "host_output.h"
#include "terminal_names.h"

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
    // The progress texts held so far go first: both streams may be the same file or pipe.
    flush_progress();
    return write_all(handle, text, len);
}

// Names go to a terminal escaped and anywhere else as the host has them. What each stream is
// cannot change while DT runs, so each is asked once.
const char* shown_name(int handle, const char* name)
{
    static int terminal[3] = {-1, -1, -1};
    if (handle != stdout_handle && handle != stderr_handle) return name;
    if (terminal[handle] < 0) terminal[handle] = isatty(handle) == 1 ? 1 : 0;
    return terminal[handle] == 1 ? terminal_name(name) : name;
}

bool write_closing_notice(const char* text)
{
    size_t len = strlen(text);
    if (isatty(STDERR_FILENO) != 1) return write_stderr(text, len);
    // The shell writes its prompt from the column where the cursor stands, over a notice that
    // ends in "\r": on a terminal the notice (without the padding that only blanked the last
    // path, which write_stderr blanks in any case) ends in a line feed instead.
    std::string line(text, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    line += '\n';
    return write_stderr(line.data(), line.size());
}

void exit_process(int status)
{
    // Worker threads may still be listing ahead: end at once, without running destructors
    // under them. Only held progress texts are buffered, and they go out first.
    extern void sanitizer_exit_check() __attribute__((weak));  // sanitizer build only: leaks
    if (sanitizer_exit_check != nullptr) sanitizer_exit_check();
    flush_progress();
    _exit(status);
}
