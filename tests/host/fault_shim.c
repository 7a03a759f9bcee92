/* Test-only LD_PRELOAD module: makes chosen calls fail on chosen threads, so that the tests
 * can drive descriptor and memory shortages into the listing threads of dt and dt-serial.
 *
 *   DT_FAULTS   comma-separated call:errno:every[:first] rules, e.g. "openat:EMFILE:3";
 *               every `every`-th call of that name (from the `first`-th on) fails with errno.
 *               Calls: openat, getdents64, fstatat (of any name but "."), fstatdot (an
 *               fstatat of ".": a directory's own search permission). errno: EMFILE,
 *               ENFILE, ENOMEM, EIO, EINTR (the call interrupted by a signal's handler, as on
 *               a file system whose calls a signal can cut short).
 *   DT_FAULT_THREADS  "workers" (threads named dt-read-ahead, the default), "walk" (all
 *               others) or "all".
 *   DT_FAULT_REPORT   a file that gets, at the process's exit, "injected N dirs M": the
 *               faults made and the directory descriptors still open.
 *   DT_SWAP_AT  N: just before the N-th open of a directory (any thread), renames
 *               DT_SWAP_FROM to DT_SWAP_TO and then puts DT_SWAP_PUT in its place (renamed
 *               there, or linked to when DT_SWAP_LINK is set): the tree changes under the
 *               walk at a moment the test chooses.
 *   DT_DELAY_US N: every directory open, getdents64 and fstatat (but of ".") sleeps N
 *               microseconds first, on every thread: a file system whose calls wait, as over
 *               a network. DT_DELAY_REPORT: a file that gets, at the process's exit,
 *               "stat_threads N": how many threads made an fstatat.
 *   DT_SIGNAL_AT  N: just before the N-th open of a directory (any thread) the process
 *               sends itself the signal numbered DT_SIGNAL, at a moment the test knows.
 *   DT_SIGNAL_BEFORE_WAIT  set: just before the first write, poll or ppoll on standard error
 *               that would wait for room (the reader has stopped), the process sends itself
 *               the signal numbered DT_SIGNAL: a signal that comes after the program's last
 *               look at it and before it waits.
 *   DT_FAIL_THREAD  N: the N-th pthread_create of the process fails with EAGAIN (a thread
 *               that cannot start). Not seen by a sanitizer build, whose runtime has its own.
 *   DT_FAIL_TIMER  set: every timer_create fails with EAGAIN (no timer to be had).
 *   DT_STALL_NAME  NAME: every fstatat of a name NAME (any thread) sleeps DT_STALL_MS
 *               milliseconds (default 3000) first: the walk stays long in one directory.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { call_openat, call_getdents, call_fstatat, call_fstatdot, call_count };
static const char* const call_names[call_count] = {"openat", "getdents64", "fstatat", "fstatdot"};

struct rule {
    int err;
    long every;
    long first;
    atomic_long seen;
};
static struct rule rules[call_count];
static int thread_mode; /* 0 workers, 1 walk, 2 all */
static atomic_long injected;
static atomic_int ready;

static int errno_named(const char* name)
{
    if (strcmp(name, "EMFILE") == 0) return EMFILE;
    if (strcmp(name, "ENFILE") == 0) return ENFILE;
    if (strcmp(name, "ENOMEM") == 0) return ENOMEM;
    if (strcmp(name, "EIO") == 0) return EIO;
    if (strcmp(name, "EINTR") == 0) return EINTR;
    return 0;
}

