// The workers' lifecycle: their start, the latency rule that grows and parks them, each
// worker's loop, and the exit check that stops them and finds what was left unsettled.
//
// Invariants:
//  - started_workers counts every thread started or being started, so the exit check waits
//    for all; more are started (by a worker, outside the lock) when the latency rule asks
//    for them, those past its target park on park_wakes (the exit check wakes them), and a
//    thread that cannot start means fewer, never a failure.
//  - The latency rule's window spans the turns of many threads (workers' and the walk's own
//    listings); only a full window changes its verdict or the target.
//  - An idle worker holds nothing let go: the exit check, waiting until every worker is
//    idle, counts on it.
#include <dirent.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>

#include "read_ahead_state.h"

namespace pool {

read_ahead_plan plan;
bool running = false;
bool stopping = false;

}  // namespace pool

using namespace pool;

namespace {

constexpr size_t worker_stack_size = 256u << 10;

int started_workers = 0;
bool walk_done = false;
// The latency rule's window of calls, what it steers, and its verdict on the last full
// window (latency_verdict_locked). Workers past the target park on park_wakes, counted in
// parked_workers; more are started when the target passes those started.
call_sample window;
call_sample stat_window;  // the workers' sizings alone: stats, one kind of call
uint64_t window_opened_ns = 0;  // when the window began: the last one's end, or the start
latency_control control;
latency latency_seen = latency::unknown;
int parked_workers = 0;
int listing_workers = 0;  // in a turn on a job's listing (work_on_locked)
bool growing = false;
bool growth_failed = false;

void add_to(call_sample& sum, const call_sample& timed)
{
    sum.wall_ns += timed.wall_ns;
    sum.cpu_ns += timed.cpu_ns;
    sum.calls += timed.calls;
    if (timed.cpu_timed && timed.waited()) sum.waited_calls += timed.calls;
}

void* worker_main(void*);

uint64_t monotonic_ns()
{
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;  // no clock: no span, no rate
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Starts up to `count` worker threads, detached, with small stacks and every signal blocked
// (signals are the walk's, which may hold the terminal); the number started.
int spawn_workers(int count)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    pthread_attr_setstacksize(&attr, worker_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    int started = 0;
    for (; started < count; ++started) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, worker_main, nullptr) != 0) break;
        pthread_setname_np(thread, "dt-read-ahead");
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    return started;
}

// Starts the workers the latency rule asks for beyond those running, outside the lock, one
// thread at a time; counted as started before, so that the exit check waits for each.
void grow_locked(pool_guard& guard)
{
    if (stopping || growing || growth_failed || control.target <= started_workers) return;
    growing = true;
    int more = control.target - started_workers;
    started_workers += more;
    guard.unlock();
    int started = spawn_workers(more);
    guard.lock();
    started_workers -= more - started;
    if (started < more) growth_failed = true;
    growing = false;
    if (stopping) pthread_cond_broadcast(&quiet_wakes);
}

// A worker past the latency rule's target waits until it is wanted again (or the exit check
// stops every worker). True when it parked or let something go: the caller looks again.
bool park_locked(pool_guard& guard)
{
    if (stopping || started_workers - parked_workers <= control.target) return false;
    if (let_go_pending()) {
        guard.unlock();
        guard.lock();
        return true;
    }
    ++parked_workers;
    guard.wait(park_wakes);
    --parked_workers;
    return true;
}

// Whether a free worker takes a listing before a batch to size. Sizing comes first where
// calls are quick (what was read is done with before more is read), but where they wait, a
// chain's next level is listed only once its parent's listing is, four calls in a row that
// no number of workers shortens; behind the pieces to size of ten chains' levels, a level's
// listing waited 2.7 ms for a worker (median; the bench's deep tree at 0.2 ms a call), where
// its own four calls take 1.1 ms. So while fewer than a quarter of the workers wanted list
// (two at least), a free one lists first.
bool wants_lister_locked()
{
    if (latency_seen != latency::slow) return false;
    int listers = control.target / 4 > 2 ? control.target / 4 : 2;
    return listing_workers < listers;
}

// A worker that found no work spins a moment outside the lock for a change that could give
// it some: most such waits are shorter than a sleep and a wake-up. True when one came (the
// caller looks again); false after the lock is taken back with no change (it sleeps).
bool wait_briefly_for_work(pool_guard& guard)
{
    ++spinning_workers;
    guard.unlock();
    bool woken = spin_briefly(take_wake_token, 50);
    guard.lock();
    --spinning_workers;
    // A token handed out after the spin ended is this worker's as well.
    return woken || take_wake_token() || stopping;
}

