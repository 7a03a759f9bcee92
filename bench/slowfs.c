/* slowfs: a read-only FUSE pass-through that answers every lookup, getattr,
 * opendir and readdir only after a fixed delay, as a network file system
 * whose every metadata call crosses a link.  The benchmark mounts it over a
 * real tree to see how many calls each tool keeps in flight.
 *
 * usage: slowfs SOURCE MOUNTPOINT DELAY_US STATS_FILE [THREADS [REPLIERS]]
 *
 * The kernel's entry, attribute and negative caches are off (timeouts 0) and
 * READDIRPLUS is refused, so every stat and every listing reaches the server,
 * as on a file system that revalidates each time.
 *
 * How it keeps the delay, not itself, the limit (libfuse's low-level API):
 * a request is served at once by the thread that read it (the lstat, the
 * opendir or the listing of the real tree), and its answer is queued with a
 * due time, its arrival plus the delay.  Reply threads send each answer at
 * its due time: they sleep until a little before it (how early is learnt
 * from how late their sleeps end, tens of microseconds on a virtual
 * machine) and spin the rest.  So no thread sleeps per request, any number
 * of requests may wait at once, and the time a request spends at the
 * server is the delay, not the delay plus a sleep's lateness.  There are
 * REPLIERS reply threads, by default a third as many as the CPUs the server
 * may use and two at least: sending an answer wakes the client, which takes a
 * replier 10 to 15 us on a virtual machine, so two of them send at most about
 * 140,000 answers a second, fewer than 64 requests in flight at 0.2 ms ask
 * for (measured: 64 threads stat'ing got 137,000 calls a second from two,
 * 230,000 from four, on 13 CPUs; on 5, two did best).  THREADS
 * threads (default 2) read requests; they only work, never wait, so a few
 * keep up with any client (a request takes them a few microseconds), and
 * fewer of them cost less: a reader that finds the next request already
 * queued is not put to sleep and woken for it, and on a virtual machine a
 * wake costs about as much as serving the request.
 *
 * Counting: a lookup of a name starting with .slowfs-stats in the root is
 * not a request of the tool: it writes the counters since the last such
 * lookup to STATS_FILE (key=value lines), resets them and fails with ENOENT
 * at once.  In flight is the number of delayed requests between arrival and
 * answer at one time: its peak, and its integral over time (the sum of the
 * requests' times at the server), so the bench can divide by a tool's wall
 * time for the mean.  Counters are atomic: no lock is taken per request to
 * count it.
 *
 * The program returns once the file system is mounted (it daemonizes);
 * `fusermount3 -u MOUNTPOINT` ends it. */
#define FUSE_USE_VERSION 312
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static char stats_path[PATH_MAX];
static uint64_t delay_ns;

enum { OP_LOOKUP, OP_GETATTR, OP_OPENDIR, OP_READDIR, OPS };
static const char *const op_names[OPS] = {"lookup", "getattr", "opendir", "readdir"};

static _Atomic uint64_t op_count[OPS];
static _Atomic long in_flight, peak_in_flight;
static _Atomic uint64_t service_ns; /* summed time from arrival to answer */
static _Atomic uint64_t late_ns;    /* summed time answers went after their due time */

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* ---- the nodes: one per inode of the real tree, found again by (dev, ino) ----
 * The kernel must get the same node id back for an inode it knows (a lookup
 * that answers another one drops the dentry and looks again), so nodes are
 * kept in a hash table.  The tree is read-only and the bench's trees are
 * bounded, so a node lives until the server ends: forgets are answered and
 * nothing is freed, and a node id is always valid. */
struct node {
    dev_t dev;
    ino_t ino;
    char path[]; /* the real path */
};

static struct node *root;
static pthread_mutex_t nodes_lock = PTHREAD_MUTEX_INITIALIZER;
static struct node **table;
static size_t table_cap, table_len;