static void setup(void)
{
    if (atomic_load(&ready)) return;
    const char* spec = getenv("DT_FAULTS");
    const char* mode = getenv("DT_FAULT_THREADS");
    thread_mode = mode && strcmp(mode, "walk") == 0 ? 1 : mode && strcmp(mode, "all") == 0 ? 2 : 0;
    char buf[512];
    snprintf(buf, sizeof buf, "%s", spec ? spec : "");
    for (char* save = NULL, *item = strtok_r(buf, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
        char name[32] = "", err[16] = "";
        long every = 0, first = 1;
        if (sscanf(item, "%31[^:]:%15[^:]:%ld:%ld", name, err, &every, &first) < 3 || every < 1) continue;
        for (int c = 0; c < call_count; ++c)
            if (strcmp(name, call_names[c]) == 0) {
                rules[c].err = errno_named(err);
                rules[c].every = every;
                rules[c].first = first;
            }
    }
    atomic_store(&ready, 1);
}

static int on_worker(void)
{
    static __thread int kind = -1;
    if (kind < 0) {
        char name[17] = "";
        prctl(PR_GET_NAME, name, 0, 0, 0);
        kind = strcmp(name, "dt-read-ahead") == 0;
    }
    return kind;
}

static int should_fail(int call)
{
    setup();
    struct rule* r = &rules[call];
    if (r->err == 0) return 0;
    int worker = on_worker();
    if ((thread_mode == 0 && !worker) || (thread_mode == 1 && worker)) return 0;
    long n = atomic_fetch_add(&r->seen, 1) + 1;
    if (n < r->first || (n - r->first) % r->every != 0) return 0;
    atomic_fetch_add(&injected, 1);
    errno = r->err;
    return 1;
}

static atomic_long directory_opens;

/* The distinct threads that made an fstatat (a thread's id is set in one slot of a table by
 * compare-and-swap; past the table's size they are not told apart). */
enum { most_threads = 1024 };
static atomic_int stat_tids[most_threads];
static atomic_int stat_threads;

/* The walk's stats of directory entries before any worker's first: how many round trips the
 * walk spent deciding that calls wait before it handed a listing's stats out. */
static atomic_int walk_first_stats;
static atomic_int worker_stats;

static void note_entry_stat(int dirfd)
{
    if (on_worker()) {
        atomic_store(&worker_stats, 1);
    } else if (dirfd != AT_FDCWD && !atomic_load(&worker_stats)) {
        atomic_fetch_add(&walk_first_stats, 1);
    }
}

/* DT_DELAY_US before every directory open, listing and stat. */
static void delay(void)
{
    static long us = -1;
    if (us < 0) {
        const char* n = getenv("DT_DELAY_US");
        us = n ? atol(n) : 0;
    }
    if (us <= 0) return;
    struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static void note_stat_thread(void)
{
    static __thread int noted;
    if (noted) return;
    noted = 1;
    int tid = (int)syscall(SYS_gettid);
    for (int i = 0; i < most_threads; ++i) {
        int expected = 0;
        if (atomic_load(&stat_tids[i]) == tid) return;
        if (atomic_compare_exchange_strong(&stat_tids[i], &expected, tid)) {
            atomic_fetch_add(&stat_threads, 1);
            return;
        }
        if (expected == tid) return;
    }
}

static void maybe_swap(void)
{
    static long at = -1;
    if (at < 0) {
        const char* n = getenv("DT_SWAP_AT");
        at = n ? atol(n) : 0;
    }
    long opened = atomic_fetch_add(&directory_opens, 1) + 1;
    static long signal_at = -1;
    if (signal_at < 0) {
        const char* n = getenv("DT_SIGNAL_AT");
        signal_at = n ? atol(n) : 0;
    }
    if (signal_at != 0 && opened == signal_at && getenv("DT_SIGNAL")) kill(getpid(), atoi(getenv("DT_SIGNAL")));
    if (at == 0 || opened != at) return;
    const char* from = getenv("DT_SWAP_FROM");
    const char* to = getenv("DT_SWAP_TO");
    const char* put = getenv("DT_SWAP_PUT");
    if (!from || !to || rename(from, to) != 0) return;
    if (put && getenv("DT_SWAP_LINK")) {
        if (symlink(put, from) != 0) return;
    } else if (put) {
        rename(put, from);
    }
}

int open(const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (flags & O_DIRECTORY) maybe_swap();
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (flags & O_DIRECTORY) maybe_swap();
    if (flags & O_DIRECTORY) delay();
    if ((flags & O_DIRECTORY) && should_fail(call_openat)) return -1;
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

ssize_t getdents64(int fd, void* buf, size_t len)
{
    delay();
    if (should_fail(call_getdents)) return -1;
    return syscall(SYS_getdents64, fd, buf, len);
}

static void maybe_stall(const char* path)
{
    const char* name = getenv("DT_STALL_NAME");
    if (!name || strcmp(path, name) != 0) return;
    const char* ms = getenv("DT_STALL_MS");
    long wait_ms = ms ? atol(ms) : 3000;
    struct timespec ts = {wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    int saved = errno;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    errno = saved;
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags)
{
    static int (*real)(int, const char*, struct stat*, int);
    if (!real) real = (int (*)(int, const char*, struct stat*, int))dlsym(RTLD_NEXT, "fstatat");
    if (path[0] != '.' || path[1] != '\0') {
        maybe_stall(path);
        int saved = errno;
        note_entry_stat(dirfd);
        delay();
        note_stat_thread();
        errno = saved;
        if (should_fail(call_fstatat)) return -1;
    } else if (should_fail(call_fstatdot)) {
        return -1;
    }
    return real(dirfd, path, st, flags);
}

/* Whether standard error has no room now, for DT_SIGNAL_BEFORE_WAIT; sends the signal once. */
static void signal_before_wait(int fd, int waits)
{
    static atomic_int sent;
    static atomic_int wanted = -1;
    if (fd != 2 || !waits || atomic_load(&sent)) return;
    int sig = atomic_load(&wanted);
    if (sig < 0) {
        sig = getenv("DT_SIGNAL_BEFORE_WAIT") && getenv("DT_SIGNAL") ? atoi(getenv("DT_SIGNAL")) : 0;
        atomic_store(&wanted, sig);
    }
    if (sig == 0) return;
    int saved = errno;
    struct pollfd out = {2, POLLOUT, 0};
    struct timespec now = {0, 0};
    if (syscall(SYS_ppoll, &out, 1, &now, NULL, 0) == 0 && !atomic_exchange(&sent, 1))
        kill(getpid(), sig);
    errno = saved;
}

ssize_t write(int fd, const void* buf, size_t len)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (!real) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    signal_before_wait(fd, len > 0);
    return real(fd, buf, len);
}

int poll(struct pollfd* fds, nfds_t n, int timeout)
{
    static int (*real)(struct pollfd*, nfds_t, int);
    if (!real) real = (int (*)(struct pollfd*, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    if (n == 1 && (fds[0].events & POLLOUT)) signal_before_wait(fds[0].fd, timeout != 0);
    return real(fds, n, timeout);
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask)
{
    static int (*real)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    if (!real) real = (int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*))dlsym(RTLD_NEXT, "ppoll");
    int waits = !timeout || timeout->tv_sec != 0 || timeout->tv_nsec != 0;
    if (n == 1 && (fds[0].events & POLLOUT)) signal_before_wait(fds[0].fd, waits);
    return real(fds, n, timeout, mask);
}

int timer_create(clockid_t clock, struct sigevent* event, timer_t* timer)
{
    static int (*real)(clockid_t, struct sigevent*, timer_t*);
    if (!real) real = (int (*)(clockid_t, struct sigevent*, timer_t*))dlsym(RTLD_NEXT, "timer_create");
    if (getenv("DT_FAIL_TIMER")) {
        errno = EAGAIN;
        return -1;
    }
    return real(clock, event, timer);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static atomic_long made;
    if (!real) real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(RTLD_NEXT, "pthread_create");
    const char* n = getenv("DT_FAIL_THREAD");
    if (n && atomic_fetch_add(&made, 1) + 1 == atol(n)) return EAGAIN;
    return real(thread, attr, start, arg);
}

/* The program ends with _exit: the report is written on the way out. */
void _exit(int status)
{
    const char* report = getenv("DT_FAULT_REPORT");
    if (report) {
        long dirs = 0;
        DIR* d = opendir("/proc/self/fd");
        if (d) {
            struct dirent* e;
            while ((e = readdir(d)) != NULL) {
                struct stat st;
                int fd = atoi(e->d_name);
                if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
                if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++dirs;
            }
            closedir(d);
        }
        FILE* f = fopen(report, "w");
        if (f) {
            fprintf(f, "injected %ld dirs %ld\n", atomic_load(&injected), dirs);
            fclose(f);
        }
    }
    const char* delays = getenv("DT_DELAY_REPORT");
    if (delays) {
        FILE* f = fopen(delays, "w");
        if (f) {
            fprintf(f, "stat_threads %d\nwalk_first_stats %d\n", atomic_load(&stat_threads),
                    atomic_load(&walk_first_stats));
            fclose(f);
        }
    }
    syscall(SYS_exit_group, status);
    for (;;) {
    }
}
