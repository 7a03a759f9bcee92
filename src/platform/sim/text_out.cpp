// Standard output and standard error as DOS writes them: the bytes unchanged (code page
// 437), each "\n" as CR LF, nothing held back; and the exit.
#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "dos_services.h"
#include "sim_machine.h"

namespace {

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t done = ::write(fd, data.data(), data.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(done));
    }
    return true;
}

}  // namespace

bool write_text(int handle, const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') out += '\r';
        out += *p;
    }
    // A full disk takes what still fits and then fails the write, as DOS does with a short
    // count.
    sim_machine& m = machine();
    if (handle == stdout_handle && m.stdout_room >= 0) {
        size_t room = static_cast<size_t>(m.stdout_room);
        bool fits = out.size() <= room;
        if (!fits) out.resize(room);
        m.stdout_room -= static_cast<int64_t>(out.size());
        return write_all(handle, out) && fits;
    }
    return write_all(handle, out);
}

// The notice ends in its "\r" alone, as DOS writes it; COMMAND.COM opens a new line itself.
bool write_closing_notice(const char* text) { return write_text(stderr_handle, text); }

// DOS shows names as they stand: every byte of a case is exact.
const char* shown_name(int, const char* name) { return name; }

void harness_fail(std::string_view problem)
{
    std::string text = "dt-sim: ";
    text += machine().fixture_path;
    text += ": ";
    text += problem;
    text += "\r\n";  // the machine's own line end, like everything else it writes
    write_all(STDERR_FILENO, text);
    std::_Exit(99);
}

void exit_process(int status)
{
    sim_machine& m = machine();
    // Keys that were never asked for mean the case expected a prompt that did not come.
    if (m.keys_read < m.keys.size())
        harness_fail(std::to_string(m.keys.size() - m.keys_read) + " of the " + std::to_string(m.keys.size()) +
                     " keys in 'keys' were never read");
    std::exit(status);
}
