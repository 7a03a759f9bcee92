// The console on the host: device test, screen rows, and the key read with the terminal
// settings around it.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "dos_services.h"
#include "host_fd.h"
#include "screen_rows.h"

// Only a terminal is the screen: /dev/null and other devices count as redirection, so that a
// script throwing the report away never waits at a prompt.
bool stdout_is_char_device() { return isatty(STDOUT_FILENO) == 1; }

uint8_t bios_rows_byte()
{
    winsize size{};
    if ((ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) ||
        (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0))
        return rows_byte_for(size.ws_row);
    return rows_byte_for(0);
}

namespace {

// The user's settings, to put back when the key read ends, when a signal ends the run while
// the key read holds the terminal, and while the run is stopped; and the key read's own, to
// put back when it is continued. The handlers may run on any thread, even while the read
// is ending, so each one that sets the key read's mode looks at settings_saved again after:
// whichever comes last, the user's settings are what the terminal keeps once the read ends.
termios saved_settings;
termios key_settings;
std::atomic<bool> settings_saved{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in signal handlers");

void put_user_settings()
{
    if (settings_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

void put_key_settings()
{
    if (!settings_saved) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
    // The read may have ended meanwhile, its own restore coming before this one.
    if (!settings_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
}

// The first four end the run; Ctrl-Z stops it with the user's settings in place, and
// SIGCONT (after Ctrl-Z, or a SIGSTOP that cannot be caught) puts the key read's mode back,
// which the shell took away while the run was stopped.
constexpr int key_read_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT};
constexpr size_t key_read_signal_count = sizeof key_read_signals / sizeof key_read_signals[0];
struct sigaction previous_actions[key_read_signal_count];
bool caught[key_read_signal_count];

void restore_action(int sig)
{
    for (size_t i = 0; i < key_read_signal_count; ++i)
        if (key_read_signals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
}

void on_key_read_signal(int sig)
{
    int saved_errno = errno;
    if (sig == SIGCONT) {
        put_key_settings();
    } else if (sig == SIGTSTP) {
        // Stop as the default action would, with the user's settings while stopped. The
        // signal is blocked inside its handler: raised again now, it stops the process as
        // soon as it is unblocked, and the handler goes on from there once continued.
        put_user_settings();
        struct sigaction ours;
        struct sigaction stop_action{};
        stop_action.sa_handler = SIG_DFL;
        sigemptyset(&stop_action.sa_mask);
        sigaction(SIGTSTP, &stop_action, &ours);
        raise(SIGTSTP);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTSTP);
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        sigaction(SIGTSTP, &ours, nullptr);
        put_key_settings();
    } else {
        put_user_settings();
        settings_saved = false;
        restore_action(sig);
        raise(sig);
    }
    errno = saved_errno;
}

// A signal that DT was started with ignored (a background job's SIGINT, nohup's SIGHUP, a
// shell without job control's SIGTSTP) stays ignored: catching it would let it end or stop
// the run, or leave the key read line-buffered.
void catch_key_read_signals()
{
    struct sigaction action{};
    action.sa_handler = on_key_read_signal;
    // No SA_RESTART: the read that a signal interrupts goes round again itself, and a
    // ThreadSanitizer build runs a handler only once the interrupted call has returned.
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < key_read_signal_count; ++i) {
        caught[i] = sigaction(key_read_signals[i], nullptr, &previous_actions[i]) == 0 &&
                    previous_actions[i].sa_handler != SIG_IGN;
        if (caught[i]) sigaction(key_read_signals[i], &action, nullptr);
    }
}

void release_key_read_signals()
{
    for (size_t i = 0; i < key_read_signal_count; ++i)
        if (caught[i]) sigaction(key_read_signals[i], &previous_actions[i], nullptr);
}

uint8_t read_one_byte()
{
    unsigned char byte = 0;
    for (;;) {
        ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        // End of input or an error answers like any key but q: the report goes on.
        return '\r';
    }
}

}  // namespace

uint8_t read_key()
{
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) return read_one_byte();

    // One key, unechoed and unbuffered; signals stay on so Ctrl-C still interrupts.
    key_settings = saved_settings;
    key_settings.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    key_settings.c_cc[VMIN] = 1;
    key_settings.c_cc[VTIME] = 0;

    catch_key_read_signals();
    settings_saved = true;
    tcsetattr(STDIN_FILENO, TCSANOW, &key_settings);
    uint8_t key = read_one_byte();
    settings_saved = false;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);

    release_key_read_signals();
    return key;
}

bool disk_free_space(uint8_t drive, disk_space& space)
{
    space = {};
    struct statvfs fs;
    if (drive != 3 || statvfs(start_host_path().c_str(), &fs) != 0) return false;
    space.avail_clusters = static_cast<uint64_t>(fs.f_bavail);
    space.bytes_per_sector = static_cast<uint32_t>(fs.f_frsize);
    space.sectors_per_cluster = 1;
    return true;
}
