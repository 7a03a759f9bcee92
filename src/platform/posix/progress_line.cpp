// The progress line on the host. On a terminal each text is cut to the window's width and the
// row is refreshed at a rate a person can read; anywhere else every text goes out as the core
// formats it, so that a file or a pipe holds every directory's line.
//
// Why: a walk enters tens of thousands of directories a second, and a terminal write per
// directory (with a size query each) made a redirected run half again as slow. Now the row is
// written at most every refresh_ns; a text that comes sooner waits, and a thread of its own
// (the shower) writes the latest waiting one when its turn comes, so the row names the
// directory being entered even while the walk stays long in one directory.
//
// Invariants, all under `lock` (no other lock is ever taken while it is held):
//  - `waiting` is the latest progress text not yet on the row (its padding and "\r" left
//    off), when has_waiting; older ones are dropped unseen;
//  - every cell of the row after the first shown_len is blank;
//  - the row is written only by show(), by the core's thread or the shower;
//  - before any other text on standard error (write_stderr) a waiting text goes out, so the
//    stream keeps the core's order, and the row is blanked unless the text opens a new row,
//    so that nothing of a path stays beside it.
// The window's width is read once, and again only after SIGWINCH.
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "dos_services.h"
#include "host_output.h"

namespace {

constexpr int64_t refresh_ns = 50'000'000;
constexpr size_t shower_stack = 256 * 1024;

int64_t now_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

timespec as_timespec(int64_t ns)
{
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Plain pthread objects: they need no destructor, so a shower still waiting when the process
// ends never meets a destroyed lock.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t text_waits = PTHREAD_COND_INITIALIZER;

class lock_holder {
public:
    lock_holder() { pthread_mutex_lock(&lock); }
    ~lock_holder() { pthread_mutex_unlock(&lock); }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;
};

std::atomic<bool> width_changed{false};

void on_window_change(int) { width_changed.store(true, std::memory_order_relaxed); }

// Set once by the core's thread, at its first progress text, before the shower starts.
enum class stderr_kind { unknown, other, terminal };
stderr_kind kind = stderr_kind::unknown;
bool shower_running = false;

// Under `lock`.
uint16_t columns;
size_t shown_len;
int64_t last_shown = INT64_MIN / 2;
bool has_waiting;
std::string waiting;
std::string row;

uint16_t window_columns()
{
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// Writes `content` on the row: its last bytes that fit, never from inside a UTF-8 sequence,
// with one column kept free so that the terminal never wraps before the "\r"; then blanks to
// the end of what the row showed before.
bool show(std::string_view content)
{
    if (width_changed.exchange(false, std::memory_order_relaxed)) columns = window_columns();
    size_t room = columns > 1 ? columns - 1u : SIZE_MAX;
    if (content.size() > room) {
        size_t from = content.size() - room;
        while (from < content.size() && (static_cast<unsigned char>(content[from]) & 0xC0) == 0x80) ++from;
        content.remove_prefix(from);
    }
    size_t pad_to = shown_len < room ? shown_len : room;
    row.assign(content);
    if (row.size() < pad_to) row.append(pad_to - row.size(), ' ');
    row += '\r';
    shown_len = content.size();
    last_shown = now_ns();
    return write_all(STDERR_FILENO, row.data(), row.size());
}

bool show_waiting()
{
    if (!has_waiting) return true;
    has_waiting = false;
    return show(waiting);
}

void* run_shower(void*)
{
    lock_holder hold;
    for (;;) {
        while (!has_waiting) pthread_cond_wait(&text_waits, &lock);
        int64_t due;
        while (has_waiting && now_ns() < (due = last_shown + refresh_ns)) {
            timespec until = as_timespec(due);
            pthread_cond_clockwait(&text_waits, &lock, CLOCK_MONOTONIC, &until);
        }
        show_waiting();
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
    columns = window_columns();
    shower_running = start_shower();
}

}  // namespace

bool write_progress(const char* text)
{
    if (kind == stderr_kind::unknown) {
        kind = isatty(STDERR_FILENO) == 1 ? stderr_kind::terminal : stderr_kind::other;
        if (kind == stderr_kind::terminal) start_terminal_line();
    }
    if (kind == stderr_kind::other) return write_all(STDERR_FILENO, text, strlen(text));

    // The core pads to its own last text, which may never have reached the row; show() pads
    // to what the row really holds, so only the path itself is kept.
    std::string_view content = text;
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    while (!content.empty() && content.back() == ' ') content.remove_suffix(1);

    lock_holder hold;
    if (!shower_running || (!has_waiting && now_ns() - last_shown >= refresh_ns)) {
        has_waiting = false;
        return show(content);
    }
    waiting.assign(content);
    if (!has_waiting) {
        has_waiting = true;
        pthread_cond_signal(&text_waits);
    }
    return true;
}

bool write_stderr(const char* data, size_t len)
{
    if (kind != stderr_kind::terminal) return write_all(STDERR_FILENO, data, len);
    lock_holder hold;
    show_waiting();
    // A message that opens a row of its own leaves the last directory shown above it; any
    // other text starts on the progress row and may be shorter than what the row shows (the
    // closing notice is padded to 79 columns only), so the row is blanked first.
    if (shown_len > 0 && (len == 0 || data[0] != '\n')) show("");
    return write_all(STDERR_FILENO, data, len);
}
