/* slowfs: a read-only FUSE pass-through that answers every lookup, getattr,
 * opendir and readdir only after a fixed delay, as a network file system
 * whose every metadata call crosses a link.  The benchmark mounts it over a
 * real tree to see how many calls each tool keeps in flight.
 *
 * usage: slowfs SOURCE MOUNTPOINT DELAY_US STATS_FILE [THREADS]
 *
 * The kernel's entry, attribute and negative caches are off (timeouts 0) and
 * READDIRPLUS is refused, so every stat and every listing reaches the server,
 * as on a file system that revalidates each time.  Requests are served by up
 * to THREADS threads (default 512) so that the delay, never the server, is
 * what a tool waits on.  The delay runs from the moment a request reaches its
 * handler to an absolute deadline, with the timer slack at its minimum.
 *
 * Counting: a stat of the name /.slowfs-stats (or any name starting so) below
 * the mount point is not a request of the tool: it writes the counters since
 * the last such stat to STATS_FILE (key=value lines), resets them and fails
 * with ENOENT.  In flight is the number of delayed requests inside handlers
 * at one time: its peak, and its integral over time (so the bench can divide
 * by a tool's wall time for the mean).
 *
 * The program returns once the file system is mounted (libfuse daemonizes
 * it); `fusermount3 -u MOUNTPOINT` ends it. */
#define FUSE_USE_VERSION 35
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char source[PATH_MAX];
static char stats_path[PATH_MAX];
static long delay_ns;

enum { OP_GETATTR, OP_OPENDIR, OP_READDIR, OPS };
static const char *const op_names[OPS] = {"getattr", "opendir", "readdir"};

/* All counters under one mutex: a turn costs well under a microsecond, a
 * request at least the delay. */
static pthread_mutex_t stats_lock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t op_count[OPS];
static long in_flight, peak_in_flight;
static uint64_t in_flight_ns;   /* integral of in_flight over time */
static uint64_t busy_ns;        /* time with at least one request in flight */
static uint64_t service_ns;     /* summed time from arrival to answer */
static uint64_t last_change_ns;

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Brings the integrals up to NOW; called under stats_lock before in_flight changes. */
static void account_locked(uint64_t now) {
    uint64_t span = now - last_change_ns;
    in_flight_ns += (uint64_t)in_flight * span;
    if (in_flight > 0) busy_ns += span;
    last_change_ns = now;
}

/* Marks a request of kind OP as arrived, and waits out the delay from then. */
static uint64_t arrive(int op) {
    uint64_t start = now_ns();
    pthread_mutex_lock(&stats_lock);
    account_locked(start);
    ++op_count[op];
    if (++in_flight > peak_in_flight) peak_in_flight = in_flight;
    pthread_mutex_unlock(&stats_lock);
    uint64_t until = start + (uint64_t)delay_ns;
    struct timespec t = {(time_t)(until / 1000000000u), (long)(until % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {}
    return start;
}

static void leave(uint64_t start) {
    uint64_t end = now_ns();
    pthread_mutex_lock(&stats_lock);
    account_locked(end);
    --in_flight;
    service_ns += end - start;
    pthread_mutex_unlock(&stats_lock);
}

/* Writes the counters since the last dump to STATS_FILE (whole, by rename) and resets them. */
static void dump_stats(void) {
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", stats_path);
    FILE *f = fopen(tmp, "w");
    pthread_mutex_lock(&stats_lock);
    account_locked(now_ns());
    uint64_t calls = 0;
    for (int i = 0; i < OPS; ++i) calls += op_count[i];
    if (f) {
        for (int i = 0; i < OPS; ++i)
            fprintf(f, "%s=%llu\n", op_names[i], (unsigned long long)op_count[i]);
        fprintf(f, "calls=%llu\npeak_in_flight=%ld\nin_flight_ns=%llu\nbusy_ns=%llu\n"
                   "service_ns=%llu\ndelay_ns=%ld\n",
                (unsigned long long)calls, peak_in_flight, (unsigned long long)in_flight_ns,
                (unsigned long long)busy_ns, (unsigned long long)service_ns, delay_ns);
    }
    memset(op_count, 0, sizeof op_count);
    peak_in_flight = in_flight;
    in_flight_ns = busy_ns = service_ns = 0;
    pthread_mutex_unlock(&stats_lock);
    if (f && fclose(f) == 0) rename(tmp, stats_path);
}

static int real_path(const char *path, char *out) {
    int n = snprintf(out, PATH_MAX, "%s%s", source, path);
    return n < 0 || n >= PATH_MAX ? -ENAMETOOLONG : 0;
}

static int sfs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    if (!strncmp(path, "/.slowfs-stats", 14)) {
        dump_stats();
        return -ENOENT;
    }
    uint64_t start = arrive(OP_GETATTR);
    char real[PATH_MAX];
    int rc = real_path(path, real);
    if (rc == 0 && lstat(real, st) != 0) rc = -errno;
    leave(start);
    return rc;
}

static int sfs_opendir(const char *path, struct fuse_file_info *fi) {
    uint64_t start = arrive(OP_OPENDIR);
    char real[PATH_MAX];
    int rc = real_path(path, real);
    DIR *d = NULL;
    if (rc == 0 && !(d = opendir(real))) rc = -errno;
    if (d) fi->fh = (uint64_t)(uintptr_t)d;
    leave(start);
    return rc;
}

/* One kernel READDIR request: entries from OFFSET until the kernel's buffer is full. */
static int sfs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
    (void)path;
    (void)flags;
    uint64_t start = arrive(OP_READDIR);
    DIR *d = (DIR *)(uintptr_t)fi->fh;
    if (offset != telldir(d)) seekdir(d, offset);
    struct dirent *e;
    for (;;) {
        long before = telldir(d);
        errno = 0;
        if (!(e = readdir(d))) break;
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        if (fill(buf, e->d_name, &st, telldir(d), 0)) {
            seekdir(d, before);  /* the kernel's buffer is full: this entry goes next time */
            break;
        }
    }
    int rc = !e && errno ? -errno : 0;
    leave(start);
    return rc;
}

