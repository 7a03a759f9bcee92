// The walk's listing when no worker runs (dt-serial, and dt where none could start): each
// batch is read on the walk's thread as the walk needs it, straight into the search's own
// batch, with none of the pool's bookkeeping for others (no lock turn, no work list, no
// budget, no spent batches handed on): nobody else ever touches a record.
//
// Invariants: the records keep the meaning dir_job.h gives them, so that walk_open.cpp's
// ways down and give-ups work on them as with workers: a job is claimed while it is opened
// (a give-up never lists it then), queued while it has more to list, done at its end; its
// subdirectories are counted in `unopened` as they are listed; its descriptor stays open
// while it has more to list, a subdirectory still to open or the walk keeps it
// (walk_keeps_fd), and closes as soon as none of these holds.
#include "dos_services.h"
#include "read_ahead_pool.h"
#include "walk_open.h"

void close_alone_if_done(dir_job& job)
{
    if (job.fd && job.state == job_state::done && job.unopened == 0 && !job.walk_keeps_fd)
        job.fd.reset();
}

namespace {

// Reads the next batch of `job` into `out` (empty), opening the directory first if it never
// was. False when it gave no entry.
bool list_alone(const std::shared_ptr<dir_job>& job, chunk& out)
{
    job->state = job_state::claimed;
    if (!job->fd) walk_open(job);
    job->listed_once = true;
    read_outcome got{read_end::end, 0};
    if (job->fd) {
        got = read_batch(job->fd->get(), out, job->pos, reader::walk);
        if (got.end == read_end::trouble) memory_fault();
        make_children(job, out);
    }
    if (got.end == read_end::not_searchable) job->failure = dir_failure::not_searchable;
    job->state = got.end == read_end::more ? job_state::queued : job_state::done;
    // Counted, not queued: without workers nothing is handed on (nothing is let go either).
    publish_children_locked(*job, out);
    close_alone_if_done(*job);
    return !out.entries.empty();
}

}  // namespace

bool take_alone(const std::shared_ptr<dir_job>& job, chunk& out)
{
    // The batch the walk is done with: its arrays, and the records of the subdirectories it
    // passed over (each dropped as it was passed).
    out = chunk();
    for (;;) {
        if (job->has_ready()) {
            // Listed into memory as the directory gave its descriptor up (walk_open.cpp).
            out = std::move(job->ready[job->ready_head++]);
            ++job->taken;
            if (job->ready_head == job->ready.size()) {
                job->ready.clear();
                job->ready_head = 0;
            }
            return true;
        }
        if (job->state == job_state::done) break;
        if (list_alone(job, out)) return true;
    }
    // The end of the directory: the walk leaves it.
    job->walk_keeps_fd = false;
    close_alone_if_done(*job);
    if (!walk_jobs.empty() && walk_jobs.back() == job) {
        walk_jobs.pop_back();
        walk_level_left();
        if (walk_jobs.empty()) {
            pool_guard held;
            forget_working_directory_locked();
        }
    }
    return false;
}
