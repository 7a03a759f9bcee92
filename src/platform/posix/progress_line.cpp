// The progress line on the host. On a terminal the shared progress line (shared/
// progress_line.h) says which text goes on the row and when, cut to the window's width;
// anywhere else every text goes out as the core formats it, so that a file or a pipe holds
// every directory's line. This file owns standard error's writes while a terminal shows the
// line, the window's width (read once, and again only after SIGWINCH) and the shower thread.
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "dos_services.h"
#include "host_output.h"
#include "progress_line.h"

namespace {

constexpr size_t shower_stack = 256 * 1024;

std::atomic<bool> width_changed{false};

void on_window_change(int) { width_changed.store(true, std::memory_order_relaxed); }

// Set once by the core's thread, at its first progress text, before the shower starts.
enum class stderr_kind { unknown, other, terminal };
stderr_kind kind = stderr_kind::unknown;

uint16_t columns;  // under the line's lock

uint16_t window_columns()
{
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

uint16_t current_columns()
{
    if (width_changed.exchange(false, std::memory_order_relaxed)) columns = window_columns();
    return columns;
}

bool write_row(const std::string& row) { return row.empty() || write_all(STDERR_FILENO, row.data(), row.size()); }

void* run_shower(void*)
{
    progress_line& line = the_progress_line();
    progress_line::lock_type held = line.hold();
    for (;;) {
        line.wait_due(held);
        write_row(line.take_row(held, current_columns()));
    }
}

// A shower that cannot start leaves every text to be written at once, as on a file.
bool start_shower()
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, shower_stack);
    // Signals stay with the other threads: the shower has nothing to do with them.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    bool started = pthread_create(&thread, &attr, run_shower, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

void start_terminal_line()
{
    struct sigaction action{};
    action.sa_handler = on_window_change;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGWINCH, &action, nullptr);
    progress_line& line = the_progress_line();
    {
        progress_line::lock_type held = line.hold();
        columns = window_columns();
    }
    bool running = start_shower();
    progress_line::lock_type held = line.hold();
    line.set_shower(held, running);
}

}  // namespace

bool write_progress(const char* text)
{
    if (kind == stderr_kind::unknown) {
        kind = isatty(STDERR_FILENO) == 1 ? stderr_kind::terminal : stderr_kind::other;
        if (kind == stderr_kind::terminal) start_terminal_line();
    }
    if (kind == stderr_kind::other) return write_all(STDERR_FILENO, text, strlen(text));

    progress_line& line = the_progress_line();
    progress_line::lock_type held = line.hold();
    if (!line.offer(held, text)) return true;
    return write_row(line.take_row(held, current_columns()));
}

bool write_stderr(const char* data, size_t len)
{
    if (kind != stderr_kind::terminal) return write_all(STDERR_FILENO, data, len);
    progress_line& line = the_progress_line();
    // Said from inside the line's own lock (an allocation there failed): the row's bookkeeping
    // is mid-change, so the text goes out as it stands.
    if (line.held_here()) return write_all(STDERR_FILENO, data, len);
    progress_line::lock_type held = line.hold();
    write_row(line.before_text(held, current_columns(), std::string_view(data, len)));
    return write_all(STDERR_FILENO, data, len);
}
