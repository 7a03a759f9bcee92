// Find first / find next over the host's directories: getdents64 on a descriptor opened
// relative to the parent's, each entry sized with fstatat on that descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dos_services.h"
#include "host_fd.h"

namespace {

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

constexpr size_t listing_buffer_size = 32 * 1024;

// One search in progress. Searches nest exactly as the walk does: a child's search starts
// and ends while its parent's waits, so they live on a stack.
struct open_search {
    host_fd fd;
    std::unique_ptr<char[]> buffer;
    size_t pos = 0;
    size_t end = 0;
    size_t path_len = 0;             // of this directory's DOS path within search_path
    const char* last_name = nullptr; // the entry returned last; lives in `buffer`
};

std::vector<open_search> searches;
std::vector<std::unique_ptr<char[]>> spare_buffers;  // reused, so a walk allocates per depth
std::string search_path;                              // DOS path of the innermost search

std::unique_ptr<char[]> take_buffer()
{
    if (spare_buffers.empty()) return std::make_unique<char[]>(listing_buffer_size);
    auto buffer = std::move(spare_buffers.back());
    spare_buffers.pop_back();
    return buffer;
}

void end_search()
{
    spare_buffers.push_back(std::move(searches.back().buffer));
    searches.pop_back();
    search_path.resize(searches.empty() ? 0 : searches.back().path_len);
}

// The descriptor of DOS directory `dir`: relative to the innermost search when `dir` is that
// search's path plus the name it returned last, which is how the walk enters every child.
host_fd open_directory(std::string_view dir)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!searches.empty() && searches.back().last_name != nullptr) {
        const open_search& parent = searches.back();
        std::string_view name = parent.last_name;
        if (dir.size() == parent.path_len + 1 + name.size() &&
            dir.compare(0, parent.path_len, search_path, 0, parent.path_len) == 0 &&
            dir[parent.path_len] == '\\' && dir.substr(parent.path_len + 1) == name) {
            return host_fd(openat(parent.fd.get(), parent.last_name, flags | O_NOFOLLOW));
        }
    }
    std::string host_path;
    if (!resolve_host_path(dir, host_path)) return host_fd();
    return host_fd(open(host_path.c_str(), flags));
}

// Fills `rec` from the next entry of the innermost search; false at the end of the
// directory or on a read error, which ends the search.
bool next_entry(find_record& rec)
{
    open_search& search = searches.back();
    for (;;) {
        if (search.pos >= search.end) {
            search.last_name = nullptr;
            long got = syscall(SYS_getdents64, search.fd.get(), search.buffer.get(), listing_buffer_size);
            if (got <= 0) {
                end_search();
                return false;
            }
            search.pos = 0;
            search.end = static_cast<size_t>(got);
        }
        auto* entry = reinterpret_cast<linux_dirent64*>(search.buffer.get() + search.pos);
        search.pos += entry->d_reclen;

        size_t name_len = strlen(entry->d_name);
        if (name_len >= sizeof rec.name) continue;
        bool is_dir = entry->d_type == DT_DIR;
        uint64_t size = 0;
        if (!is_dir) {
            // A directory's own size is never counted, so only other entries are sized.
            // Links are not followed: a link is a file of its own size.
            struct stat st;
            if (fstatat(search.fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            is_dir = S_ISDIR(st.st_mode);
            size = is_dir ? 0 : static_cast<uint64_t>(st.st_size);
        }
        rec.attrib = is_dir ? attr_directory : attr_archive;
        rec.size = size;
        memcpy(rec.name, entry->d_name, name_len + 1);
        search.last_name = entry->d_name;
        return true;
    }
}

}  // namespace

bool find_first(const char* pattern, uint8_t, find_record& rec)
{
    // The pattern's last component is always "*.*": every entry of the directory before it.
    // The walk's own text for the directory ("C:" for the root of C:) is what its children's
    // paths extend; the directory opened keeps the separator that makes it a root.
    std::string_view text = pattern;
    size_t sep = text.find_last_of("\\/");
    std::string_view dir = sep == std::string_view::npos ? std::string_view() : text.substr(0, sep);
    bool root = sep == 0 || (sep == 2 && text[1] == ':');

    host_fd fd = open_directory(root ? text.substr(0, sep + 1) : dir);
    if (!fd.valid()) return false;
    open_search search;
    search.fd = std::move(fd);
    search.buffer = take_buffer();
    search.path_len = dir.size();
    search_path.assign(dir);
    searches.push_back(std::move(search));
    rec.search_id = static_cast<uint32_t>(searches.size());
    return next_entry(rec);
}

bool find_next(find_record& rec)
{
    // Searches end strictly innermost first; a record of any other search has nothing left.
    if (rec.search_id != searches.size() || searches.empty()) return false;
    return next_entry(rec);
}
