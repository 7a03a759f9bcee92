// A worker's turns: listing a claimed job batch by batch, and sizing a batch left unsized.
//
// Invariants:
//  - A worker never decides what a failure means: whatever fails in its turn (an open, a
//    read, an allocation) makes the job walk_only (or the batch it sizes walk_sizes), and
//    the walk meets the failure itself.
//  - Sizing: a large directory's later batches are read by one worker, left unsized in
//    `ready` (the job's `unsized` counts them) and queued on to_size; any worker, or the
//    walk when it needs one first, sizes it (in_hand meanwhile: the walk waits for it).
//    Where the file system makes calls wait (the latency rule), every batch is read so
//    and cut into pieces of a few entries, so that one directory's stats are spread over
//    many workers, and the reader goes on at once (into the next batch, or down a chain
//    into the next level while this one is sized). Pieces the walk listed are its own and
//    uncharged (charged 0, and they stay so when a worker sizes them), as a batch it lists
//    itself is: at most one batch of the walk's is held so at a time.
//  - A turn's reads and opens run outside the lock; what they found is recorded on the job
//    under it, in one place (record_turn_locked).
//  - The walk, rather than wait for a worker, may take a worker's turn of one batch itself
//    (help_workers_locked): the same turn, charged and judged as a worker's, so nothing
//    above changes for it; only on a directory not listed before (a large one's further
//    batches stay with the workers, read and sized apart), and never where calls wait on
//    the file system, where one turn may outlast the wait by far.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "read_ahead_state.h"

