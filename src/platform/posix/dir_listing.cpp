// Listing directories in batches, by the walk's thread or ahead of it by worker threads.
//
// Invariants. Everything below is guarded by `lock`, the one lock of this file, except what
// is marked atomic and what is written once before a job is shared (parent, name).
//  1. A job's state says who may list it. unopened, paused: nobody; whoever takes it sets
//     listing and lists outside the lock, and is then the only thread that reads names from
//     its descriptor, or writes its listed_before and failure. reserved: unopened, and kept
//     for the walk. ended: nothing more to list. dropped: the walk will never enter it;
//     listing_dropped: dropped while a worker lists it, which then throws its batch away.
//  2. Batches reach a job's `ready` only from its lister, in directory order, and the walk
//     takes them from the front: it sees what one thread would have read.
//  3. A large directory is sized by several threads: past its first batch, its lister only
//     reads names and leaves each further batch in `ready` unsized, on the sizing queue; any
//     worker, or the walk when it needs it, takes one out (its slot says sizing meanwhile)
//     and puts it back sized. Its subdirectories are published only then. `unsized` counts
//     the batches in `ready` not yet sized.
//  4. A descriptor closes as soon as nothing needs it: its job is ended (or dropped), no batch
//     of it is unsized and none of its subdirectories is still to be opened
//     (unopened_children). Descriptors are shared, so an openat or a sizing in flight keeps
//     its own open even if the job gives it up meanwhile, and the last reference to one is
//     let go under the lock (let_go_locked): it counts as closed there, and the close itself
//     comes as that thread unlocks, so no system call is made under the lock. Every
//     directory below the start is opened relative to an open directory, one component at a
//     time, with O_NOFOLLOW and O_DIRECTORY: no link can redirect the walk, and no call
//     needs a long path.
//  5. Workers hold at most worker_fd_cap descriptors, half of those free at the start. The
//     walk never waits for a descriptor: short of one, it gives one up (the outermost
//     directory it is in lists the rest of itself into memory and closes; then the anchor),
//     and with none left to give it goes down from the start through the working directory,
//     holding one descriptor at a time.
//  6. held_bytes counts every job record with its name and every batch in a `ready`. Workers
//     start no listing while it is at read_ahead_cap; the walk never waits for memory.
//  7. The walk waits only for a job whose next batch a worker has in hand (listing or sizing
//     it), on walk_wakes; workers wait on work_wakes for work, for room under the cap or for
//     a descriptor. Nobody polls: a thread spins only a moment (spin_briefly, tens of
//     microseconds) before it sleeps, for the lock or, the walk, for a small directory that
//     a worker is listing; a wake-up after a sleep costs more than that on a busy machine.
//     A worker that takes work while more waits wakes one more idle worker, so the thread
//     that publishes a batch makes one wake-up call, not one per subdirectory.
//  8. The work stack holds the jobs to list ahead in the walk's own order, the first
//     subdirectory on top and the rest of a directory under its subdirectories, so a worker
//     that lists a directory goes straight on into its first child. An entry whose job was
//     taken or ended meanwhile is skipped when it comes up. The first subdirectory of each
//     batch the walk takes is reserved for the walk, unless a worker has it already: the walk
//     lists the next directory it enters itself rather than wait for a hand-over, so a narrow
//     chain costs no hand-over per level, and workers keep to the work further ahead. Sizing
//     comes before the work stack: it is what the walk needs soonest.
#include "dir_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "dos_services.h"
#include "host_fd.h"

namespace {

// Listings ahead of the walk may hold this much, bookkeeping included; a batch is about one
// getdents64 buffer, so a directory of a million entries is listed and taken a batch at a time.
constexpr size_t full_read_ahead_cap = 64u << 20;
size_t read_ahead_cap = full_read_ahead_cap;  // less under a small limit on address space
constexpr size_t dents_buffer_size = 32 * 1024;
constexpr int below_start_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t worker_stack_size = 1u << 20;

std::atomic<size_t> held_bytes{0};
std::atomic<long> worker_fds{0};  // descriptors opened by workers and still open

// A job's descriptor; one a worker opened counts against the workers' share while it lasts.
class job_fd : public host_fd {
public:
    enum class owner : uint8_t { walk, worker };
    job_fd(int fd, owner by) : host_fd(fd), by_(by) {}
    job_fd(const job_fd&) = delete;
    job_fd& operator=(const job_fd&) = delete;
    ~job_fd() { settle(); }
    // No longer counted against the workers' share: it is about to close.
    void settle()
    {
        if (by_ == owner::worker) --worker_fds;
        by_ = owner::walk;
    }

private:
    owner by_;
};

// Descriptors this thread let go of under the lock, closed as soon as it unlocks: a close
// is a system call, and the lock is everybody's.
thread_local std::vector<std::shared_ptr<job_fd>> closing;

}  // namespace

