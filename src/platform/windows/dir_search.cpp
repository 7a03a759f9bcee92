// Find first / find next over Windows directories with the wide-character find functions.
// Searches nest exactly as the walk does (a child's search starts and ends while its
// parent's waits), so they live on a stack, and a child is opened as the entry its parent
// returned last: by that entry's own UTF-16 name, so a name that UTF-8 cannot carry (a lone
// surrogate) is still entered, and by the "\\?\" form, so no path length short of Windows'
// own limit stops the walk.
//
// What is a directory: an entry with the directory bit, whatever its other bits (hidden,
// system, read-only, ...), is entered, unless it is a reparse point that names another place
// (a junction, symbolic link or mount point: a name-surrogate tag) or whose tag Windows does
// not report. Such an entry counts as one of its own reported size and is never followed, so
// the walk can neither loop nor count anything twice. A directory whose reparse point only
// says how its own contents are kept (a cloud-file placeholder such as a OneDrive folder) is
// no link, and is entered like any other.
#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dos_services.h"
#include "win_text.h"

namespace {

class find_handle {
public:
    explicit find_handle(HANDLE handle) : handle_(handle) {}
    find_handle(find_handle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
    find_handle& operator=(find_handle&&) = delete;
    find_handle(const find_handle&) = delete;
    find_handle& operator=(const find_handle&) = delete;
    ~find_handle()
    {
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

struct open_search {
    find_handle handle;
    find_record* rec;  // the record the core keeps this search in
    size_t wide_len;   // of this directory's "\\?\" path within search_wide
    size_t text_len;   // of this directory's path as the core writes it, within search_text
};

std::vector<open_search> searches;
std::wstring search_wide;  // "\\?\" path of the innermost search's directory
std::string search_text;   // the same directory as the core writes it

// The directory the innermost search returned last, until its search starts or the next
// entry is asked for: the only search that may start while others last.
struct {
    bool waiting = false;
    std::wstring wide_name;
    std::string name;
} last_directory;

constexpr std::string_view all_suffix = "\\*.*";

bool is_dot_name(const wchar_t* name)
{
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// A reparse tag that keeps a directory's own contents rather than pointing elsewhere: known
// (not 0, which is what a file system that reports no tag gives) and no name surrogate.
bool holds_own_contents(DWORD tag)
{
    constexpr DWORD name_surrogate = 0x20000000;
    return tag != 0 && (tag & name_surrogate) == 0;
}

void fill_record(const WIN32_FIND_DATAW& data, find_record& rec)
{
    DWORD attributes = data.dwFileAttributes;
    bool entered = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                   ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || holds_own_contents(data.dwReserved0));
    rec.attrib = entered ? attr_directory : attr_archive;
    // A directory's own size is never counted; a reparse point's is whatever Windows reports.
    rec.size = entered ? 0 : (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;

    std::wstring_view wide(data.cFileName, wcsnlen(data.cFileName, MAX_PATH));
    std::string name;
    wide_to_utf8(wide, name);
    // 259 units in UTF-8 fit the record; kept safe at a whole character all the same.
    size_t len = name.size();
    if (len >= sizeof rec.name) {
        len = sizeof rec.name - 1;
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    }
    memcpy(rec.name, name.data(), len);
    rec.name[len] = '\0';

    last_directory.waiting = entered;
    if (entered) {
        last_directory.wide_name.assign(wide);
        last_directory.name.assign(rec.name, len);
    }
}

// Ends the innermost search: its handle closes and the paths go back to its parent's.
void end_innermost()
{
    searches.pop_back();
    search_wide.resize(searches.empty() ? 0 : searches.back().wide_len);
    search_text.resize(searches.empty() ? 0 : searches.back().text_len);
    last_directory.waiting = false;
}

// The next entry of the innermost search other than "." and ".."; false at its end, which
// closes it.
bool next_entry(find_record& rec)
{
    open_search& search = searches.back();
    WIN32_FIND_DATAW data;
    while (FindNextFileW(search.handle.get(), &data)) {
        if (is_dot_name(data.cFileName)) continue;
        fill_record(data, rec);
        return true;
    }
    end_innermost();
    return false;
}

// The walk's text for the directory that a pattern searches, and the "\\?\" path to list it
// by. A pattern that starts the outermost search is resolved as Windows resolves paths; every
// other one must name the directory the innermost search returned last.
bool directory_of(std::string_view pattern, std::string_view& dir, std::wstring& wide)
{
    bool nested = !searches.empty();
    if (nested) {
        std::string_view parent(search_text);
        const std::string& name = last_directory.name;
        bool expected = last_directory.waiting &&
                        pattern.size() == parent.size() + 1 + name.size() + all_suffix.size() &&
                        pattern.substr(0, parent.size()) == parent && pattern[parent.size()] == '\\' &&
                        pattern.substr(parent.size() + 1, name.size()) == name &&
                        pattern.substr(parent.size() + 1 + name.size()) == all_suffix;
        if (!expected) search_order_fault();
        last_directory.waiting = false;
        dir = pattern.substr(0, pattern.size() - all_suffix.size());
        wide = search_wide;
        if (wide.back() != L'\\') wide += L'\\';
        wide += last_directory.wide_name;
        return wide.size() + 2 < wide_path_max;
    }
    // The directory is everything before the last separator; "C:" and "" (before "\*.*")
    // stand for the roots they begin, so the path listed keeps that separator.
    size_t sep = pattern.find_last_of("\\/");
    if (sep == std::string_view::npos) return false;
    dir = pattern.substr(0, sep);
    bool root = sep == 0 || (sep == 2 && pattern[1] == ':');
    return to_long_path(root ? pattern.substr(0, sep + 1) : dir, wide);
}

}  // namespace

bool find_first(const char* pattern, uint8_t, find_record& rec)
{
    std::string_view text = pattern;
    std::string_view dir;
    std::wstring wide;
    if (!directory_of(text, dir, wide)) return false;

    // "*" rather than "*.*": Windows matches "*.*" against short names as well, and every
    // entry is wanted here in any case.
    std::wstring listed = wide;
    if (listed.back() != L'\\') listed += L'\\';
    listed += L'*';
    WIN32_FIND_DATAW data;
    HANDLE handle = FindFirstFileExW(listed.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (handle == INVALID_HANDLE_VALUE) {
        // Only a root can hold nothing at all; any other failure is a directory not listed.
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) {
            report_dir_trouble(dir_trouble::not_readable, std::string(dir).c_str());
        }
        return false;
    }

    size_t wide_len = wide.size();
    search_wide = std::move(wide);
    search_text.assign(dir);
    searches.push_back(open_search{find_handle(handle), &rec, wide_len, dir.size()});
    if (!is_dot_name(data.cFileName)) {
        fill_record(data, rec);
        return true;
    }
    return next_entry(rec);
}

bool find_next(find_record& rec)
{
    // Only the innermost search goes on, and only through the record it started in.
    if (searches.empty() || searches.back().rec != &rec) search_order_fault();
    last_directory.waiting = false;
    return next_entry(rec);
}
