// The pool: workers that list ahead of the walk the directories it will need next.
//
// Invariants, all under the one lock (pool_mutex), but for what dir_job.h says:
//  1. Budget: held_bytes counts the charge of every batch in a job's `ready` and of every
//     batch on `spent` (its bytes, measured as it is queued, kept in the batch and given
//     back whole when it leaves: taken by the walk, or freed by a worker); reserved_bytes
//     counts what workers reading or sizing now may add (a read batch_bound(plan.batch_limit),
//     a sizing sizing_bound of its batch). A worker starts a read or a sizing only when all
//     three fit in the budget, so held_bytes never passes it.
//  2. Work list: the queued jobs a worker may take up, in the walk's own order (the first
//     subdirectory on top, the rest of a directory under its subdirectories). A job leaves
//     it as it is claimed, dropped or reserved for the walk, so nothing stale stays on it.
//  3. A worker never decides what a failure means: whatever fails in its turn (an open, a
//     read, an allocation) makes the job walk_only (or the batch it sizes walk_sizes), and
//     the walk meets the failure itself.
//  3a. Sizing: a large directory's later batches are read by one worker, left unsized in
//     `ready` (the job's `unsized` counts them) and queued on to_size; any worker, or the
//     walk when it needs one first, sizes it (in_hand meanwhile: the walk waits for it).
//     Where the file system makes calls wait (the latency rule), every batch is read so
//     and cut into pieces of a few entries, so that one directory's stats are spread over
//     many workers, and the reader goes on at once (into the next batch, or down a chain
//     into the next level while this one is sized). Pieces the walk listed are its own and
//     uncharged (charged 0, and they stay so when a worker sizes them), as a batch it lists
//     itself is: at most one batch of the walk's is held so at a time.
//  4. Nothing is released under the lock: what is let go goes to the thread's `trash`,
//     released when the lock is let go and before any wait on a condition.
//  5. Wake-ups: a worker that found no work it may take spins a moment, then sleeps on
//     work_wakes; every change that could give it some (a job queued, budget given back, a
//     worker's descriptor closed) hands one spinner a token, or else wakes one sleeper. The
//     walk waits on walk_wakes only for a job a worker has in hand, and the worker's turn on
//     it ends with walk_signal bumped. Every wake-up decided under the lock is sent after it
//     is let go (with what was let go, invariant 4), so no thread holds it through a futex
//     call and none is woken only to wait for it.
//  6. Workers: started_workers counts every thread started or being started, so the exit
//     check waits for all; more are started (by a worker, outside the lock) when the latency
//     rule asks for them, those past its target park on park_wakes (the exit check wakes
//     them), and a thread that cannot start means fewer, never a failure.
#include "read_ahead_pool.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "call_latency.h"
#include "dos_services.h"
#include "read_ahead_policy.h"

