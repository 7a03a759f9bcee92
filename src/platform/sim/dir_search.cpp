// Find first / find next over the simulated trees, with DOS's own rules: "." and ".." come
// first outside a root, names match an 11-character FCB pattern, and the attribute mask
// admits hidden, system, directory and label entries only when it names them.
//
// All search state lives in the record's first 21 bytes, as on DOS, so every level of a
// walk keeps its own search and the search itself needs nothing else:
//   0      drive, 1 for A
//   1-11   the pattern in FCB form ("???????????" for *.*)
//   12     the attribute mask
//   13-14  the position of the next entry to look at
//   15-18  the directory: its entry index plus one, 0 for the root
//
// DOS itself would take the calls in any order. The backend still remembers which searches
// last, to hold the core to the narrower order that dos_services.h states and that the host
// relies on, and faults any breach: a core change that breaks it fails every simulated case
// instead of passing here and losing entries on the host.
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "dos_services.h"
#include "sim_machine.h"

namespace {

constexpr size_t fcb_size = 11;
constexpr uint8_t attr_hidden_system_dir = attr_hidden | attr_system | attr_directory;

// The 8.3 text as DOS matches it: name padded to 8, extension to 3, "*" filling its field
// with "?".
void to_fcb(std::string_view text, char (&fcb)[fcb_size])
{
    memset(fcb, ' ', fcb_size);
    if (text == "." || text == "..") {
        memcpy(fcb, text.data(), text.size());
        return;
    }
    size_t dot = text.find('.');
    std::string_view fields[2] = {text.substr(0, dot),
                                  dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1)};
    constexpr size_t widths[2] = {8, 3};
    size_t at = 0;
    for (int f = 0; f < 2; ++f) {
        for (size_t i = 0; i < widths[f]; ++i) {
            if (i < fields[f].size() && fields[f][i] == '*') {
                memset(fcb + at + i, '?', widths[f] - i);
                break;
            }
            if (i < fields[f].size()) {
                char c = fields[f][i];
                fcb[at + i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            }
        }
        at += widths[f];
    }
}

bool fcb_match(const char (&pattern)[fcb_size], std::string_view name)
{
    char fcb[fcb_size];
    to_fcb(name, fcb);
    for (size_t i = 0; i < fcb_size; ++i)
        if (pattern[i] != '?' && pattern[i] != fcb[i]) return false;
    return true;
}

bool mask_admits(uint8_t mask, uint8_t attrib)
{
    if (mask == attr_volume) return (attrib & attr_volume) != 0;
    if ((attrib & attr_volume) != 0) return (mask & attr_volume) != 0;
    return (attrib & attr_hidden_system_dir & ~mask) == 0;
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) { return get16(p) | (static_cast<uint32_t>(get16(p + 2)) << 16); }
void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

void fill_found(find_record& rec, std::string_view name, uint8_t attrib, uint32_t size)
{
    rec.attrib = attrib;
    rec.time = 0;
    rec.date = (1 << 5) | 1;  // 1 January 1980, the earliest date DOS has
    rec.size = size;
    memset(rec.name, 0, sizeof rec.name);
    memcpy(rec.name, name.data(), name.size());  // names are 8.3, at most 12 characters
}

// Looks from the record's position on for the next entry that matches, and leaves the
// position after it.
bool search_on(find_record& rec)
{
    sim_machine& m = machine();
    uint8_t* state = rec.search_state;
    int drive = state[0] - 1;
    uint32_t dir_id = get32(state + 15);
    if (drive < 0 || drive >= 26 || !m.drives[drive].present || dir_id > m.entries.size()) return false;
    sim_dir dir{drive, dir_id == 0 ? no_entry : dir_id - 1};
    char pattern[fcb_size];
    memcpy(pattern, state + 1, fcb_size);
    uint8_t mask = state[12];

    const std::vector<size_t>& list = dir_entries(dir);
    size_t dots = dir.entry == no_entry ? 0 : 2;
    for (size_t pos = get16(state + 13); pos < dots + list.size(); ++pos) {
        std::string_view name;
        uint8_t attrib;
        uint32_t size;
        if (pos < dots) {
            name = pos == 0 ? "." : "..";
            attrib = attr_directory;
            size = 0;
        } else {
            const sim_entry& e = m.entries[list[pos - dots]];
            name = e.name;
            attrib = e.attrib;
            size = e.size;
        }
        if (!mask_admits(mask, attrib) || !fcb_match(pattern, name)) continue;
        fill_found(rec, name, attrib, size);
        put16(state + 13, static_cast<uint16_t>(pos + 1));
        return true;
    }
    put16(state + 13, static_cast<uint16_t>(dots + list.size()));
    return false;
}

// A search that lasts: from its find_first until a call on it returns false.
struct lasting_search {
    const find_record* rec;
    std::string nest_prefix;  // the pattern less its final "*.*", if it ends in "\*.*"
    std::string last_subdir;  // the subdirectory the search returned last, else empty
};
// Outermost first; the back is the innermost search.
std::vector<lasting_search> lasting;

bool is_subdirectory(const find_record& rec)
{
    std::string_view name = rec.name;
    return (rec.attrib & attr_directory) != 0 && name != "." && name != "..";
}

// Rule 2 of the order: while a search lasts, only the search of the subdirectory that the
// innermost one returned last may start, and no lasting search's record may be reused.
void check_first(std::string_view pattern, const find_record& rec)
{
    for (const lasting_search& s : lasting)
        if (s.rec == &rec) search_order_fault();
    if (lasting.empty()) return;
    const lasting_search& inner = lasting.back();
    if (inner.nest_prefix.empty() || inner.last_subdir.empty()) search_order_fault();
    if (pattern != inner.nest_prefix + inner.last_subdir + "\\*.*") search_order_fault();
}

// Keeps the lasting searches in step with the answer to a call on `rec`.
bool note_answer(find_record& rec, bool found)
{
    if (!found) {
        lasting.pop_back();
        return false;
    }
    lasting.back().last_subdir = is_subdirectory(rec) ? rec.name : "";
    return true;
}

// How a find first ends: with an entry, with none that matched (DOS's "no more files"), or
// without a search at all (DOS's "path not found", as for a directory it cannot read).
enum class first_answer { found, nothing_matched, failed };

// Starts the search of `pattern`: DOS's find first, with the record holding its state.
first_answer start_search(const char* pattern, uint8_t attr_mask, find_record& rec)
{
    std::string_view text = pattern;
    size_t sep = text.find_last_of("\\/");
    size_t name_at = sep == std::string_view::npos ? (text.size() >= 2 && text[1] == ':' ? 2 : 0) : sep + 1;
    std::string_view name = text.substr(name_at);
    std::string_view dir_text = text.substr(0, name_at);
    // The separator before the name belongs to the directory only when it is the root's.
    bool root_sep = sep != std::string_view::npos && (sep == 0 || (sep == 2 && text[1] == ':'));
    if (sep != std::string_view::npos && !root_sep) dir_text.remove_suffix(1);
    if (name.empty()) return first_answer::failed;

    sim_lookup found;
    if (!resolve_path(dir_text, found) || found.trailing || !is_directory(found.dir)) return first_answer::failed;
    if (found.dir.entry != no_entry && !machine().entries[found.dir.entry].searchable) return first_answer::failed;
    if (machine().entries.size() >= 0xFFFFFFFFu) return first_answer::failed;

    memset(rec.search_state, 0, sizeof rec.search_state);
    rec.search_state[0] = static_cast<uint8_t>(found.dir.drive + 1);
    char fcb[fcb_size];
    to_fcb(name, fcb);
    memcpy(rec.search_state + 1, fcb, fcb_size);
    rec.search_state[12] = attr_mask;
    put32(rec.search_state + 15, found.dir.entry == no_entry ? 0 : static_cast<uint32_t>(found.dir.entry + 1));
    return search_on(rec) ? first_answer::found : first_answer::nothing_matched;
}

}  // namespace

bool find_first(const char* pattern, uint8_t attr_mask, find_record& rec)
{
    check_first(pattern, rec);
    std::string_view text = pattern;
    constexpr std::string_view any = "\\*.*";
    std::string prefix;
    if (text.size() >= any.size() && text.substr(text.size() - any.size()) == any)
        prefix = text.substr(0, text.size() - 3);
    lasting.push_back({&rec, prefix, ""});
    first_answer answer = start_search(pattern, attr_mask, rec);
    note_answer(rec, answer == first_answer::found);
    // A directory DOS could not search at all is named, as DOS's caller hears of it; the
    // directory is the pattern less its "\*.*".
    if (answer == first_answer::failed) {
        std::string dir(text.substr(0, text.size() >= any.size() ? text.size() - any.size() : 0));
        report_dir_trouble(dir_trouble::not_readable, dir.c_str());
    }
    return answer == first_answer::found;
}

// Rule 3: only the innermost search goes on, through the record it started in. Rule 4 needs
// no check of its own: an abandoned search breaks rule 2 or 3 at the next call.
bool find_next(find_record& rec)
{
    if (lasting.empty() || lasting.back().rec != &rec) search_order_fault();
    return note_answer(rec, search_on(rec));
}
