// Reads a fixture file (the machine's drives, trees and console state) into the machine.
//
// The format, line by line ("#" at the start of a line or of a token begins a comment):
//   drive C: [free AVAIL BYTES_PER_SECTOR SECTORS_PER_CLUSTER] [cwd \PATH]
//     NAME ATTR SIZE [unsearchable]    entries, two spaces of indent per level
//   current-drive C:
//   stdout 0x80D3                      device-information word of handle 1
//   bios-rows-byte 24
//   root-exists yes|no
//   trailing-backslash-exists yes|no
//   stdout-room BYTES                  the disk behind stdout fills up after BYTES
//   keys TOKEN...                      a character, 0xNN, space, enter or esc
// A setting given twice takes its later value, so a case can append overrides.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sim_machine.h"

namespace {

struct named_key {
    std::string_view name;
    uint8_t code;
};
// Names are compared exactly, so "Enter" is refused. A space can only be given by name or as 0x20,
// because tokens are split at spaces.
constexpr named_key named_keys[] = {{"space", 0x20}, {"enter", 0x0D}, {"esc", 0x1B}};

// One reader serves one load. read() passes each line to line(), which sends unindented ones to
// setting() and indented ones to entry_line(); drive_ and open_dirs_ carry the place in the tree
// from one line to the next. A cwd path waits in cwds_ until finish(), because the tree it names
// is written below the drive line.
class fixture_reader {
public:
    explicit fixture_reader(sim_machine& m) : m_(m) {}

    bool read(std::istream& in, std::string& error);

private:
    bool line(std::string_view text);
    bool setting(const std::vector<std::string>& tokens);
    bool drive_line(const std::vector<std::string>& tokens);
    bool entry_line(size_t indent, const std::vector<std::string>& tokens);
    bool finish();
    // Returns false so that a caller can write "return fail(...)". A line_no_ of 0 leaves the
    // "line N: " prefix off, for a problem that belongs to no single line.
    bool fail(std::string problem)
    {
        std::ostringstream out;
        if (line_no_ > 0) out << "line " << line_no_ << ": ";
        out << problem;
        error_ = out.str();
        return false;
    }

    sim_machine& m_;
    std::string error_;
    size_t line_no_ = 0;
    int drive_ = -1;                  // the drive whose tree the indented lines fill
    std::vector<size_t> open_dirs_;   // entry index of the last entry at each depth
    std::vector<std::pair<int, std::string>> cwds_;  // drive, path as written
    // Runs parallel to cwds_: the line each path stood on, so that finish() can report it after
    // reading has moved on.
    std::vector<size_t> cwd_lines_;
};

// Decimal unless "0x" is followed by at least one digit; signs and blanks are refused, and "010"
// is ten. The limit is tested after each digit, so with limits of 32 bits or less the 64-bit value
// cannot wrap, however long the text. `value` may be left half built on failure.
bool parse_number(std::string_view text, uint64_t limit, uint64_t& value)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > limit) return false;
    }
    return true;
}

// The "0x" is put in front so that "10" reads as 16, not ten. A text that brings its own prefix,
// such as "0x10", is too long and is refused.
bool parse_hex_byte(std::string_view text, uint8_t& value)
{
    uint64_t v;
    if (text.size() < 1 || text.size() > 2) return false;
    if (!parse_number(std::string("0x") + std::string(text), 0xFF, v)) return false;
    value = static_cast<uint8_t>(v);
    return true;
}

