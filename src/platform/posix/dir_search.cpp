// Find first / find next over the host's directories, served from their listings. Searches
// nest exactly as the walk does (a child's search starts and ends while its parent's waits),
// so they live on a stack, and a child is found as the entry its parent returned last.
#include <cstring>
#include <string>
#include <vector>

#include "dir_listing.h"
#include "dos_services.h"
#include "host_fd.h"

namespace {

struct open_search {
    std::shared_ptr<dir_job> job;
    chunk current;
    size_t next = 0;
    size_t path_len = 0;                  // of this directory's DOS path within search_path
    const char* last_name = nullptr;      // the entry returned last; lives in `current`
    std::shared_ptr<dir_job> last_child;  // its job when it is a directory, until entered
};

std::vector<open_search> searches;
std::string search_path;  // DOS path of the innermost search

// The job of DOS directory `dir`: the subdirectory the innermost search returned last when
// `dir` is that search's path plus its name, which is how the walk enters every child.
std::shared_ptr<dir_job> job_for(std::string_view dir, std::string_view open_as)
{
    if (!searches.empty() && searches.back().last_child) {
        open_search& parent = searches.back();
        std::string_view name = parent.last_name;
        if (dir.size() == parent.path_len + 1 + name.size() &&
            dir.compare(0, parent.path_len, search_path, 0, parent.path_len) == 0 &&
            dir[parent.path_len] == '\\' && dir.substr(parent.path_len + 1) == name) {
            return std::move(parent.last_child);
        }
    }
    std::string host_path;
    if (!resolve_host_path(open_as, host_path)) return nullptr;
    return start_job(host_path);
}

// Fills `rec` from the next entry of the innermost search; false at its end, which closes it.
bool next_entry(find_record& rec)
{
    open_search& search = searches.back();
    // A subdirectory passed over without a search of its own is never walked.
    if (search.last_child) drop_job(search.last_child);
    search.last_child.reset();
    search.last_name = nullptr;

    while (search.next >= search.current.entries.size()) {
        release_chunk(search.current);
        search.next = 0;
        if (!take_chunk(search.job, search.current)) {
            searches.pop_back();
            search_path.resize(searches.empty() ? 0 : searches.back().path_len);
            return false;
        }
    }
    const listed_entry& entry = search.current.entries[search.next++];
    const char* name = search.current.names.data() + entry.name_offset;
    size_t name_len = strlen(name);
    if (name_len >= sizeof rec.name) name_len = sizeof rec.name - 1;  // NAME_MAX fits; kept safe
    memcpy(rec.name, name, name_len);
    rec.name[name_len] = '\0';
    rec.attrib = entry.attrib;
    rec.size = entry.size;
    search.last_name = name;
    if (entry.child != no_child) search.last_child = search.current.children[entry.child];
    return true;
}

}  // namespace

bool find_first(const char* pattern, uint8_t, find_record& rec)
{
    // The pattern's last component is always "*.*": every entry of the directory before it.
    // The walk's own text for that directory ("C:" for the root of C:) is what its children's
    // paths extend; the path opened keeps the separator that makes it a root.
    std::string_view text = pattern;
    size_t sep = text.find_last_of("\\/");
    std::string_view dir = sep == std::string_view::npos ? std::string_view() : text.substr(0, sep);
    bool root = sep == 0 || (sep == 2 && text[1] == ':');

    std::shared_ptr<dir_job> job = job_for(dir, root ? text.substr(0, sep + 1) : dir);
    if (!job) return false;
    enter_job(job);
    open_search search;
    search.job = std::move(job);
    search.path_len = dir.size();
    search_path.assign(dir);
    searches.push_back(std::move(search));
    rec.search_id = static_cast<uint32_t>(searches.size());
    return next_entry(rec);
}

bool find_next(find_record& rec)
{
    // Searches end strictly innermost first; a record of any other search has nothing left.
    if (searches.empty() || rec.search_id != searches.size()) return false;
    return next_entry(rec);
}
