// Find first / find next over the host's directories, served from their listings. The core
// keeps to the search order that dos_services.h states (searches nest; a child's search is
// the subdirectory its parent returned last; find_next only on the innermost record), so the
// searches live on a stack, and every breach of that order is a loud search_order_fault().
#include <cstring>
#include <string>
#include <vector>

#include "dir_job.h"
#include "dir_listing.h"
#include "dos_services.h"
#include "host_fd.h"
#include "prefetch.h"
#include "read_ahead_pool.h"

const char* walk_stack_floor = nullptr;

namespace {

struct open_search {
    std::shared_ptr<dir_job> job;
    uint64_t id = 0;
    chunk current;
    size_t next = 0;
    size_t path_len = 0;                  // of this directory's DOS path within search_path
    const char* last_name = nullptr;      // the entry returned last; lives in `current`
    size_t last_name_len = 0;
    // Its job when it is a directory, until entered: an index into current.children, so that
    // the record, written on another core, is touched only when the walk enters or drops it.
    uint32_t last_child = no_child;
};

std::vector<open_search> searches;
std::string search_path;  // DOS path of the innermost search
uint64_t last_search_id = 0;

// The walk goes one level deeper per search: refuse, with a planned message, a level the
// stack the walk runs on could not hold.
void check_stack()
{
    // The frame itself, not a local: a sanitizer may keep locals elsewhere.
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (walk_stack_floor != nullptr && here < walk_stack_floor) memory_fault();
}

constexpr char search_suffix[] = "\\*.*";

// The length of the directory part of `pattern` when it names the subdirectory that the
// innermost search returned last (its search's directory, "\\", its name, then "\\*.*"), the
// one pattern the walk gives below the start; 0 when it names another or cannot be told so
// cheaply. Compared as it stands, the pattern is read once, not measured first; every
// comparison stops at the pattern's end (search_path holds no terminator within its
// length), so nothing is read past it whatever buffer it came in.
size_t names_last_child(const char* pattern)
{
    const open_search& parent = searches.back();
    if (parent.last_child == no_child) return 0;
    size_t at = parent.path_len;
    if (strncmp(pattern, search_path.data(), at) != 0 || pattern[at] != '\\') return 0;
    ++at;
    if (strncmp(pattern + at, parent.last_name, parent.last_name_len) != 0) return 0;
    at += parent.last_name_len;
    // The terminator too: the pattern ends there. Byte by byte, each test stopping the next
    // at a pattern's end.
    for (size_t i = 0; i < sizeof search_suffix; ++i)
        if (pattern[at + i] != search_suffix[i]) return 0;
    return at;
}

// Whether `dir` (a pattern's directory part, measured) names the subdirectory that the
// innermost search returned last.
bool is_last_child(std::string_view dir)
{
    const open_search& parent = searches.back();
    if (parent.last_child == no_child) return false;
    std::string_view name(parent.last_name, parent.last_name_len);
    return dir.size() == parent.path_len + 1 + name.size() &&
           dir.compare(0, parent.path_len, search_path, 0, parent.path_len) == 0 &&
           dir[parent.path_len] == '\\' && dir.substr(parent.path_len + 1) == name;
}

// The job of the subdirectory that the innermost search returned last, which the pattern
// names.
std::shared_ptr<dir_job> take_last_child()
{
    open_search& parent = searches.back();
    uint32_t child = parent.last_child;
    parent.last_child = no_child;
    // With workers, a copy: the batch's own reference keeps the record alive past the
    // walk's, so it is freed with the batch, by a worker where one frees spent batches, not
    // on the walk's thread (with many cores the walk is the bound, and freeing a record
    // another thread allocated costs it dear). Alone, or under a limit on address space,
    // moved out: a record goes as its search ends, not with its parent's batch, which along
    // a deep path would keep every sibling walked before, beyond the budget's count.
    if (walk_frees_records()) return std::move(parent.current.children[child]);
    return parent.current.children[child];
}

// How many entries ahead of the one returned the walk asks for the next names and jobs: the
// batch was written on another core, and a miss asked for early overlaps the work between.
constexpr size_t prefetch_distance = 4;

// The whole record of a subdirectory's job, with the shared count that make_shared keeps
// just before it: the walk touches most of it when it enters the directory.
void prefetch_record(const dir_job* job)
{
    const char* from = reinterpret_cast<const char*>(job) - 16;
    for (size_t at = 0; at < sizeof(dir_job) + 16; at += 64) prefetch_line(from + at);
}

void prefetch_ahead(const open_search& search)
{
    const std::vector<listed_entry>& entries = search.current.entries;
    // The next entry's job is entered as soon as the walk of the one returned now is over: in
    // a tree of small directories a few microseconds from now, long after the batch that made
    // the record, whose lines have left the cache since, while the distance below is too far
    // ahead to keep them there.
    if (search.next < entries.size() && entries[search.next].child != no_child)
        prefetch_record(search.current.children[entries[search.next].child].get());
    size_t ahead = search.next + prefetch_distance;
    if (ahead >= entries.size()) return;
    const listed_entry& entry = entries[ahead];
    prefetch_line(search.current.names.data() + entry.name_offset);
    if (entry.child != no_child) prefetch_line(search.current.children[entry.child].get());
    if (ahead + prefetch_distance < entries.size())
        prefetch_line(&entries[ahead + prefetch_distance]);
}

// Fills `rec` from the next entry of the innermost search; false at its end, which closes it.
bool next_entry(find_record& rec)
{
    open_search& search = searches.back();
    // A subdirectory passed over without a search of its own is never walked.
    if (search.last_child != no_child) drop_job(search.current.children[search.last_child]);
    search.last_child = no_child;
    search.last_name = nullptr;

    while (search.next >= search.current.entries.size()) {
        search.next = 0;  // take_chunk lets the spent batch go
        if (!take_chunk(search.job, search.current)) {
            searches.pop_back();
            search_path.resize(searches.empty() ? 0 : searches.back().path_len);
            if (searches.empty()) walk_finished();
            return false;
        }
    }
    const listed_entry& entry = search.current.entries[search.next++];
    const char* name = search.current.names.data() + entry.name_offset;
    prefetch_ahead(search);
    rec.name = name;
    rec.attrib = entry.attrib;
    rec.size = entry.size;
    search.last_name = name;
    search.last_name_len = entry.name_len;
    search.last_child = entry.child;
    return true;
}

// One line on standard error, from run control, for a directory that counts as empty because
// it could not be listed, or listed but not searched.
void report_failure(dir_failure failure, std::string_view dir)
{
    if (failure == dir_failure::none) return;
    std::string text(dir);
    report_dir_trouble(failure == dir_failure::not_readable ? dir_trouble::not_readable
                                                            : dir_trouble::not_searchable,
                       text.c_str());
}

bool is_live(uint64_t id)
{
    for (const open_search& search : searches)
        if (search.id == id) return true;
    return false;
}

}  // namespace