// Takes "C:", "C", "c:" or "c", each giving 2. `drive` is written only on success, so a bad value
// leaves the caller's setting alone.
bool parse_drive(std::string_view text, int& drive)
{
    if (text.size() == 2 && text[1] == ':') text.remove_suffix(1);
    if (text.size() != 1) return false;
    char c = text[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return false;
    drive = c - 'A';
    return true;
}

bool parse_flag(std::string_view text, bool& flag)
{
    if (text == "yes") flag = true;
    else if (text == "no") flag = false;
    else return false;
    return true;
}

// An 8.3 name as DOS stores it: upper case, 1-8 characters, optionally "." and 1-3 more, no
// separators or wildcards. A leading dot is refused: only "." and ".." begin with one.
bool valid_dos_name(std::string_view name)
{
    size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && ext.empty()) return false;
    // The split is at the first dot, so "A.B.C" leaves the extension "B.C", which passes the
    // length test and is caught only here.
    if (ext.find('.') != std::string_view::npos) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // Printable ASCII only: the fixture is UTF-8 text, and one byte must be one character.
        if (u <= 0x20 || u >= 0x7F || (c >= 'a' && c <= 'z')) return false;
        if (std::string_view("\\/:*?\"<>|+=;,[]").find(c) != std::string_view::npos) return false;
    }
    return true;
}

// A "#" begins a comment only where a token would start: "A#B" stays whole, while a lone "#" ends
// the line. The "#" key therefore has to be written 0x23.
std::vector<std::string> split_tokens(std::string_view text)
{
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size() || text[i] == '#') break;
        size_t start = i;
        while (i < text.size() && text[i] != ' ') ++i;
        tokens.emplace_back(text.substr(start, i - start));
    }
    return tokens;
}

// Stops at the first bad line. Lines write straight into the machine, so on failure it keeps
// whatever the earlier lines set.
bool fixture_reader::read(std::istream& in, std::string& error)
{
    std::string text;
    while (std::getline(in, text)) {
        ++line_no_;
        if (!line(text)) {
            error = error_;
            return false;
        }
    }
    ++line_no_;
    if (!finish()) {
        error = error_;
        return false;
    }
    return true;
}

bool fixture_reader::line(std::string_view text)
{
    // getline removes only the "\n"; without this, a file with CRLF line ends would carry a "\r"
    // in the last token of each line.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.find('\t') != std::string_view::npos) return fail("tab in fixture; indent with spaces");
    size_t indent = 0;
    while (indent < text.size() && text[indent] == ' ') ++indent;
    std::vector<std::string> tokens = split_tokens(text);
    // Blank and comment lines leave before the indent counts, so an unindented comment inside a
    // tree does not close it.
    if (tokens.empty()) return true;
    if (indent == 0) return setting(tokens);
    return entry_line(indent, tokens);
}

bool fixture_reader::setting(const std::vector<std::string>& tokens)
{
    const std::string& key = tokens[0];
    // An unindented setting ends the current tree, and only drive_line() opens another. An
    // indented line after "stdout 0x80D3", say, is refused as an entry outside a drive.
    drive_ = -1;
    if (key == "drive") return drive_line(tokens);
    if (key == "keys") {
        // A later keys line replaces the earlier list instead of adding to it; "keys" alone leaves
        // no keys.
        m_.keys.clear();
        for (size_t i = 1; i < tokens.size(); ++i) {
            const std::string& t = tokens[i];
            uint64_t code;
            bool known = false;
            for (const named_key& k : named_keys) {
                if (t == k.name) {
                    m_.keys.push_back(k.code);
                    known = true;
                }
            }
            if (known) continue;
            // One character stands for its own byte, so "5" is the key 0x35, and code 5 has to be
            // written 0x05. A non-ASCII character is several bytes in UTF-8 and is refused.
            if (t.size() == 1) m_.keys.push_back(static_cast<uint8_t>(t[0]));
            else if (t.size() > 2 && t[0] == '0' && t[1] == 'x' && parse_number(t, 0xFF, code))
                m_.keys.push_back(static_cast<uint8_t>(code));
            else return fail("bad key '" + t + "' (a character, 0xNN, space, enter or esc)");
        }
        return true;
    }
    if (tokens.size() != 2) return fail("'" + key + "' takes one value");
    const std::string& value = tokens[1];
    uint64_t number;
    if (key == "current-drive") {
        // Only the letter is checked here. Whether the drive exists is left to finish(), so this
        // line may come before the drive's own.
        if (!parse_drive(value, m_.current_drive)) return fail("bad drive '" + value + "'");
    } else if (key == "stdout") {
        if (!parse_number(value, 0xFFFF, number)) return fail("bad device word '" + value + "'");
        m_.stdout_info = static_cast<uint16_t>(number);
    } else if (key == "bios-rows-byte") {
        if (!parse_number(value, 0xFF, number)) return fail("bad byte '" + value + "'");
        m_.bios_rows_byte = static_cast<uint8_t>(number);
    } else if (key == "stdout-room") {
        if (!parse_number(value, 0xFFFFFFFF, number)) return fail("bad byte count '" + value + "'");
        m_.stdout_room = static_cast<int64_t>(number);
    } else if (key == "root-exists") {
        if (!parse_flag(value, m_.root_exists)) return fail("root-exists takes yes or no");
    } else if (key == "trailing-backslash-exists") {
        if (!parse_flag(value, m_.trailing_backslash_exists))
            return fail("trailing-backslash-exists takes yes or no");
    } else {
        return fail("unknown setting '" + key + "'");
    }
    return true;
}