void* worker_main(void*)
{
    pool_guard guard;
    for (;;) {
        grow_locked(guard);
        if (park_locked(guard)) continue;
        if (!stopping) free_spent_locked(guard);
        std::shared_ptr<dir_job> job;
        if (!stopping && wants_lister_locked()) job = next_work_locked();
        if (!job && !stopping && size_one_locked(guard)) continue;
        if (!job && !stopping) job = next_work_locked();
        if (!job) {
            // An idle worker holds nothing let go: the exit check counts on it.
            if (let_go_pending()) {
                guard.unlock();
                guard.lock();
                continue;
            }
            if (!stopping && wait_briefly_for_work(guard)) continue;
            ++idle_workers;
            if (stopping) pthread_cond_broadcast(&quiet_wakes);
            guard.wait(work_wakes);
            --idle_workers;
            continue;
        }
        pass_wake_on_locked();
        ++listing_workers;
        work_on_locked(guard, job);
        --listing_workers;
        let_go_locked(job);
    }
}

// Directory descriptors open in the process but the one listing /proc/self/fd.
long directories_open()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        struct stat st;
        if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++count;
    }
    closedir(dir);
    return count;
}

// The exit check's part under the lock: stops every worker, waits until each is idle, and
// settles what they leave; then what is still charged or listed, or null.
// Stops every worker and waits until each is idle: from then on no thread but the caller's
// opens or closes a descriptor.
void stop_workers_locked(pool_guard& guard)
{
    stopping = true;
    wake_every_spinner_locked();
    pthread_cond_broadcast(&work_wakes);
    pthread_cond_broadcast(&park_wakes);
    while (idle_workers < started_workers) guard.wait(quiet_wakes);
}

const char* stop_and_settle_locked(pool_guard& guard)
{
    stop_workers_locked(guard);
    // Stale entries of dropped jobs may be left on the sizing queue: nothing to size.
    drop_to_size_locked();
    if (const char* problem = settle_budget_locked()) return problem;
    if (!work_list_empty_locked()) return "read-ahead: a job left on the work list";
    return nullptr;
}

}  // namespace

bool workers_running() { return running; }

latency latency_verdict_locked() { return latency_seen; }

void note_calls_locked(const call_sample& timed, bool stats_only)
{
    // A turn that waited but was not timed on the CPU clock says nothing of the ratio: the
    // thread's next turn is.
    if (!running || timed.calls == 0 || (!timed.cpu_timed && timed.waited())) return;
    add_to(window, timed);
    if (stats_only) add_to(stat_window, timed);
    // A window spans the turns of many threads, so that one slow turn does not decide; two
    // calls a worker more, so that a step is judged soon after the workers it added start.
    if (window.calls < window_calls + 2 * static_cast<uint64_t>(started_workers)) return;
    // One read of the clock a window, not a turn: its span, for the calls answered a second.
    uint64_t closed = monotonic_ns();
    window.span_ns = window_opened_ns > 0 && closed > window_opened_ns ? closed - window_opened_ns : 0;
    window_opened_ns = closed;
    latency_seen = latency_rules(window) ? latency::slow : latency::fast;
    // Where calls are fast, a thread reads its CPU clock only after a slow turn of its own.
    if (latency_seen == latency::fast) call_clock::every_thread(false);
    int before = control.target;
    const call_sample& timing = stat_window.calls >= window_calls ? stat_window : window;
    steer_workers(control, window, timing.wall_ns / timing.calls, plan);
    if (control.target > before && parked_workers > 0) pthread_cond_broadcast(&park_wakes);
    if (&timing == &stat_window) stat_window = call_sample();
    window = call_sample();
}

void start_workers()
{
    static bool tried = false;
    if (tried || !read_ahead_enabled) return;
    tried = true;
    plan = plan_read_ahead();
    if (plan.workers < 1) return;
    pool_guard guard;
    running = true;
    // All of them here, before the walk goes on: a first worker that started the rest saved
    // under a millisecond where calls wait, and cost small local trees 4 to 7 % (the walk's
    // first listings beside a dozen thread starts).
    int started = spawn_workers(plan.workers);
    started_workers = started;
    control.base = control.target = started;
    window_opened_ns = monotonic_ns();
    // No thread at all: the walk lists everything, as dt-serial does.
    if (started == 0) running = false;
}

void walk_finished()
{
    pool_guard guard;
    walk_done = true;
}

const char* read_ahead_balance_problem()
{
    {
        pool_guard guard;
        // A run that ends early (a quit, a failure) has nothing to balance, but its workers
        // are stopped all the same: the leak check that follows closes every descriptor, and
        // a worker's close of its own, stale, number could close the one the check opens.
        if (!walk_done) {
            stop_workers_locked(guard);
            return nullptr;
        }
        if (const char* problem = stop_and_settle_locked(guard)) return problem;
    }
    if (live_jobs() != 0) return "read-ahead: job records still alive after the walk";
    // The start's own descriptor stays for the free space; nothing else may be open.
    if (open_dir_fds.load() > 1) return "directory descriptors still open after the walk";
    // /proc/self/fd may be closed to a process that changed its user: then the count alone.
    long listed = directories_open();
    if (listed >= 0 && listed != open_dir_fds.load())
        return "directory descriptors open that the count does not know";
    return nullptr;
}