static size_t slot_of(dev_t dev, ino_t ino, size_t cap) {
    uint64_t x = (uint64_t)ino * 0x9e3779b97f4a7c15ULL ^ (uint64_t)dev;
    x ^= x >> 29;
    return (size_t)x & (cap - 1);
}

/* The node of the inode ST that was found at PATH, made on first sight; NULL without memory. */
static struct node *node_for(const char *path, const struct stat *st) {
    pthread_mutex_lock(&nodes_lock);
    if (2 * (table_len + 1) > table_cap) {
        size_t cap = table_cap ? 2 * table_cap : 4096;
        struct node **grown = calloc(cap, sizeof *grown);
        if (!grown) {
            pthread_mutex_unlock(&nodes_lock);
            return NULL;
        }
        for (size_t i = 0; i < table_cap; ++i) {
            struct node *n = table[i];
            if (!n) continue;
            size_t s = slot_of(n->dev, n->ino, cap);
            while (grown[s]) s = (s + 1) & (cap - 1);
            grown[s] = n;
        }
        free(table);
        table = grown;
        table_cap = cap;
    }
    size_t s = slot_of(st->st_dev, st->st_ino, table_cap);
    for (; table[s]; s = (s + 1) & (table_cap - 1))
        if (table[s]->dev == st->st_dev && table[s]->ino == st->st_ino) {
            struct node *found = table[s];
            pthread_mutex_unlock(&nodes_lock);
            return found;
        }
    size_t len = strlen(path);
    struct node *n = malloc(sizeof *n + len + 1);
    if (n) {
        n->dev = st->st_dev;
        n->ino = st->st_ino;
        memcpy(n->path, path, len + 1);
        table[s] = n;
        ++table_len;
    }
    pthread_mutex_unlock(&nodes_lock);
    return n;
}

static struct node *node_of(fuse_ino_t ino) {
    return ino == FUSE_ROOT_ID ? root : (struct node *)(uintptr_t)ino;
}

/* ---- answers that wait for their due time ---- */
enum { ANSWER_ENTRY, ANSWER_ATTR, ANSWER_OPEN, ANSWER_BUF, ANSWER_ERR };

struct answer {
    uint64_t arrived, due;
    fuse_req_t req;
    int kind, err;
    struct fuse_entry_param entry; /* ANSWER_ENTRY; ANSWER_ATTR uses entry.attr */
    struct fuse_file_info fi;      /* ANSWER_OPEN */
    char *buf;                     /* ANSWER_BUF: malloc'ed, freed once sent */
    size_t len;
};

/* One queue per reply thread, a ring in the order of arrival (so of due time:
 * the delay is the same for all). */
enum { LANE_SLOTS = 8192 };
struct lane {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    struct answer *ring;
    size_t head, count;
    int waiting;       /* the reply thread sleeps on wake: the queue was empty */
    uint64_t early_ns; /* how long before a due time its sleep ends: learnt */
};
static struct lane *lanes;
static int lane_count;
static _Atomic unsigned next_lane;

static void send_answer(struct answer *a) {
    switch (a->kind) {
    case ANSWER_ENTRY: fuse_reply_entry(a->req, &a->entry); break;
    case ANSWER_ATTR: fuse_reply_attr(a->req, &a->entry.attr, 0.0); break;
    case ANSWER_OPEN: fuse_reply_open(a->req, &a->fi); break;
    case ANSWER_BUF:
        fuse_reply_buf(a->req, a->buf, a->len);
        free(a->buf);
        break;
    default: fuse_reply_err(a->req, a->err); break;
    }
}

/* Sends A (its due time reached) and counts it. */
static void answer_now(struct answer *a) {
    uint64_t sent = now_ns();
    /* Out of flight before it is sent: the client may ask again the moment it is. */
    atomic_fetch_sub_explicit(&in_flight, 1, memory_order_relaxed);
    atomic_fetch_add_explicit(&service_ns, sent - a->arrived, memory_order_relaxed);
    if (sent > a->due) atomic_fetch_add_explicit(&late_ns, sent - a->due, memory_order_relaxed);
    send_answer(a);
}