bool find_first(const char* pattern, uint8_t, find_record& rec)
{
    check_stack();
    // The pattern's last component is always "*.*": every entry of the directory before it.
    // The walk's own text for that directory ("C:" for the root of C:) is what its children's
    // paths extend; the path opened keeps the separator that makes it a root.
    std::string_view dir;
    std::string_view shown;
    std::shared_ptr<dir_job> job;
    size_t child_len = searches.empty() ? 0 : names_last_child(pattern);
    if (child_len != 0) {
        // Below the start, the subdirectory the search returned last. Shown as the general
        // case below shows it: a two-character path with a colon second names a root.
        dir = std::string_view(pattern, child_len);
        shown = child_len == 2 && pattern[1] == ':' ? std::string_view(pattern, 3) : dir;
        job = take_last_child();
    } else {
        std::string_view text = pattern;
        size_t sep = text.size();
        while (sep > 0 && text[sep - 1] != '\\' && text[sep - 1] != '/') --sep;
        sep = sep == 0 ? std::string_view::npos : sep - 1;  // the last separator
        dir = sep == std::string_view::npos ? std::string_view() : text.substr(0, sep);
        bool root = sep == 0 || (sep == 2 && text[1] == ':');
        shown = root ? text.substr(0, sep + 1) : dir;
        if (searches.empty()) {
            std::string host_path;
            // Run control found the start a moment ago: not found now, the tree changed, and
            // an empty report would pass for its figure.
            if (!resolve_host_path(shown, host_path)) tree_changed_fault();
            job = start_job(host_path);
        } else {
            // While a search lasts, only the subdirectory it returned last may be searched
            // (here given with a separator other than "\\" or another last component).
            if (!is_last_child(dir)) search_order_fault();
            job = take_last_child();
        }
    }
    enter_job(job);
    // A subdirectory's path is its parent's, which search_path holds, and its own tail.
    if (searches.empty()) search_path.assign(dir);
    else search_path.append(dir.substr(searches.back().path_len));
    // Made in place: a search record holds a whole batch.
    open_search& search = searches.emplace_back();
    search.job = job;
    search.id = ++last_search_id;
    search.path_len = dir.size();
    rec.search_id = last_search_id;
    rec.self = &rec;
    bool found = next_entry(rec);
    dir_failure failure = failure_of(job);
    // Trouble with the start ends the run inside report_failure: the search's job is let go
    // first, so that a walk over at once ends holding nothing of the read-ahead.
    job.reset();
    report_failure(failure, shown);
    return found;
}

bool find_next(find_record& rec)
{
    // A record copied or moved since its find_first, or one of an outer search that still
    // lasts, is out of order. One whose search has ended has nothing left, as on DOS.
    if (rec.self != &rec) search_order_fault();
    if (searches.empty() || rec.search_id != searches.back().id) {
        if (is_live(rec.search_id)) search_order_fault();
        return false;
    }
    return next_entry(rec);
}
