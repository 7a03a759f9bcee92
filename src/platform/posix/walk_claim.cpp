// The walk's side of the read-ahead: it claims the batch it needs next, or waits for the
// worker that has it in hand, and drops what it passes over.
//
// Invariants: the walk takes a job's batches in directory order, from `ready` (listed
// ahead, charged to the budget, given back as taken) or read here when nobody has the job in
// hand; while a worker has the job it needs in hand, it takes a worker's turn on another job
// itself (one batch, as a worker would, see help_workers_locked), and waits only when none
// may be taken up, only for a job a worker has claimed, never for memory or a descriptor; the
// first subdirectory of each batch it takes is reserved for it (it lists the next directory
// it enters itself rather than wait for a hand-over), unless a worker has it already or the
// file system makes calls wait (then workers list ahead down a chain too), and its last one is
// wanted ahead (read_ahead_jobs.cpp); a directory
// whose last batch it took, or that ended with nothing ready (walk_may_leave), is left
// without the lock (leave_unlocked), the batches it is done with then spent at its next lock
// turn, a few small ones at most.
#include <sys/stat.h>

#include <optional>

#include "dir_listing.h"
#include "dos_services.h"
#include "prefetch.h"
#include "read_ahead_policy.h"
#include "read_ahead_pool.h"
#include "walk_open.h"

std::vector<std::shared_ptr<dir_job>> walk_jobs;

namespace {

// Reads the next batch of `job`, which nobody has in hand, on the walk's thread. False when
// it gave no entry (the caller looks again: the job may have ended). With workers running
// and calls waiting on the file system, the batch's sizing is spread: its pieces, the walk's
// own and uncharged, wait in `ready` for whoever comes first; before the latency is known,
// the batch's first few stats decide.
bool list_here(pool_guard& held, const std::shared_ptr<dir_job>& job, chunk& out)
{
    job->state = job_state::claimed;
    job->reserved = false;
    withdraw_locked(*job);
    std::shared_ptr<dir_fd> fd = job->fd;
    bool workers = workers_running();
    size_now mode = size_now::all;
    if (workers) {
        latency seen = latency_verdict_locked();
        mode = seen == latency::slow ? size_now::first
             : seen == latency::unknown ? size_now::while_fast : size_now::all;
    }
    held.unlock();
    if (!fd) fd = walk_open(job);
    job->listed_once = true;
    chunk listed;
    std::vector<chunk> rest;
    read_outcome got{read_end::end, 0};
    // Timed only for the latency rule, which steers workers: alone, the walk reads no clock.
    std::optional<call_clock> clock;
    if (workers) clock.emplace();
    uint64_t calls = 0;
    if (fd) {
        got = read_batch(fd->get(), listed, job->pos, reader::walk, mode);
        if (got.end == read_end::trouble) memory_fault();
        if (workers) calls = calls_of(listed);
        make_children(job, listed);
        if (listed.state == chunk::sizing::unsized) rest = split_batch(listed, piece_entries);
    }
    std::optional<call_sample> timed;
    if (clock) timed = clock->stop(calls);
    fd.reset();
    held.lock();
    if (timed) note_calls_locked(*timed, false);
    if (got.end == read_end::not_searchable) job->failure = dir_failure::not_searchable;
    job->state = got.end == read_end::more ? job_state::queued : job_state::done;
    if (job->state == job_state::queued) offer_locked(*job);
    // Reserved before it is published: no worker is woken for the directory the walk enters
    // next itself.
    if (!listed.children.empty()) reserve_for_walk_locked(*listed.children.front());
    for (chunk& piece : rest)
        if (!piece.children.empty()) {
            reserve_for_walk_locked(*piece.children.front());
            break;
        }
    // Pieces wait in `ready`: the walk takes them in order, sizing one itself when nobody has.
    queue_batches_locked(job, rest, false);
    publish_children_locked(*job, listed);
    close_if_done_locked(*job);
    if (listed.entries.empty()) return false;
    out = std::move(listed);
    return true;
}

// The walk's lock turns are the ones that set the pace on many cores, where the walk is the
// bound: the end of a directory costs none as a rule. When the batch the walk takes is its
// job's last (nothing ready, nothing more to list: a job done never lists again), the walk
// leaves the directory at that batch's end without the lock, if by then its descriptor is
// closed and it is not the start: every write to the record since, a subdirectory's open
// closing the descriptor, came before a lock turn of the walk's on that subdirectory (or its
// drop). So too a directory whose job ended with nothing ready and its descriptor let go
// (walk_may_leave, set under the lock after the last write to the record, read with acquire):
// an empty directory a worker listed costs the walk no lock turn either.
// The batches it is done with are spent at its next lock turn; meanwhile they are held
// as the batch in hand is (uncharged), and only a few small ones, so that little more is held.
constexpr size_t most_finished = 4;
constexpr size_t small_batch = 256;  // entries
chunk finished[most_finished];       // spent at the walk's next lock turn
size_t finished_count = 0;

bool leave_unlocked(const std::shared_ptr<dir_job>& job, chunk& out)
{
    if (walk_jobs.size() < 2 || walk_jobs.back() != job || out.entries.size() > small_batch ||
        finished_count == most_finished)
        return false;
    // Ended with nothing ready and its descriptor let go (a worker listed it to its end, an
    // empty directory as a rule), seen without the lock; or the batch the walk took last was
    // its last.
    if (!job->walk_may_leave.load(std::memory_order_acquire) &&
        (!job->walk_took_last || job->fd || job->walk_keeps_fd))
        return false;
    // A batch that holds nothing (an empty directory's) has nothing to spend.
    if (out.entries.capacity() != 0 || out.names.capacity() != 0 || !out.children.empty())
        std::swap(finished[finished_count++], out);
    walk_jobs.pop_back();
    walk_level_left();
    return true;
}

void spend_finished_locked()
{
    for (; finished_count > 0; --finished_count) spend_locked(finished[finished_count - 1]);
}

// The walk reads a batch it took entry by entry, its lines written on another core: asked
// for all at once as it is taken (the first few KiB of each array), they arrive together
// rather than one miss per entry. The search asks for the rest a few entries ahead.
constexpr size_t prefetch_most = 4096;  // bytes of each array

void prefetch_batch(const chunk& batch)
{
    prefetch_span(batch.entries.data(), batch.entries.size() * sizeof(listed_entry), prefetch_most);
    prefetch_span(batch.names.data(), batch.names.size(), prefetch_most);
    prefetch_span(batch.children.data(), batch.children.size() * sizeof(batch.children[0]),
                  prefetch_most);
}

// The first lines of the batch a worker queued first in `job`'s `ready`, its record and its
// entries, where it left the hints (dir_job.h; the names, a third hint, would cost the record
// another allocator granule for no gain measured): asked for as the walk enters the
// directory, before it sets up its search and takes the lock, their misses overlap that work
// and the lock's own.
void prefetch_waiting(const dir_job& job)
{
    if (const void* batch = job.first_batch.load(std::memory_order_relaxed))
        prefetch_span(batch, sizeof(chunk), 2 * 64);
    if (const void* entries = job.first_entries.load(std::memory_order_relaxed))
        prefetch_span(entries, 2 * 64, 2 * 64);
}

}  // namespace

