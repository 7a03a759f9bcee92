// The read-ahead plan: one worker per core the process may use, less the walk's own; half
// the descriptors free at the start; 64 MiB ahead. Under a limit on address space, a
// sixteenth of it ahead and a worker for every 16 MiB, four at most, so that dt needs
// little more room than the walk alone; too few descriptors (under 16 free), one core, or
// no room: none.
#include "read_ahead_policy.h"

#include <dirent.h>
#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>

#include "host_fd.h"

namespace {

constexpr size_t full_budget = 64u << 20;
constexpr size_t space_per_worker = 16u << 20;
constexpr long most_worker_fds = 16384;
// Under a limit on address space all threads share one heap (main.cpp), with small blocks
// cached per thread (thread_heap.cpp); past four workers, with a budget of a sixteenth of the
// limit, they mostly wait for room and for each other, and the walk gets slower, not faster.
constexpr int most_workers_on_one_heap = 4;

// Descriptors open now, the standard three and whatever the program inherited.
long descriptors_in_use()
{
    long count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
        return count - 1;  // the listing's own
    }
    return 3;
}

}  // namespace

size_t address_space_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

read_ahead_plan plan_read_ahead()
{
    read_ahead_plan plan;
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    rlimit limit{};
    long free_fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        free_fds = static_cast<long>(limit.rlim_cur) - descriptors_in_use();
    if (cores < 2 || free_fds < 16) return plan;
    plan.fd_share = free_fds / 2 > most_worker_fds ? most_worker_fds : free_fds / 2;
    plan.budget = full_budget;
    plan.workers = cores - 1;
    size_t space = address_space_limit();
    if (space != SIZE_MAX) {
        if (plan.budget > space / 16) plan.budget = space / 16;
        size_t room = space / space_per_worker;
        if (static_cast<size_t>(plan.workers) > room) plan.workers = static_cast<int>(room);
        if (plan.workers > most_workers_on_one_heap) plan.workers = most_workers_on_one_heap;
    }
    plan.batch_limit = plan.budget / 64;
    if (plan.batch_limit > (1u << 20)) plan.batch_limit = 1u << 20;
    if (plan.batch_limit < (64u << 10)) plan.batch_limit = 64u << 10;
    return plan;
}
