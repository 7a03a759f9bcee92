/* The benchmark's floor: the least work that can produce dt's total.
 * One thread, raw getdents64 into a large buffer, one fstatat per
 * non-directory entry (no following of symlinks; directories that d_type
 * names go straight to openat), nothing kept in memory but one buffer per
 * depth and the open descriptors of the current path.  Anything a real tool does beyond this is
 * overhead the ratios in the benchmark table make visible.
 *
 * Plain run: prints the apparent bytes of every non-directory entry (hard
 * links each time they appear, symlinks at their own lstat size).
 * With -v it also prints the figures the peers are checked against.  The
 * -v extras (inode set) cost time, so they stay out of the timed runs.
 *
 * With -j N (0: the cores the process may use) the same system calls run on
 * N threads: the parallel floor, what a walk could reach if coordinating its
 * threads cost no more than a short lock turn per directory taken and per
 * batch listed.  Work is a shared stack of (parent descriptor, name); a
 * directory whose listing takes more than one getdents64 batch offers its
 * descriptor to threads looking for work, which read its later batches from
 * the same open file (the kernel hands each batch to one caller).  A
 * descriptor is closed when the last of its children is opened and its
 * listing is done.  Idle threads spin a moment before they sleep. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

static uint64_t file_bytes, dir_bytes, files, dirs, errors;
static int verbose;

/* Open-addressing set of (dev, ino) for inodes with st_nlink > 1, used only
 * with -v to report the once-per-inode total that gdu prints. */
struct key { uint64_t dev, ino; };
static struct key *set;
static size_t set_cap, set_len;
static uint64_t dup_bytes;

static uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

static int seen_before(uint64_t dev, uint64_t ino) {
    if (set_len * 2 >= set_cap) {
        size_t old_cap = set_cap;
        struct key *old = set;
        set_cap = old_cap ? old_cap * 2 : 4096;
        set = calloc(set_cap, sizeof *set);
        if (!set) { perror("floor"); exit(1); }
        set_len = 0;
        for (size_t i = 0; i < old_cap; ++i) {
            if (old[i].dev || old[i].ino) seen_before(old[i].dev, old[i].ino);
        }
        free(old);
    }
    size_t i = mix(ino ^ (dev << 40)) & (set_cap - 1);
    while (set[i].dev || set[i].ino) {
        if (set[i].dev == dev && set[i].ino == ino) return 1;
        i = (i + 1) & (set_cap - 1);
    }
    /* dev 0 ino 0 marks an empty slot; real files never have ino 0 */
    set[i].dev = dev;
    set[i].ino = ino;
    ++set_len;
    return 0;
}

/* One getdents64 buffer per depth, kept for the whole run: a malloc/free
 * per directory showed up as brk churn in strace. */
enum { BUF = 1 << 16, MAX_DEPTH = 4096 };
static char *bufs[MAX_DEPTH];

