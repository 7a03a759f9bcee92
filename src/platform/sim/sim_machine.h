// The simulated DOS machine: drives and their trees, console state and the key queue, as
// one machine file (made from a fixture by tests/sim/fixture.py) describes them. Shared by the services of this backend.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// One directory entry. A directory (bit 0x10 set) lists its entries by index into
// sim_machine::entries, in the order that find first/next return them.
struct sim_entry {
    std::string name;  // upper-case 8.3 name, as DOS stores it
    uint8_t attrib = 0;
    uint32_t size = 0;
    bool searchable = true;  // false: find first inside it fails
    int drive = -1;          // 0 is A
    std::vector<size_t> children;
};

// A directory of the machine: a drive's root (entry == no_entry) or a directory entry.
constexpr size_t no_entry = static_cast<size_t>(-1);
struct sim_dir {
    int drive = -1;  // 0 is A
    size_t entry = no_entry;
};

struct sim_drive {
    bool present = false;
    uint16_t avail_clusters = 0;
    uint16_t bytes_per_sector = 0;
    uint16_t sectors_per_cluster = 0;
    std::vector<size_t> root;  // entries of the root, in search order
    sim_dir cwd;               // the drive's current directory
    std::string cwd_text;      // as INT 21h 47h gives it: no drive, no leading backslash
};

struct sim_machine {
    std::string fixture_path;  // the machine file, named in the harness's own messages
    std::vector<sim_entry> entries;
    sim_drive drives[26];
    int current_drive = 2;  // C
    uint16_t stdout_info = 0x80D3;  // device-information word of handle 1: the console
    uint8_t bios_rows_byte = 24;    // 0040:0084, rows minus one
    bool root_exists = false;       // whether 4300h accepts a root, which real DOS refuses
    bool trailing_backslash_exists = false;  // whether 4300h accepts "C:\WORK\"
    int64_t stdout_room = -1;  // bytes the file behind stdout can still take; -1 no limit
    std::vector<uint8_t> keys;
    size_t keys_read = 0;
};

sim_machine& machine();

// Loads the machine file at `path` into machine() (machine_file.cpp). False with a problem
// text in `error` when it is no machine file or is malformed.
bool load_machine(const char* path, std::string& error);

// Resolves a DOS path as DOS does: optional drive letter, "\" or "/" separators, "." and
// ".." components, names matched regardless of case, relative paths from the drive's
// current directory. `trailing` tells whether the text ended in a separator after a name.
struct sim_lookup {
    sim_dir dir;
    bool trailing = false;
};
bool resolve_path(std::string_view path, sim_lookup& found);

// The entries of `dir` in search order ("." and ".." are not among them).
const std::vector<size_t>& dir_entries(const sim_dir& dir);

// Whether `dir` is a directory that can be descended into (a root, or an entry with 0x10).
bool is_directory(const sim_dir& dir);

// dt-sim --search-probe: issues the directory-search calls that `calls` lists, then exits
// (search_probe.cpp).
[[noreturn]] void search_probe(int count, char** calls);

// A test-harness failure: names the fixture problem on stderr and exits with status 99, so
// that a bad case neither hangs nor passes.
[[noreturn]] void harness_fail(std::string_view problem);