enum class job_state : uint8_t { unopened, reserved, listing, listing_dropped, paused, ended, dropped };

struct dir_job : std::enable_shared_from_this<dir_job> {
    dir_job(std::shared_ptr<dir_job> up, std::string_view own_name)
        : parent(std::move(up)), name(own_name)
    {
        held_bytes += footprint();
    }
    dir_job(const dir_job&) = delete;
    dir_job& operator=(const dir_job&) = delete;
    ~dir_job();
    // The record, its name, the control block of make_shared and a slot on the work stack.
    size_t footprint() const { return sizeof(dir_job) + 32 + name.capacity(); }

    std::shared_ptr<dir_job> parent;  // null for a start directory
    std::string name;                 // within the parent; the host path of a start
    job_state state = job_state::unopened;
    dir_failure failure = dir_failure::none;
    bool listed_before = false;       // a batch has been listed (the lister's own)
    bool queued = false;              // on the work stack
    bool awaited_by_parent = false;   // counted in parent->unopened_children
    uint32_t unopened_children = 0;
    uint32_t unsized = 0;             // batches in `ready` still to be sized
    uint64_t first_seq = 0;           // the number of ready.front() among the job's batches
    std::shared_ptr<job_fd> fd;       // while open
    std::vector<chunk> ready;         // listed ahead, not yet taken by the walk
};

size_t chunk::bytes() const
{
    return entries.capacity() * sizeof(listed_entry) + names.capacity() +
           children.capacity() * sizeof(std::shared_ptr<dir_job>);
}

namespace {

// Moves out what `job` holds of other jobs, so that chains of jobs deeper than any stack are
// freed one at a time rather than by nested destructors.
void take_links(dir_job& job, std::vector<std::shared_ptr<dir_job>>& out)
{
    for (chunk& listed : job.ready) {
        held_bytes -= listed.bytes();
        for (auto& child : listed.children) out.push_back(std::move(child));
    }
    job.ready.clear();
    if (job.parent) out.push_back(std::move(job.parent));
}

}  // namespace

dir_job::~dir_job()
{
    held_bytes -= footprint();
    if (ready.empty() && (!parent || parent.use_count() > 1)) return;
    std::vector<std::shared_ptr<dir_job>> doomed;
    take_links(*this, doomed);
    while (!doomed.empty()) {
        std::shared_ptr<dir_job> job = std::move(doomed.back());
        doomed.pop_back();
        if (job.use_count() == 1) take_links(*job, doomed);
    }
}