namespace pool {

namespace {

constexpr int below_start_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What one turn outside the lock gave: the descriptor opened, and the batch read (in pieces
// where the latency rule spreads its sizing), with its timing.
struct turn {
    std::shared_ptr<dir_fd> opened;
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
    allow_throw(true);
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
        // The walk lists it, from where this turn began.
        if (own) lseek(own->get(), before.offset, SEEK_SET);
    }
    allow_throw(false);
    t.timed = clock.stop(calls);
}

// What a turn found, as work_on_locked decides on it.
struct turn_found {
    bool listed;    // it read entries, still to be queued
    bool children;  // among them subdirectories
    bool more;      // the directory has more to list
};

// Records on `job` what its turn found: its descriptor, a failure, or (the job dropped
// meanwhile) nothing but the end of it.
turn_found record_turn_locked(dir_job& job, turn& t)
{
    bool listed = !t.batch.entries.empty(), children = !t.batch.children.empty();
    for (const chunk& b : t.pieces) {
        listed |= !b.entries.empty();
        children |= !b.children.empty();
    }
    if (listed) job.listed_once = true;
    if (t.opened) {
        job.fd = std::move(t.opened);
        settle_with_parent_locked(job);
    }
    bool more = t.outcome.end == read_end::more;
    if (t.outcome.end == read_end::trouble) job.walk_only = true;
    if (t.outcome.end == read_end::not_searchable) job.failure = dir_failure::not_searchable;
    if (job.dropped) {
        let_go_locked(t.batch);
        for (chunk& b : t.pieces) let_go_locked(b);
        t.pieces.clear();
        more = false;
        listed = false;
    }
    return {listed, children, more};
}

// Queues what a turn listed into `job`'s `ready`.
void queue_turn_locked(const std::shared_ptr<dir_job>& job, turn& t)
{
    // The walk waits for this very batch: it goes on into the first subdirectory itself,
    // rather than wait for a hand-over at every level of a chain.
    if (walk_waits_on_locked(*job)) {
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
    allow_throw(true);
    try {
        got = size_batch(fd, listed, reader::worker);
        make_children(job, listed);
    } catch (const std::bad_alloc&) {
        listed.state = chunk::sizing::unsized;
    }
    allow_throw(false);
    timed = clock.stop(calls);
    return got;
}

// Puts a batch a worker sized back in its slot, or lets it go when its job was dropped.
void return_sized_locked(const std::shared_ptr<dir_job>& job, uint64_t seq, chunk& listed)
{
    if (job->dropped) {
        give_back_locked(listed);
        let_go_locked(listed);
        return;
    }
    // Its charge now covers the subdirectories the sizing found; the walk's own pieces stay
    // uncharged.
    if (listed.charged != 0) recharge_locked(listed);
    publish_children_locked(*job, listed);
    if (listed.state == chunk::sizing::unsized) listed.walk_sizes = true;
    else --job->unsized;
    *slot_of(*job, seq) = std::move(listed);
    wake_walk_locked(*job);
    close_if_done_locked(*job);
}

}  // namespace

void work_on_locked(pool_guard& guard, const std::shared_ptr<dir_job>& job, bool one_turn)
{
    for (;;) {
        std::shared_ptr<dir_fd> own = job->fd;
        std::shared_ptr<dir_fd> base = own ? nullptr : job->parent->fd;
        // Past its first batch a directory is large: its further batches are sized by any
        // thread, while this one reads on. Where calls wait on the file system, every
        // batch's sizing is spread so, and a turn reads one buffer and sizes nothing, so
        // that the subdirectories, the next level of a chain, go out at once.
        bool spread = latency_verdict_locked() == latency::slow;
        size_now mode = spread ? size_now::none : job->listed_once ? size_now::first : size_now::all;
        // The walk's own turn, before the latency is known, sizes no more than its first few
        // entries if they wait on the file system, and leaves the rest in pieces for the
        // workers, as it does on a directory it lists for itself.
        if (one_turn && latency_verdict_locked() == latency::unknown) {
            mode = size_now::while_fast;
            spread = true;
        }
        turn t;
        guard.unlock();
        take_turn(job, std::move(own), std::move(base), t, mode, spread);
        guard.lock();
        unreserve_locked();
        note_calls_locked(t.timed, false);
        turn_found found = record_turn_locked(*job, t);
        job->state = found.more || job->walk_only ? job_state::queued : job_state::done;
        bool go_on = found.more && !one_turn && !job->walk_only && !found.children && reserve_locked(true);
        if (go_on) job->state = job_state::claimed;
        else if (found.more) offer_locked(*job);
        if (found.listed) queue_turn_locked(job, t);
        wake_walk_locked(*job);
        close_if_done_locked(*job);
        if (!go_on) return;
    }
}

bool size_one_locked(pool_guard& guard)
{
    while (const auto* next = next_to_size_locked()) {
        std::shared_ptr<dir_job> job = next->first;
        uint64_t seq = next->second;
        chunk* slot = slot_of(*job, seq);
        size_t bound = slot ? sizing_bound(*slot) : 0;
        if (slot && slot->state == chunk::sizing::unsized && !slot->walk_sizes && !reserve_locked(false, bound))
            return false;
        pop_to_size_locked();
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
        return_sized_locked(job, seq, listed);
        let_go_locked(job);
        return true;
    }
    return false;
}

}  // namespace pool

using namespace pool;

bool size_while_waiting_locked(pool_guard& guard)
{
    // On two cores the one worker sizes a large directory's batches as fast as the walk takes
    // them, so the walk would wait for each in turn: it sizes the next one meanwhile. (Not
    // while a worker lists a directory the walk needs: that turn is short, a sizing long.)
    if (!running || stopping || !plan.no_core_to_spare || latency_verdict_locked() == latency::slow)
        return false;
    return size_one_locked(guard);
}

bool help_workers_locked(pool_guard& guard, const dir_job& awaited)
{
    if (!running || stopping || latency_verdict_locked() == latency::slow) return false;
    if (plan.no_core_to_spare) raise_far_sibling_locked(awaited);
    std::shared_ptr<dir_job> job = next_work_locked(true);
    if (!job) return false;
    work_on_locked(guard, job, true);
    let_go_locked(job);
    return true;
}