bool fixture_reader::drive_line(const std::vector<std::string>& tokens)
{
    int drive;
    if (tokens.size() < 2 || !parse_drive(tokens[1], drive)) return fail("drive needs a letter");
    sim_drive& d = m_.drives[drive];
    // Unlike the settings, a drive cannot be overridden by a later line. The mark lives in the
    // machine, not in the reader, so a drive left by an earlier load is refused too.
    if (d.present) return fail("drive " + tokens[1] + " given twice");
    d.present = true;
    drive_ = drive;
    // The indexes belong to the previous drive's tree; kept, they would let an indented line here
    // attach to a directory there.
    open_dirs_.clear();
    size_t i = 2;
    while (i < tokens.size()) {
        // Three values must follow: in "drive C: free 100 512 8" i is 2 and there are 6 tokens, so
        // 5 < 6 holds and i moves on to 6. With fewer, the error below names "free".
        if (tokens[i] == "free" && i + 3 < tokens.size()) {
            uint64_t v[3];
            for (int k = 0; k < 3; ++k)
                if (!parse_number(tokens[i + 1 + static_cast<size_t>(k)], 0xFFFF, v[k]))
                    return fail("free takes three 16-bit numbers");
            d.avail_clusters = static_cast<uint16_t>(v[0]);
            d.bytes_per_sector = static_cast<uint16_t>(v[1]);
            d.sectors_per_cluster = static_cast<uint16_t>(v[2]);
            i += 4;
        } else if (tokens[i] == "cwd" && i + 1 < tokens.size()) {
            cwds_.emplace_back(drive, tokens[i + 1]);
            cwd_lines_.push_back(line_no_);
            i += 2;
        } else {
            return fail("drive line: expected 'free A B C' or 'cwd \\PATH', got '" + tokens[i] + "'");
        }
    }
    return true;
}