namespace {

// Spins for at most about `micros` microseconds until `done()`; whether it came. Only ever
// a moment before a thread sleeps, where the wait is likely to be shorter than a sleep and a
// wake-up: never instead of one.
template <class Done>
bool spin_briefly(Done done, int micros = 20)
{
    for (int round = 0; round < micros * 4; ++round) {  // a round: about 250 ns
        if (done()) return true;
        for (int i = 0; i < 8; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
    return done();
}

// The one lock. Held for a few hundred instructions at a time by many threads, so it spins
// a moment before it sleeps (glibc's adaptive mutex).
class job_lock {
public:
    job_lock()
    {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    job_lock(const job_lock&) = delete;
    job_lock& operator=(const job_lock&) = delete;
    // It is held for well under a microsecond, so a thread that finds it taken spins a while
    // (a few tens of microseconds at most) before it sleeps: a sleeper costs the thread that
    // unlocks a system call, and comes back only when the scheduler gets to it, milliseconds
    // later on a busy machine.
    void lock()
    {
        if (!spin_briefly([this] { return pthread_mutex_trylock(&mutex_) == 0; }))
            pthread_mutex_lock(&mutex_);
    }
    void unlock()
    {
        pthread_mutex_unlock(&mutex_);
        closing.clear();
    }

private:
    pthread_mutex_t mutex_;
};

job_lock lock;
std::condition_variable_any walk_wakes;  // only the walk's thread waits on it
std::condition_variable_any work_wakes;  // only workers wait on it
std::vector<std::shared_ptr<dir_job>> work;
std::deque<std::pair<std::shared_ptr<dir_job>, uint64_t>> to_size;  // batches, walk order first
const dir_job* walk_waits_for = nullptr;
// Bumped when the job walk_waits_for changes; the walk spins on it a moment before it
// sleeps (walk_sleeps) on walk_wakes.
std::atomic<uint32_t> walk_signal{0};
bool walk_sleeps = false;
int idle_workers = 0;
bool workers_started = false;
bool workers_want_descriptor = false;  // an idle worker waits for a descriptor to close
bool worker_opens_blocked = false;     // a worker met EMFILE: none opens until one closes
long worker_fd_cap = 0;

// The start of the walk: a descriptor kept as the base of the opens below it (when every
// directory between has given its own up) and for the free space, and its absolute path.
std::shared_ptr<job_fd> anchor;
std::string anchor_path;

// The jobs the walk is in, outermost first; the walk's thread alone changes this list.
std::vector<std::shared_ptr<dir_job>> walk_jobs;

// Lets go of a reference to a descriptor. The last one is counted as closed now (the
// workers' share, descriptor_closed_locked) and closes when this thread unlocks.
void let_go_locked(std::shared_ptr<job_fd>& fd)
{
    if (fd && fd.use_count() == 1) {
        fd->settle();
        closing.push_back(std::move(fd));
    }
    fd.reset();
}

void wake_walk_locked(const dir_job& job)
{
    if (walk_waits_for != &job) return;
    ++walk_signal;
    if (walk_sleeps) walk_wakes.notify_one();
}

void descriptor_closed_locked()
{
    worker_opens_blocked = false;
    if (workers_want_descriptor) {
        workers_want_descriptor = false;
        work_wakes.notify_all();
    }
}

void close_if_done_locked(dir_job& job)
{
    if (!job.fd || job.state == job_state::listing || job.state == job_state::listing_dropped ||
        job.unsized > 0)
        return;
    bool done = job.state == job_state::dropped ||
                (job.state == job_state::ended && job.unopened_children == 0);
    if (!done) return;
    let_go_locked(job.fd);
    descriptor_closed_locked();
}

// `job` was opened, or will never be: its parent no longer waits for it.
void settle_with_parent_locked(dir_job& job)
{
    if (!job.awaited_by_parent) return;
    job.awaited_by_parent = false;
    --job.parent->unopened_children;
    close_if_done_locked(*job.parent);
}

void queue_locked(const std::shared_ptr<dir_job>& job)
{
    if (!workers_started || job->queued) return;
    job->queued = true;
    work.push_back(job);
}

// The walk enters the first subdirectory of a batch it takes next: it keeps that one, rather
// than wait for a worker to hand it over (level by level, down a chain); workers take the
// others, further ahead.
void reserve_first_child_locked(const chunk& taken)
{
    if (taken.children.empty()) return;
    dir_job& first = *taken.children.front();
    if (first.state == job_state::unopened) first.state = job_state::reserved;
}

// The subdirectories of a freshly listed batch now wait to be opened, and to be listed
// ahead, the first of them on top.
void publish_children_locked(dir_job& job, const chunk& listed)
{
    job.unopened_children += static_cast<uint32_t>(listed.children.size());
    for (const auto& child : listed.children) child->awaited_by_parent = true;
    if (!workers_started || listed.children.empty()) return;
    size_t pushed = 0;
    for (auto it = listed.children.rbegin(); it != listed.children.rend(); ++it) {
        if ((*it)->state != job_state::unopened) continue;  // reserved for the walk
        queue_locked(*it);
        ++pushed;
    }
    // One worker woken, which wakes the next as it takes a job while more are waiting
    // (pass_wake_on_locked): the thread that publishes makes one call, not one per job.
    if (pushed > 0 && idle_workers > 0) work_wakes.notify_one();
}

// A worker took work and more is waiting: it wakes one more idle worker, so wakes spread
// over the workers rather than cost the walk one call per job.
void pass_wake_on_locked()
{
    if (idle_workers > 0 && (!work.empty() || !to_size.empty())) work_wakes.notify_one();
}

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

// Lists the next batch of `job` into `out`: getdents64 until about a buffer's worth is read
// or the directory ends, so that the end is seen as soon as it comes and the descriptor can
// close without waiting for the walk to ask again. True while more may follow. A directory
// that can be listed but not searched (no lstat of its entries can succeed) lists as empty.
// An entry whose type and size are still to be found (sizing::later).
constexpr uint8_t attr_unsized = 0;
enum class sizing : uint8_t { now, later };

bool list_batch(dir_job& job, int fd, chunk& out, sizing when = sizing::now)
{
    // getdents64 records are 8-byte aligned within the buffer; so must the buffer be.
    alignas(linux_dirent64) thread_local char dents[dents_buffer_size];
    // Whether the directory is known to be searchable: once a batch has been listed, or an
    // entry of this one has been sized.
    bool searchable = job.listed_before;
    bool more = false;
    size_t read = 0;
    for (;;) {
        long got = syscall(SYS_getdents64, fd, dents, sizeof dents);
        if (got <= 0) break;
        // Every entry takes at least 24 bytes of the batch, and its name fewer than its record.
        out.entries.reserve(out.entries.size() + static_cast<size_t>(got) / 24);
        out.names.reserve(out.names.size() + static_cast<size_t>(got));
        for (long pos = 0; pos < got;) {
            auto* entry = reinterpret_cast<linux_dirent64*>(dents + pos);
            pos += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

            bool is_dir = entry->d_type == DT_DIR;
            uint64_t size = 0;
            if (!is_dir && when == sizing::later) {
                size_t len = strlen(name);
                out.entries.push_back({0, static_cast<uint32_t>(out.names.size()), no_child, attr_unsized});
                out.names.insert(out.names.end(), name, name + len + 1);
                continue;
            }
            if (!is_dir) {
                // Links are not followed: a link is a file of its own size. A directory's own
                // size is never counted, so directories need no call at all.
                struct stat st;
                if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == EACCES && !searchable) {
                        out = chunk();
                        job.failure = dir_failure::not_searchable;
                        return false;
                    }
                    continue;  // gone since it was listed
                }
                searchable = true;
                is_dir = S_ISDIR(st.st_mode);
                if (!is_dir) size = static_cast<uint64_t>(st.st_size);
            }
            size_t name_len = strlen(name);
            listed_entry listed{size, static_cast<uint32_t>(out.names.size()), no_child,
                                is_dir ? attr_directory : attr_archive};
            out.names.insert(out.names.end(), name, name + name_len + 1);
            if (is_dir) {
                listed.child = static_cast<uint32_t>(out.children.size());
                out.children.push_back(
                    std::make_shared<dir_job>(job.shared_from_this(), std::string_view(name, name_len)));
            }
            out.entries.push_back(listed);
        }
        read += static_cast<size_t>(got);
        if (read >= dents_buffer_size / 2) {
            more = true;
            break;
        }
    }
    if (!searchable && !out.entries.empty()) {
        // Only subdirectories so far, which need no lstat: looking up "." asks the same
        // search permission that sizing an entry would.
        struct stat st;
        if (fstatat(fd, ".", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == EACCES) {
            out = chunk();
            job.failure = dir_failure::not_searchable;
            return false;
        }
    }
    job.listed_before = true;
    if (when == sizing::later) out.state = chunk_state::unsized;
    return more;
}

// Sizes the entries of an unsized batch of `job` (open as `fd`), leaving out those gone
// since they were listed.
void size_entries(dir_job& job, int fd, chunk& listed)
{
    size_t kept = 0;
    for (listed_entry entry : listed.entries) {
        if (entry.attrib == attr_unsized) {
            const char* name = listed.names.data() + entry.name_offset;
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                entry.attrib = attr_directory;
                entry.child = static_cast<uint32_t>(listed.children.size());
                listed.children.push_back(std::make_shared<dir_job>(job.shared_from_this(), name));
            } else {
                entry.attrib = attr_archive;
                entry.size = static_cast<uint64_t>(st.st_size);
            }
        }
        listed.entries[kept++] = entry;
    }
    listed.entries.resize(kept);
    listed.state = chunk_state::sized;
}

// What a failed open of a directory means for the report: no permission is said; a
// directory gone or replaced since it was listed just lists as empty.
dir_failure failure_of_open(int err)
{
    return (err == EACCES || err == EPERM || err == EMFILE || err == ENFILE)
               ? dir_failure::not_readable
               : dir_failure::none;
}

// --- Opens by the walk's thread -----------------------------------------------------------

// Opens `job` relative to the nearest directory above it that is open (the anchor when none
// is), one component at a time. -1 with `err` set when it cannot; EMFILE also when no base
// is open at all.
int open_below_open_ancestor(const dir_job& job, int& err)
{
    std::vector<const dir_job*> down;  // from `job` up to, not including, the open base
    std::shared_ptr<job_fd> base;
    {
        std::lock_guard<job_lock> held(lock);
        for (const dir_job* at = &job; at->parent; at = at->parent.get()) {
            down.push_back(at);
            if (at->parent->fd) {
                base = at->parent->fd;
                break;
            }
        }
        if (!base) base = anchor;
    }
    if (!base) {
        err = EMFILE;
        return -1;
    }
    int at_fd = base->get();
    host_fd step;  // the component opened last on the way down
    int fd = -1;
    for (size_t i = down.size(); i-- > 0;) {
        fd = openat(at_fd, down[i]->name.c_str(), below_start_flags);
        if (fd < 0) {
            err = errno;
            break;
        }
        if (i == 0) break;
        step.reset(fd);
        at_fd = fd;
    }
    std::lock_guard<job_lock> held(lock);
    let_go_locked(base);
    return fd;
}

// The last way down when no descriptor is left to give: through the working directory, from
// the start, holding one descriptor at a time.
int open_through_working_directory(const dir_job& job, int& err)
{
    if (anchor_path.empty() || anchor_path[0] != '/') {
        err = EMFILE;
        return -1;
    }
    std::vector<const dir_job*> down;
    for (const dir_job* at = &job; at->parent; at = at->parent.get()) down.push_back(at);
    if (chdir(anchor_path.c_str()) != 0) {
        err = errno;
        return -1;
    }
    for (size_t i = down.size(); i-- > 0;) {
        int fd = open(down[i]->name.c_str(), below_start_flags);
        if (fd < 0 || i == 0) {
            err = errno;
            return fd;
        }
        int moved = fchdir(fd);
        err = errno;
        close(fd);
        if (moved != 0) return -1;
    }
    err = ENOENT;
    return -1;
}

// Makes room for one descriptor: the outermost directory of the walk's that holds one lists
// the rest of itself into memory and closes it (its subdirectories are then opened from a
// directory further up); after them, the anchor. False when none holds one.
bool give_up_descriptor()
{
    std::unique_lock<job_lock> held(lock);
    for (const auto& job : walk_jobs) {
        if (!job->fd || job->state == job_state::listing || job->unsized > 0) continue;
        if (job->state == job_state::paused) {
            job->state = job_state::listing;
            int fd = job->fd->get();
            for (bool more = true; more;) {
                held.unlock();
                chunk listed;
                more = list_batch(*job, fd, listed);
                held.lock();
                publish_children_locked(*job, listed);
                if (!listed.entries.empty()) {
                    held_bytes += listed.bytes();
                    job->ready.push_back(std::move(listed));
                }
            }
            job->state = job_state::ended;
        }
        let_go_locked(job->fd);
        descriptor_closed_locked();
        return true;
    }
    if (anchor) {
        let_go_locked(anchor);
        descriptor_closed_locked();
        return true;
    }
    return false;
}

// Opens `job` for the walk, which has it in hand. False when it cannot be opened; its
// failure then says why.
bool walk_open(const std::shared_ptr<dir_job>& job)
{
    int err = 0;
    int fd = -1;
    for (;;) {
        fd = open_below_open_ancestor(*job, err);
        if (fd >= 0 || (err != EMFILE && err != ENFILE)) break;
        if (give_up_descriptor()) continue;
        fd = open_through_working_directory(*job, err);
        break;
    }
    std::lock_guard<job_lock> held(lock);
    if (fd >= 0) job->fd = std::make_shared<job_fd>(fd, job_fd::owner::walk);
    else job->failure = failure_of_open(err);
    settle_with_parent_locked(*job);
    return fd >= 0;
}

// --- Workers ----------------------------------------------------------------------------

// The next job for a worker, from the top of the work stack, within the cap and the
// workers' share of descriptors.
std::shared_ptr<dir_job> next_work_locked()
{
    if (held_bytes.load() >= read_ahead_cap) return nullptr;
    while (!work.empty()) {
        dir_job& top = *work.back();
        bool stale = top.state != job_state::unopened && top.state != job_state::paused;
        if (!stale && !top.fd) {
            // A directory whose parent gave its descriptor up is opened by the walk.
            stale = !top.parent || !top.parent->fd;
            if (!stale && (worker_opens_blocked || worker_fds.load() >= worker_fd_cap)) {
                workers_want_descriptor = true;
                return nullptr;
            }
        }
        std::shared_ptr<dir_job> job = std::move(work.back());
        work.pop_back();
        job->queued = false;
        if (stale) continue;
        job->state = job_state::listing;
        return job;
    }
    return nullptr;
}

// Opens `job`, which this worker has in hand, relative to its parent, and lists its first
// batch into `first` in the same turn outside the lock. False when it is not open after
// all: gone (it then ends), or no descriptor free (it goes back to wait).
bool worker_open_locked(const std::shared_ptr<dir_job>& job, std::unique_lock<job_lock>& held,
                        chunk& first, bool& more)
{
    std::shared_ptr<job_fd> at = job->parent->fd;
    ++worker_fds;
    held.unlock();
    int fd = openat(at->get(), job->name.c_str(), below_start_flags);
    int err = errno;
    if (fd >= 0) more = list_batch(*job, fd, first);
    held.lock();
    let_go_locked(at);
    if (fd >= 0) {
        job->fd = std::make_shared<job_fd>(fd, job_fd::owner::worker);
        settle_with_parent_locked(*job);
        return true;
    }
    --worker_fds;
    if (err == EMFILE || err == ENFILE) {
        worker_opens_blocked = true;
        job->state = job_state::unopened;
        queue_locked(job);
    } else {
        job->failure = failure_of_open(err);
        job->state = job_state::ended;
        settle_with_parent_locked(*job);
    }
    wake_walk_locked(*job);
    return false;
}

// Lists `job` batch by batch until it ends, lists a subdirectory (which then comes first),
// or reaches the cap.
void work_on_locked(const std::shared_ptr<dir_job>& job, std::unique_lock<job_lock>& held)
{
    chunk first;
    bool first_more = false;
    bool listed_first = !job->fd;
    if (listed_first && !worker_open_locked(job, held, first, first_more)) return;
    int fd = job->fd->get();
    for (;;) {
        chunk listed;
        bool more = first_more;
        if (listed_first) {
            listed = std::move(first);
            listed_first = false;
        } else {
            // Past its first batch a directory is large: its further batches are sized by
            // any thread, while this one reads on.
            sizing when = job->listed_before ? sizing::later : sizing::now;
            held.unlock();
            more = list_batch(*job, fd, listed, when);
            held.lock();
        }
        if (job->state == job_state::listing_dropped) {
            job->state = job_state::dropped;
            close_if_done_locked(*job);
            return;
        }
        if (listed.state == chunk_state::unsized) {
            bool read_on = more && held_bytes.load() < read_ahead_cap;
            if (more && !read_on) queue_locked(job);
            if (!listed.entries.empty()) {
                held_bytes += listed.bytes();
                uint64_t seq = job->first_seq + job->ready.size();
                job->ready.push_back(std::move(listed));
                ++job->unsized;
                to_size.emplace_back(job, seq);
                if (idle_workers > 0) work_wakes.notify_one();
            }
            if (!read_on) {
                job->state = more ? job_state::paused : job_state::ended;
                close_if_done_locked(*job);
            }
            wake_walk_locked(*job);
            if (!read_on) return;
            continue;
        }
        bool go_on = more && listed.children.empty() && held_bytes.load() < read_ahead_cap;
        if (more && !go_on) queue_locked(job);
        // The walk waits for this very batch: a chain goes on with the walk from here, rather
        // than with a hand-over at every level.
        if (walk_waits_for == job.get()) reserve_first_child_locked(listed);
        publish_children_locked(*job, listed);
        if (!listed.entries.empty()) {
            held_bytes += listed.bytes();
            job->ready.push_back(std::move(listed));
        }
        if (!go_on) {
            job->state = more ? job_state::paused : job_state::ended;
            close_if_done_locked(*job);
        }
        wake_walk_locked(*job);
        if (!go_on) return;
    }
}

// Sizes the first batch on the sizing queue that still waits for it. False when none does.
bool size_one_locked(std::unique_lock<job_lock>& held)
{
    while (!to_size.empty()) {
        std::shared_ptr<dir_job> job = std::move(to_size.front().first);
        uint64_t seq = to_size.front().second;
        to_size.pop_front();
        if (job->state == job_state::dropped || job->state == job_state::listing_dropped) continue;
        if (seq < job->first_seq || seq - job->first_seq >= job->ready.size()) continue;
        chunk& slot = job->ready[seq - job->first_seq];
        if (slot.state != chunk_state::unsized) continue;
        chunk listed = std::move(slot);
        slot = chunk();
        slot.state = chunk_state::sizing;  // the walk, needing it, waits
        pass_wake_on_locked();
        held_bytes -= listed.bytes();
        std::shared_ptr<job_fd> fd = job->fd;
        held.unlock();
        size_entries(*job, fd->get(), listed);
        held.lock();
        let_go_locked(fd);
        if (job->state == job_state::dropped || job->state == job_state::listing_dropped) return true;
        // Only this thread takes the slot out again: the walk waits for it, in place.
        held_bytes += listed.bytes();
        chunk& back = job->ready[seq - job->first_seq];
        back = std::move(listed);
        --job->unsized;
        publish_children_locked(*job, back);
        close_if_done_locked(*job);
        wake_walk_locked(*job);
        return true;
    }
    return false;
}

void* worker_main(void*)
{
    std::unique_lock<job_lock> held(lock);
    for (;;) {
        if (size_one_locked(held)) continue;
        std::shared_ptr<dir_job> job = next_work_locked();
        if (!job) {
            ++idle_workers;
            work_wakes.wait(held);
            --idle_workers;
            continue;
        }
        pass_wake_on_locked();
        work_on_locked(job, held);
    }
}

// Descriptors open now, the standard three and whatever the program inherited.
long descriptors_in_use()
{
    long count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
        return count - 1;  // the listing's own
    }
    return 3;
}

// As many workers as the cores the process may use, less the walk's own; fewer when threads
// cannot be started, none with too few descriptors to share.
void start_workers()
{
    static bool tried = false;
    if (tried || !read_ahead_enabled) return;
    tried = true;
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    if (cores < 2) return;
    rlimit limit{};
    long free_fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        free_fds = static_cast<long>(limit.rlim_cur) - descriptors_in_use();
    if (free_fds < 16) return;
    worker_fd_cap = free_fds / 2 > 16384 ? 16384 : free_fds / 2;
    // Under a limit on address space: a quarter of it for listings ahead, and a worker (its
    // stack and its share of the allocator) for every 16 MiB of it.
    size_t space = address_space_limit();
    if (read_ahead_cap > space / 4) read_ahead_cap = space / 4;
    if (static_cast<size_t>(cores - 1) > space / (16u << 20))
        cores = static_cast<int>(space / (16u << 20)) + 1;
    if (cores < 2) return;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, worker_stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Workers take no signals: those are the walk's, which may hold the terminal.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    std::lock_guard<job_lock> held(lock);
    workers_started = true;
    int started = 0;
    for (int i = 0; i < cores - 1; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, worker_main, nullptr) != 0) break;
        ++started;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    // No thread at all: the walk lists everything, as dt-serial does.
    if (started == 0) workers_started = false;
}

}  // namespace

