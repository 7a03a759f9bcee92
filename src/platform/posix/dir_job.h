// The record of one directory the walk may enter, shared by the walk and the workers.
//
// Invariants (fields below the line are guarded by the pool lock, read_ahead_pool.h):
//  - parent and name are written once, before the job is shared;
//  - state: queued (nobody has it in hand, more may be listed), claimed (one thread lists it
//    outside the lock, and alone touches `pos`), done (nothing more to list); `dropped` is
//    set once, by the walk, and never cleared: a dropped job is never listed again;
//  - a job that is queued without a descriptor has never been opened;
//  - a job held_back (listed ahead of its turn) is on the work list, in its place, or one
//    of the subdirectories of another held back; its own subdirectories are on it only once
//    it is withdrawn (its turn came, the walk entered it, or it was dropped);
//  - `ready` holds the batches listed ahead, in directory order, each charged to the budget;
//  - a job's descriptor stays open while it has more to list, a batch still to size
//    (`unsized`) or a subdirectory still to open (`unopened`), so that its subdirectories open
//    relative to it; one of the upper levels the walk opened alone (walk_keeps_fd) also while
//    the walk is inside it, so that no way down passes through it while it is open.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dir_fd.h"
#include "dir_listing.h"
#include "dir_read.h"

enum class job_state : uint8_t { queued, claimed, done };

struct dir_job : std::enable_shared_from_this<dir_job> {
    dir_job(std::shared_ptr<dir_job> up, std::string_view own_name);
    ~dir_job();
    dir_job(const dir_job&) = delete;
    dir_job& operator=(const dir_job&) = delete;

    // Where the first batch waiting in `ready` keeps its record and entries, for the walk's
    // prefetch only: it asks for them as it enters the directory (walk_claim.cpp), so that
    // the lines a worker wrote arrive while it sets up its search and takes the lock. Written
    // under the lock as that batch is queued, read without it; may be stale (a prefetch of
    // memory let go since is harmless), never followed as a pointer. First in the record,
    // so that they share the line the walk asks for early (dir_search.cpp).
    std::atomic<const void*> first_batch{nullptr};
    std::atomic<const void*> first_entries{nullptr};
    std::shared_ptr<dir_job> parent;  // null for a start directory
    std::string name;                 // within the parent; the host path of a start
    uint32_t depth;                   // levels below the start
    // Written under the lock as a lister meets it; the walk reads it without the lock once it
    // has taken the job's first batch (or its end), which it took under the lock after that.
    std::atomic<dir_failure> failure{dir_failure::none};
    // Set (release) under the lock once nothing is left of the job for the walk and nobody
    // writes its record again: done, nothing ready, its descriptor let go. The walk, which
    // reads it without the lock (acquire), then leaves the directory without a lock turn.
    std::atomic<bool> walk_may_leave{false};
    // ----
    job_state state = job_state::queued;
    bool dropped = false;
    bool walk_only = false;  // listed by the walk alone from now on: a worker met trouble
    bool reserved = false;   // the walk enters it next and opens it itself
    bool awaited = false;    // counted in parent->unopened
    bool on_work_list = false;
    bool listed_once = false;  // a batch has been read (the lister's own)
    // Listed ahead of its turn (read_ahead_jobs.cpp): wanted so, or claimed so, and then
    // held_back until its turn comes: the subdirectories its batches found wait off the work
    // list meanwhile.
    bool ahead_wanted = false;
    bool held_back = false;
    uint32_t unopened = 0;
    uint32_t unsized = 0;     // batches in `ready` still to be sized (they need the descriptor)
    uint64_t taken = 0;       // batches the walk has taken: ready[ready_head] is number `taken`
    read_position pos;        // the lister's own while it holds the job
    // The directory's identity, once identity_known: the walk's thread alone reads and
    // writes it (walk_open.cpp).
    dev_t dev = 0;
    ino_t ino = 0;
    bool identity_known = false;
    bool walk_keeps_fd = false;  // walk_open.cpp: closed when the walk leaves it, or given up
    // The walk's own (walk_claim.cpp): the batch it took last was the job's last.
    bool walk_took_last = false;
    std::shared_ptr<dir_fd> fd;
    std::vector<chunk> ready;
    size_t ready_head = 0;    // ready[ready_head] is the next batch for the walk
    dir_job* work_prev = nullptr;  // the work list (read_ahead_jobs.cpp)
    dir_job* work_next = nullptr;
    std::shared_ptr<dir_job> work_hold;  // keeps the job alive while it is on the list

    bool has_ready() const { return ready_head < ready.size(); }
};

// What one job record takes on the heap with a name of `name_len` bytes: the record and its
// shared count in one allocation, and a name too long to be held inside the string; each
// allocation with the allocator's header, rounded up to its 16-byte granule.
constexpr size_t heap_size(size_t n) { return (n + 8 + 15) / 16 * 16; }
size_t job_bytes(size_t name_len);
// The most for any name (NAME_MAX bytes).
size_t job_bytes_bound();

// Makes the jobs of the subdirectories in a freshly read batch of `parent`, counted in
// listed.child_bytes.
void make_children(const std::shared_ptr<dir_job>& parent, chunk& listed);

// Jobs alive now (the sanitizer build checks that none is left after a complete walk).
long live_jobs();
