// The work list, the sizing queue, the jobs' shared bookkeeping and the walk's waits on them.
//
// Invariants:
//  - Work list: the queued jobs a worker may take up, in the walk's own order (the first
//    subdirectory on top, the rest of a directory under its subdirectories; on two cores
//    above the last few of them, see read_on_at; and the walk, rather than wait, may raise
//    a sibling of the job it waits on, see raise_far_sibling_locked). A job leaves
//    it as it is claimed (but for one listed ahead, below, which stays until its turn),
//    dropped or reserved for the walk; one found stale on top is passed over.
//  - Sizing queue: the batches left unsized in a job's `ready`, the walk's order first, as
//    (job, batch number); one taken, dropped or already sized is passed over (see
//    read_ahead_turns.cpp for who sizes what).
//  - Listed ahead: the last subdirectory of a batch with several, once the walk takes that
//    batch (and so on down, from a batch of one held back), is wanted ahead, and the next worker
//    free lists it before its turn; where the siblings before it are small, the level below
//    would otherwise wait until each of them was claimed. Claimed so, it stays on the work
//    list, in its place, held_back: the subdirectories it finds are counted but kept off the
//    list until it is withdrawn (a worker reaches its place, the walk enters it, or it is
//    dropped), so that the list keeps the walk's order. At most most_ahead are held back
//    (each keeps its descriptor meanwhile) or wanted at once; none on two cores, nor where
//    calls wait on the file system (workers list ahead down a chain there anyway).
//  - The walk waits on walk_wakes only for a job a worker has in hand, and the worker's turn
//    on it ends with walk_signal bumped; the wake-up itself is sent once the lock is let go.
#include "dos_services.h"
#include "read_ahead_state.h"