static int sfs_releasedir(const char *path, struct fuse_file_info *fi) {
    (void)path;
    closedir((DIR *)(uintptr_t)fi->fh);
    return 0;
}

static int sfs_readlink(const char *path, char *buf, size_t size) {
    char real[PATH_MAX];
    int rc = real_path(path, real);
    if (rc) return rc;
    ssize_t n = readlink(real, buf, size - 1);
    if (n < 0) return -errno;
    buf[n] = 0;
    return 0;
}

static void *sfs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    /* Every call reaches the server: nothing cached in the kernel, no attributes
     * handed over with a listing. */
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    conn->want &= ~(unsigned)(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    last_change_ns = now_ns();
    return NULL;
}

static const struct fuse_operations ops = {
    .getattr = sfs_getattr,
    .readlink = sfs_readlink,
    .opendir = sfs_opendir,
    .readdir = sfs_readdir,
    .releasedir = sfs_releasedir,
    .init = sfs_init,
};

int main(int argc, char **argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: slowfs SOURCE MOUNTPOINT DELAY_US STATS_FILE [THREADS]\n");
        return 2;
    }
    if (!realpath(argv[1], source)) { perror(argv[1]); return 2; }
    /* libfuse changes directory to / once mounted: the stats file needs a full path. */
    char cwd[PATH_MAX];
    if (argv[4][0] != '/' && !getcwd(cwd, sizeof cwd)) { perror("getcwd"); return 2; }
    int n = argv[4][0] == '/' ? snprintf(stats_path, sizeof stats_path, "%s", argv[4])
                              : snprintf(stats_path, sizeof stats_path, "%.2048s/%s", cwd, argv[4]);
    if (n < 0 || (size_t)n >= sizeof stats_path) { fprintf(stderr, "slowfs: path too long\n"); return 2; }
    delay_ns = (long)(atof(argv[3]) * 1000.0);
    int threads = argc == 6 ? atoi(argv[5]) : 512;
    if (delay_ns < 0 || threads < 1) { fprintf(stderr, "slowfs: bad delay or threads\n"); return 2; }
    /* Sleeps end when asked, not up to 50 us later; the loop's threads inherit this. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    char opts[256];
    snprintf(opts, sizeof opts,
             "ro,fsname=slowfs,subtype=slowfs,max_threads=%d,max_idle_threads=%d",
             threads, threads);
    char *fargv[] = {argv[0], argv[2], "-o", opts, "-o", "clone_fd", NULL};
    return fuse_main(6, fargv, &ops, NULL);
}