static void sleep_until(uint64_t when) {
    struct timespec t = {(time_t)(when / 1000000000u), (long)(when % 1000000000u)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {}
}

/* Waits out the time to DUE: a sleep that ends early by what the lane has
 * learnt, then a spin. */
static void wait_until(struct lane *l, uint64_t due) {
    /* Margin over the learnt lateness, so that most sleeps end before the due time. */
    const uint64_t margin = 10000;
    uint64_t now = now_ns();
    if (due > now + l->early_ns + margin) {
        uint64_t target = due - l->early_ns - margin;
        sleep_until(target);
        uint64_t woke = now_ns();
        uint64_t late = woke > target ? woke - target : 0;
        /* A quarter of the way to each new lateness; bounded so that one
         * preempted sleep does not make the lane spin for long after it. */
        l->early_ns = (3 * l->early_ns + late) / 4;
        if (l->early_ns > 200000) l->early_ns = 200000;
    }
    while (now_ns() < due) __builtin_ia32_pause();
}

static void *reply_main(void *arg) {
    struct lane *l = arg;
    pthread_mutex_lock(&l->lock);
    for (;;) {
        while (l->count == 0) {
            l->waiting = 1;
            pthread_cond_wait(&l->wake, &l->lock);
            l->waiting = 0;
        }
        /* Only this thread takes from the ring: the head stays put while unlocked. */
        struct answer *a = &l->ring[l->head];
        pthread_mutex_unlock(&l->lock);
        wait_until(l, a->due);
        answer_now(a);
        pthread_mutex_lock(&l->lock);
        l->head = (l->head + 1) % LANE_SLOTS;
        --l->count;
    }
    return NULL;
}

/* Marks a request of kind OP as arrived: counts it and returns its arrival. */
static uint64_t arrive(int op) {
    uint64_t t = now_ns();
    atomic_fetch_add_explicit(&op_count[op], 1, memory_order_relaxed);
    long now = atomic_fetch_add_explicit(&in_flight, 1, memory_order_relaxed) + 1;
    long peak = atomic_load_explicit(&peak_in_flight, memory_order_relaxed);
    while (now > peak && !atomic_compare_exchange_weak_explicit(&peak_in_flight, &peak, now,
                                                                memory_order_relaxed,
                                                                memory_order_relaxed)) {}
    return t;
}

/* Queues the answer A (arrived at A->arrived) to go at its due time.  Where
 * its lane is full, the thread that served it waits the time out itself. */
static void answer_later(struct answer *a) {
    a->due = a->arrived + delay_ns;
    if (delay_ns == 0) { /* nothing to wait for: no hand-over to a reply thread */
        answer_now(a);
        return;
    }
    unsigned k = atomic_fetch_add_explicit(&next_lane, 1, memory_order_relaxed);
    struct lane *l = &lanes[k % (unsigned)lane_count];
    pthread_mutex_lock(&l->lock);
    if (l->count == LANE_SLOTS) {
        pthread_mutex_unlock(&l->lock);
        sleep_until(a->due);
        answer_now(a);
        return;
    }
    l->ring[(l->head + l->count) % LANE_SLOTS] = *a;
    ++l->count;
    if (l->waiting) pthread_cond_signal(&l->wake);
    pthread_mutex_unlock(&l->lock);
}

static void answer_err_later(fuse_req_t req, uint64_t arrived, int err) {
    struct answer a = {.arrived = arrived, .req = req, .kind = ANSWER_ERR, .err = err};
    answer_later(&a);
}

/* Writes the counters since the last dump to STATS_FILE (whole, by rename) and resets them. */
static void dump_stats(void) {
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.tmp", stats_path);
    FILE *f = fopen(tmp, "w");
    uint64_t counts[OPS], calls = 0;
    for (int i = 0; i < OPS; ++i) calls += counts[i] = atomic_exchange(&op_count[i], 0);
    long peak = atomic_exchange(&peak_in_flight, atomic_load(&in_flight));
    uint64_t service = atomic_exchange(&service_ns, 0), late = atomic_exchange(&late_ns, 0);
    if (f) {
        for (int i = 0; i < OPS; ++i) fprintf(f, "%s=%llu\n", op_names[i], (unsigned long long)counts[i]);
        /* Every request's time at the server summed is the integral of in flight over time. */
        fprintf(f, "calls=%llu\npeak_in_flight=%ld\nin_flight_ns=%llu\nservice_ns=%llu\nlate_ns=%llu\n"
                   "delay_ns=%llu\n",
                (unsigned long long)calls, peak, (unsigned long long)service,
                (unsigned long long)service, (unsigned long long)late, (unsigned long long)delay_ns);
    }
    if (f && fclose(f) == 0) rename(tmp, stats_path);
}

/* PARENT's real path, a slash and NAME into OUT; -ENAMETOOLONG where it does not fit. */
static int join(const struct node *parent, const char *name, char *out) {
    int n = snprintf(out, PATH_MAX, "%s/%s", parent->path, name);
    return n < 0 || n >= PATH_MAX ? -ENAMETOOLONG : 0;
}

static void sfs_init(void *userdata, struct fuse_conn_info *conn) {
    (void)userdata;
    /* No attributes handed over with a listing; lookups in one directory side by side. */
    conn->want &= ~(unsigned)(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    if (conn->capable & FUSE_CAP_PARALLEL_DIROPS) conn->want |= FUSE_CAP_PARALLEL_DIROPS;
}

static void sfs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent == FUSE_ROOT_ID && !strncmp(name, ".slowfs-stats", 13)) {
        dump_stats();
        fuse_reply_err(req, ENOENT);
        return;
    }
    uint64_t t = arrive(OP_LOOKUP);
    struct answer a = {.arrived = t, .req = req, .kind = ANSWER_ENTRY};
    char real[PATH_MAX];
    int rc = join(node_of(parent), name, real);
    if (rc == 0 && lstat(real, &a.entry.attr) != 0) rc = -errno;
    struct node *n = rc == 0 ? node_for(real, &a.entry.attr) : NULL;
    if (rc == 0 && !n) rc = -ENOMEM;
    if (rc != 0) {
        answer_err_later(req, t, -rc);
        return;
    }
    a.entry.ino = (fuse_ino_t)(uintptr_t)n;
    a.entry.attr_timeout = a.entry.entry_timeout = 0.0;
    answer_later(&a);
}

