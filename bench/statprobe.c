/* statprobe: what a file system answers to N threads that only stat.  It lists DIR once,
 * then N threads each make CALLS fstatat calls (no following of symlinks) on names of DIR,
 * thread t taking names t, t + N, t + 2N, ... round the listing, so that no two threads
 * stat the same name at once.  The threads start together; the time runs from their start
 * until the last has finished.  Each call is timed at the client, the round trip a tool
 * meets; the median and the 90th percentile of all of them are printed.
 *
 * usage: statprobe [-t THREADS] [-n CALLS] [-m MARK] DIR
 *
 * With -m, MARK is stat'ed once after the listing and once after the timed calls (its
 * result is ignored): slowfs (slowfs.c) takes such a stat for a request for its counters,
 * so that they cover the timed calls alone.
 *
 * Output, one line: threads= calls= seconds= calls_per_s= rtt_median_us= rtt_p90_us=
 * failed= (calls that returned an error). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char **names;
static size_t name_count;
static int dir_fd;
static long threads = 1, calls = 1000;
static pthread_barrier_t start_line;

struct worker {
    pthread_t thread;
    long index;
    uint32_t *rtt_ns; /* one per call: a round trip over 4 s is cut to 4 s */
    long failed;
};

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void *work(void *arg) {
    struct worker *w = arg;
    pthread_barrier_wait(&start_line);
    size_t next = (size_t)w->index % name_count;
    for (long k = 0; k < calls; ++k) {
        struct stat st;
        uint64_t t0 = now_ns();
        if (fstatat(dir_fd, names[next], &st, AT_SYMLINK_NOFOLLOW) != 0) ++w->failed;
        uint64_t took = now_ns() - t0;
        w->rtt_ns[k] = took > UINT32_MAX ? UINT32_MAX : (uint32_t)took;
        next = (next + (size_t)threads) % name_count;
    }
    return NULL;
}

static int by_value(const void *a, const void *b) {
    uint32_t x = *(const uint32_t *)a, y = *(const uint32_t *)b;
    return x < y ? -1 : x > y;
}

static void mark(const char *path) {
    struct stat st;
    if (path) (void)lstat(path, &st);
}

int main(int argc, char **argv) {
    const char *mark_path = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "t:n:m:")) != -1) {
        if (opt == 't') threads = strtol(optarg, NULL, 10);
        else if (opt == 'n') calls = strtol(optarg, NULL, 10);
        else if (opt == 'm') mark_path = optarg;
        else return 2;
    }
    if (optind != argc - 1 || threads < 1 || threads > 4096 || calls < 1 || calls > 10000000) {
        fprintf(stderr, "usage: statprobe [-t THREADS] [-n CALLS] [-m MARK] DIR\n");
        return 2;
    }
    dir_fd = open(argv[optind], O_RDONLY | O_DIRECTORY);
    DIR *d = dir_fd < 0 ? NULL : fdopendir(dup(dir_fd));
    if (!d) { perror(argv[optind]); return 1; }
    size_t cap = 0;
    for (struct dirent *e; (e = readdir(d));) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        if (name_count == cap) {
            cap = cap ? 2 * cap : 1024;
            char **grown = realloc(names, cap * sizeof *names);
            if (!grown) { perror("realloc"); return 1; }
            names = grown;
        }
        if (!(names[name_count++] = strdup(e->d_name))) { perror("strdup"); return 1; }
    }
    closedir(d);
    if (name_count < (size_t)threads) {
        fprintf(stderr, "statprobe: %s has %zu names, fewer than the %ld threads\n", argv[optind],
                name_count, threads);
        return 1;
    }
    struct worker *w = calloc((size_t)threads, sizeof *w);
    uint32_t *rtt = malloc((size_t)threads * (size_t)calls * sizeof *rtt);
    if (!w || !rtt) { perror("malloc"); return 1; }
    pthread_barrier_init(&start_line, NULL, (unsigned)threads + 1);
    mark(mark_path);
    long started = 0;
    for (; started < threads; ++started) {
        w[started].index = started;
        w[started].rtt_ns = rtt + (size_t)started * (size_t)calls;
        if (pthread_create(&w[started].thread, NULL, work, &w[started]) != 0) break;
    }
    if (started < threads) {
        /* The barrier waits for all: without them no fair start, so no figures. */
        fprintf(stderr, "statprobe: only %ld of %ld threads started\n", started, threads);
        _exit(1);
    }
    pthread_barrier_wait(&start_line);
    uint64_t t0 = now_ns();
    long failed = 0;
    for (long i = 0; i < threads; ++i) {
        pthread_join(w[i].thread, NULL);
        failed += w[i].failed;
    }
    double seconds = (double)(now_ns() - t0) / 1e9;
    mark(mark_path);
    size_t total = (size_t)threads * (size_t)calls;
    qsort(rtt, total, sizeof *rtt, by_value);
    printf("threads=%ld calls=%zu seconds=%.4f calls_per_s=%.0f rtt_median_us=%.1f "
           "rtt_p90_us=%.1f failed=%ld\n",
           threads, total, seconds, (double)total / seconds, rtt[total / 2] / 1e3,
           rtt[total * 9 / 10] / 1e3, failed);
    return 0;
}
