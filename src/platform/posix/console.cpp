// The console on the host: device test, screen rows, the key read, and the terminal width
// that the progress line keeps within.
#include <errno.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include "dos_services.h"
#include "host_fd.h"

// Only a terminal is the screen: /dev/null and other devices count as redirection, so that a
// script throwing the report away never waits at a prompt.
bool stdout_is_char_device() { return isatty(STDOUT_FILENO) == 1; }

uint8_t bios_rows_byte()
{
    winsize size{};
    if ((ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) ||
        (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0)) {
        // The byte is read as signed: a window taller than 128 rows is taken as 128, so it
        // still pages instead of going negative.
        unsigned rows = size.ws_row > 128 ? 128 : size.ws_row;
        return static_cast<uint8_t>(rows - 1);
    }
    return 24;
}

uint16_t stderr_columns()
{
    // Asked once per directory: a file or pipe stays one for the run, so only a terminal,
    // whose window may be resized, is asked again each time.
    static const bool is_terminal = isatty(STDERR_FILENO) == 1;
    winsize size{};
    if (!is_terminal || ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

namespace {

// The settings to put back if a signal ends the run while the key read holds the terminal.
termios saved_settings;
volatile sig_atomic_t settings_saved = 0;

constexpr int restore_signals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr size_t restore_count = sizeof restore_signals / sizeof restore_signals[0];
struct sigaction previous_actions[restore_count];
bool caught[restore_count];

void restore_and_reraise(int sig)
{
    if (settings_saved) tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
    settings_saved = 0;
    for (size_t i = 0; i < restore_count; ++i)
        if (restore_signals[i] == sig) sigaction(sig, &previous_actions[i], nullptr);
    raise(sig);
}

// A signal that DT was started with ignored (a background job's SIGINT, nohup's SIGHUP)
// stays ignored: catching it would let it end the run, or leave the key read line-buffered.
void catch_restore_signals()
{
    struct sigaction action{};
    action.sa_handler = restore_and_reraise;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < restore_count; ++i) {
        caught[i] = sigaction(restore_signals[i], nullptr, &previous_actions[i]) == 0 &&
                    previous_actions[i].sa_handler != SIG_IGN;
        if (caught[i]) sigaction(restore_signals[i], &action, nullptr);
    }
}

void release_restore_signals()
{
    for (size_t i = 0; i < restore_count; ++i)
        if (caught[i]) sigaction(restore_signals[i], &previous_actions[i], nullptr);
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
    termios raw;
    if (tcgetattr(STDIN_FILENO, &saved_settings) != 0) return read_one_byte();

    catch_restore_signals();
    settings_saved = 1;

    // One key, unechoed and unbuffered; signals stay on so Ctrl-C still interrupts.
    raw = saved_settings;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    uint8_t key = read_one_byte();
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);

    settings_saved = 0;
    release_restore_signals();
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
