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
 * -v extras (inode set) cost time, so they stay out of the timed runs. */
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

int main(int argc, char **argv) {
    int i = 1;
    if (i < argc && !strcmp(argv[i], "-v")) { verbose = 1; ++i; }
    if (i + 1 != argc) {
        fprintf(stderr, "usage: floor [-v] DIR\n");
        return 2;
    }
    int fd = open(argv[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) { perror(argv[i]); return 1; }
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
