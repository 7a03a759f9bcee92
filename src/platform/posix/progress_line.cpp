// The progress line on the host. On a terminal the shared progress line (shared/
// progress_line.h) says which text goes on the row and when, cut to the window's width;
// anywhere else every text goes out as the core formats it, so that a file or a pipe holds
// every directory's line. This file owns standard error's writes while a terminal shows the
// line, the window's width (read once, and again only after SIGWINCH) and the shower thread.
//
// To a file or a pipe the texts are held in one buffer and written together: a write per
// directory cost as much as a tenth of a walk. Invariants:
//  - held[held_from, held_len) are progress texts, in order, not yet written; every other
//    text on standard error, and every text on standard output, is written only after them
//    (flush_progress), so the bytes and their order are those of a write per text;
//  - only the walk's thread (the one thread that writes progress texts) adds to them: it
//    copies a text past held_len and then publishes the new held_len, without the lock, so
//    that a text costs the walk no lock turn; whoever writes them holds held_lock and sets
//    held_from, and the walk starts the buffer again from 0 only under held_lock;
//  - bytes wait at most about hold_for_ns (50 ms): a timer, armed when a text is held and no
//    tick is due, signals the walk's thread, whose handler writes them, so that a reader of
//    a pipe sees the directory being entered even while the walk stays long in one
//    directory. No thread of its own: a second thread would cost the walk at every
//    descriptor call. The tick writes only what the reader has room for and comes again
//    for the rest: no handler ever waits for the reader, since a stop signal (Ctrl-Z) or,
//    under a sanitizer's runtime that runs every handler with all signals blocked, any
//    signal would wait with it;
//  - a signal that ends the run (those in ended_by) is taken by the walk's thread (every
//    other thread blocks them), which writes what is held and then ends the process by the
//    same signal, so nothing written before it is lost; inside a section (held_section, and
//    the tick's own work) the handlers leave their work to its end. A section that waits for
//    the reader waits in ppoll with those signals unblocked only there, never in a write,
//    so that such a signal, even one that comes just before the wait, ends the wait (a
//    reader that stopped reading would otherwise keep the run from ending): what is still
//    held goes out as far as the reader takes it within end_wait_ms. Without a timer every
//    text goes at once.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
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

// --- Held texts, for a file or a pipe -----------------------------------------------------

constexpr size_t held_size = 64 * 1024;
constexpr long hold_for_ns = 50 * 1000 * 1000;
constexpr int end_wait_ms = 1000;  // how long the end waits for a reader that takes nothing

std::mutex held_lock;
char held[held_size];
std::atomic<size_t> held_len{0};  // stored by the walk's thread alone
size_t held_from = 0;             // under held_lock
bool holding = false;        // set once, before any other thread starts: texts are held
// Set with holding: standard error is a pipe, a FIFO or a socket, whose reader can keep a
// write waiting (a file or a device never does).
bool reader_paced = false;

// The walk's thread is the only one that takes signals (every other thread blocks them all),
// so its handlers meet only its own state. in_section says the thread is inside the work on
// held texts that a handler must not cut into (it holds held_lock, or starts the buffer
// again); a handler that finds it set leaves its work to the end of the section.
thread_local volatile sig_atomic_t in_section = 0;
volatile sig_atomic_t ending_signal = 0;  // taken inside a section, acted on at its end
std::atomic<bool> tick_armed{false};      // the walk's thread and its handlers alone
static_assert(std::atomic<bool>::is_always_lock_free, "used in signal handlers");
timer_t tick_timer;

// The signals whose default action ends the process and that come from outside it: they
// would end the run with texts still held. (SIGPIPE and SIGXFSZ come from a write itself,
// to the thread that made it, and end the process as they always did.)
constexpr int ended_by[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
                            SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF};

// Whether standard error has room now for a write of PIPE_BUF bytes (a pipe with room takes
// that many whole); also true when poll cannot tell, or the write would fail at once.
bool room_now()
{
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    int ready = poll(&out, 1, 0);
    return ready != 0 && !(ready < 0 && errno == EINTR);
}

