/* cores_shim.so: makes sched_getaffinity report the first BENCH_CORES CPUs,
 * whatever the process may really use, so that a program that sizes its
 * threads by that call (dt's read-ahead) can be run with any number of them.
 * The threads still run wherever the scheduler puts them: this changes how
 * many there are, not where they run.  For the benchmark's worker sweep only:
 *
 *     BENCH_CORES=32 LD_PRELOAD=.../cores_shim.so dt -s TREE */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>

int sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set) {
    static int (*real)(pid_t, size_t, cpu_set_t *);
    if (!real) real = (int (*)(pid_t, size_t, cpu_set_t *))dlsym(RTLD_NEXT, "sched_getaffinity");
    int rc = real ? real(pid, size, set) : -1;
    const char *want = getenv("BENCH_CORES");
    if (rc != 0 || !want) return rc;
    long n = strtol(want, NULL, 10);
    if (n < 1 || (size_t)n > size * 8) return rc;
    CPU_ZERO_S(size, set);
    for (long i = 0; i < n; ++i) CPU_SET_S((size_t)i, size, set);
    return rc;
}