static void walk(int dfd, int depth) {
    if (depth >= MAX_DEPTH) { ++errors; return; }
    char *buf = bufs[depth];
    if (!buf && !(buf = bufs[depth] = malloc(BUF))) { perror("floor"); exit(1); }
    for (;;) {
        long n = syscall(SYS_getdents64, dfd, buf, BUF);
        if (n < 0) { ++errors; break; }
        if (n == 0) break;
        for (long off = 0; off < n;) {
            struct linux_dirent64 *d = (struct linux_dirent64 *)(buf + off);
            off += d->d_reclen;
            const char *nm = d->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
            struct stat st;
            /* A directory's own size is not counted in the total, so when the
             * file system names the type we go straight to openat. */
            int is_dir = d->d_type == DT_DIR;
            if (!is_dir) {
                if (fstatat(dfd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) { ++errors; continue; }
                is_dir = S_ISDIR(st.st_mode);
            }
            if (is_dir) {
                ++dirs;
                int cfd = openat(dfd, nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (cfd < 0) { ++errors; continue; }
                if (verbose && fstat(cfd, &st) == 0) dir_bytes += (uint64_t)st.st_size;
                walk(cfd, depth + 1);
                close(cfd);
            } else {
                ++files;
                file_bytes += (uint64_t)st.st_size;
                if (verbose && st.st_nlink > 1 && seen_before(st.st_dev, st.st_ino))
                    dup_bytes += (uint64_t)st.st_size;
            }
        }
    }
}

/* --- the parallel floor ------------------------------------------------- */

/* An open directory shared by the work items that still need it: its own
 * listing (one reference while any thread reads it) and every subdirectory
 * not yet opened.  The last reference closes it. */
struct shared_dir {
    int fd;
    int refs;        /* atomic */
    int offered;     /* a continuation of its listing is on the stack (under work_lock) */
};

/* A work item: open NAME below PARENT, or, NAME null, read further batches
 * of PARENT's listing. */
struct work {
    struct shared_dir *parent;
    char *name;
};

/* The stack and its counters change under work_lock; stack_len and busy are
 * also read without it (atomically) by threads spinning for work, and waiting
 * (threads looking for work) by threads deciding whether to share a listing. */
static pthread_mutex_t work_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER;
static struct work *stack;
static size_t stack_len, stack_cap;
static int busy, waiting, sleeping;
static uint64_t par_bytes, par_errors;

#define LOAD(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define STORE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)

static void push_locked(struct shared_dir *parent, char *name) {
    if (stack_len == stack_cap) {
        stack_cap = stack_cap ? stack_cap * 2 : 4096;
        stack = realloc(stack, stack_cap * sizeof *stack);
        if (!stack) { perror("floor"); exit(1); }
    }
    stack[stack_len].parent = parent;
    stack[stack_len].name = name;
    STORE(stack_len, stack_len + 1);
}

static void release(struct shared_dir *d) {
    if (__atomic_sub_fetch(&d->refs, 1, __ATOMIC_ACQ_REL) == 0) { close(d->fd); free(d); }
}

/* Reads batches of D's listing until it ends, sizing files and queueing
 * subdirectories after each batch. */
static void list_dir(struct shared_dir *d, char *buf, uint64_t *bytes, uint64_t *errs) {
    enum { MAX_BATCH_DIRS = 4096 };
    char *names[MAX_BATCH_DIRS];
    for (;;) {
        long n = syscall(SYS_getdents64, d->fd, buf, BUF);
        if (n < 0) { ++*errs; break; }
        if (n == 0) break;
        size_t found = 0;
        for (long off = 0; off < n;) {
            struct linux_dirent64 *e = (struct linux_dirent64 *)(buf + off);
            off += e->d_reclen;
            const char *nm = e->d_name;
            if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
            int is_dir = e->d_type == DT_DIR;
            if (!is_dir) {
                struct stat st;
                if (fstatat(d->fd, nm, &st, AT_SYMLINK_NOFOLLOW) != 0) { ++*errs; continue; }
                is_dir = S_ISDIR(st.st_mode);
                if (!is_dir) *bytes += (uint64_t)st.st_size;
            }
            /* A batch of 64 KiB holds at most 64 KiB / 24 names. */
            if (is_dir && found < MAX_BATCH_DIRS && (names[found] = strdup(nm))) ++found;
            else if (is_dir) ++*errs;
        }
        /* A batch that nearly filled the buffer is likely not the last: the
         * rest of the listing is offered to threads looking for work. */
        int share = n > BUF / 2 && LOAD(waiting) > 0;
        if (!found && !share) continue;
        /* One lock turn per batch for its subdirectories. */
        __atomic_add_fetch(&d->refs, (int)found, __ATOMIC_RELAXED);
        pthread_mutex_lock(&work_lock);
        for (size_t i = 0; i < found; ++i) push_locked(d, names[i]);
        if (share && !d->offered) {
            d->offered = 1;
            __atomic_add_fetch(&d->refs, 1, __ATOMIC_RELAXED);
            push_locked(d, NULL);
        }
        int wake = sleeping > 0;
        pthread_mutex_unlock(&work_lock);
        /* One sleeper woken; it passes the wake-up on if more work is left. */
        if (wake) pthread_cond_signal(&work_ready);
    }
}

/* Spins a little before sleeping: a sleep and a wake-up cost more than most
 * directories take to list. */
static void wait_for_work_locked(void) {
    ++waiting;
    pthread_mutex_unlock(&work_lock);
    for (int spin = 0; spin < 20000 && LOAD(stack_len) == 0 && LOAD(busy) > 0; ++spin)
        __builtin_ia32_pause();
    pthread_mutex_lock(&work_lock);
    while (stack_len == 0 && busy > 0) {
        ++sleeping;
        pthread_cond_wait(&work_ready, &work_lock);
        --sleeping;
    }
    --waiting;
}

static void *par_worker(void *arg) {
    (void)arg;
    char *buf = malloc(BUF);
    if (!buf) { perror("floor"); exit(1); }
    uint64_t bytes = 0, errs = 0;
    pthread_mutex_lock(&work_lock);
    for (;;) {
        if (stack_len == 0 && busy > 0) wait_for_work_locked();
        if (stack_len == 0) break;  /* nothing queued and nobody can queue more */
        struct work w = stack[stack_len - 1];
        STORE(stack_len, stack_len - 1);
        STORE(busy, busy + 1);
        if (!w.name) w.parent->offered = 0;
        int wake = stack_len > 0 && sleeping > 0;
        pthread_mutex_unlock(&work_lock);
        if (wake) pthread_cond_signal(&work_ready);
        if (w.name) {
            int fd = openat(w.parent->fd, w.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            free(w.name);
            release(w.parent);
            if (fd < 0) {
                ++errs;
            } else {
                struct shared_dir *d = malloc(sizeof *d);
                if (!d) { perror("floor"); exit(1); }
                d->fd = fd;
                d->refs = 1;
                d->offered = 0;
                list_dir(d, buf, &bytes, &errs);
                release(d);
            }
        } else {
            list_dir(w.parent, buf, &bytes, &errs);
            release(w.parent);
        }
        pthread_mutex_lock(&work_lock);
        STORE(busy, busy - 1);
        if (busy == 0 && stack_len == 0) pthread_cond_broadcast(&work_ready);
    }
    par_bytes += bytes;
    par_errors += errs;
    pthread_mutex_unlock(&work_lock);
    free(buf);
    return NULL;
}

static int parallel_walk(int fd, int n) {
    if (n <= 0) {
        cpu_set_t cpus;
        n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    }
    /* Every directory with a subdirectory still queued keeps its descriptor:
     * on a deep comb that is one per level. */
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    struct shared_dir *root = malloc(sizeof *root);
    if (!root) { perror("floor"); exit(1); }
    root->fd = fd;
    root->refs = 1;
    root->offered = 1;
    push_locked(root, NULL);
    pthread_t *ids = calloc((size_t)n, sizeof *ids);
    if (!ids) { perror("floor"); exit(1); }
    int started = 0;
    for (int i = 0; i < n; ++i)
        if (pthread_create(&ids[i], NULL, par_worker, NULL) == 0) ++started;
    if (started == 0) par_worker(NULL);
    for (int i = 0; i < started; ++i) pthread_join(ids[i], NULL);
    free(ids);
    printf("%llu\n", (unsigned long long)par_bytes);
    return par_errors ? 1 : 0;
}

int main(int argc, char **argv) {
    int i = 1;
    int jobs = -1;
    if (i < argc && !strcmp(argv[i], "-v")) { verbose = 1; ++i; }
    else if (i + 1 < argc && !strcmp(argv[i], "-j")) { jobs = atoi(argv[i + 1]); i += 2; }
    if (i + 1 != argc) {
        fprintf(stderr, "usage: floor [-v | -j THREADS] DIR\n");
        return 2;
    }
    int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) { perror(argv[i]); return 1; }
    if (jobs >= 0) return parallel_walk(fd, jobs);
    struct stat st;
    if (fstat(fd, &st) == 0) dir_bytes += (uint64_t)st.st_size;
    walk(fd, 0);
    close(fd);
    if (!verbose) {
        printf("%llu\n", (unsigned long long)file_bytes);
    } else {
        /* key=value lines so the bench script can read them with grep */
        printf("file_bytes=%llu\n", (unsigned long long)file_bytes);
        printf("files=%llu\n", (unsigned long long)files);
        printf("subdirs=%llu\n", (unsigned long long)dirs);
        printf("dir_bytes=%llu\n", (unsigned long long)dir_bytes);
        printf("unique_file_bytes=%llu\n", (unsigned long long)(file_bytes - dup_bytes));
        printf("errors=%llu\n", (unsigned long long)errors);
    }
    return errors ? 1 : 0;
}
