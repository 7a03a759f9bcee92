// Find first / find next over Windows directories, each opened by handle and listed from it.
// Searches nest exactly as the walk does (a child's search starts and ends while its parent's
// waits), so they live on a stack, each with its directory's open handle.
//
// Only the start directory is opened by a path (its "\\?\" form, through links if it names
// one, as Windows resolves any path). Every directory below it is opened relative to its
// parent's handle by its own UTF-16 name, as soon as the parent's listing returns it and
// before the entry goes to the walk: no open parses more than one name, so a deep tree costs
// no more per directory than a shallow one and no length of the whole path stops the walk, a
// name that no path can spell (a trailing dot, a lone surrogate) is still entered, and
// nothing renamed or swapped above the walk can send it elsewhere.
//
// What is a directory: an entry with the directory bit, whatever its other bits (hidden,
// system, read-only, ...), is entered, unless it is a reparse point that names another place
// (a junction, symbolic link or mount point: a name-surrogate tag) or whose tag Windows does
// not report. Such an entry counts as one of its own listed size and is never followed, so
// the walk can neither loop nor count anything twice. A directory whose reparse point only
// says how its own contents are kept (a cloud-file placeholder such as a OneDrive folder) is
// no link, and is entered. The rule is applied twice: to the listing, and to the handle that
// the open gives (opened as the reparse point itself, not what it names), since the entry may
// have been replaced by a link in between. A handle that is not the file the listing named
// (its file ID differs: something was put in its place and the open followed it, as Wine
// does with a symbolic link whatever it is asked) is not entered either.
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dos_services.h"
#include "search_order.h"
#include "win_text.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID apc_context, PIO_STATUS_BLOCK io, PVOID buffer,
                                               ULONG length, FILE_INFORMATION_CLASS what,
                                               BOOLEAN single, PUNICODE_STRING mask, BOOLEAN restart);

