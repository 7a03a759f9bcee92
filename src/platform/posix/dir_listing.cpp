// Listing directories in chunks, by the walk's thread or ahead of it by worker threads.
#include "dir_listing.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "dos_services.h"

// A job's own lock guards its listing state; the lock of the queue guards only the queue.
// The walk's thread takes just the job's lock, which no more than one worker shares, so the
// walk is never held up by the traffic of the workers among themselves.
struct dir_job : std::enable_shared_from_this<dir_job> {
    std::vector<uint32_t> key;         // position in the walk's order: child indices from the top
    std::shared_ptr<dir_job> parent;   // null for the start of a walk
    std::string name;                  // within the parent; the whole host path at the start
    uint32_t children_seen = 0;        // touched only by the one thread that lists it
    // Set only by the thread that lists it, but read by the workers' scan of the queue too.
    std::atomic<bool> opened{false};

    std::mutex lock;
    std::shared_ptr<host_fd> fd;       // once opened; children open relative to it while it lasts
    std::vector<chunk> ready;          // listed, not yet taken by the walk (rarely more than one)
    bool at_end = false;               // nothing more to list
    bool busy = false;                 // a thread is listing it right now
    bool dropped = false;
    bool walk_waits = false;

    bool queued = false;               // guarded by the queue's lock
};

size_t chunk::bytes() const
{
    return entries.capacity() * sizeof(listed_entry) + names.capacity() +
           children.capacity() * (sizeof(dir_job) + sizeof(std::shared_ptr<dir_job>));
}

