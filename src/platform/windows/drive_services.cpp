// Drives and directories: the existence test of the start directory, the process's current
// drive and directory, and the free space available to the caller.
#include <windows.h>

#include <cstring>
#include <string>

#include "dos_services.h"
#include "win_text.h"

namespace {

// The start directory as the existence test last found it: the free space is measured where
// the tree is, which for a UNC path or a mount point is no drive letter's root.
std::wstring tested_path;

std::wstring current_directory_wide()
{
    std::wstring dir(wide_path_max, L'\0');
    DWORD len = GetCurrentDirectoryW(static_cast<DWORD>(dir.size()), dir.data());
    dir.resize(len < dir.size() ? len : 0);
    return dir;
}

}  // namespace

bool path_attributes(const char* path, uint8_t& attrib)
{
    std::wstring wide;
    attrib = 0;
    DWORD found = INVALID_FILE_ATTRIBUTES;
    if (!to_long_path(path, wide) || (found = GetFileAttributesW(wide.c_str())) == INVALID_FILE_ATTRIBUTES)
        return false;
    // A junction or a link to a directory names that directory, as in every other command.
    attrib = (found & FILE_ATTRIBUTE_DIRECTORY) != 0 ? attr_directory : attr_archive;
    tested_path = std::move(wide);
    return true;
}

// The walk's paths are as long as Windows itself allows, and the search names each directory
// by its full "\\?\" path: no shorter limit of DOS's applies to the text.
bool full_path_length(const char* pattern, size_t& len)
{
    len = strlen(pattern);
    return true;
}

uint8_t current_drive()
{
    std::wstring dir = current_directory_wide();
    if (dir.size() >= 2 && dir[1] == L':') {
        wchar_t letter = dir[0];
        if (letter >= L'a' && letter <= L'z') return static_cast<uint8_t>(letter - L'a');
        if (letter >= L'A' && letter <= L'Z') return static_cast<uint8_t>(letter - L'A');
    }
    // A UNC working directory has no letter; current_directory then fails, so "." stays the
    // relative path it is and only the free-space line names this drive.
    return 2;
}

bool current_directory(char* buf, size_t size)
{
    std::wstring dir = current_directory_wide();
    if (dir.size() < 3 || dir[1] != L':' || dir[2] != L'\\') return false;
    std::string text;
    wide_to_utf8(std::wstring_view(dir).substr(3), text);
    if (text.size() + 1 > size) return false;
    memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

bool disk_free_space(uint8_t drive, disk_space& space)
{
    space = {};
    if (drive < 1 || drive > 26) return false;
    // The core asks only for the start directory's drive, once that directory has been found;
    // the volume that holds it is the one that matters (a mount point or a share included).
    // A start that names a file rather than a directory falls back to its drive's root.
    std::wstring root = {static_cast<wchar_t>(L'A' + drive - 1), L':', L'\\'};
    std::wstring where = tested_path.empty() ? root : tested_path;
    if (where.back() != L'\\') where += L'\\';
    ULARGE_INTEGER available, total, free;
    if (!GetDiskFreeSpaceExW(where.c_str(), &available, &total, &free) &&
        !GetDiskFreeSpaceExW(root.c_str(), &available, &total, &free))
        return false;
    // Windows gives the bytes this caller may still write (quotas included), exact.
    space.avail_clusters = available.QuadPart;
    space.bytes_per_sector = 1;
    space.sectors_per_cluster = 1;
    return true;
}