namespace {

// The few NT status values that decide anything here (ntstatus.h clashes with windows.h).
constexpr NTSTATUS status_no_more_files = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS status_no_such_file = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS status_no_memory = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS status_name_not_found = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS status_path_not_found = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS status_delete_pending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS status_not_a_directory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS status_file_deleted = static_cast<NTSTATUS>(0xC0000123);

class dir_handle {
public:
    dir_handle() = default;
    explicit dir_handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    dir_handle(dir_handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    dir_handle& operator=(dir_handle&& other) noexcept
    {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    dir_handle(const dir_handle&) = delete;
    dir_handle& operator=(const dir_handle&) = delete;
    ~dir_handle() { reset(); }
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset()
    {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// One query of a directory's listing fills this; each search keeps a copy of only the bytes
// it got, since the searches nested in it query again before it has returned them all. A
// name takes at most 510 bytes, so each query returns whole entries by the hundred.
alignas(8) unsigned char query_buffer[64 * 1024];

struct open_search {
    dir_handle handle;
    find_record* rec;                  // the record the core keeps this search in
    size_t text_len;                   // of this directory's path as the core writes it
    std::vector<unsigned char> listed; // the last query's entries; those from `next` on not yet returned
    size_t next = 0;
    bool more = true;                  // the directory may hold entries past `listed`
};

std::vector<open_search> searches;
std::string search_text;  // the innermost search's directory as the core writes it
std::string start_shown;  // the outermost one as a report names it ("C:\" for a root)

// The directory the innermost search returned last, already opened and checked, until its
// search starts or the next entry is asked for: the only search that may start while others
// last. An empty handle is a directory that counts as empty; `unreadable` says whether the
// user hears of it (not when it was only gone or replaced by a file since it was listed).
struct {
    bool waiting = false;
    std::string name;
    dir_handle handle;
    bool unreadable = false;
} last_directory;

// The fields of one listed entry that the walk uses.
struct listed_entry {
    ULONG next_offset;
    ULONG attributes;
    ULONG tag;           // the reparse tag, for a reparse point
    uint64_t size;
    uint64_t file_id;
    std::wstring name;
};

bool is_dot_name(std::wstring_view name) { return name == L"." || name == L".."; }

// A reparse tag that keeps a directory's own contents rather than pointing elsewhere: known
// (not 0, which is what a file system that reports no tag gives) and no name surrogate.
bool holds_own_contents(DWORD tag)
{
    constexpr DWORD name_surrogate = 0x20000000;
    return tag != 0 && (tag & name_surrogate) == 0;
}

bool is_link(ULONG attributes, ULONG tag)
{
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !holds_own_contents(tag);
}

// The entry at `offset` of a copied listing. The buffer's bytes are copied out field by field:
// the copy is a byte vector, and the entries' own alignment is not assumed.
listed_entry read_entry(const std::vector<unsigned char>& listed, size_t offset)
{
    FILE_ID_BOTH_DIR_INFORMATION fixed;
    constexpr size_t head = offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName);
    listed_entry entry{};
    if (offset + head > listed.size()) return entry;
    memcpy(&fixed, listed.data() + offset, head);
    entry.next_offset = fixed.NextEntryOffset;
    entry.attributes = fixed.FileAttributes;
    // For a reparse point the listing gives its tag where the size of extended attributes
    // would be.
    entry.tag = (fixed.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fixed.EaSize : 0;
    entry.size = static_cast<uint64_t>(fixed.EndOfFile.QuadPart);
    entry.file_id = static_cast<uint64_t>(fixed.FileId.QuadPart);
    size_t units = fixed.FileNameLength / sizeof(wchar_t);
    if (offset + head + units * sizeof(wchar_t) > listed.size()) units = 0;
    entry.name.resize(units);
    memcpy(entry.name.data(), listed.data() + offset + head, units * sizeof(wchar_t));
    return entry;
}

// The directory the innermost search lists, as a report names it.
std::string innermost_shown()
{
    return searches.size() == 1 ? start_shown : search_text;
}

// The next part of the innermost search's listing into its copy; false at the listing's end,
// and when it cannot be read on, which the user hears of.
bool query_more(open_search& search)
{
    if (!search.more) return false;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtQueryDirectoryFile(search.handle.get(), nullptr, nullptr, nullptr, &io,
                                           query_buffer, sizeof query_buffer,
                                           FileIdBothDirectoryInformation, FALSE, nullptr, FALSE);
    if (status == status_no_more_files || status == status_no_such_file || !NT_SUCCESS(status) ||
        io.Information == 0) {
        search.more = false;
        if (status == status_no_memory) memory_fault();
        if (!NT_SUCCESS(status) && status != status_no_more_files && status != status_no_such_file)
            report_dir_trouble(dir_trouble::not_readable, innermost_shown().c_str());
        return false;
    }
    size_t got = io.Information < sizeof query_buffer ? io.Information : sizeof query_buffer;
    search.listed.assign(query_buffer, query_buffer + got);
    search.next = 0;
    return true;
}

// Opens the subdirectory `name` of the directory `parent` is open on, as the reparse point
// itself when it is one, for listing and for reading its attributes.
NTSTATUS open_child(HANDLE parent, std::wstring_view name, dir_handle& child)
{
    UNICODE_STRING object_name;
    object_name.Buffer = const_cast<wchar_t*>(name.data());
    object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    object_name.MaximumLength = object_name.Length;
    OBJECT_ATTRIBUTES attributes;
    // No OBJ_CASE_INSENSITIVE: the name is the listing's own, exact, so that of two names
    // that differ in case only, each opens itself.
    InitializeObjectAttributes(&attributes, &object_name, 0, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    NTSTATUS status = NtCreateFile(
        &handle, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, nullptr, 0,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT,
        nullptr, 0);
    if (NT_SUCCESS(status)) child = dir_handle(handle);
    return status;
}

// Whether the open handle is the directory the listing named, and no link: its attributes
// and tag as the handle reports them, and its file ID against the listing's where both have
// one (some file systems give none).
bool is_listed_directory(HANDLE handle, const listed_entry& entry)
{
    IO_STATUS_BLOCK io{};
    FILE_ATTRIBUTE_TAG_INFO tag_info{};
    if (!NT_SUCCESS(NtQueryInformationFile(handle, &io, &tag_info, sizeof tag_info,
                                           FileAttributeTagInformation)))
        return false;
    if ((tag_info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        is_link(tag_info.FileAttributes, tag_info.ReparseTag))
        return false;
    LARGE_INTEGER file_id{};
    if (entry.file_id != 0 &&
        NT_SUCCESS(NtQueryInformationFile(handle, &io, &file_id, sizeof file_id, FileInternalInformation)) &&
        file_id.QuadPart != 0 && static_cast<uint64_t>(file_id.QuadPart) != entry.file_id)
        return false;
    return true;
}

// Whether a failed open means the entry is gone or is no directory any more: it then counts
// as an empty directory without a word, as a directory removed a moment later would.
bool is_gone(NTSTATUS status)
{
    return status == status_name_not_found || status == status_path_not_found ||
           status == status_delete_pending || status == status_not_a_directory ||
           status == status_file_deleted;
}

void fill_record(const listed_entry& entry, find_record& rec)
{
    bool entered = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_link(entry.attributes, entry.tag);
    dir_handle child;
    bool unreadable = false;
    if (entered) {
        NTSTATUS status = open_child(searches.back().handle.get(), entry.name, child);
        if (NT_SUCCESS(status)) {
            // Not the directory listed: counted as the listing gave it, never entered.
            if (!is_listed_directory(child.get(), entry)) {
                entered = false;
                child.reset();
            }
        } else if (status == status_no_memory) {
            memory_fault();
        } else {
            unreadable = !is_gone(status);
        }
    }
    rec.attrib = entered ? attr_directory : attr_archive;
    // A directory's own size is never counted; a reparse point's is whatever Windows lists.
    rec.size = entered ? 0 : entry.size;

    std::string name;
    wide_to_utf8(entry.name, name);
    // 255 units in UTF-8 fit the record; kept safe at a whole character all the same.
    size_t len = name.size();
    if (len >= sizeof rec.name) {
        len = sizeof rec.name - 1;
        while (len > 0 && (static_cast<unsigned char>(name[len]) & 0xC0) == 0x80) --len;
    }
    memcpy(rec.name, name.data(), len);
    rec.name[len] = '\0';

    last_directory.waiting = entered;
    last_directory.handle = std::move(child);
    last_directory.unreadable = unreadable;
    if (entered) last_directory.name.assign(rec.name, len);
}

// Ends the innermost search: its handle closes and the path goes back to its parent's.
void end_innermost()
{
    searches.pop_back();
    search_text.resize(searches.empty() ? 0 : searches.back().text_len);
    last_directory.waiting = false;
    last_directory.handle.reset();
}

// The next entry of the innermost search other than "." and ".."; false at its end, which
// closes it.
bool next_entry(find_record& rec)
{
    // A subdirectory passed over without a search of its own is never walked.
    last_directory.waiting = false;
    last_directory.handle.reset();
    open_search& search = searches.back();
    for (;;) {
        if (search.next >= search.listed.size()) {
            if (!query_more(search)) break;
            continue;
        }
        listed_entry entry = read_entry(search.listed, search.next);
        search.next = entry.next_offset != 0 ? search.next + entry.next_offset : search.listed.size();
        if (entry.name.empty() || is_dot_name(entry.name)) continue;
        fill_record(entry, rec);
        return true;
    }
    end_innermost();
    return false;
}

// The walk stops with the planned message, not a crash, where its stack would run out: the
// walk and each search take a frame per level, and a tree may be deeper than any stack.
void check_stack()
{
    static ULONG_PTR floor = 0;
    if (floor == 0) {
        ULONG_PTR low = 0, high = 0;
        GetCurrentThreadStackLimits(&low, &high);
        // What a level's calls below this one take, Windows' own included, with room to spare.
        floor = low + 1024 * 1024;
    }
    if (reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0)) < floor) memory_fault();
}

// Opens the directory that the outermost search's pattern names, resolved as Windows
// resolves paths, and sets the texts that name it.
bool open_start(std::string_view pattern, dir_handle& handle, std::string_view& dir)
{
    // The directory is everything before the last separator; "C:" and "" (before "\*.*")
    // stand for the roots they begin, so the path opened keeps that separator.
    size_t sep = pattern.find_last_of("\\/");
    if (sep == std::string_view::npos) return false;
    dir = pattern.substr(0, sep);
    bool root = sep == 0 || (sep == 2 && pattern[1] == ':');
    std::string_view shown = root ? pattern.substr(0, sep + 1) : dir;
    std::wstring wide;
    if (to_long_path(shown, wide)) {
        handle = dir_handle(CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    }
    if (!handle) {
        if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) memory_fault();
        report_dir_trouble(dir_trouble::not_readable, std::string(shown).c_str());
        return false;
    }
    start_shown.assign(shown);
    return true;
}

}  // namespace

bool find_first(const char* pattern, uint8_t, find_record& rec)
{
    check_stack();
    std::string_view text = pattern;
    std::string_view dir;
    dir_handle handle;
    if (searches.empty()) {
        if (!open_start(text, handle, dir)) return false;
    } else {
        // While a search lasts, only the subdirectory it returned last may be searched.
        if (!last_directory.waiting || !is_child_pattern(text, search_text, last_directory.name))
            search_order_fault();
        last_directory.waiting = false;
        dir = text.substr(0, text.size() - 4);  // less "\*.*"
        handle = std::move(last_directory.handle);
        if (!handle) {
            if (last_directory.unreadable) report_dir_trouble(dir_trouble::not_readable, std::string(dir).c_str());
            return false;
        }
    }
    searches.push_back(open_search{std::move(handle), &rec, dir.size(), {}, 0, true});
    search_text.assign(dir);
    return next_entry(rec);
}

bool find_next(find_record& rec)
{
    // Only the innermost search goes on, and only through the record it started in.
    if (searches.empty() || searches.back().rec != &rec) search_order_fault();
    return next_entry(rec);
}
