// What the parts of the pool share: the one lock's trash and wake-ups, the plan, whether the
// workers run, and the calls one part makes on another. Internal to the pool's files.
//
// Everything here is guarded by the one lock (pool_mutex), but for what dir_job.h says and
// for the thread-local state, which each thread alone touches. Each part keeps the rest of its
// state file-local: read_ahead_lock.cpp (the lock, trash, wake-ups), read_ahead_budget.cpp,
// read_ahead_jobs.cpp (the work list, the sizing queue, the walk's waits),
// read_ahead_turns.cpp (a worker's turn on a job or a batch; the walk's too, taken instead of
// a wait), read_ahead_workers.cpp (start,
// the latency rule's growth and parking, the exit check).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "read_ahead_policy.h"
#include "read_ahead_pool.h"

namespace pool {

// --- The lock, trash and wake-ups (read_ahead_lock.cpp) -----------------------------------

extern pthread_cond_t work_wakes;   // idle workers sleep here
extern pthread_cond_t walk_wakes;   // the walk sleeps here for a job a worker has in hand
extern pthread_cond_t quiet_wakes;  // the exit check waits here for every worker to be idle
extern pthread_cond_t park_wakes;   // workers past the latency rule's target park here

// Whether this thread let go of something under the lock, or decided a wake-up there, that
// waits for the lock to be let go (pool_guard).
bool let_go_pending();
// The walk is woken once this thread lets the lock go.
void wake_walk_on_unlock();
// Set on a worker while it reads outside the lock: a failed allocation there throws, and the
// worker hands the job to the walk, instead of ending the run. Set on the walk only around an
// allocation it can do without (spend_locked). The flag is the thread's own.
void allow_throw(bool on);

// Written by the workers' lifecycle only (read_ahead_workers.cpp), read by the wake-ups.
extern int idle_workers;  // asleep on work_wakes
// A worker that found no work spins a moment before it sleeps (spinning_workers counts them).
// A change that could give one work hands a spinner a token, taken by one alone, or else
// wakes a sleeper: one worker looks per change, as a signal would have it.
extern int spinning_workers;

// Something a worker may take up changed: a spinning worker sees it, and a sleeping one is
// woken once the lock is let go (it passes the wake-up on, pass_wake_on_locked).
void work_changed_locked();
// Every spinning worker looks again (a descriptor closed, or the exit check).
void wake_every_spinner_locked();
// A spinning worker's look: true when a change was handed to it.
bool take_wake_token();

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

// --- The workers' lifecycle (read_ahead_workers.cpp) --------------------------------------

extern read_ahead_plan plan;  // written once, before any worker starts
extern bool running;          // workers list ahead; written once, by start_workers
extern bool stopping;         // the exit check: no worker takes up anything more

// --- The budget (read_ahead_budget.cpp) ---------------------------------------------------

// Reserves `amount` for a read or a sizing, if it fits; a further batch of a directory
// already listed (`further`) may take only half the budget.
bool reserve_locked(bool further, size_t amount);
bool reserve_locked(bool further);  // a read's: batch_bound(plan.batch_limit)
void unreserve_locked(size_t amount);
void unreserve_locked();
// What sizing `listed` may add to its charge.
size_t sizing_bound(const chunk& listed);
void charge_locked(chunk& batch);
// A charged batch was sized: its charge now covers the subdirectories the sizing found.
void recharge_locked(chunk& batch);
// Frees, outside the lock, the batches the walk is done with. False when there were none.
bool free_spent_locked(pool_guard& guard);
// The exit check: lets go of the batches still to be freed; then what is still charged or
// reserved, or null when nothing is.
const char* settle_budget_locked();

// --- The work list and the jobs' bookkeeping (read_ahead_jobs.cpp) ------------------------

// The next job a worker may take up, claimed; null when none may be taken now, or with
// `fresh_only` when the next is a directory listed before (a large one, left to workers).
std::shared_ptr<dir_job> next_work_locked(bool fresh_only = false);
// A worker that took work wakes the next, while there is more.
void pass_wake_on_locked();
bool work_list_empty_locked();
// Queues one batch (see queue_batches_locked); true when it waits to be sized.
bool queue_batch_locked(const std::shared_ptr<dir_job>& job, chunk& b, bool charged);
// The sizing queue: (job, batch number) in the walk's order; a stale entry is passed over.
const std::pair<std::shared_ptr<dir_job>, uint64_t>* next_to_size_locked();
void pop_to_size_locked();
void drop_to_size_locked();  // the exit check: stale entries of dropped jobs
// On two cores: the farthest sibling of `awaited` still queued near the top of the work list
// goes to the top, so that the walk's turn lists it rather than the one the worker reaches next.
void raise_far_sibling_locked(const dir_job& awaited);
// Whether the walk waits for `job` now, and the end of a worker's turn on it.
bool walk_waits_on_locked(const dir_job& job);
void wake_walk_locked(const dir_job& job);

// --- The workers' turns (read_ahead_turns.cpp) --------------------------------------------

// Lists `job`, claimed, batch by batch while it has no subdirectories and the budget allows
// (one batch only with `one_turn`); then leaves it on the work list under its
// subdirectories, or ends it.
void work_on_locked(pool_guard& guard, const std::shared_ptr<dir_job>& job, bool one_turn = false);
// Sizes the first batch on the sizing queue that still waits for it. False when none does
// (or the budget has no room for what its subdirectories may add).
bool size_one_locked(pool_guard& guard);

}  // namespace pool
