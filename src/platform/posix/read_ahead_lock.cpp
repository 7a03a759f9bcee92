// The pool's one lock, what a thread lets go of under it, and the wake-ups of the workers.
//
// Invariants:
//  - Nothing is released under the lock: what is let go goes to the thread's `trash`,
//    released when the lock is let go and before any wait on a condition.
//  - Wake-ups: a worker that found no work it may take spins a moment, then sleeps on
//    work_wakes; every change that could give it some (a job queued, budget given back, a
//    worker's descriptor closed) hands one spinner a token, or else wakes one sleeper. Every
//    wake-up decided under the lock is sent after it is let go (with what was let go), so no
//    thread holds it through a futex call and none is woken only to wait for it.
#include <pthread.h>

#include "read_ahead_state.h"

namespace pool {

pthread_cond_t work_wakes = PTHREAD_COND_INITIALIZER;
pthread_cond_t walk_wakes = PTHREAD_COND_INITIALIZER;
pthread_cond_t quiet_wakes = PTHREAD_COND_INITIALIZER;
pthread_cond_t park_wakes = PTHREAD_COND_INITIALIZER;

int idle_workers = 0;
int spinning_workers = 0;

namespace {

pthread_mutex_t pool_mutex = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;

// What the thread let go of under the lock, and the wake-ups it decided there.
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
thread_local bool worker_may_throw = false;
thread_local bool holding = false;
std::atomic<int> wake_tokens{0};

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

}  // namespace

void work_changed_locked()
{
    if (wake_tokens.load(std::memory_order_relaxed) < spinning_workers) ++wake_tokens;
    else if (idle_workers > trash.workers_to_wake) ++trash.workers_to_wake;
}

bool let_go_pending() { return trash.any(); }

void wake_walk_on_unlock() { trash.wake_walk = true; }

void allow_throw(bool on) { worker_may_throw = on; }

void wake_every_spinner_locked() { wake_tokens.store(spinning_workers); }

bool take_wake_token()
{
    int tokens = wake_tokens.load(std::memory_order_relaxed);
    while (tokens > 0)
        if (wake_tokens.compare_exchange_weak(tokens, tokens - 1)) return true;
    return false;
}

}  // namespace pool

using namespace pool;

pool_guard::pool_guard() { lock(); }

pool_guard::~pool_guard() { unlock(); }

// Without read-ahead the walk's thread is the pool's one user (no other thread ever takes
// the lock), so the mutex is left alone there: the walk takes it a few times a directory.
void pool_guard::lock()
{
    if (read_ahead_enabled &&
        !spin_briefly([] { return pthread_mutex_trylock(&pool_mutex) == 0; }, 20))
        pthread_mutex_lock(&pool_mutex);
    holding = true;
}

void pool_guard::unlock()
{
    holding = false;
    if (read_ahead_enabled) pthread_mutex_unlock(&pool_mutex);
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
    wake_every_spinner_locked();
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

// Called by the new-handler (main.cpp) when an allocation fails: on a worker reading outside
// the lock it throws, so that the worker hands its job to the walk.
bool read_ahead_may_throw() { return worker_may_throw; }
