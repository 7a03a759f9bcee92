// The read-ahead plan: one worker per core the process may use, less the walk's own; half
// the descriptors free at the start; 64 MiB ahead. Under a limit on address space, a
// sixteenth of it ahead and a worker for every 16 MiB, four at most, so that dt needs
// little more room than the walk alone; too few descriptors (under 16 free), one core, or
// no room: none. On a file system that makes every call wait, more workers, by the latency
// rule (steer_workers).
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

namespace {

// The most workers a limit on address space leaves room for: one per space_per_worker of it,
// and no more than share one heap well; no bound without a limit.
size_t workers_room(size_t space)
{
    if (space == SIZE_MAX) return SIZE_MAX;
    size_t room = space / space_per_worker;
    return room < static_cast<size_t>(most_workers_on_one_heap) ? room : most_workers_on_one_heap;
}

}  // namespace

read_ahead_plan plan_read_ahead()
{
    read_ahead_plan plan;
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    rlimit limit{};
    long free_fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        free_fds = static_cast<long>(limit.rlim_cur) - descriptors_in_use();
    plan.cores = cores;
    if (cores < 2 || free_fds < 16) return plan;
    plan.fd_share = free_fds / 2 > most_worker_fds ? most_worker_fds : free_fds / 2;
    plan.budget = full_budget;
    plan.workers = cores - 1;
    size_t space = address_space_limit();
    plan.space = space;
    if (space != SIZE_MAX) {
        if (plan.budget > space / 16) plan.budget = space / 16;
        size_t room = workers_room(space);
        if (static_cast<size_t>(plan.workers) > room) plan.workers = static_cast<int>(room);
    }
    // On two cores neither the walk nor its one worker has time to spare for the other's
    // chores (measured; with more cores a worker frees the walk's batches faster).
    plan.no_core_to_spare = cores <= 2;
    plan.batch_limit = plan.budget / 64;
    if (plan.batch_limit > (1u << 20)) plan.batch_limit = 1u << 20;
    if (plan.batch_limit < (64u << 10)) plan.batch_limit = 64u << 10;
    return plan;
}

bool latency_rules(const call_sample& window)
{
    // Four times: a loaded machine's preemption makes wall time pass CPU time a little, a
    // file system answering from far away by many times. And most of the calls: one turn
    // preempted for a while must not pass for a slow file system.
    return window.calls >= window_calls && window.wall_ns > 4 * window.cpu_ns &&
           2 * window.waited_calls >= window.calls;
}

void steer_workers(latency_control& c, const call_sample& window, uint64_t per_call,
                   const read_ahead_plan& plan)
{
    if (c.target < c.base) c.target = c.base;
    if (c.base < 1 || c.settled || !latency_rules(window) || per_call == 0) return;
    bool stepped = c.target > c.before_step && c.before_step > 0;
    if (stepped && ++c.windows_since_step < 2) return;
    // A step is judged on the mean over every window since it but the first: one window of
    // a few calls a worker is noisy, and one slow or quick window must not decide.
    if (stepped) {
        c.judged_ns += per_call;
        per_call = c.judged_ns / static_cast<uint64_t>(++c.judged);
    }
    // After a step, the calls answered a second grew by target ÷ before × best ÷ now per
    // call (Little's law); by under a fifth of what the step added (a tenth for half as many
    // again), more in flight only wait longer: the file system, or the cores it shares with
    // its clients, are saturated. Before the first step there is nothing to fall back to,
    // and one slow window must not end the growth.
    int64_t more = static_cast<int64_t>(c.target) * static_cast<int64_t>(c.best_ns) -
                   static_cast<int64_t>(c.before_step) * static_cast<int64_t>(per_call);
    if (stepped && 5 * more < static_cast<int64_t>(c.target - c.before_step) * static_cast<int64_t>(per_call)) {
        c.target = c.before_step;
        c.settled = true;
        return;
    }
    // A call over 1.1 × the best time after the step: the next would bring less still, and
    // even a short try of it raises the peak in flight. It stays here. (Measured through a
    // FUSE file system at 0.2 ms a call: a call took 1.05-1.15 × as long at 36 workers as
    // at 12, and 1.3-1.5 × at 48, which answered few more calls a second than 36.)
    //
    // A first step that doubled is not held to that: the best time then is the start's first
    // window, which the quickest turns of a start fill, and the windows after it hold the new
    // workers' first turns (at 0.2 ms a call 1.2 to 1.35 × the best there stopped the one
    // directory at 24 workers in 8 runs of 12, 0.14 s, where the others went on to 51 to 62
    // for 0.08). It still falls back where it brought under a fifth of what it added. A first
    // step to quick_floor from fewer (two cores: 1 to 16) is held to it: there the cores the
    // server shares fill up past it (on two, 24 workers took about as long as 16: 0.24 s against
    // 0.25 on the bench's one directory at 0.2 ms, 0.90 against 0.88 on its broad tree).
    if (stepped && !c.first_step && 10 * per_call > 11 * c.best_ns) {
        c.settled = true;
        return;
    }
    if (c.best_ns == 0 || per_call < c.best_ns) c.best_ns = per_call;
    uint64_t cpu = window.cpu_ns > 0 ? window.cpu_ns : 1;
    uint64_t wanted = static_cast<uint64_t>(plan.cores) * (window.wall_ns / cpu);
    uint64_t now = static_cast<uint64_t>(c.target);
    // At the first step, while a call takes no longer than the best time and a twentieth,
    // twice as many, as far as half of what Little's law wants, or quick_floor as far as
    // all of it: most of a short run (one directory's stats) would otherwise go by at the
    // first few steps, and a machine of few cores plans few workers (on two cores, one:
    // half as many again a step from there took 3.4 s on the bench's broad tree at 0.2 ms
    // where starting from 16 took 1.0). After it, half as many again: careful near what the
    // file system (or the cores) can answer, since what a step past it adds to the peak in
    // flight stays there. Half of the law, because a server on this machine (a FUSE file
    // system's) spends about as much CPU time on each call as its client, and the client
    // sees only its own.
    uint64_t half_law = wanted / 2;
    constexpr uint64_t quick_floor = 16;
    bool as_quick = c.before_step == 0 && 20 * per_call <= 21 * c.best_ns && 2 * now <= half_law;
    uint64_t step = now + (now + 1) / 2;
    if (as_quick) {
        step = 2 * now;
        if (step < quick_floor) step = quick_floor;
    }
    if (wanted > step) wanted = step;
    uint64_t cap = most_latency_workers;
    if (plan.fd_share > 0 && static_cast<uint64_t>(plan.fd_share) < cap) cap = static_cast<uint64_t>(plan.fd_share);
    if (workers_room(plan.space) < cap) cap = workers_room(plan.space);
    if (wanted > cap) wanted = cap;
    if (now >= cap) c.settled = true;  // as far as it may go, and it held up there
    if (wanted <= now) return;
    // Workers that are mostly idle want work, not company: under three quarters of them in
    // calls on average (the calls' time over the window's span), no step, for now. But the
    // first: at the start the walk alone has work, listing the first directories.
    if (c.before_step > 0 && window.span_ns > 0 && 4 * window.wall_ns < 3 * now * window.span_ns)
        return;
    c.first_step = c.before_step == 0 && wanted <= 2 * now;
    c.before_step = c.target;
    c.target = static_cast<int>(wanted);
    c.windows_since_step = 0;
    c.judged_ns = 0;
    c.judged = 0;
}
