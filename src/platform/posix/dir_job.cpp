// Job records: made for each subdirectory a batch lists, and freed one at a time however
// deep a chain of them is.
#include "dir_job.h"

#include <atomic>

#include "dos_services.h"

namespace {

std::atomic<long> jobs_alive{0};

// Moves out what `job` holds of other jobs (its parent, the subdirectories of its batches),
// so that a chain deeper than any stack is freed in a loop rather than by nested destructors.
void take_links(dir_job& job, std::vector<std::shared_ptr<dir_job>>& out)
{
    for (chunk& listed : job.ready)
        for (auto& child : listed.children) out.push_back(std::move(child));
    job.ready.clear();
    if (job.parent) out.push_back(std::move(job.parent));
}

}  // namespace

dir_job::dir_job(std::shared_ptr<dir_job> up, std::string_view own_name)
    : parent(std::move(up)), name(own_name), depth(parent ? parent->depth + 1 : 0)
{
    ++jobs_alive;
}

// The links of records being freed on this thread, while the outermost of them frees them.
thread_local std::vector<std::shared_ptr<dir_job>>* doomed_here = nullptr;

dir_job::~dir_job()
{
    --jobs_alive;
    // A record freed while another is freed on this thread hands its links to that one's
    // loop, so the depth of the calls stays two whatever the depth of the chain.
    if (doomed_here) {
        take_links(*this, *doomed_here);
        return;
    }
    // Nothing to free but a parent that lives on (the count may be stale: then the parent is
    // freed from here, by a loop of its own, one call deeper).
    if (ready.empty() && (!parent || parent.use_count() > 1)) return;
    std::vector<std::shared_ptr<dir_job>> doomed;
    take_links(*this, doomed);
    doomed_here = &doomed;
    // Each link is let go as any owner would, so a record is freed only once its last owner,
    // on whatever thread, has let it go (the count's own ordering, not a look at the count).
    while (!doomed.empty()) {
        std::shared_ptr<dir_job> job = std::move(doomed.back());
        doomed.pop_back();
        job.reset();
    }
    doomed_here = nullptr;
}

long live_jobs() { return jobs_alive.load(); }

size_t job_bytes(size_t name_len)
{
    // make_shared puts the record after a 16-byte count block.
    size_t bytes = heap_size(sizeof(dir_job) + 16);
    if (name_len > 15) bytes += heap_size(name_len + 1);
    return bytes;
}

size_t job_bytes_bound() { return job_bytes(255); }

void make_children(const std::shared_ptr<dir_job>& parent, chunk& listed)
{
    // Only subdirectories without a job yet: a sized batch gets the jobs of those its sizing
    // found.
    size_t dirs = 0;
    for (const listed_entry& entry : listed.entries)
        dirs += entry.attrib == attr_directory && entry.child == no_child;
    listed.children.reserve(listed.children.size() + dirs);
    for (listed_entry& entry : listed.entries) {
        if (entry.attrib != attr_directory || entry.child != no_child) continue;
        entry.child = static_cast<uint32_t>(listed.children.size());
        std::string_view name(listed.names.data() + entry.name_offset, entry.name_len);
        listed.children.push_back(std::make_shared<dir_job>(parent, name));
        listed.child_bytes += job_bytes(listed.children.back()->name.size());
    }
}