namespace {

constexpr int below_start_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t worker_stack_size = 256u << 10;

pthread_mutex_t pool_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t work_wakes = PTHREAD_COND_INITIALIZER;
pthread_cond_t walk_wakes = PTHREAD_COND_INITIALIZER;
pthread_cond_t quiet_wakes = PTHREAD_COND_INITIALIZER;

struct released {
    std::vector<std::shared_ptr<dir_fd>> fds;
    std::vector<std::shared_ptr<dir_job>> jobs;
    std::vector<chunk> batches;
    bool wake_fd_waiters = false;
    // Wake-ups decided under the lock, sent once it is let go: a sleeper woken under it would
    // only wait for it, and the waker would hold it through the system call.
    int workers_to_wake = 0;
    bool wake_walk = false;
    bool any() const
    {
        return !fds.empty() || !jobs.empty() || !batches.empty() || wake_fd_waiters ||
               workers_to_wake > 0 || wake_walk;
    }
};
thread_local released trash;
thread_local bool holding = false;
// Set on a worker while it reads outside the lock: a failed allocation there throws, and the
// worker hands the job to the walk (invariant 3), instead of ending the run. Set on the walk
// only around an allocation it can do without (spend_locked).
thread_local bool worker_may_throw = false;

read_ahead_plan plan;
bool running = false;
bool stopping = false;  // the exit check: no worker takes up anything more
int idle_workers = 0;  // asleep on work_wakes
// A worker that found no work spins a moment before it sleeps (spinning_workers counts them,
// under the lock). A change that could give one work hands a spinner a token, taken by one
// alone, or else wakes a sleeper: one worker looks per change, as a signal would have it.
int spinning_workers = 0;
std::atomic<int> wake_tokens{0};
int started_workers = 0;
size_t held_bytes = 0;
size_t reserved_bytes = 0;
bool want_room = false;
dir_job* work_top = nullptr;
// Batches to size, the walk's order first: (job, batch number); a stale one is passed over.
std::vector<std::pair<std::shared_ptr<dir_job>, uint64_t>> to_size;
size_t to_size_head = 0;
// Batches the walk is done with, each charged to the budget until a worker frees it.
std::vector<chunk> spent;
constexpr size_t spent_to_wake = 32;  // a worker is woken to free them past this many
// So many at most: the list's own array is not charged, and stays small.
constexpr size_t spent_most = 1024;
const dir_job* walk_waits_for = nullptr;
std::atomic<uint32_t> walk_signal{0};
bool walk_sleeps = false;
bool walk_done = false;
// The latency rule's window of calls, what it steers, and its verdict on the last full
// window (latency_verdict_locked). Workers past the target park on park_wakes, counted in
// parked_workers; more are started when the target passes those started.
call_sample window;
call_sample stat_window;  // the workers' sizings alone: stats, one kind of call
latency_control control;
latency latency_seen = latency::unknown;
int parked_workers = 0;
pthread_cond_t park_wakes = PTHREAD_COND_INITIALIZER;
bool growing = false;
bool growth_failed = false;

void release_trash()
{
    for (; trash.workers_to_wake > 0; --trash.workers_to_wake) pthread_cond_signal(&work_wakes);
    if (trash.wake_walk) {
        trash.wake_walk = false;
        pthread_cond_signal(&walk_wakes);
    }
    // Each release may close a descriptor or free a chain of jobs: all outside the lock.
    trash.batches.clear();
    trash.jobs.clear();
    trash.fds.clear();
    if (trash.wake_fd_waiters) {
        trash.wake_fd_waiters = false;
        worker_fd_closed();
    }
}

// Spins about `micros` microseconds at most until `done()`: only ever a moment before a
// sleep, where the wait is likely shorter than a sleep and a wake-up.
template <class Done>
bool spin_briefly(Done done, int micros)
{
    for (int round = 0; round < micros * 4; ++round) {
        if (done()) return true;
        for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    return done();
}

}  // namespace

pool_guard::pool_guard() { lock(); }

pool_guard::~pool_guard() { unlock(); }

void pool_guard::lock()
{
    if (!spin_briefly([] { return pthread_mutex_trylock(&pool_mutex) == 0; }, 20))
        pthread_mutex_lock(&pool_mutex);
    holding = true;
}

void pool_guard::unlock()
{
    holding = false;
    pthread_mutex_unlock(&pool_mutex);
    if (trash.any()) release_trash();
}

bool pool_guard::wait(pthread_cond_t& cond)
{
    if (trash.any()) {
        unlock();
        lock();
        return false;
    }
    holding = false;
    pthread_cond_wait(&cond, &pool_mutex);
    holding = true;
    return true;
}

void worker_fd_closed()
{
    if (holding) {
        trash.wake_fd_waiters = true;
        return;
    }
    pthread_mutex_lock(&pool_mutex);
    worker_waits_for_fd.store(false);
    wake_tokens.store(spinning_workers);
    pthread_mutex_unlock(&pool_mutex);
    pthread_cond_broadcast(&work_wakes);
}

void let_go_locked(std::shared_ptr<dir_fd>& fd)
{
    if (fd) trash.fds.push_back(std::move(fd));
    fd.reset();
}

void let_go_locked(std::shared_ptr<dir_job>& job)
{
    if (job) trash.jobs.push_back(std::move(job));
    job.reset();
}

void let_go_locked(chunk& batch)
{
    trash.batches.push_back(std::move(batch));
    batch = chunk();
}

bool workers_running() { return running; }

// --- Budget -------------------------------------------------------------------------------

namespace {

// Something a worker may take up changed: a spinning worker sees it, and a sleeping one is
// woken once the lock is let go (it passes the wake-up on, pass_wake_on_locked).
void work_changed_locked()
{
    if (wake_tokens.load(std::memory_order_relaxed) < spinning_workers) ++wake_tokens;
    else if (idle_workers > trash.workers_to_wake) ++trash.workers_to_wake;
}

bool take_wake_token()
{
    int tokens = wake_tokens.load(std::memory_order_relaxed);
    while (tokens > 0)
        if (wake_tokens.compare_exchange_weak(tokens, tokens - 1)) return true;
    return false;
}

// A further batch of a directory already listed may take only half the budget: the rest is
// kept for the first batches of the directories the walk enters next.
bool reserve_locked(bool further, size_t amount)
{
    size_t room = further ? plan.budget / 2 : plan.budget;
    if (held_bytes + reserved_bytes + amount > room) {
        want_room = true;
        return false;
    }
    reserved_bytes += amount;
    return true;
}

bool reserve_locked(bool further) { return reserve_locked(further, batch_bound(plan.batch_limit)); }

// What sizing `listed` may add to its charge: a job for each entry it sizes, and a place
// for it in the batch's list of jobs (counted for every entry, so as not to count under the
// lock).
size_t sizing_bound(const chunk& listed)
{
    return listed.entries.size() * (sizeof(std::shared_ptr<dir_job>) + job_bytes_bound());
}

// Room was made: one waiting worker is woken, which wakes the next as it takes work
// (pass_wake_on_locked), rather than every worker at once for room enough for one.
void room_made_locked()
{
    if (want_room && held_bytes + reserved_bytes + batch_bound(plan.batch_limit) <= plan.budget) {
        want_room = false;
        work_changed_locked();
    }
}

void unreserve_locked(size_t amount)
{
    reserved_bytes -= amount;
    room_made_locked();
}

void unreserve_locked() { unreserve_locked(batch_bound(plan.batch_limit)); }

void charge_locked(chunk& batch)
{
    batch.charged = batch.bytes();
    held_bytes += batch.charged;
}

}  // namespace

void give_back_locked(chunk& batch)
{
    held_bytes -= batch.charged;
    batch.charged = 0;
    room_made_locked();
}

void spend_locked(chunk& batch)
{
    if (batch.entries.capacity() == 0 && batch.names.capacity() == 0 && batch.children.empty())
        return;
    // Freeing a batch (its arrays, and the records of subdirectories done with) costs the
    // walk about as much as taking it; a worker does it instead, while the budget has room.
    size_t bytes = batch.bytes();
    if (!running || stopping || spent.size() >= spent_most ||
        held_bytes + reserved_bytes + bytes > plan.budget) {
        let_go_locked(batch);
        return;
    }
    if (spent.size() == spent.capacity()) {
        // Room for the list is no need of the walk's: short of it, the walk frees the batch.
        worker_may_throw = true;
        try {
            spent.reserve(spent.size() * 2 + spent_to_wake);
        } catch (const std::bad_alloc&) {
            worker_may_throw = false;
            let_go_locked(batch);
            return;
        }
        worker_may_throw = false;
    }
    spent.emplace_back();
    std::swap(spent.back(), batch);
    charge_locked(spent.back());
    if (spent.size() == spent_to_wake) work_changed_locked();
}

// --- The work list and the jobs' shared bookkeeping ---------------------------------------

namespace {

void link_on_top_locked(dir_job& job)
{
    if (job.on_work_list) return;
    job.work_hold = job.shared_from_this();
    job.on_work_list = true;
    job.work_prev = nullptr;
    job.work_next = work_top;
    if (work_top) work_top->work_prev = &job;
    work_top = &job;
}

void wake_a_worker_locked()
{
    if (work_top) work_changed_locked();
}

void wake_walk_locked(const dir_job& job)
{
    if (walk_waits_for != &job) return;
    ++walk_signal;
    if (walk_sleeps) trash.wake_walk = true;
}

}  // namespace

void withdraw_locked(dir_job& job)
{
    if (!job.on_work_list) return;
    if (job.work_prev) job.work_prev->work_next = job.work_next;
    else work_top = job.work_next;
    if (job.work_next) job.work_next->work_prev = job.work_prev;
    job.work_prev = job.work_next = nullptr;
    job.on_work_list = false;
    let_go_locked(job.work_hold);
}

void offer_locked(dir_job& job)
{
    if (!running || job.walk_only || job.dropped || job.state != job_state::queued) return;
    link_on_top_locked(job);
    wake_a_worker_locked();
}

void reserve_for_walk_locked(dir_job& job)
{
    // Where calls wait on the file system, the walk's own listing of each level would set
    // the pace down a chain: workers list ahead there, the walk's next directory included.
    if (job.state != job_state::queued || latency_seen == latency::slow) return;
    job.reserved = true;
    withdraw_locked(job);
}

void publish_children_locked(dir_job& job, chunk& listed)
{
    size_t from = listed.published;
    for (size_t i = from; i < listed.children.size(); ++i) listed.children[i]->awaited = true;
    job.unopened += static_cast<uint32_t>(listed.children.size() - from);
    listed.published = static_cast<uint32_t>(listed.children.size());
    if (!running || from == listed.children.size()) return;
    for (size_t i = listed.children.size(); i-- > from;) {
        dir_job& child = *listed.children[i];
        if (!child.reserved && !child.walk_only) link_on_top_locked(child);
    }
    wake_a_worker_locked();
}

void settle_with_parent_locked(dir_job& job)
{
    if (!job.awaited) return;
    job.awaited = false;
    --job.parent->unopened;
    close_if_done_locked(*job.parent);
}

void close_if_done_locked(dir_job& job)
{
    if (!job.fd || job.state == job_state::claimed || (job.unsized > 0 && !job.dropped)) return;
    if (job.walk_keeps_fd && !job.dropped) return;
    if (job.dropped || (job.state == job_state::done && job.unopened == 0)) let_go_locked(job.fd);
}

bool take_ready_locked(pool_guard& held, const std::shared_ptr<dir_job>& job, chunk& out)
{
    if (job->ready[job->ready_head].state == chunk::sizing::in_hand) return false;
    out = std::move(job->ready[job->ready_head++]);
    ++job->taken;
    if (job->ready_head == job->ready.size()) {
        job->ready.clear();
        job->ready_head = 0;
    }
    give_back_locked(out);
    if (out.state != chunk::sizing::unsized) return true;
    // Needed now and nobody sizes it: the walk does.
    std::shared_ptr<dir_fd> fd = job->fd;
    held.unlock();
    if (size_batch(fd->get(), out, reader::walk).end == read_end::trouble) memory_fault();
    make_children(job, out);
    fd.reset();
    held.lock();
    --job->unsized;
    publish_children_locked(*job, out);
    close_if_done_locked(*job);
    return true;
}

namespace {

// Queues one batch (see queue_batches_locked); true when it waits to be sized.
bool queue_batch_locked(const std::shared_ptr<dir_job>& job, chunk& b, bool charged)
{
    if (b.entries.empty()) return false;
    publish_children_locked(*job, b);
    if (charged) charge_locked(b);
    bool unsized = b.state == chunk::sizing::unsized;
    if (unsized) {
        ++job->unsized;
        to_size.emplace_back(job, job->taken + (job->ready.size() - job->ready_head));
    }
    job->ready.push_back(std::move(b));
    return unsized;
}

}  // namespace

void queue_batches_locked(const std::shared_ptr<dir_job>& job, std::vector<chunk>& batches, bool charged)
{
    bool queued = false;
    for (chunk& b : batches) queued |= queue_batch_locked(job, b, charged);
    batches.clear();
    if (queued) work_changed_locked();
}

latency latency_verdict_locked() { return latency_seen; }

namespace {

void add_to(call_sample& sum, const call_sample& timed)
{
    sum.wall_ns += timed.wall_ns;
    sum.cpu_ns += timed.cpu_ns;
    sum.calls += timed.calls;
    if (timed.cpu_timed && timed.waited()) sum.waited_calls += timed.calls;
}

}  // namespace

void note_calls_locked(const call_sample& timed, bool stats_only)
{
    // A turn that waited but was not timed on the CPU clock says nothing of the ratio: the
    // thread's next turn is.
    if (!running || timed.calls == 0 || (!timed.cpu_timed && timed.waited())) return;
    add_to(window, timed);
    if (stats_only) add_to(stat_window, timed);
    // A window spans the turns of many threads, so that one slow turn does not decide.
    if (window.calls < window_calls + 4 * static_cast<uint64_t>(started_workers)) return;
    latency_seen = latency_rules(window) ? latency::slow : latency::fast;
    int before = control.target;
    const call_sample& timing = stat_window.calls >= window_calls ? stat_window : window;
    steer_workers(control, window, timing.wall_ns / timing.calls, plan);
    if (control.target > before && parked_workers > 0) pthread_cond_broadcast(&park_wakes);
    if (&timing == &stat_window) stat_window = call_sample();
    window = call_sample();
}

void walk_wait_locked(pool_guard& guard, dir_job& job)
{
    walk_waits_for = &job;
    uint32_t seen = walk_signal.load();
    guard.unlock();
    // A small directory is listed in a few microseconds: worth a moment's spin.
    spin_briefly([seen] { return walk_signal.load(std::memory_order_relaxed) != seen; }, 50);
    guard.lock();
    while (walk_signal.load() == seen) {
        walk_sleeps = true;
        guard.wait(walk_wakes);
        walk_sleeps = false;
    }
    walk_waits_for = nullptr;
}

// --- Workers ------------------------------------------------------------------------------

namespace {

void pass_wake_on_locked()
{
    if (work_top || to_size_head < to_size.size()) work_changed_locked();
}

// The next job a worker may take up, claimed; null when none may be taken now.
std::shared_ptr<dir_job> next_work_locked()
{
    while (dir_job* top = work_top) {
        bool stale = top->state != job_state::queued || top->dropped || top->walk_only || top->reserved;
        // A subdirectory whose parent gave its descriptor up is opened by the walk.
        if (!stale && !top->fd && (!top->parent || !top->parent->fd)) stale = true;
        if (stale) {
            withdraw_locked(*top);
            continue;
        }
        if (!top->fd && worker_fds.load() >= plan.fd_share) {
            // The flag first, then the count again: a close either sees the flag or is seen.
            worker_waits_for_fd.store(true);
            if (worker_fds.load() >= plan.fd_share) return nullptr;
            worker_waits_for_fd.store(false);
        }
        if (!reserve_locked(top->listed_once)) return nullptr;
        std::shared_ptr<dir_job> job = top->work_hold;
        top->state = job_state::claimed;
        withdraw_locked(*top);
        return job;
    }
    return nullptr;
}

// What one turn outside the lock gave: the descriptor opened, and the batch read (in pieces
// where the latency rule spreads its sizing), with its timing.
struct turn {
    std::shared_ptr<dir_fd> opened;
    dev_t dev = 0;
    ino_t ino = 0;
    chunk batch;                // the batch read, unless it was cut into pieces
    std::vector<chunk> pieces;  // (no allocation at all for a turn that was not)
    read_outcome outcome{read_end::trouble, 0};
    call_sample timed;
};

void open_for_turn(dir_job& job, std::shared_ptr<dir_fd> base, turn& t)
{
    ++worker_fds;
    int fd = openat(base->get(), job.name.c_str(), below_start_flags);
    base.reset();  // the parent's descriptor, let go outside the lock
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        --worker_fds;
        return;
    }
    try {
        t.opened = std::make_shared<dir_fd>(fd, fd_owner::worker);
    } catch (const std::bad_alloc&) {
        close(fd);
        --worker_fds;
        throw;
    }
    t.dev = st.st_dev;
    t.ino = st.st_ino;
}

// One turn on a claimed job, outside the lock: open it if need be, read a batch, make its
// subdirectories' jobs, and with `spread` cut it into pieces. Any failure leaves t.outcome a
// trouble, and the job where it was.
void take_turn(const std::shared_ptr<dir_job>& job, std::shared_ptr<dir_fd> own,
               std::shared_ptr<dir_fd> base, turn& t, size_now mode, bool spread)
{
    read_position before = job->pos;
    call_clock clock;
    uint64_t calls = 0;
    worker_may_throw = true;
    try {
        if (!own) {
            open_for_turn(*job, std::move(base), t);
            own = t.opened;
            ++calls;
        }
        if (own) {
            chunk batch;
            t.outcome = read_batch(own->get(), batch, job->pos, reader::worker, mode, plan.batch_limit);
            calls += calls_of(batch);
            make_children(job, batch);
            size_t pieces = (batch.entries.size() + piece_entries - 1) / piece_entries;
            // Pieces hold a little more than the batch: they must still fit what was reserved.
            if (spread && batch.state == chunk::sizing::unsized && pieces > 1 &&
                batch.bytes() + pieces * piece_overhead <= batch_bound(plan.batch_limit)) {
                t.pieces = split_batch(batch, piece_entries);
            } else {
                t.batch = std::move(batch);
            }
        }
    } catch (const std::bad_alloc&) {
        t.batch = chunk();
        t.pieces.clear();
        t.outcome = {read_end::trouble, ENOMEM};
        job->pos = before;
        if (own) lseek(own->get(), before.offset, SEEK_SET);
    }
    worker_may_throw = false;
    t.timed = clock.stop(calls);
}

// Lists `job` batch by batch while it has no subdirectories and the budget allows; then
// leaves it on the work list under its subdirectories, or ends it.
void work_on_locked(pool_guard& guard, const std::shared_ptr<dir_job>& job)
{
    for (;;) {
        std::shared_ptr<dir_fd> own = job->fd;
        std::shared_ptr<dir_fd> base = own ? nullptr : job->parent->fd;
        // Past its first batch a directory is large: its further batches are sized by any
        // thread, while this one reads on. Where calls wait on the file system, every
        // batch's sizing is spread so.
        bool spread = latency_seen == latency::slow;
        size_now mode = spread || job->listed_once ? size_now::first : size_now::all;
        turn t;
        guard.unlock();
        take_turn(job, std::move(own), std::move(base), t, mode, spread);
        guard.lock();
        unreserve_locked();
        note_calls_locked(t.timed, false);
        bool listed = !t.batch.entries.empty(), children = !t.batch.children.empty();
        for (const chunk& b : t.pieces) {
            listed |= !b.entries.empty();
            children |= !b.children.empty();
        }
        if (listed) job->listed_once = true;
        if (t.opened) {
            job->fd = std::move(t.opened);
            job->dev = t.dev;
            job->ino = t.ino;
            job->identity_known = true;
            settle_with_parent_locked(*job);
        }
        bool more = t.outcome.end == read_end::more;
        if (t.outcome.end == read_end::trouble) job->walk_only = true;
        if (t.outcome.end == read_end::not_searchable) job->failure = dir_failure::not_searchable;
        if (job->dropped) {
            let_go_locked(t.batch);
            for (chunk& b : t.pieces) let_go_locked(b);
            t.pieces.clear();
            more = false;
            listed = false;
        }
        job->state = more || job->walk_only ? job_state::queued : job_state::done;
        bool go_on = more && !job->walk_only && !children && reserve_locked(true);
        if (go_on) job->state = job_state::claimed;
        else if (more) offer_locked(*job);
        if (listed) {
            // The walk waits for this very batch: it goes on into the first subdirectory
            // itself, rather than wait for a hand-over at every level of a chain.
            if (walk_waits_for == job.get()) {
                if (!t.batch.children.empty()) reserve_for_walk_locked(*t.batch.children.front());
                for (chunk& b : t.pieces)
                    if (!b.children.empty()) {
                        reserve_for_walk_locked(*b.children.front());
                        break;
                    }
            }
            if (!t.pieces.empty()) {
                queue_batches_locked(job, t.pieces, true);
            } else if (queue_batch_locked(job, t.batch, true)) {
                work_changed_locked();
            }
        }
        wake_walk_locked(*job);
        close_if_done_locked(*job);
        if (!go_on) return;
    }
}

// The slot of `job`'s batch number `seq` in its `ready`; null once taken or dropped.
chunk* slot_of(dir_job& job, uint64_t seq)
{
    if (job.dropped || seq < job.taken || seq - job.taken >= job.ready.size() - job.ready_head)
        return nullptr;
    return &job.ready[job.ready_head + (seq - job.taken)];
}

// Sizes a batch outside the lock; a worker's failure (or running short of memory) leaves
// the rest for the walk.
read_outcome size_outside(const std::shared_ptr<dir_job>& job, int fd, chunk& listed, call_sample& timed)
{
    read_outcome got{read_end::trouble, ENOMEM};
    call_clock clock;
    uint64_t calls = unsized_entries(listed);
    worker_may_throw = true;
    try {
        got = size_batch(fd, listed, reader::worker);
        make_children(job, listed);
    } catch (const std::bad_alloc&) {
        listed.state = chunk::sizing::unsized;
    }
    worker_may_throw = false;
    timed = clock.stop(calls);
    return got;
}

// Sizes the first batch on the sizing queue that still waits for it. False when none does
// (or the budget has no room for what its subdirectories may add).
bool size_one_locked(pool_guard& guard)
{
    while (to_size_head < to_size.size()) {
        std::shared_ptr<dir_job> job = to_size[to_size_head].first;
        uint64_t seq = to_size[to_size_head].second;
        chunk* slot = slot_of(*job, seq);
        size_t bound = slot ? sizing_bound(*slot) : 0;
        if (slot && slot->state == chunk::sizing::unsized && !slot->walk_sizes && !reserve_locked(false, bound))
            return false;
        let_go_locked(to_size[to_size_head].first);
        if (++to_size_head == to_size.size()) {
            to_size.clear();
            to_size_head = 0;
        }
        if (!slot || slot->state != chunk::sizing::unsized || slot->walk_sizes) {
            let_go_locked(job);
            continue;
        }
        chunk listed = std::move(*slot);
        *slot = chunk();
        slot->state = chunk::sizing::in_hand;  // the walk, needing it, waits
        std::shared_ptr<dir_fd> fd = job->fd;
        pass_wake_on_locked();
        guard.unlock();
        call_sample timed;
        size_outside(job, fd->get(), listed, timed);
        fd.reset();
        guard.lock();
        unreserve_locked(bound);
        note_calls_locked(timed, true);
        if (job->dropped) {
            give_back_locked(listed);
            let_go_locked(listed);
        } else {
            // Its charge now covers the subdirectories the sizing found; the walk's own
            // pieces stay uncharged.
            if (listed.charged != 0) {
                held_bytes -= listed.charged;
                charge_locked(listed);
            }
            publish_children_locked(*job, listed);
            if (listed.state == chunk::sizing::unsized) listed.walk_sizes = true;
            else --job->unsized;
            *slot_of(*job, seq) = std::move(listed);
            wake_walk_locked(*job);
            close_if_done_locked(*job);
        }
        let_go_locked(job);
        return true;
    }
    return false;
}


void* worker_main(void*);

// Starts the workers the latency rule asks for beyond those running, outside the lock, one
// thread at a time; counted as started before, so that the exit check waits for each.
void grow_locked(pool_guard& guard)
{
    if (stopping || growing || growth_failed || control.target <= started_workers) return;
    growing = true;
    int more = control.target - started_workers;
    started_workers += more;
    guard.unlock();
    pthread_attr_t attr;
    int started = 0;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setstacksize(&attr, worker_stack_size);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        // A worker takes no signals, and a thread it starts inherits that.
        for (; started < more; ++started) {
            pthread_t thread;
            if (pthread_create(&thread, &attr, worker_main, nullptr) != 0) break;
            pthread_setname_np(thread, "dt-read-ahead");
        }
        pthread_attr_destroy(&attr);
    }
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
    if (trash.any()) {
        guard.unlock();
        guard.lock();
        return true;
    }
    ++parked_workers;
    guard.wait(park_wakes);
    --parked_workers;
    return true;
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

// Frees, outside the lock, the batches the walk is done with. False when there were none.
bool free_spent_locked(pool_guard& guard)
{
    if (spent.empty()) return false;
    // The two arrays trade places, so neither side allocates one again.
    thread_local std::vector<chunk> mine;
    mine.swap(spent);
    for (chunk& batch : mine) give_back_locked(batch);
    guard.unlock();
    mine.clear();  // frees them, and the records of subdirectories the walk is done with
    guard.lock();
    return true;
}

void* worker_main(void*)
{
    pool_guard guard;
    for (;;) {
        grow_locked(guard);
        if (park_locked(guard)) continue;
        if (!stopping) free_spent_locked(guard);
        if (!stopping && size_one_locked(guard)) continue;
        std::shared_ptr<dir_job> job = stopping ? nullptr : next_work_locked();
        if (!job) {
            // An idle worker holds nothing let go: the exit check counts on it.
            if (trash.any()) {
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
        work_on_locked(guard, job);
        let_go_locked(job);
    }
}

}  // namespace

// Called by the new-handler (main.cpp) when an allocation fails: on a worker reading outside
// the lock it throws, so that the worker hands its job to the walk.
bool read_ahead_may_throw() { return worker_may_throw; }

void start_workers()
{
    static bool tried = false;
    if (tried || !read_ahead_enabled) return;
    tried = true;
    plan = plan_read_ahead();
    if (plan.workers < 1) return;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, worker_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Workers take no signals: those are the walk's, which may hold the terminal.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pool_guard guard;
    running = true;
    int started = 0;
    for (int i = 0; i < plan.workers; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, worker_main, nullptr) != 0) break;
        pthread_setname_np(thread, "dt-read-ahead");
        ++started;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    started_workers = started;
    control.base = control.target = started;
    // No thread at all: the walk lists everything, as dt-serial does.
    if (started == 0) running = false;
}

void walk_finished()
{
    pool_guard guard;
    walk_done = true;
}

namespace {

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

}  // namespace

const char* read_ahead_balance_problem()
{
    {
        pool_guard guard;
        if (!walk_done) return nullptr;
        stopping = true;
        wake_tokens.store(spinning_workers);
        pthread_cond_broadcast(&work_wakes);
        pthread_cond_broadcast(&park_wakes);
        while (idle_workers < started_workers) guard.wait(quiet_wakes);
        // Stale entries of dropped jobs may be left on the sizing queue: nothing to size.
        for (size_t i = to_size_head; i < to_size.size(); ++i) let_go_locked(to_size[i].first);
        to_size.clear();
        to_size_head = 0;
        for (chunk& batch : spent) {
            give_back_locked(batch);
            let_go_locked(batch);
        }
        spent.clear();
        if (held_bytes != 0) return "read-ahead budget: bytes still charged after the walk";
        if (reserved_bytes != 0) return "read-ahead budget: a reservation never given back";
        if (work_top != nullptr) return "read-ahead: a job left on the work list";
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
