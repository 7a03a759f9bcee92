// The budget: what the pool holds ahead of the walk, and the batches the walk is done with.
//
// Invariants:
//  - held_bytes counts the charge of every batch in a job's `ready` and of every batch on
//    `spent` (its bytes, measured as it is queued, kept in the batch and given back whole
//    when it leaves: taken by the walk, or freed by a worker); reserved_bytes counts what
//    workers reading or sizing now may add (a read batch_bound(plan.batch_limit), a sizing
//    sizing_bound of its batch). A worker starts a read or a sizing only when all three fit
//    in the budget, so held_bytes never passes it.
//  - Only this file writes held_bytes, reserved_bytes and `spent`.
#include <new>

#include "read_ahead_state.h"

namespace pool {

namespace {

size_t held_bytes = 0;
size_t reserved_bytes = 0;
bool want_room = false;
// Batches the walk is done with, each charged to the budget until a worker frees it.
std::vector<chunk> spent;
constexpr size_t spent_to_wake = 32;  // a worker is woken to free them past this many
// So many at most: the list's own array is not charged, and stays small.
constexpr size_t spent_most = 1024;

// Room was made: one waiting worker is woken, which wakes the next as it takes work
// (pass_wake_on_locked), rather than every worker at once for room enough for one.
void room_made_locked()
{
    if (want_room && held_bytes + reserved_bytes + batch_bound(plan.batch_limit) <= plan.budget) {
        want_room = false;
        work_changed_locked();
    }
}

}  // namespace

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

// A job for each entry it sizes, and a place for it in the batch's list of jobs (counted for
// every entry, so as not to count under the lock).
size_t sizing_bound(const chunk& listed)
{
    return listed.entries.size() * (sizeof(std::shared_ptr<dir_job>) + job_bytes_bound());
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

void recharge_locked(chunk& batch)
{
    held_bytes -= batch.charged;
    charge_locked(batch);
}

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

const char* settle_budget_locked()
{
    for (chunk& batch : spent) {
        give_back_locked(batch);
        let_go_locked(batch);
    }
    spent.clear();
    if (held_bytes != 0) return "read-ahead budget: bytes still charged after the walk";
    if (reserved_bytes != 0) return "read-ahead budget: a reservation never given back";
    return nullptr;
}

}  // namespace pool

using namespace pool;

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
    // Not on two cores, where the one worker has no time to spare for it either, and the
    // walk frees its own batches cheaper than another thread could.
    size_t bytes = batch.bytes();
    if (!running || stopping || plan.no_core_to_spare || spent.size() >= spent_most ||
        held_bytes + reserved_bytes + bytes > plan.budget) {
        let_go_locked(batch);
        return;
    }
    if (spent.size() == spent.capacity()) {
        // Room for the list is no need of the walk's: short of it, the walk frees the batch.
        allow_throw(true);
        try {
            spent.reserve(spent.size() * 2 + spent_to_wake);
        } catch (const std::bad_alloc&) {
            allow_throw(false);
            let_go_locked(batch);
            return;
        }
        allow_throw(false);
    }
    spent.emplace_back();
    std::swap(spent.back(), batch);
    charge_locked(spent.back());
    if (spent.size() == spent_to_wake) work_changed_locked();
}