namespace {

// Listings ahead of the walk may hold this much; a chunk is one getdents64 batch, so a
// directory of a million entries is listed and taken a batch at a time within the cap.
constexpr size_t read_ahead_cap = 64u << 20;
constexpr size_t dents_buffer_size = 32 * 1024;

struct job_order {
    bool operator()(const std::shared_ptr<dir_job>& a, const std::shared_ptr<dir_job>& b) const
    {
        return a->key < b->key;
    }
};

std::mutex queue_lock;
std::condition_variable work_ready;
std::set<std::shared_ptr<dir_job>, job_order> queue;  // waiting to be listed, walk order first
int idle_workers = 0;
uint32_t next_start = 0;
bool workers_started = false;

std::condition_variable chunk_ready;  // only the walk's thread waits on it, under a job's lock
std::atomic<size_t> buffered_bytes{0};

// Descriptors that workers opened and that are still held, and how many they may hold: half
// of those free when the workers start. The other half stays the walk's, and the walk can
// always make room in its own chain, so it never runs short because of read-ahead.
std::atomic<long> worker_fds{0};
long worker_fd_cap = 0;

bool reserve_worker_fd()
{
    if (worker_fds.fetch_add(1) < worker_fd_cap) return true;
    --worker_fds;
    return false;
}

struct worker_fd : host_fd {
    explicit worker_fd(int fd) : host_fd(fd) {}
    worker_fd(const worker_fd&) = delete;
    worker_fd& operator=(const worker_fd&) = delete;
    ~worker_fd() { --worker_fds; }
};

// Owns `fd`; a worker's descriptor hands its reservation back when it closes.
std::shared_ptr<host_fd> own_fd(int fd, bool reserved)
{
    if (fd < 0) {
        if (reserved) --worker_fds;
        return nullptr;
    }
    if (reserved) return std::make_shared<worker_fd>(fd);
    return std::make_shared<host_fd>(fd);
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

// The whole host path of `job`, for when its parent's descriptor has been given up.
std::string host_path_of(const dir_job& job)
{
    if (!job.parent) return job.name;
    std::string path = host_path_of(*job.parent);
    if (path.empty() || path.back() != '/') path += '/';
    return path + job.name;
}

// over_cap: a worker may not open another directory now; short_of_descriptors: the system
// has none left.
enum class listing { listed, ended, over_cap, short_of_descriptors };

listing open_job(dir_job& job, bool by_worker)
{
    if (job.opened) return listing::listed;
    if (by_worker && !reserve_worker_fd()) return listing::over_cap;
    std::shared_ptr<host_fd> parent_fd;
    {
        std::lock_guard<std::mutex> held(job.parent->lock);
        parent_fd = job.parent->fd;
    }
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = parent_fd ? openat(parent_fd->get(), job.name.c_str(), flags)
                       : open(host_path_of(job).c_str(), flags);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        if (by_worker) --worker_fds;
        return listing::short_of_descriptors;
    }
    job.opened = true;
    std::lock_guard<std::mutex> held(job.lock);
    job.fd = own_fd(fd, by_worker);
    return listing::listed;
}

// Lists the next getdents64 batch of `job` into `out`. A directory that cannot be opened
// (gone, renamed, no permission) or read ends at once: it lists as empty.
listing list_chunk(dir_job& job, chunk& out, bool by_worker = false)
{
    listing opened = open_job(job, by_worker);
    if (opened != listing::listed) return opened;
    // Only the thread that lists a job gives up its descriptor, so it may read it unlocked.
    if (!job.fd) return listing::ended;
    thread_local char dents[dents_buffer_size];
    long got = syscall(SYS_getdents64, job.fd->get(), dents, sizeof dents);
    if (got <= 0) return listing::ended;
    // Every entry takes at least 24 bytes of the batch, and its name fewer than its record.
    out.entries.reserve(static_cast<size_t>(got) / 24);
    out.names.reserve(static_cast<size_t>(got));

    struct linux_dirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
        char d_name[];
    };
    for (long pos = 0; pos < got;) {
        auto* entry = reinterpret_cast<linux_dirent64*>(dents + pos);
        pos += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

        bool is_dir = entry->d_type == DT_DIR;
        uint64_t size = 0;
        if (!is_dir) {
            // Links are not followed: a link is a file of its own size. A directory's own
            // size is never counted, so directories need no call at all.
            struct stat st;
            if (fstatat(job.fd->get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
            if (!is_dir) size = static_cast<uint64_t>(st.st_size);
        }
        size_t name_len = strlen(name);
        listed_entry listed{size, static_cast<uint32_t>(out.names.size()), no_child,
                            is_dir ? attr_directory : attr_archive};
        out.names.insert(out.names.end(), name, name + name_len + 1);
        if (is_dir) {
            auto child = std::make_shared<dir_job>();
            child->parent = job.shared_from_this();
            child->name.assign(name, name_len);
            if (read_ahead_enabled) {
                child->key = job.key;
                child->key.push_back(job.children_seen++);
            }
            listed.child = static_cast<uint32_t>(out.children.size());
            out.children.push_back(std::move(child));
        }
        out.entries.push_back(listed);
    }
    return listing::listed;
}

void enqueue_locked(const std::shared_ptr<dir_job>& job)
{
    if (job->queued) return;
    job->queued = true;
    queue.insert(job);
    if (idle_workers > 0) work_ready.notify_one();
}

// Makes a freshly listed chunk's subdirectories, and the rest of `job` when there is more
// of it, work for the workers.
void publish(const std::shared_ptr<dir_job>& job, const chunk& listed, bool more)
{
    buffered_bytes += listed.bytes();
    if (!read_ahead_enabled) return;
    std::lock_guard<std::mutex> held(queue_lock);
    for (const auto& child : listed.children) enqueue_locked(child);
    if (more) enqueue_locked(job);
}

}  // namespace

// Forgets a job the walk will never enter, and everything listed below it.
void drop_job(const std::shared_ptr<dir_job>& top)
{
    std::vector<std::shared_ptr<dir_job>> pending{top};
    while (!pending.empty()) {
        std::shared_ptr<dir_job> job = std::move(pending.back());
        pending.pop_back();
        std::lock_guard<std::mutex> held(job->lock);
        if (job->dropped) continue;
        job->dropped = true;
        job->at_end = true;
        for (auto& listed : job->ready) {
            buffered_bytes -= listed.bytes();
            pending.insert(pending.end(), listed.children.begin(), listed.children.end());
        }
        job->ready.clear();
    }
}

namespace {

// The walk's thread waits, under the job's lock, until no worker is listing `job`.
void wait_while_busy(dir_job& job, std::unique_lock<std::mutex>& held)
{
    while (job.busy) {
        job.walk_waits = true;
        chunk_ready.wait(held);
        job.walk_waits = false;
    }
}

// The jobs the walk is in, outermost first: each keeps its descriptor while it lasts, so a
// tree deeper than the descriptor limit needs some of them given up.
std::vector<std::shared_ptr<dir_job>> walk_jobs;

// Makes room for one descriptor: the outermost job of the walk that still holds one lists
// the rest of its directory now, into memory, and closes it. Its children are then opened
// by their whole path. False when no job of the walk's has a descriptor to give.
bool give_up_outer_descriptor(const std::shared_ptr<dir_job>& innermost)
{
    for (const auto& job : walk_jobs) {
        if (job == innermost) break;
        std::unique_lock<std::mutex> held(job->lock);
        wait_while_busy(*job, held);
        if (!job->fd) continue;
        if (!job->at_end) {
            job->busy = true;
            held.unlock();
            for (chunk listed; list_chunk(*job, listed) == listing::listed; listed = chunk()) {
                publish(job, listed, false);
                std::lock_guard<std::mutex> again(job->lock);
                job->ready.push_back(std::move(listed));
            }
            held.lock();
        }
        job->at_end = true;
        job->busy = false;
        job->fd.reset();
        return true;
    }
    return false;
}

// The next job for a worker, walk order first, within the cap and the descriptors.
std::shared_ptr<dir_job> next_work_locked()
{
    if (buffered_bytes.load() >= read_ahead_cap) return nullptr;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if ((*it)->opened || worker_fds.load() < worker_fd_cap) {
            auto job = *it;
            queue.erase(it);
            job->queued = false;
            return job;
        }
    }
    return nullptr;
}

// Lists `job` chunk by chunk until it ends, the cap is reached, or something earlier in the
// walk's order comes up.
void work_on(const std::shared_ptr<dir_job>& job)
{
    {
        std::lock_guard<std::mutex> held(job->lock);
        if (job->busy || job->at_end) return;
        job->busy = true;
    }
    for (;;) {
        chunk listed;
        listing result = list_chunk(*job, listed, true);
        if (result == listing::over_cap || result == listing::short_of_descriptors) {
            {
                std::lock_guard<std::mutex> held(job->lock);
                job->busy = false;
                if (job->walk_waits) chunk_ready.notify_one();
            }
            // Over the workers' share it waits its turn again; with none left at all it is
            // the walk's thread's, which can make room by giving up outer descriptors.
            if (result == listing::over_cap) {
                std::lock_guard<std::mutex> held(queue_lock);
                enqueue_locked(job);
            }
            return;
        }
        std::vector<std::shared_ptr<dir_job>> children = listed.children;
        bool go_on = false;
        {
            std::lock_guard<std::mutex> held(job->lock);
            if (job->dropped || result == listing::ended) {
                job->at_end = true;
                job->busy = false;
                if (job->walk_waits) chunk_ready.notify_one();
                return;
            }
            buffered_bytes += listed.bytes();
            job->ready.push_back(std::move(listed));
            go_on = buffered_bytes.load() < read_ahead_cap;
            if (!go_on) job->busy = false;
            if (job->walk_waits) chunk_ready.notify_one();
        }
        std::lock_guard<std::mutex> held(queue_lock);
        for (const auto& child : children) enqueue_locked(child);
        if (go_on && !queue.empty() && job_order()(*queue.begin(), job)) {
            std::lock_guard<std::mutex> again(job->lock);
            job->busy = false;
            go_on = false;
        }
        if (!go_on) {
            enqueue_locked(job);
            return;
        }
    }
}

void worker()
{
    for (;;) {
        std::shared_ptr<dir_job> job;
        {
            std::unique_lock<std::mutex> held(queue_lock);
            while (!(job = next_work_locked())) {
                ++idle_workers;
                if (queue.empty() || buffered_bytes.load() >= read_ahead_cap) {
                    work_ready.wait(held);
                } else {
                    // Short of descriptors: they come back without a notice, so look again soon.
                    work_ready.wait_for(held, std::chrono::milliseconds(5));
                }
                --idle_workers;
            }
        }
        work_on(job);
    }
}

void start_workers()
{
    if (workers_started || !read_ahead_enabled) return;
    workers_started = true;
    cpu_set_t cpus;
    int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    if (count < 2) return;
    rlimit limit{};
    long free_fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        free_fds = static_cast<long>(limit.rlim_cur) - descriptors_in_use();
    worker_fd_cap = free_fds > 0 ? free_fds / 2 : 0;
    if (worker_fd_cap > 16384) worker_fd_cap = 16384;
    // The threads run until the process exits; exit_process never returns to destructors.
    for (int i = 0; i < count; ++i) std::thread(worker).detach();
}

}  // namespace