size_t address_space_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    return static_cast<size_t>(limit.rlim_cur);
}

namespace {

std::string absolute_path(const std::string& host_path)
{
    if (!host_path.empty() && host_path[0] == '/') return host_path;
    std::string cwd(PATH_MAX, '\0');
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return std::string();
    cwd.resize(strlen(cwd.c_str()));
    return host_path == "." ? cwd : cwd + "/" + host_path;
}

}  // namespace

std::shared_ptr<dir_job> start_job(const std::string& host_path)
{
    auto job = std::make_shared<dir_job>(nullptr, host_path);
    anchor_path = absolute_path(host_path);
    // The start directory is found as the host finds it, through links if it names one.
    int fd = open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        job->failure = failure_of_open(errno);
        job->state = job_state::ended;
        return job;
    }
    job->fd = std::make_shared<job_fd>(fd, job_fd::owner::walk);
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) anchor = std::make_shared<job_fd>(copy, job_fd::owner::walk);
    start_workers();
    return job;
}

const std::string& start_host_path()
{
    static std::string path;
    std::lock_guard<job_lock> held(lock);
    if (anchor) {
        path = "/proc/self/fd/" + std::to_string(anchor->get());
    } else {
        path = anchor_path.empty() ? std::string("/") : anchor_path;
    }
    return path;
}

