// How DT sees the host: drive C: is the host root, "\" and "/" both separate, and names
// match regardless of ASCII case, as DOS matches them.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>

#include "dos_services.h"
#include "host_fd.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// `dir` and `name` as one host path; an empty `dir` is the working directory.
std::string join(const std::string& dir, std::string_view name)
{
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

struct dir_closer {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The entry of `dir` named `component`: the exact name when it exists, else the first entry
// in directory order that differs only in ASCII case.
bool match_component(const std::string& dir, std::string_view component, std::string& found)
{
    struct stat st;
    if (lstat(join(dir, component).c_str(), &st) == 0) {
        found.assign(component);
        return true;
    }
    std::unique_ptr<DIR, dir_closer> stream(opendir(dir.empty() ? "." : dir.c_str()));
    // A stream's buffer that cannot be allocated says nothing of the name: short of memory,
    // the run ends as out of memory rather than refuse a start that exists.
    if (!stream && errno == ENOMEM) memory_fault();
    if (!stream) return false;
    while (const dirent* entry = readdir(stream.get())) {
        if (equal_ignoring_case(entry->d_name, component)) {
            found = entry->d_name;
            return true;
        }
    }
    return false;
}

// The text current_directory() gave for the working directory, once it has been asked: the
// core shows "." as "C:\" and that text, which splits again at any "\" its names hold.
std::string cwd_text;
bool cwd_asked = false;

bool names_working_directory(std::string_view dos_path)
{
    return cwd_asked && !cwd_text.empty() && dos_path.size() == 3 + cwd_text.size() &&
           (dos_path[0] == 'C' || dos_path[0] == 'c') && dos_path.substr(1, 2) == ":\\" &&
           dos_path.substr(3) == cwd_text;
}

}  // namespace

bool resolve_host_path(std::string_view dos_path, std::string& host_path)
{
    if (names_working_directory(dos_path)) {
        host_path.assign(1, '.');
        return true;
    }
    if (dos_path.size() >= 2 && dos_path[1] == ':') {
        if (dos_path[0] != 'C' && dos_path[0] != 'c') return false;
        dos_path.remove_prefix(2);
    }
    // A leading separator starts at the host root; anything else at the working directory.
    host_path.clear();
    if (!dos_path.empty() && is_separator(dos_path[0])) host_path.assign(1, '/');

    std::string name;
    while (!dos_path.empty()) {
        size_t end = 0;
        while (end < dos_path.size() && !is_separator(dos_path[end])) ++end;
        std::string_view component = dos_path.substr(0, end);
        dos_path.remove_prefix(end < dos_path.size() ? end + 1 : end);
        if (component.empty()) continue;
        if (component == "." || component == "..") {
            name.assign(component);
        } else if (!match_component(host_path, component, name)) {
            return false;
        }
        host_path = join(host_path, name);
        if (host_path.size() >= PATH_MAX) return false;
    }
    if (host_path.empty()) host_path.assign(1, '.');
    return true;
}

bool path_attributes(const char* path, uint8_t& attrib)
{
    std::string host_path;
    struct stat st;
    attrib = 0;
    // Links are followed: a link to a directory names that directory, as it does in every
    // other command.
    if (!resolve_host_path(path, host_path)) return false;
    if (stat(host_path.c_str(), &st) != 0) {
        if (errno == ENOMEM) memory_fault();
        return false;
    }
    attrib = S_ISDIR(st.st_mode) ? attr_directory : attr_archive;
    return true;
}

// The host opens every directory below the start relative to its parent, so no whole path
// of the walk ever meets a limit of the system: the text is all there is.
bool full_path_length(const char* pattern, size_t& len)
{
    len = strlen(pattern);
    return true;
}

uint8_t current_drive() { return 2; }

bool current_directory(char* buf, size_t size)
{
    // The working directory may be longer than PATH_MAX; glibc finds it all the same.
    std::string cwd(4096, '\0');
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE || cwd.size() >= size + 1) return false;
        cwd.resize(cwd.size() * 2);
    }
    cwd.resize(strlen(cwd.c_str()));
    if (cwd.empty() || cwd[0] != '/') return false;
    size_t len = cwd.size() - 1;
    if (len + 1 > size) return false;
    for (size_t i = 0; i < len; ++i) buf[i] = cwd[1 + i] == '/' ? '\\' : cwd[1 + i];
    buf[len] = '\0';
    cwd_text.assign(buf, len);
    cwd_asked = true;
    return true;
}