bool fixture_reader::entry_line(size_t indent, const std::vector<std::string>& tokens)
{
    if (drive_ < 0) return fail("entry outside a drive");
    if (indent % 2 != 0) return fail("indent by two spaces per level");
    // An indent of 2 gives depth 0, the root, and 4 gives depth 1. line() sends no indent of 0
    // here and odd ones are refused above, so the subtraction cannot wrap.
    size_t depth = indent / 2 - 1;
    // A depth equal to the size is allowed: it is a child of the entry just read. Whether that
    // entry is a directory is tested below.
    if (depth > open_dirs_.size()) return fail("entry indented deeper than under a directory");
    if (tokens.size() < 3 || tokens.size() > 4) return fail("entry: NAME ATTR SIZE [unsearchable]");

    sim_entry e;
    e.name = tokens[0];
    if (!valid_dos_name(e.name)) return fail("'" + e.name + "' is no upper-case DOS 8.3 name");
    if (!parse_hex_byte(tokens[1], e.attrib)) return fail("attribute is a hex byte, got '" + tokens[1] + "'");
    uint64_t size;
    if (!parse_number(tokens[2], 0xFFFFFFFF, size)) return fail("size is a 32-bit decimal, got '" + tokens[2] + "'");
    e.size = static_cast<uint32_t>(size);
    if (tokens.size() == 4) {
        if (tokens[3] != "unsearchable") return fail("unknown entry mark '" + tokens[3] + "'");
        if ((e.attrib & 0x10) == 0) return fail("only a directory can be unsearchable");
        e.searchable = false;
    }

    std::vector<size_t>* siblings = &m_.drives[drive_].root;
    if (depth > 0) {
        sim_entry& parent = m_.entries[open_dirs_[depth - 1]];
        if ((parent.attrib & 0x10) == 0) return fail("'" + parent.name + "' holds entries but is no directory");
        siblings = &parent.children;
    }
    // Stored names are all upper case, so a plain comparison finds what DOS would take for the
    // same name. Duplicates would leave resolve_path() seeing only the last of them.
    for (size_t s : *siblings)
        if (m_.entries[s].name == e.name) return fail("'" + e.name + "' given twice in one directory");

    size_t index = m_.entries.size();
    m_.entries.push_back(std::move(e));
    // The parent's vector is looked up again: push_back may have moved the entries.
    if (depth > 0) m_.entries[open_dirs_[depth - 1]].children.push_back(index);
    else m_.drives[drive_].root.push_back(index);
    // Forgets the entries at this depth and below, then makes this one the latest. With {5, 6, 7}
    // open, entry 8 at depth 1 leaves {5, 8}, so the next line may be at depth 0, 1 or 2.
    open_dirs_.resize(depth);
    open_dirs_.push_back(index);
    return true;
}

bool fixture_reader::finish()
{
    if (!m_.drives[m_.current_drive].present) {
        line_no_ = 0;
        return fail(std::string("current drive ") + static_cast<char>('A' + m_.current_drive) + ": is not given");
    }
    // Gives each drive's current directory its own drive number, as a drive without a cwd setting
    // is not touched by the loop below.
    for (int drive = 0; drive < 26; ++drive) m_.drives[drive].cwd.drive = drive;
    for (size_t i = 0; i < cwds_.size(); ++i) {
        line_no_ = cwd_lines_[i];
        auto& [drive, text] = cwds_[i];
        if (text.empty() || (text[0] != '\\' && text[0] != '/')) return fail("cwd is written from the root: \\PATH");
        sim_lookup found;
        // The drive letter and the leading separator make the lookup independent of the current
        // drive and of any current directory. For drive 2, "\TOOLS" becomes "C:\TOOLS".
        std::string full = std::string(1, static_cast<char>('A' + drive)) + ":" + text;
        if (!resolve_path(full, found) || !is_directory(found.dir)) return fail("cwd " + text + " is no directory");
        sim_drive& d = m_.drives[drive];
        d.cwd = found.dir;
        // DOS keeps the canonical form: names as stored, backslashes, no leading one.
        std::vector<std::string> names;
        // A final separator adds no name, and "\" alone gives none, leaving cwd_text empty for the
        // root. "\DOS/TOOLS" becomes "DOS\TOOLS".
        for (std::string_view rest = std::string_view(text).substr(1); !rest.empty();) {
            size_t end = rest.find_first_of("\\/");
            names.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        d.cwd_text.clear();
        for (const std::string& n : names) {
            // resolve_path() ignores case and follows "." and "..", so a path can resolve and
            // still not be in stored form. Refusing those spellings makes the text match the
            // entries' own names.
            if (!valid_dos_name(n)) return fail("cwd is written plainly: upper-case names, no . or ..");
            if (!d.cwd_text.empty()) d.cwd_text += '\\';
            d.cwd_text += n;
        }
    }
    return true;
}

}  // namespace

// Fills the one shared machine() without clearing it first. On false, `error` says why and the
// machine may be partly filled.
bool load_fixture(const char* path, std::string& error)
{
    sim_machine& m = machine();
    m.fixture_path = path;
    std::ifstream in(path);
    if (!in) {
        error = "cannot be read";
        return false;
    }
    fixture_reader reader(m);
    return reader.read(in, error);
}
