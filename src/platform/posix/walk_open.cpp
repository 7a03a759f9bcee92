// Opening directories on the walk's thread, short of descriptors included.
//
// Invariants: every directory below the start is opened relative to an open directory, one
// name at a time, with O_NOFOLLOW and O_DIRECTORY, so no link can redirect the walk and no
// call needs a long path; a way down through directories whose descriptors were closed
// checks the last of them, the parent of the directory opened, against its identity (device
// and inode), and each one above it whose identity is known: a directory that is not the one
// walked ends the run (tree_changed_fault), never a figure of another tree or a part lost in
// silence. That parent is always known: a directory with a subdirectory still to open keeps
// its descriptor until the walk, short of one, gives it up, and records its identity then
// (the start's is recorded as it opens; one still open is asked through its descriptor
// before a way through the working directory). The walk
// never waits for a descriptor: short of one it gives one up (the outermost directory it is
// in lists the rest of itself into memory and closes; then the start's own), and with none
// left to give it goes down from the start through the working directory, holding one
// descriptor at a time.
#include "walk_open.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "dos_services.h"
#include "host_fd.h"
#include "read_ahead_pool.h"

namespace {

constexpr int below_start_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The start of the walk: a descriptor kept as the base of the opens below it (when every
// directory between has given its own up) and for the free space, and its absolute path.
std::shared_ptr<dir_fd> anchor;
std::string anchor_path;

bool is_short(int err) { return err == EMFILE || err == ENFILE; }

// How many of the outermost jobs of the walk have given their descriptors up for good (a job
// the walk is in never gets one back): neither a way down nor the next give-up looks at them
// again, so a walk short of descriptors costs the same at any depth.
size_t given_up = 0;

// What a failed open of a directory means for the report: no permission is said; a
// directory gone or replaced since it was listed just lists as empty.
dir_failure failure_of_open(int err)
{
    return (err == EACCES || err == EPERM || is_short(err)) ? dir_failure::not_readable
                                                            : dir_failure::none;
}

// Records the identity of `job`, open as `fd`. A way down only passes through directories
// whose descriptors closed while the walk was inside them. Walking alone, the walk keeps the
// descriptor of each directory of its first kept_levels levels until it leaves it
// (walk_keeps_fd) unless it gives it up, and asks this then; below them a descriptor closes
// when the directory's last subdirectory opens, so the walk asks this of a directory when it
// opens a subdirectory of it. A directory without subdirectories, most of any tree, and one
// of the upper levels cost no call for it. With workers only a directory given up records
// it (the one a way down must know, see above): no open costs a call for it.
constexpr uint32_t kept_levels = 128;

void remember_identity(dir_job& job, int fd)
{
    if (job.identity_known) return;
    struct stat st;
    if (unless_interrupted([&] { return fstat(fd, &st); }) != 0) {
        // Unknown, a way down through it cannot be checked and ends the run as a changed tree.
        if (errno == ENOMEM) memory_fault();
        return;
    }
    job.dev = st.st_dev;
    job.ino = st.st_ino;
    job.identity_known = true;
}

// A directory on the way down, open as `fd`, must be the one the walk entered; one above
// the last whose identity was never recorded (a worker opened it, and it closed once its
// subdirectories were open) is passed, since the last one's check alone decides which
// directory is opened. (Closed before the run ends: the exit may need a descriptor of its
// own.)
void check_identity(host_fd& fd, const dir_job& job, bool last)
{
    if (!last && !job.identity_known) return;
    struct stat st;
    bool known = unless_interrupted([&] { return fstat(fd.get(), &st); }) == 0;
    int err = errno;
    if (known && job.identity_known && st.st_dev == job.dev && st.st_ino == job.ino) return;
    fd.reset();
    if (!known && err == ENOMEM) memory_fault();
    tree_changed_fault();
}

// A directory the walk entered before could not be opened again on the way down: short of
// descriptors or memory is said as such (EMFILE goes back to the caller), anything else
// means it is gone or replaced.
int reentry_failed(int err)
{
    if (err == ENOMEM) memory_fault();
    if (!is_short(err)) tree_changed_fault();
    return -1;
}

// The jobs from `job` up to, not including, the first whose parent is open (or the start).
// The list is the walk thread's own, kept from call to call so that an open costs no
// allocation.
const std::vector<const dir_job*>& way_down(const dir_job& job, std::shared_ptr<dir_fd>& base)
{
    static std::vector<const dir_job*> down;
    down.clear();
    pool_guard held;
    for (const dir_job* at = &job; at->parent; at = at->parent.get()) {
        down.push_back(at);
        if (at->parent->depth < given_up) break;  // nothing open further up
        if (at->parent->fd) {
            base = at->parent->fd;
            return down;
        }
    }
    base = down.back()->parent->parent ? nullptr : anchor;
    return down;
}

// Opens `job` relative to the nearest directory above it that is open (the start's own
// descriptor when none is). -1 with `err` set when it cannot; EMFILE also when nothing
// above it is open at all.
int open_below_open_ancestor(const dir_job& job, int& err)
{
    std::shared_ptr<dir_fd> base;
    const std::vector<const dir_job*>& down = way_down(job, base);
    if (!base) {
        err = EMFILE;
        return -1;
    }
    int at_fd = base->get();
    host_fd step;  // the directory opened last on the way down
    for (size_t i = down.size(); i-- > 1;) {
        int fd = unless_interrupted([&] { return openat(at_fd, down[i]->name.c_str(), below_start_flags); });
        if (fd < 0) {
            err = errno;
            step.reset();
            base.reset();
            return reentry_failed(err);
        }
        step.reset(fd);
        check_identity(step, *down[i], i == 1);
        at_fd = fd;
    }
    int fd = unless_interrupted([&] { return openat(at_fd, job.name.c_str(), below_start_flags); });
    err = errno;
    return fd;
}

// Where the working directory is, once the walk has gone down through it: the job of that
// directory, checked on the way there. The next way down starts from it (up through ".." to
// the nearest directory shared with the target, then down), so a walk short of descriptors
// costs a few calls per directory on any shape, not a way down from the start each time.
std::shared_ptr<dir_job> cwd_job;

// Steps the working directory into `to`'s directory by `how` ("..", or its name), which must
// then be `to` (checked where its identity is known, and always when it is `last`, the parent
// of the directory to open). False when short of a descriptor even for that.
bool step_working_directory(const char* how, const std::shared_ptr<dir_job>& to, const dir_job* last)
{
    int fd = unless_interrupted([&] { return open(how, below_start_flags); });
    if (fd < 0) return reentry_failed(errno) == 0;
    host_fd step(fd);
    check_identity(step, *to, to.get() == last);
    if (fchdir(fd) != 0) {
        int err = errno;
        step.reset();
        return reentry_failed(err) == 0;
    }
    cwd_job = to;
    return true;
}

// The last way down when no descriptor is left to give: through the working directory,
// holding one descriptor at a time. -1 with `err` set when short of one even so.
int open_through_working_directory(const std::shared_ptr<dir_job>& job, int& err)
{
    // The last step, into the parent, is always checked. A parent that keeps its descriptor
    // (a worker has it in hand, so it was not given up) has not recorded its identity with
    // workers running: it is read from that descriptor now.
    dir_job& parent = *job->parent;
    if (!parent.identity_known) {
        std::shared_ptr<dir_fd> open_parent;
        {
            pool_guard held;
            open_parent = parent.fd;
        }
        if (open_parent) remember_identity(parent, open_parent->get());
    }
    if (!cwd_job) {
        if (anchor_path.empty() || anchor_path[0] != '/') {
            err = EMFILE;
            return -1;
        }
        if (chdir(anchor_path.c_str()) != 0) return reentry_failed(err = errno);
        std::shared_ptr<dir_job> start = job;
        while (start->parent) start = start->parent;
        struct stat st;
        if (stat(".", &st) != 0 || !start->identity_known || st.st_dev != start->dev ||
            st.st_ino != start->ino)
            tree_changed_fault();
        cwd_job = start;
    }
    // Up from where the working directory is to the nearest directory it shares with the
    // target's parent, then down from there: a few steps on a depth-first walk.
    std::vector<std::shared_ptr<dir_job>> down;
    std::shared_ptr<dir_job> up = cwd_job;
    for (std::shared_ptr<dir_job> at = job->parent; at != up;) {
        if (at->depth >= up->depth) {
            down.push_back(at);
            at = at->parent;
        } else {
            up = up->parent;
        }
    }
    err = EMFILE;
    while (cwd_job != up)
        if (!step_working_directory("..", cwd_job->parent, job->parent.get())) return -1;
    for (size_t i = down.size(); i-- > 0;)
        if (!step_working_directory(down[i]->name.c_str(), down[i], job->parent.get())) return -1;
    int fd = unless_interrupted([&] { return open(job->name.c_str(), below_start_flags); });
    err = errno;
    return fd;
}

// Makes room for one descriptor: the outermost directory of the walk's that holds one lists
// the rest of itself into memory and lets it go (its subdirectories are then opened from a
// directory further up); after them, the start's own. False when none holds one.
bool give_up_descriptor()
{
    pool_guard held;
    // The innermost is the one being opened: only those outside it were open before.
    while (given_up + 1 < walk_jobs.size() && !walk_jobs[given_up]->fd) ++given_up;
    for (size_t i = given_up; i < walk_jobs.size(); ++i) {
        const std::shared_ptr<dir_job>& job = walk_jobs[i];
        if (!job->fd || job->state == job_state::claimed || job->unsized > 0) continue;
        if (job->state == job_state::queued) {
            job->state = job_state::claimed;
            withdraw_locked(*job);
            std::shared_ptr<dir_fd> fd = job->fd;
            for (bool more = true; more;) {
                held.unlock();
                chunk listed;
                read_outcome got = read_batch(fd->get(), listed, job->pos, reader::walk);
                if (got.end == read_end::trouble) memory_fault();
                make_children(job, listed);
                held.lock();
                if (got.end == read_end::not_searchable) job->failure = dir_failure::not_searchable;
                publish_children_locked(*job, listed);
                if (!listed.entries.empty()) job->ready.push_back(std::move(listed));
                more = got.end == read_end::more;
            }
            job->state = job_state::done;
            let_go_locked(fd);
        }
        remember_identity(*job, job->fd->get());
        let_go_locked(job->fd);
        return true;
    }
    if (anchor) {
        let_go_locked(anchor);
        return true;
    }
    return false;
}

// Settles the open of `job` (`fd`, or -1 with `err`) when no worker runs: what walk_open's
// end does under the lock, with the parent's descriptor let go at once when it is done with
// (a parent the walk is in is never claimed while its subdirectory opens).
std::shared_ptr<dir_fd> opened_alone(dir_job& job, int fd, int err)
{
    if (fd < 0 && err == ENOMEM) memory_fault();
    std::shared_ptr<dir_fd> own;
    if (fd >= 0) {
        own = std::make_shared<dir_fd>(fd, fd_owner::walk);
        job.fd = own;
        job.walk_keeps_fd = job.depth < kept_levels;
    } else {
        job.failure = failure_of_open(err);
    }
    if (job.awaited) {
        job.awaited = false;
        --job.parent->unopened;
        close_alone_if_done(*job.parent);
    }
    return own;
}

std::string absolute_path(const std::string& host_path)
{
    if (!host_path.empty() && host_path[0] == '/') return host_path;
    std::string cwd(PATH_MAX, '\0');
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return std::string();
    cwd.resize(strlen(cwd.c_str()));
    return host_path == "." ? cwd : cwd + "/" + host_path;
}

}  // namespace

std::shared_ptr<dir_fd> walk_open(const std::shared_ptr<dir_job>& job)
{
    // With workers, only a directory given up records its identity (see remember_identity).
    // Alone, the walk takes the parent's now unless the parent keeps its descriptor; one that
    // has given it up recorded its identity then.
    // No worker runs then (none ever starts after the first open), so the walk's thread alone
    // touches the parent's record: no lock turn is needed to look at it.
    bool workers = workers_running();
    if (!workers && job->parent) {
        dir_job& parent = *job->parent;
        if (!parent.identity_known && !parent.walk_keeps_fd && parent.fd)
            remember_identity(parent, parent.fd->get());
        // The common case, alone: the parent is open, so the directory opens relative to it
        // (the way down is that one step), and nobody shares the records.
        if (parent.fd && parent.depth >= given_up) {
            int fd = unless_interrupted([&] { return openat(parent.fd->get(), job->name.c_str(), below_start_flags); });
            int err = errno;
            if (fd >= 0 || !is_short(err)) return opened_alone(*job, fd, err);
        }
    }
    int err = 0;
    int fd = -1;
    for (;;) {
        fd = open_below_open_ancestor(*job, err);
        if (fd >= 0 || !is_short(err)) break;
        if (give_up_descriptor()) continue;
        fd = open_through_working_directory(job, err);
        break;
    }
    if (fd < 0 && err == ENOMEM) memory_fault();
    std::shared_ptr<dir_fd> own = fd >= 0 ? std::make_shared<dir_fd>(fd, fd_owner::walk) : nullptr;
    pool_guard held;
    if (own) {
        job->fd = own;
        // Many open descriptors make every open and close dearer: a deep path keeps only its
        // upper levels'.
        if (!workers) job->walk_keeps_fd = job->depth < kept_levels;
    } else {
        job->failure = failure_of_open(err);
    }
    settle_with_parent_locked(*job);
    return own;
}

void forget_working_directory_locked() { let_go_locked(cwd_job); }

void walk_level_left()
{
    if (given_up > walk_jobs.size()) given_up = walk_jobs.size();
}

std::shared_ptr<dir_job> start_job(const std::string& host_path)
{
    auto job = std::make_shared<dir_job>(nullptr, host_path);
    anchor_path = absolute_path(host_path);
    // The start directory is found as the host finds it, through links if it names one.
    int fd = unless_interrupted([&] { return open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    struct stat st{};
    if (fd >= 0 && unless_interrupted([&] { return fstat(fd, &st); }) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        int err = errno;
        if (err == ENOMEM) memory_fault();
        // Found a moment ago (resolve_host_path), gone now: the tree changed, and an empty
        // report would pass for its figure.
        if (failure_of_open(err) == dir_failure::none) tree_changed_fault();
        job->failure = failure_of_open(err);
        job->state = job_state::done;
        return job;
    }
    job->dev = st.st_dev;
    job->ino = st.st_ino;
    job->identity_known = true;
    job->fd = std::make_shared<dir_fd>(fd, fd_owner::walk);
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) anchor = std::make_shared<dir_fd>(copy, fd_owner::walk);
    start_workers();
    return job;
}

const std::string& start_host_path()
{
    static std::string path;
    pool_guard held;
    if (anchor) {
        path = "/proc/self/fd/" + std::to_string(anchor->get());
    } else {
        path = anchor_path.empty() ? std::string("/") : anchor_path;
    }
    return path;
}