namespace pool {

namespace {

dir_job* work_top = nullptr;
std::vector<std::pair<std::shared_ptr<dir_job>, uint64_t>> to_size;
size_t to_size_head = 0;
const dir_job* walk_waits_for = nullptr;
std::atomic<uint32_t> walk_signal{0};
bool walk_sleeps = false;
// The jobs wanted ahead, oldest first, and how many are held back now. A small array, so
// that wanting one never allocates under the lock.
constexpr size_t most_ahead = 4;
// Only a batch with so many subdirectories: behind fewer, the last one's turn comes soon, and
// the walk would touch one more record for it at every directory with a few.
constexpr size_t ahead_siblings = 4;
std::shared_ptr<dir_job> wanted_ahead[most_ahead];
size_t wanted_count = 0;
size_t held_back_count = 0;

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

// On two cores, a directory with more to list goes to the top of the work list once only
// this many of its subdirectories are still to be opened, so that one thread reads its next
// batch while the other still has those to list, rather than both running out and one
// waiting for the read. Its next batch's subdirectories then go on top of the few left,
// which the walk, reaching them first, lists itself where no worker has.
constexpr uint32_t read_on_at = 64;

void raise_locked(dir_job& job)
{
    if (!job.on_work_list || work_top == &job) return;
    job.work_prev->work_next = job.work_next;
    if (job.work_next) job.work_next->work_prev = job.work_prev;
    job.work_prev = nullptr;
    job.work_next = work_top;
    work_top->work_prev = &job;
    work_top = &job;
}

// How far down the work list the walk looks for a sibling of the job it waits on (on two
// cores, raise_far_sibling_locked): far enough that the worker, going on in order, does not
// reach it soon (6 gained little on the comb, 12 to 64 the same), and a short walk of
// records under the lock.
constexpr int far_sibling_window = 16;

void unwant_locked(size_t i)
{
    wanted_ahead[i]->ahead_wanted = false;
    let_go_locked(wanted_ahead[i]);
    for (size_t j = i + 1; j < wanted_count; ++j) wanted_ahead[j - 1] = std::move(wanted_ahead[j]);
    --wanted_count;
}

// The oldest job wanted ahead that may be listed now, claimed and held back; null when none.
std::shared_ptr<dir_job> claim_ahead_locked()
{
    for (size_t i = 0; i < wanted_count;) {
        dir_job& job = *wanted_ahead[i];
        if (job.state != job_state::queued || job.dropped || job.walk_only || job.reserved ||
            job.listed_once || job.fd || !job.parent || !job.parent->fd) {
            unwant_locked(i);
            continue;
        }
        // Room is kept for the jobs in their turn: no descriptor or budget is waited for here.
        if (held_back_count >= most_ahead || worker_fds.load() >= plan.fd_share ||
            !reserve_locked(false))
            return nullptr;
        job.state = job_state::claimed;
        job.held_back = true;
        ++held_back_count;
        std::shared_ptr<dir_job> claimed = wanted_ahead[i];
        unwant_locked(i);
        return claimed;
    }
    return nullptr;
}

// `job`'s turn came: the subdirectories its batches found go on top of the work list, the
// first on top; so do those held back themselves, as the places of their own.
void release_held_locked(dir_job& job)
{
    job.held_back = false;
    --held_back_count;
    if (job.dropped) return;
    for (size_t b = job.ready.size(); b-- > job.ready_head;) {
        chunk& listed = job.ready[b];
        for (size_t i = listed.published; i-- > 0;) {
            dir_job& child = *listed.children[i];
            if (child.held_back || (child.state == job_state::queued && !child.reserved &&
                                    !child.walk_only && !child.dropped))
                link_on_top_locked(child);
        }
    }
    wake_a_worker_locked();
}

}  // namespace

void raise_far_sibling_locked(const dir_job& awaited)
{
    // The worker takes the top of the list, the directory the walk needs after the one the
    // worker has in hand; a turn of the walk's own on that one would have the two list
    // neighbours turn about, the walk taking each of the worker's listings as it lands and
    // waiting for the next. It takes the last sibling in reach instead: the worker goes on in
    // order, well ahead, and the walk meets its own listing only later. (Measured on a comb of
    // empty directories: 1.14 to 1.03 × the two-thread floor.) Siblings lie together on the
    // list (published together, their own subdirectories above them), so the look ends at
    // the first entry past them.
    dir_job* far = nullptr;
    int looked = 0;
    for (dir_job* j = work_top; j != nullptr && looked < far_sibling_window; j = j->work_next, ++looked) {
        if (j->parent != awaited.parent) {
            if (far) break;
            continue;
        }
        // What next_work_locked would pass over as stale, or leave (listed before) to workers.
        if (j->state != job_state::queued || j->dropped || j->walk_only || j->reserved || j->listed_once)
            continue;
        if (!j->fd && (!j->parent || !j->parent->fd)) continue;
        far = j;
    }
    if (far) raise_locked(*far);
}

std::shared_ptr<dir_job> next_work_locked(bool fresh_only)
{
    if (wanted_count > 0)
        if (std::shared_ptr<dir_job> job = claim_ahead_locked()) return job;
    while (dir_job* top = work_top) {
        bool stale = top->state != job_state::queued || top->dropped || top->walk_only || top->reserved;
        // A subdirectory whose parent gave its descriptor up is opened by the walk.
        if (!stale && !top->fd && (!top->parent || !top->parent->fd)) stale = true;
        if (stale) {
            withdraw_locked(*top);
            continue;
        }
        if (fresh_only && top->listed_once) return nullptr;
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

void pass_wake_on_locked()
{
    if (work_top || to_size_head < to_size.size()) work_changed_locked();
}

bool work_list_empty_locked() { return work_top == nullptr; }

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
    bool first = !job->has_ready();
    job->ready.push_back(std::move(b));
    if (first) {
        const chunk& queued = job->ready.back();
        job->first_batch.store(&queued, std::memory_order_relaxed);
        job->first_entries.store(queued.entries.data(), std::memory_order_relaxed);
    }
    return unsized;
}

const std::pair<std::shared_ptr<dir_job>, uint64_t>* next_to_size_locked()
{
    return to_size_head < to_size.size() ? &to_size[to_size_head] : nullptr;
}

void pop_to_size_locked()
{
    let_go_locked(to_size[to_size_head].first);
    if (++to_size_head == to_size.size()) {
        to_size.clear();
        to_size_head = 0;
    }
}

void drop_to_size_locked()
{
    for (size_t i = to_size_head; i < to_size.size(); ++i) let_go_locked(to_size[i].first);
    to_size.clear();
    to_size_head = 0;
    while (wanted_count > 0) unwant_locked(wanted_count - 1);
}

bool walk_waits_on_locked(const dir_job& job) { return walk_waits_for == &job; }

void wake_walk_locked(const dir_job& job)
{
    if (walk_waits_for != &job) return;
    ++walk_signal;
    if (walk_sleeps) wake_walk_on_unlock();
}

}  // namespace pool

using namespace pool;

// Written once, before any worker starts, on the walk's own thread, which alone asks.
bool walk_frees_records() { return !running || plan.space != SIZE_MAX; }

void withdraw_locked(dir_job& job)
{
    if (job.held_back) release_held_locked(job);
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

void want_ahead_locked(const chunk& listed)
{
    if (listed.children.size() < ahead_siblings || !running || stopping ||
        plan.no_core_to_spare || wanted_count == most_ahead ||
        latency_verdict_locked() == latency::slow)
        return;
    dir_job& job = *listed.children.back();
    if (job.state != job_state::queued || job.ahead_wanted || job.held_back || job.reserved ||
        job.walk_only || job.dropped || job.listed_once || job.fd)
        return;
    job.ahead_wanted = true;
    wanted_ahead[wanted_count++] = job.shared_from_this();
    work_changed_locked();
}

void turn_came_locked(dir_job& job)
{
    if (!job.held_back) return;
    release_held_locked(job);
    if (job.state != job_state::queued) withdraw_locked(job);
}

void reserve_for_walk_locked(dir_job& job)
{
    // Where calls wait on the file system, the walk's own listing of each level would set
    // the pace down a chain: workers list ahead there, the walk's next directory included.
    if (job.state != job_state::queued || latency_verdict_locked() == latency::slow) return;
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
    if (job.held_back) {
        // Kept off the list until its turn (release_held_locked); the level below it is
        // listed ahead in turn.
        want_ahead_locked(listed);
        return;
    }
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
    if (--job.parent->unopened == read_on_at && plan.no_core_to_spare) raise_locked(*job.parent);
    close_if_done_locked(*job.parent);
}

void close_if_done_locked(dir_job& job)
{
    if (!job.fd || job.state == job_state::claimed || (job.unsized > 0 && !job.dropped)) return;
    if (job.walk_keeps_fd && !job.dropped) return;
    if (!job.dropped && (job.state != job_state::done || job.unopened != 0)) return;
    let_go_locked(job.fd);
    // A done job never lists again, so with nothing ready nobody writes its record any more;
    // but for one held back, whose place on the work list the walk gives up as it enters it.
    if (!job.dropped && !job.has_ready() && !job.held_back)
        job.walk_may_leave.store(true, std::memory_order_release);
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

void queue_batches_locked(const std::shared_ptr<dir_job>& job, std::vector<chunk>& batches, bool charged)
{
    bool queued = false;
    for (chunk& b : batches) queued |= queue_batch_locked(job, b, charged);
    batches.clear();
    if (queued) work_changed_locked();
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
