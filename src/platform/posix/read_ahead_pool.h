// The pool: the one lock, the budget of what is held ahead, the work list and the workers.
// Used by the walk's side (dir_walk.cpp, dir_reopen.cpp) for what they share with workers.
#pragma once

#include <pthread.h>

#include <memory>

#include "call_latency.h"
#include "dir_job.h"

// Holds the pool lock for a scope. What the holder lets go of under it (let_go_locked) is
// released once the lock is let go, so that no descriptor ever closes under it; the same is
// done before any wait on a condition, so none closes under the condition's own lock either.
class pool_guard {
public:
    pool_guard();
    ~pool_guard();
    pool_guard(const pool_guard&) = delete;
    pool_guard& operator=(const pool_guard&) = delete;
    void unlock();  // for a call outside the lock; releases what was let go
    void lock();
    // Waits on `cond` until woken. False, without waiting, when something let go under the
    // lock had to be released first: the caller looks again.
    bool wait(pthread_cond_t& cond);
};

// Released after the lock is let go (see pool_guard).
void let_go_locked(std::shared_ptr<dir_fd>& fd);
void let_go_locked(std::shared_ptr<dir_job>& job);
void let_go_locked(chunk& batch);

// Whether workers list ahead (dt, and at least one worker started).
bool workers_running();
// Whether the walk lets go of a subdirectory's record as it is done with it, rather than with
// the batch that listed it: without workers, or under a limit on address space.
bool walk_frees_records();
// Starts the workers, once, after the start directory is open.
void start_workers();

// What the latency rule made of the last full window of calls: unknown before one.
enum class latency : uint8_t { unknown, slow, fast };
latency latency_verdict_locked();
// Adds one turn's calls to the latency rule's window (workers' turns and the walk's own
// listings); a full window may ask for more workers, started by the next worker between turns.
// `stats_only`: the turn only sized entries (one kind of call, which the rule times alone).
void note_calls_locked(const call_sample& timed, bool stats_only);
// Puts `batches`, read from `job` in order, into its `ready`: their subdirectories published,
// charged to the budget if `charged` (a worker's) or left uncharged (the walk's own), the
// unsized ones queued for sizing by any worker.
void queue_batches_locked(const std::shared_ptr<dir_job>& job, std::vector<chunk>& batches, bool charged);
// The walk is done with `batch`: a worker frees it, off the walk's thread (charged to the
// budget meanwhile), or it is let go here when none may.
void spend_locked(chunk& batch);

// The budget: what ready batches hold ahead of the walk. The walk gives a batch's charge
// back as it takes the batch (or drops its job).
void give_back_locked(chunk& batch);

// Jobs under the lock, shared by the walk's side and the workers.
// The subdirectories of `listed`, a batch of `job`, not counted yet (those a fresh batch or a
// sizing found) now wait to be opened (and, with workers, to be listed ahead, the first of
// them on top of the work list).
void publish_children_locked(dir_job& job, chunk& listed);
// `job` is queued with more to list: workers may take it up again, under its children.
void offer_locked(dir_job& job);
// Takes `job` off the work list, if it is on it.
void withdraw_locked(dir_job& job);
// The last subdirectory of `listed`, a batch on the walk's way, is listed ahead of its turn by
// the next worker free, where that may be (see read_ahead_jobs.cpp).
void want_ahead_locked(const chunk& listed);
// `job`, held back, is entered by the walk: what it holds back goes on the work list, and its
// place there stays only while it has more to list (as any job offered).
void turn_came_locked(dir_job& job);
// The walk will list `job` itself: no worker takes it up.
void reserve_for_walk_locked(dir_job& job);
// `job` was opened, or will never be: its parent no longer keeps its descriptor for it.
void settle_with_parent_locked(dir_job& job);
// Lets `job`'s descriptor go once nothing needs it.
void close_if_done_locked(dir_job& job);

// The walk waits until a worker's turn on `job` ends: a worker lists it, or sizes the batch
// the walk needs next.
void walk_wait_locked(pool_guard& held, dir_job& job);
// The walk would wait for a worker's turn on `awaited`, the job it needs: it takes a worker's
// turn itself instead, one batch of the job on top of the work list (on two cores, of a
// sibling of `awaited` further down, see raise_far_sibling_locked). False when none may be
// taken up now, when that one was listed before (a large directory, left to the workers), or
// where calls wait on the file system (a turn would outlast the wait).
bool help_workers_locked(pool_guard& held, const dir_job& awaited);
// The walk would wait for the batch of a large directory a worker sizes: on two cores it
// sizes the next one waiting instead. False when it did not.
bool size_while_waiting_locked(pool_guard& held);
// Takes the next batch of `job` out of `ready` for the walk; null batch state in_hand means
// a worker sizes it now (the caller waits). Sizes it here when nobody has.
bool take_ready_locked(pool_guard& held, const std::shared_ptr<dir_job>& job, chunk& out);

// Sanitizer build: after a complete walk, what was charged and not given back, or a
// directory descriptor still open; null when all is settled.
const char* read_ahead_balance_problem();
// Set by the walk when its outermost search ends: the exit check applies only then.
void walk_finished();