void enter_job(const std::shared_ptr<dir_job>& job)
{
    walk_jobs.push_back(job);
}

bool take_chunk(const std::shared_ptr<dir_job>& job, chunk& out)
{
    std::unique_lock<job_lock> held(lock);
    for (;;) {
        if (!job->ready.empty() && job->ready.front().state != chunk_state::sizing) {
            out = std::move(job->ready.front());
            job->ready.erase(job->ready.begin());
            ++job->first_seq;
            size_t bytes = out.bytes();
            size_t before = held_bytes.fetch_sub(bytes);
            if (before >= read_ahead_cap && before - bytes < read_ahead_cap && idle_workers > 0)
                work_wakes.notify_all();
            if (out.state == chunk_state::unsized) {
                // Needed now and nobody sizes it: the walk does.
                --job->unsized;
                std::shared_ptr<job_fd> fd = job->fd;
                held.unlock();
                size_entries(*job, fd->get(), out);
                held.lock();
                let_go_locked(fd);
                publish_children_locked(*job, out);
                close_if_done_locked(*job);
            }
            reserve_first_child_locked(out);
            return true;
        }
        if (!job->ready.empty() || job->state == job_state::listing) {
            // A worker lists or sizes the batch the walk needs next.
            walk_waits_for = job.get();
            uint32_t seen = walk_signal.load();
            held.unlock();
            // A small directory is listed in a few microseconds: worth a moment's spin.
            spin_briefly([seen] { return walk_signal.load(std::memory_order_relaxed) != seen; }, 50);
            held.lock();
            if (walk_signal.load() == seen) {
                walk_sleeps = true;
                walk_wakes.wait(held, [seen] { return walk_signal.load() != seen; });
                walk_sleeps = false;
            }
            walk_waits_for = nullptr;
            continue;
        }
        if (job->state != job_state::unopened && job->state != job_state::reserved &&
            job->state != job_state::paused) {
            close_if_done_locked(*job);
            if (!walk_jobs.empty() && walk_jobs.back() == job) walk_jobs.pop_back();
            return false;
        }
        // Nobody has it in hand: the walk lists this batch itself rather than wait.
        bool opened = job->fd != nullptr;
        job->state = job_state::listing;
        held.unlock();
        if (!opened) opened = walk_open(job);
        chunk listed;
        bool more = opened && list_batch(*job, job->fd->get(), listed);
        held.lock();
        if (more) queue_locked(job);
        reserve_first_child_locked(listed);
        publish_children_locked(*job, listed);
        job->state = more ? job_state::paused : job_state::ended;
        close_if_done_locked(*job);
        if (more && idle_workers > 0) work_wakes.notify_one();
        if (!listed.entries.empty()) {
            out = std::move(listed);
            return true;
        }
    }
}

dir_failure failure_of(const std::shared_ptr<dir_job>& job)
{
    std::lock_guard<job_lock> held(lock);
    return job->failure;
}

// Forgets a job the walk will never enter, and everything listed below it.
void drop_job(const std::shared_ptr<dir_job>& top)
{
    std::lock_guard<job_lock> held(lock);
    std::vector<std::shared_ptr<dir_job>> pending{top};
    while (!pending.empty()) {
        std::shared_ptr<dir_job> job = std::move(pending.back());
        pending.pop_back();
        settle_with_parent_locked(*job);
        if (job->state == job_state::listing) {
            job->state = job_state::listing_dropped;
        } else if (job->state != job_state::listing_dropped) {
            job->state = job_state::dropped;
        }
        for (chunk& listed : job->ready) {
            held_bytes -= listed.bytes();
            for (auto& child : listed.children) pending.push_back(std::move(child));
        }
        job->ready.clear();
        job->unsized = 0;
        close_if_done_locked(*job);
    }
}