static void sfs_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    (void)fi;
    uint64_t t = arrive(OP_GETATTR);
    struct answer a = {.arrived = t, .req = req, .kind = ANSWER_ATTR};
    if (lstat(node_of(ino)->path, &a.entry.attr) != 0) {
        answer_err_later(req, t, errno);
        return;
    }
    answer_later(&a);
}

static void sfs_readlink(fuse_req_t req, fuse_ino_t ino) {
    char buf[PATH_MAX];
    ssize_t n = readlink(node_of(ino)->path, buf, sizeof buf - 1);
    if (n < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    buf[n] = 0;
    fuse_reply_readlink(req, buf);
}

static void sfs_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    uint64_t t = arrive(OP_OPENDIR);
    DIR *d = opendir(node_of(ino)->path);
    if (!d) {
        answer_err_later(req, t, errno);
        return;
    }
    struct answer a = {.arrived = t, .req = req, .kind = ANSWER_OPEN, .fi = *fi};
    a.fi.fh = (uint64_t)(uintptr_t)d;
    answer_later(&a);
}

/* One kernel READDIR request: entries from OFFSET until the kernel's buffer is full.  The
 * kernel sends one at a time for an open directory, so its DIR is not shared. */
static void sfs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                        struct fuse_file_info *fi) {
    (void)ino;
    uint64_t t = arrive(OP_READDIR);
    DIR *d = (DIR *)(uintptr_t)fi->fh;
    char *buf = malloc(size ? size : 1);
    if (!buf) {
        answer_err_later(req, t, ENOMEM);
        return;
    }
    if (offset != telldir(d)) seekdir(d, offset);
    size_t used = 0;
    struct dirent *e;
    for (;;) {
        long before = telldir(d);
        errno = 0;
        if (!(e = readdir(d))) break;
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)DTTOIF(e->d_type);
        size_t need = fuse_add_direntry(req, buf + used, size - used, e->d_name, &st, telldir(d));
        if (need > size - used) {
            seekdir(d, before); /* the kernel's buffer is full: this entry goes next time */
            break;
        }
        used += need;
    }
    if (!e && errno) {
        free(buf);
        answer_err_later(req, t, errno);
        return;
    }
    struct answer a = {.arrived = t, .req = req, .kind = ANSWER_BUF, .buf = buf, .len = used};
    answer_later(&a);
}