void enter_job(const std::shared_ptr<dir_job>& job)
{
    prefetch_waiting(*job);
    walk_jobs.push_back(job);
}

bool take_chunk(const std::shared_ptr<dir_job>& job, chunk& out)
{
    // Without workers (fixed before the first listing) the walk lists alone.
    if (!workers_running()) return take_alone(job, out);
    if (leave_unlocked(job, out)) return false;
    pool_guard held;
    spend_finished_locked();
    spend_locked(out);
    // Its turn has come: what it holds back goes on the work list.
    if (job->held_back) turn_came_locked(*job);
    for (;;) {
        bool got = false;
        if (job->has_ready()) {
            if (!take_ready_locked(held, job, out)) {
                // A worker sizes it: meanwhile the walk sizes another or does a worker's turn,
                // or waits.
                if (!size_while_waiting_locked(held) && !help_workers_locked(held, *job))
                    walk_wait_locked(held, *job);
                continue;
            }
            got = true;
        } else if (job->state == job_state::claimed) {
            if (!help_workers_locked(held, *job)) walk_wait_locked(held, *job);
            continue;
        } else if (job->state == job_state::done) {
            job->walk_keeps_fd = false;  // the walk leaves it
            close_if_done_locked(*job);
            if (!walk_jobs.empty() && walk_jobs.back() == job) {
                let_go_locked(walk_jobs.back());
                walk_jobs.pop_back();
                walk_level_left();
                if (walk_jobs.empty()) forget_working_directory_locked();
            }
            return false;
        } else {
            got = list_here(held, job, out);
        }
        if (!got) continue;
        prefetch_batch(out);
        if (!out.children.empty()) reserve_for_walk_locked(*out.children.front());
        want_ahead_locked(out);
        job->walk_took_last = job->state == job_state::done && !job->has_ready();
        return true;
    }
}

dir_failure failure_of(const std::shared_ptr<dir_job>& job)
{
    return job->failure.load(std::memory_order_relaxed);
}

// Forgets a job the walk will never enter, and everything listed below it.
void drop_job(const std::shared_ptr<dir_job>& top)
{
    pool_guard held;
    spend_finished_locked();
    std::vector<std::shared_ptr<dir_job>> pending{top};
    while (!pending.empty()) {
        std::shared_ptr<dir_job> job = std::move(pending.back());
        pending.pop_back();
        settle_with_parent_locked(*job);
        job->dropped = true;
        withdraw_locked(*job);
        for (size_t i = job->ready_head; i < job->ready.size(); ++i) {
            chunk& listed = job->ready[i];
            give_back_locked(listed);
            for (auto& child : listed.children) pending.push_back(std::move(child));
            let_go_locked(listed);
        }
        job->ready.clear();
        job->ready_head = 0;
        job->unsized = 0;
        close_if_done_locked(*job);
        let_go_locked(job);
    }
}
