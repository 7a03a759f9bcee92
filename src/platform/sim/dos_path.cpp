// DOS path rules over the simulated drives, and the services that take a path or a drive:
// the existence test, current drive and directory, and free space.
#include <string.h>

#include "dos_services.h"
#include "sim_machine.h"

sim_machine& machine()
{
    static sim_machine m;
    return m;
}

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_name(std::string_view stored, std::string_view typed)
{
    if (stored.size() != typed.size()) return false;
    for (size_t i = 0; i < stored.size(); ++i)
        if (stored[i] != upper(typed[i])) return false;
    return true;
}

}  // namespace

const std::vector<size_t>& dir_entries(const sim_dir& dir)
{
    sim_machine& m = machine();
    if (dir.entry == no_entry) return m.drives[dir.drive].root;
    return m.entries[dir.entry].children;
}

bool is_directory(const sim_dir& dir)
{
    return dir.entry == no_entry || (machine().entries[dir.entry].attrib & attr_directory) != 0;
}

bool resolve_path(std::string_view path, sim_lookup& found)
{
    sim_machine& m = machine();
    int drive = m.current_drive;
    if (path.size() >= 2 && path[1] == ':') {
        char letter = upper(path[0]);
        if (letter < 'A' || letter > 'Z') return false;
        drive = letter - 'A';
        path.remove_prefix(2);
    }
    if (!m.drives[drive].present) return false;

    // The chain of directories from the root down to where the path has got, so that ".."
    // can climb back; a relative path starts from the drive's current directory.
    std::vector<size_t> chain;
    if (!path.empty() && is_separator(path[0])) {
        path.remove_prefix(1);
    } else {
        // The current directory's chain, rebuilt by searching down from the root for it.
        size_t target = m.drives[drive].cwd.entry;
        if (target != no_entry) {
            auto find_chain = [&](auto& self, const std::vector<size_t>& list) -> bool {
                for (size_t e : list) {
                    chain.push_back(e);
                    if (e == target || self(self, m.entries[e].children)) return true;
                    chain.pop_back();
                }
                return false;
            };
            find_chain(find_chain, m.drives[drive].root);
        }
    }

    found.trailing = false;
    while (!path.empty()) {
        size_t end = 0;
        while (end < path.size() && !is_separator(path[end])) ++end;
        std::string_view name = path.substr(0, end);
        bool last = end == path.size();
        path.remove_prefix(last ? end : end + 1);
        if (name.empty()) return false;  // "\\" inside a path names nothing
        if (!last && path.empty()) found.trailing = true;

        sim_dir here{drive, chain.empty() ? no_entry : chain.back()};
        if (!is_directory(here)) return false;  // a file has no components below it
        if (name == ".") continue;
        if (name == "..") {
            if (chain.empty()) return false;  // nothing above a root
            chain.pop_back();
            continue;
        }
        size_t match = no_entry;
        for (size_t e : dir_entries(here))
            if (same_name(m.entries[e].name, name)) match = e;
        if (match == no_entry) return false;
        chain.push_back(match);
    }
    found.dir = sim_dir{drive, chain.empty() ? no_entry : chain.back()};
    return true;
}

bool path_attributes(const char* path, uint8_t& attrib)
{
    sim_lookup found;
    attrib = 0;
    if (path[0] == '\0' || !resolve_path(path, found)) return false;
    // A root has no directory entry of its own, so real DOS refuses it; the fixture says
    // whether this machine does.
    if (found.dir.entry == no_entry) {
        attrib = attr_directory;
        return machine().root_exists;
    }
    if (found.trailing && !(machine().trailing_backslash_exists && is_directory(found.dir))) return false;
    attrib = machine().entries[found.dir.entry].attrib;
    return true;
}

bool full_path_length(const char* pattern, size_t& len)
{
    // The directory before the last separator, resolved as DOS would; its full form is the
    // drive, a backslash and the names from the root down, then the pattern's last part.
    std::string_view text = pattern;
    size_t sep = text.find_last_of("\\/");
    if (sep == std::string_view::npos) return false;
    std::string_view dir_text = text.substr(0, sep);
    bool root = sep == 0 || (sep == 2 && text[1] == ':');
    if (root) dir_text = text.substr(0, sep + 1);
    sim_lookup found;
    if (!resolve_path(dir_text, found)) return false;
    sim_machine& m = machine();
    size_t dir_len = 2;  // "C:"
    if (found.dir.entry != no_entry) {
        // The chain from the root down to the directory, found by searching for it.
        auto depth_of = [&](auto& self, const std::vector<size_t>& list, size_t sum) -> size_t {
            for (size_t e : list) {
                size_t here = sum + 1 + m.entries[e].name.size();
                if (e == found.dir.entry) return here;
                size_t below = self(self, m.entries[e].children, here);
                if (below != 0) return below;
            }
            return 0;
        };
        dir_len += depth_of(depth_of, m.drives[found.dir.drive].root, 0);
    }
    len = dir_len + 1 + (text.size() - sep - 1);
    return true;
}

uint8_t current_drive() { return static_cast<uint8_t>(machine().current_drive); }

bool current_directory(char* buf, size_t size)
{
    const std::string& text = machine().drives[machine().current_drive].cwd_text;
    if (text.size() + 1 > size) return false;
    memcpy(buf, text.c_str(), text.size() + 1);
    return true;
}

bool disk_free_space(uint8_t drive, disk_space& space)
{
    space = {};
    if (drive < 1 || drive > 26) return false;
    const sim_drive& d = machine().drives[drive - 1];
    if (!d.present) return false;
    space.avail_clusters = d.avail_clusters;
    space.bytes_per_sector = d.bytes_per_sector;
    space.sectors_per_cluster = d.sectors_per_cluster;
    return true;
}