static void sfs_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
    (void)ino;
    closedir((DIR *)(uintptr_t)fi->fh);
    fuse_reply_err(req, 0);
}

static void sfs_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    (void)ino;
    (void)nlookup;
    fuse_reply_none(req);
}

static void sfs_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets) {
    (void)count;
    (void)forgets;
    fuse_reply_none(req);
}

static const struct fuse_lowlevel_ops ops = {
    .init = sfs_init,
    .lookup = sfs_lookup,
    .forget = sfs_forget,
    .forget_multi = sfs_forget_multi,
    .getattr = sfs_getattr,
    .readlink = sfs_readlink,
    .opendir = sfs_opendir,
    .readdir = sfs_readdir,
    .releasedir = sfs_releasedir,
};

/* libfuse before 3.16 never tells the kernel it may send lookups in one
 * directory side by side, whatever the file system asks for: the kernel then
 * takes a lock per directory around each lookup of a name it has not seen,
 * and a tool's first stats of a directory's files reach the server one at a
 * time.  So the server mounts the file system itself (as root it may) and
 * sets that flag in the answer to INIT, the first answer it ever writes,
 * where the library left it out. */
enum { INIT_FLAGS_OFFSET = 12, PARALLEL_DIROPS_FLAG = 1u << 18 };
static atomic_int init_answered;

static ssize_t io_read(int fd, void *buf, size_t len, void *userdata) {
    (void)userdata;
    return read(fd, buf, len);
}

static ssize_t io_writev(int fd, struct iovec *iov, int count, void *userdata) {
    (void)userdata;
    if (!atomic_exchange(&init_answered, 1) && count >= 2 &&
        iov[1].iov_len >= INIT_FLAGS_OFFSET + sizeof(uint32_t)) {
        uint32_t flags;
        memcpy(&flags, (char *)iov[1].iov_base + INIT_FLAGS_OFFSET, sizeof flags);
        flags |= PARALLEL_DIROPS_FLAG;
        memcpy((char *)iov[1].iov_base + INIT_FLAGS_OFFSET, &flags, sizeof flags);
    }
    return writev(fd, iov, count);
}

/* Mounts SE at MOUNTPOINT on a /dev/fuse of its own, answered through io_writev; where
 * that is refused (not root), the library's mount, with lookups one at a time. */
static int mount_session(struct fuse_session *se, const char *mountpoint) {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        char opts[128];
        snprintf(opts, sizeof opts, "fd=%d,rootmode=40000,user_id=%u,group_id=%u", fd,
                 (unsigned)getuid(), (unsigned)getgid());
        static const struct fuse_custom_io io = {.read = io_read, .writev = io_writev};
        if (mount("slowfs", mountpoint, "fuse.slowfs", MS_RDONLY | MS_NOSUID | MS_NODEV, opts) == 0) {
            if (fuse_session_custom_io(se, &io, fd) == 0) return 0;
            umount2(mountpoint, MNT_DETACH);
        }
        close(fd);
    }
    return fuse_session_mount(se, mountpoint);
}