// Waits until the reader makes room, or a signal that ends the run comes. Those signals are
// blocked from before the last look at ending_signal until ppoll unblocks them, so that one
// that comes in between still cuts the wait short. On another thread than the walk's, which
// blocks every signal, it waits for the reader alone.
void wait_for_room()
{
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : ended_by) sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    if (ending_signal == 0) {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        ppoll(&out, 1, nullptr, &before);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

enum class write_end { all, failed, stopped };

// Writes to standard error as write_all does, but stops once a signal that ends the run has
// come (the reader may never make room), and, unless `wait`, as soon as the reader has no
// room. To a reader that paces the writes each piece is at most PIPE_BUF bytes and goes only
// once there is room for it, so that the waiting is wait_for_room's, never a write's.
// `done` says how much went out.
write_end write_out(const char* data, size_t len, size_t& done, bool wait)
{
    done = 0;
    while (done < len) {
        if (ending_signal != 0) return write_end::stopped;
        size_t piece = len - done;
        if (reader_paced) {
            if (!room_now()) {
                if (!wait) return write_end::stopped;
                wait_for_room();
                continue;
            }
            if (piece > PIPE_BUF) piece = PIPE_BUF;
        }
        ssize_t wrote = ::write(STDERR_FILENO, data + done, piece);
        if (wrote >= 0) done += static_cast<size_t>(wrote);
        else if (errno != EINTR) return write_end::failed;
    }
    return write_end::all;
}

// Writes what is held; under held_lock. A failed write is dropped, like any text on standard
// error that cannot be written; what is not written for a signal that ends the run (or, when
// not `wait`, for a reader without room) stays held, for end_by or the next write. Only
// complete texts are written: the walk publishes a text's end only once it is copied.
write_end write_held(bool wait)
{
    size_t len = held_len.load(std::memory_order_acquire);
    if (len <= held_from) return write_end::all;
    size_t done = 0;
    write_end end = write_out(held + held_from, len - held_from, done, wait);
    held_from = end == write_end::failed ? len : held_from + done;
    return end;
}

// A text written past the held buffer (a progress text longer than it, or a message) that a
// signal that ends the run cut short after its first byte: the rest, which end_by writes
// after what is held, so that a reader that reads on gets no text cut short. Under
// held_lock; set inside the section that wrote the text, whose end calls end_by while the
// text still lives.
const char* cut_rest = nullptr;
size_t cut_left = 0;

// Writes a text that is not held, inside a section.
bool write_past(const char* data, size_t len)
{
    size_t done = 0;
    write_end end = write_out(data, len, done, true);
    if (end == write_end::stopped && done > 0) {
        cut_rest = data + done;
        cut_left = len - done;
    }
    return end == write_end::all;
}

// Writes data[from, len) at the end, with every signal blocked: in pieces that a pipe with
// room takes without waiting, each as soon as the reader makes room. False once a reader
// takes nothing for end_wait_ms, or the write fails.
bool write_at_end(const char* data, size_t len, size_t& from)
{
    while (from < len) {
        pollfd out{STDERR_FILENO, POLLOUT, 0};
        if (poll(&out, 1, end_wait_ms) <= 0 || (out.revents & POLLOUT) == 0) return false;
        size_t piece = len - from < PIPE_BUF ? len - from : PIPE_BUF;
        ssize_t wrote = ::write(STDERR_FILENO, data + from, piece);
        if (wrote > 0) from += static_cast<size_t>(wrote);
        else if (wrote == 0 || errno != EINTR) return false;
    }
    return true;
}

// What is held, and then the rest of a text cut short, at the end.
void write_held_at_end()
{
    size_t from = 0;
    if (write_at_end(held, held_len.load(std::memory_order_acquire), held_from) && cut_rest != nullptr)
        write_at_end(cut_rest, cut_left, from);
}

// The tick comes once, hold_for_ns after it is armed; the walk arms it when it holds a text
// and no tick is due.
void arm_tick()
{
    tick_armed.store(true, std::memory_order_relaxed);
    itimerspec due{};
    due.it_value.tv_nsec = hold_for_ns;
    timer_settime(tick_timer, 0, &due, nullptr);
}

// Writes what is held, then ends the process as the signal would have, the lock kept so that
// nothing is written after what was held.
[[noreturn]] void end_by(int sig)
{
    // A second signal meanwhile waits: its handler would wait for the lock held here.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Another thread that holds the lock for longer writes a message to a reader that takes
    // nothing: the end writes nothing more either. (pthread_mutex_timedlock, not a
    // std::timed_mutex, whose wait on the monotonic clock ThreadSanitizer does not follow.)
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += end_wait_ms / 1000;
    until.tv_nsec += (end_wait_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    if (pthread_mutex_timedlock(held_lock.native_handle(), &until) == 0) write_held_at_end();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // only if the signal did not end the process
}

void on_ending_signal(int sig)
{
    if (in_section != 0) {
        ending_signal = sig;
        return;
    }
    end_by(sig);
}

// The tick writes what is held unless the walk is inside a section, which writes it itself
// (or, starting the buffer again, arms a tick at its end), or another thread holds the lock
// (a message being written: the tick comes again). It writes only what the reader has room
// for and comes again for the rest. Its work is a section of its own: a signal that ends the
// run may come meanwhile.
void on_tick(int)
{
    int saved_errno = errno;
    tick_armed.store(false, std::memory_order_relaxed);
    if (in_section == 0) {
        in_section = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (held_lock.try_lock()) {
            if (write_held(false) == write_end::stopped && ending_signal == 0) arm_tick();
            held_lock.unlock();
        } else {
            arm_tick();
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
        in_section = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (ending_signal != 0) end_by(ending_signal);
    }
    errno = saved_errno;
}

// A section of the walk's work on held texts, with held_lock; a signal that would end the
// run meanwhile does so at its end.
struct held_section {
    held_section()
    {
        in_section = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        held_lock.lock();
    }
    ~held_section()
    {
        held_lock.unlock();
        std::atomic_signal_fence(std::memory_order_seq_cst);
        in_section = 0;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (ending_signal != 0) end_by(ending_signal);
    }
    held_section(const held_section&) = delete;
    held_section& operator=(const held_section&) = delete;
};

// Called by the walk's thread at its first progress text, before it starts any other thread.
// Without a timer every text goes at once.
void start_holding()
{
    int tick_signal = SIGRTMIN;
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = tick_signal;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    struct sigaction tick{};
    tick.sa_handler = on_tick;
    tick.sa_flags = SA_RESTART;
    sigfillset(&tick.sa_mask);
    for (int sig : ended_by) sigdelset(&tick.sa_mask, sig);
    if (sigaction(tick_signal, &tick, nullptr) != 0) return;
    if (timer_create(CLOCK_MONOTONIC, &event, &tick_timer) != 0) return;
    sigset_t tick_set;
    sigemptyset(&tick_set);
    sigaddset(&tick_set, tick_signal);
    pthread_sigmask(SIG_UNBLOCK, &tick_set, nullptr);
    // A signal DT was started with ignored, or blocked, stays so: taking it here would let it
    // end the run.
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    struct sigaction ending{};
    ending.sa_handler = on_ending_signal;
    // No SA_RESTART: the handler returns only inside a section, whose wait for the reader it
    // cuts short, and so also a write that waits after all (another process that writes to
    // the same pipe took the room); every other call there takes EINTR in its stride.
    ending.sa_flags = 0;
    sigfillset(&ending.sa_mask);
    for (int sig : ended_by) {
        struct sigaction was{};
        if (sigismember(&blocked, sig) == 0 && sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_DFL)
            sigaction(sig, &ending, nullptr);
    }
    struct stat err{};
    reader_paced = fstat(STDERR_FILENO, &err) != 0 || S_ISFIFO(err.st_mode) || S_ISSOCK(err.st_mode);
    holding = true;
}

// Puts the progress text of `path` at `to`: its `len` bytes, `pad` spaces and "\r".
void put_text(char* to, const char* path, size_t len, size_t pad)
{
    memcpy(to, path, len);
    memset(to + len, ' ', pad);
    to[len + pad] = '\r';
}

// On the walk's thread only (see the invariants above).
bool hold_text(const char* path, size_t len, size_t pad)
{
    size_t total = len + pad + 1;
    size_t end = held_len.load(std::memory_order_relaxed);
    if (end + total <= held_size) {
        put_text(held + end, path, len, pad);
        held_len.store(end + total, std::memory_order_release);
        // After the text is published: a tick that has just cleared the flag wrote it.
        if (!tick_armed.load(std::memory_order_relaxed)) arm_tick();
        return true;
    }
    // A text longer than the buffer is made outside the section (nothing is allocated in
    // it: a shortage there says its message through a section of its own).
    static std::string whole;
    if (total > held_size) {
        whole.assign(path, len);
        whole.append(pad, ' ');
        whole += '\r';
    }
    // Full: what is held goes out, and the buffer starts again.
    bool written = true;
    {
        held_section section;
        write_held(true);
        if (ending_signal != 0) return false;  // the rest goes out at the section's end
        held_from = 0;
        held_len.store(0, std::memory_order_relaxed);
        if (total > held_size) {
            written = write_past(whole.data(), whole.size());
        } else {
            put_text(held, path, len, pad);
            held_len.store(total, std::memory_order_release);
        }
    }
    if (total <= held_size && !tick_armed.load(std::memory_order_relaxed)) arm_tick();
    return written;
}

void start_progress()
{
    kind = isatty(STDERR_FILENO) == 1 ? stderr_kind::terminal : stderr_kind::other;
    if (kind == stderr_kind::terminal) start_terminal_line();
    else start_holding();
}

}  // namespace

// The sections below may run on another thread too (a message said there): in_section is
// each thread's own, and only the walk's thread has handlers to defer.
void flush_progress()
{
    if (!holding) return;
    held_section section;
    write_held(true);
}

bool write_progress(const char* text)
{
    if (kind == stderr_kind::unknown) start_progress();
    if (kind == stderr_kind::other) {
        // The whole text given at once (the walk gives its parts, below): after what is held.
        if (holding) flush_progress();
        return write_all(STDERR_FILENO, text, strlen(text));
    }

    progress_line& line = the_progress_line();
    progress_line::lock_type held = line.hold();
    if (!line.offer(held, text)) return true;
    return write_row(line.take_row(held, current_columns()));
}

bool write_progress(const char* path, size_t len, size_t pad)
{
    if (kind == stderr_kind::unknown) start_progress();
    if (kind == stderr_kind::other && holding) return hold_text(path, len, pad);
    // Made in one string that keeps its room from text to text.
    static std::string text;
    text.assign(path, len);
    text.append(pad, ' ');
    text += '\r';
    return write_progress(text.c_str());
}

bool write_stderr(const char* data, size_t len)
{
    if (kind != stderr_kind::terminal) {
        if (!holding) return write_all(STDERR_FILENO, data, len);
        held_section section;
        write_held(true);
        return write_past(data, len);
    }
    progress_line& line = the_progress_line();
    // Said from inside the line's own lock (an allocation there failed): the row's bookkeeping
    // is mid-change, so the text goes out as it stands.
    if (line.held_here()) return write_all(STDERR_FILENO, data, len);
    progress_line::lock_type held = line.hold();
    write_row(line.before_text(held, current_columns(), std::string_view(data, len)));
    return write_all(STDERR_FILENO, data, len);
}
