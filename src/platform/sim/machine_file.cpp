// Reads a machine file into the machine: the flat list that tests/sim/fixture.py makes from a
// fixture, which it has already checked against every rule of the format. Only what could
// make the simulation itself go wrong is checked again here.
//
// One item a line, numbers in decimal:
//   dt-sim machine                          the first line
//   current-drive D                         0 is A
//   stdout WORD | bios-rows-byte B | root-exists 0|1 | trailing-backslash-exists 0|1
//   stdout-room BYTES                       -1 for no limit
//   keys CODE...
//   drive D AVAIL BYTES_PER_SECTOR SECTORS_PER_CLUSTER
//   entry D PARENT NAME ATTR SIZE SEARCHABLE    PARENT is an earlier entry's number, -1 the root;
//                                               entries are numbered from 0 in file order
//   cwd D ENTRY TEXT                        TEXT as INT 21h 47h gives it
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim_machine.h"

namespace {

// The numbers of one line, each within its range, or false.
bool numbers(std::istringstream& in, std::initializer_list<std::pair<int64_t*, std::pair<int64_t, int64_t>>> want)
{
    for (auto [out, range] : want) {
        if (!(in >> *out) || *out < range.first || *out > range.second) return false;
    }
    return true;
}

bool read_line(sim_machine& m, const std::string& line)
{
    std::istringstream in(line);
    std::string key;
    if (!(in >> key)) return true;
    int64_t a = 0, b = 0, c = 0, d = 0, e = 0;
    if (key == "current-drive") {
        if (!numbers(in, {{&a, {0, 25}}})) return false;
        m.current_drive = static_cast<int>(a);
    } else if (key == "stdout") {
        if (!numbers(in, {{&a, {0, 0xFFFF}}})) return false;
        m.stdout_info = static_cast<uint16_t>(a);
    } else if (key == "bios-rows-byte") {
        if (!numbers(in, {{&a, {0, 0xFF}}})) return false;
        m.bios_rows_byte = static_cast<uint8_t>(a);
    } else if (key == "root-exists" || key == "trailing-backslash-exists") {
        if (!numbers(in, {{&a, {0, 1}}})) return false;
        (key == "root-exists" ? m.root_exists : m.trailing_backslash_exists) = a != 0;
    } else if (key == "stdout-room") {
        if (!numbers(in, {{&a, {-1, 0xFFFFFFFF}}})) return false;
        m.stdout_room = a;
    } else if (key == "keys") {
        m.keys.clear();
        while (in >> a) {
            if (a < 0 || a > 0xFF) return false;
            m.keys.push_back(static_cast<uint8_t>(a));
        }
        return in.eof();
    } else if (key == "drive") {
        if (!numbers(in, {{&a, {0, 25}}, {&b, {0, 0xFFFF}}, {&c, {0, 0xFFFF}}, {&d, {0, 0xFFFF}}})) return false;
        sim_drive& drive = m.drives[a];
        drive.present = true;
        drive.avail_clusters = static_cast<uint16_t>(b);
        drive.bytes_per_sector = static_cast<uint16_t>(c);
        drive.sectors_per_cluster = static_cast<uint16_t>(d);
        drive.cwd.drive = static_cast<int>(a);
    } else if (key == "entry") {
        sim_entry entry;
        int64_t index = static_cast<int64_t>(m.entries.size());
        if (!numbers(in, {{&a, {0, 25}}, {&b, {-1, index - 1}}}) || !(in >> entry.name)) return false;
        // The found record has room for an 8.3 name and its terminator. '""' is a damaged
        // entry whose name DOS returns empty.
        if (entry.name == "\"\"") entry.name.clear();
        if (entry.name.size() > 12) return false;
        if (!numbers(in, {{&c, {0, 0xFF}}, {&d, {0, 0xFFFFFFFF}}, {&e, {0, 1}}})) return false;
        entry.attrib = static_cast<uint8_t>(c);
        entry.size = static_cast<uint32_t>(d);
        entry.searchable = e != 0;
        if (!m.drives[a].present) return false;
        std::vector<size_t>* siblings = &m.drives[a].root;
        if (b >= 0) {
            sim_entry& parent = m.entries[static_cast<size_t>(b)];
            if ((parent.attrib & 0x10) == 0 || parent.drive != a) return false;
            siblings = &parent.children;
        }
        entry.drive = static_cast<int>(a);
        siblings->push_back(m.entries.size());
        m.entries.push_back(std::move(entry));
    } else if (key == "cwd") {
        std::string text;
        int64_t last = static_cast<int64_t>(m.entries.size()) - 1;
        if (!numbers(in, {{&a, {0, 25}}, {&b, {0, last}}}) || !(in >> text)) return false;
        const sim_entry& dir = m.entries[static_cast<size_t>(b)];
        if ((dir.attrib & 0x10) == 0 || dir.drive != a) return false;
        m.drives[a].cwd = sim_dir{static_cast<int>(a), static_cast<size_t>(b)};
        m.drives[a].cwd_text = text;
    } else {
        return false;
    }
    std::string extra;
    return !(in >> extra);
}

}  // namespace

bool load_machine(const char* path, std::string& error)
{
    sim_machine& m = machine();
    m.fixture_path = path;
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line) || line != "dt-sim machine") {
        error = "no machine file (make one from a fixture with tests/sim/fixture.py)";
        return false;
    }
    for (int drive = 0; drive < 26; ++drive) m.drives[drive].cwd.drive = drive;
    for (size_t number = 2; std::getline(in, line); ++number) {
        if (!read_line(m, line)) {
            error = "line " + std::to_string(number) + ": malformed";
            return false;
        }
    }
    if (!m.drives[m.current_drive].present) {
        error = "the current drive is not given";
        return false;
    }
    return true;
}