std::shared_ptr<dir_job> start_job(const std::string& host_path)
{
    auto fd = own_fd(open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), false);
    if (!fd) return nullptr;
    auto job = std::make_shared<dir_job>();
    job->name = host_path;
    job->fd = std::move(fd);
    job->opened = true;
    job->key.push_back(next_start++);
    start_workers();
    return job;
}

void enter_job(const std::shared_ptr<dir_job>& job)
{
    walk_jobs.push_back(job);
}

bool take_chunk(const std::shared_ptr<dir_job>& job, chunk& out)
{
    std::unique_lock<std::mutex> held(job->lock);
    for (;;) {
        if (!job->ready.empty()) {
            out = std::move(job->ready.front());
            job->ready.erase(job->ready.begin());
            return true;
        }
        if (job->busy) {
            wait_while_busy(*job, held);
            continue;
        }
        if (job->at_end) {
            job->fd.reset();
            if (!walk_jobs.empty() && walk_jobs.back() == job) walk_jobs.pop_back();
            return false;
        }
        // Nobody has it in hand: the walk lists this chunk itself rather than wait.
        job->busy = true;
        held.unlock();
        chunk listed;
        listing result = list_chunk(*job, listed);
        while (result == listing::short_of_descriptors && give_up_outer_descriptor(job))
            result = list_chunk(*job, listed);
        held.lock();
        job->busy = false;
        if (result != listing::listed) {
            // Out of descriptors with none left to give up, it lists as empty like any
            // directory that cannot be opened.
            job->at_end = true;
            continue;
        }
        held.unlock();
        publish(job, listed, true);
        out = std::move(listed);
        return true;
    }
}

void release_chunk(chunk& done)
{
    size_t bytes = done.bytes();
    if (bytes == 0) return;
    size_t before = buffered_bytes.fetch_sub(bytes);
    done = chunk();
    if (before >= read_ahead_cap && before - bytes < read_ahead_cap) {
        std::lock_guard<std::mutex> held(queue_lock);
        if (idle_workers > 0) work_ready.notify_all();
    }
}