/* Starts the reply threads; false where none could start. */
static int start_lanes(int count) {
    lanes = calloc((size_t)count, sizeof *lanes);
    if (!lanes) return 0;
    for (int i = 0; i < count; ++i) {
        struct lane *l = &lanes[i];
        l->ring = calloc(LANE_SLOTS, sizeof *l->ring);
        if (!l->ring) break;
        pthread_mutex_init(&l->lock, NULL);
        pthread_cond_init(&l->wake, NULL);
        l->early_ns = 50000;
        pthread_t t;
        if (pthread_create(&t, NULL, reply_main, l) != 0) break;
        pthread_detach(t);
        lane_count = i + 1;
    }
    return lane_count > 0;
}

int main(int argc, char **argv) {
    if (argc < 5 || argc > 7) {
        fprintf(stderr, "usage: slowfs SOURCE MOUNTPOINT DELAY_US STATS_FILE [THREADS [REPLIERS]]\n");
        return 2;
    }
    char source[PATH_MAX];
    if (!realpath(argv[1], source)) { perror(argv[1]); return 2; }
    struct stat st;
    if (lstat(source, &st) != 0 || !S_ISDIR(st.st_mode)) { fprintf(stderr, "slowfs: %s: not a directory\n", source); return 2; }
    root = malloc(sizeof *root + strlen(source) + 1);
    if (!root) return 2;
    root->dev = st.st_dev;
    root->ino = st.st_ino;
    strcpy(root->path, source);
    /* It changes directory to / once mounted: the stats file needs a full path. */
    char cwd[PATH_MAX];
    if (argv[4][0] != '/' && !getcwd(cwd, sizeof cwd)) { perror("getcwd"); return 2; }
    int n = argv[4][0] == '/' ? snprintf(stats_path, sizeof stats_path, "%s", argv[4])
                              : snprintf(stats_path, sizeof stats_path, "%.2048s/%s", cwd, argv[4]);
    if (n < 0 || (size_t)n >= sizeof stats_path) { fprintf(stderr, "slowfs: path too long\n"); return 2; }
    double delay_us = atof(argv[3]);
    int threads = argc >= 6 ? atoi(argv[5]) : 2;
    cpu_set_t cpus;
    int cpu_count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    int repliers = argc == 7 ? atoi(argv[6]) : cpu_count / 3 > 2 ? cpu_count / 3 : 2;
    if (delay_us < 0 || threads < 1 || repliers < 1) { fprintf(stderr, "slowfs: bad delay or threads\n"); return 2; }
    delay_ns = (uint64_t)(delay_us * 1000.0);

    char *fargv[] = {argv[0], "-o", "ro,fsname=slowfs,subtype=slowfs", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fargv);
    struct fuse_session *se = fuse_session_new(&args, &ops, sizeof ops, NULL);
    if (!se) return 1;
    if (fuse_set_signal_handlers(se) != 0 || mount_session(se, argv[2]) != 0) {
        fuse_session_destroy(se);
        return 1;
    }
    fuse_daemonize(0);
    /* Threads after the fork of daemonizing, which would leave them behind. Sleeps end when
     * asked, not up to 50 us later; the threads inherit this. */
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    int rc = 1;
    if (start_lanes(repliers)) {
        struct fuse_loop_config *cfg = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(cfg, 1);
        fuse_loop_cfg_set_max_threads(cfg, (unsigned)threads);
        fuse_loop_cfg_set_idle_threads(cfg, (unsigned)threads);
        rc = fuse_session_loop_mt(se, cfg);
        fuse_loop_cfg_destroy(cfg);
    }
    fuse_session_unmount(se);
    fuse_remove_signal_handlers(se);
    fuse_session_destroy(se);
    return rc ? 1 : 0;
}
