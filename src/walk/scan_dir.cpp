// The directory tree walk: depth first, one search per directory, records in post-order.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "report.h"
#include "run.h"
#include "walk.h"

// The path of the directory being walked. Each level appends "\NAME" for the child it enters
// and cuts the text back when the child returns, so a level needs only its own length and
// the deepest tree costs one path buffer, not one per level. The buffer grows with the path
// (text_buffer), so it may move whenever a level appends: no level keeps a pointer into it
// across a call that may append.
static text_buffer<path_max> dir_path;

static const char search_suffix[] = "\\*.*";

// How many characters longer DOS's own full form of the start's search pattern is than the
// walk's text of it: a relative start is resolved against the current directory, and DOS's
// path limit applies to what it resolves. Every pattern below the start grows with its text,
// so the same difference holds for each of them.
static size_t resolved_extra;

bool searching_start = false;

// A host walk enters hundreds of thousands of directories, each taking its record as it
// enters and giving it back as it returns: the records given back are kept on a list (linked
// through their first field) for the next ones, so the heap is not asked each time, even down
// a chain, and what a record held is cleared as it is taken again. The list never holds more
// records than the deepest path walked so far held at once. DOS's heap is a stack that a
// free lowers: there every record goes back to it, as the walk's order requires.
static dir_totals* spare_totals;

static dir_totals* new_totals()
{
    if constexpr (path_max > 4096) {
        if (spare_totals != nullptr) {
            dir_totals* totals = spare_totals;
            memcpy(&spare_totals, &totals->bytes, sizeof spare_totals);
            *totals = dir_totals{};
            return totals;
        }
    }
    auto* totals = static_cast<dir_totals*>(calloc(1, sizeof(dir_totals)));
    // Going on without a record would lose or corrupt the figures.
    if (totals == nullptr) abort_run(failure::out_of_memory);
    return totals;
}

static void free_totals(dir_totals* totals)
{
    if constexpr (path_max > 4096) {
        static_assert(sizeof totals->bytes >= sizeof spare_totals, "a record holds a link");
        memcpy(&totals->bytes, &spare_totals, sizeof spare_totals);
        spare_totals = totals;
        return;
    }
    free(totals);
}

// Only "." and ".." are skipped. Other names that begin with a dot, which DOS never has and
// a host hides by custom, are counted like any other: their bytes are on the disk too.
static bool is_dot_name(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Walks the directory whose path is dir_path[0, len), whose search pattern fits path_max.
// `start` is the start directory as the caller gave it, shown by the detailed record and the
// progress line in place of dir_path; null below the start, where dir_path is shown.
static dir_totals* walk_level(size_t len, int16_t depth, const char* start)
{
    dir_totals* totals = new_totals();
    ++dir_count;
    // The path's length is passed on where a path can be long enough for measuring it again
    // to count (a host path runs to thousands of bytes); DOS measures its few.
    if (redirected)
        show_progress(start != nullptr ? start : dir_path.text(),
                      path_max > 4096 && start == nullptr ? len : 0);

    find_record rec;
    memcpy(dir_path.room(len + sizeof search_suffix) + len, search_suffix, sizeof search_suffix);
    searching_start = depth == 0;
    bool found = find_first(dir_path.text(), attr_all, rec);
    searching_start = false;
    dir_path.text()[len] = '\0';
    for (; found; found = find_next(rec)) {
        const char* name = record_name(rec);
        uint8_t attrib = record_attrib(rec);
        if (is_dot_name(name)) continue;
        // Exact tests: a directory with any further bit (hidden, system, ...) and a
        // label with further bits count as files of their reported size. So does a
        // directory entry whose name comes back empty (a damaged one of eleven blanks):
        // "DIR\" and "\*.*" would search DIR itself again, without end.
        if (attrib == attr_directory && name[0] != '\0') {
            size_t name_len = strlen(name);
            size_t child_len = len + 1 + name_len;
            if (child_len + resolved_extra + sizeof search_suffix > path_max) {
                report_long_path(dir_path.text(), name);
                continue;
            }
            char* path = dir_path.room(child_len + sizeof search_suffix);
            path[len] = '\\';
            memcpy(path + len + 1, name, name_len + 1);
            dir_totals* child = walk_level(child_len, static_cast<int16_t>(depth + 1), nullptr);
            dir_path.text()[len] = '\0';
            totals->nested_bytes += child->bytes + child->nested_bytes;
            free_totals(child);
        } else if (attrib != attr_volume) {
            totals->bytes += record_size(rec);
            ++totals->files;
        }
    }

    if (detailed) {
        const char* shown = shown_name(stdout_handle, start != nullptr ? start : dir_path.text());
        char* line = line_room(strlen(shown));
        snprintf(line, line_buf.size(), " %s %s %lu files occupying %s bytes\n", shown,
                 report_arrow, static_cast<unsigned long>(totals->files),
                 group_digits(totals->bytes));
        emit_line();
    } else if (list_subdirs && depth == 1) {
        emit_kbytes_line(to_kbytes(totals->bytes + totals->nested_bytes), dir_path.text());
    }
    return totals;
}

// One trailing backslash goes before the pattern is added: C:\ searches C:\*.*.
static size_t search_dir_len(const char* path)
{
    size_t len = strlen(path);
    return len > 0 && path[len - 1] == '\\' ? len - 1 : len;
}

bool search_fits(const char* path)
{
    size_t len = search_dir_len(path);
    if (len + sizeof search_suffix > path_max) return false;
    char* pattern = dir_path.room(len + sizeof search_suffix);
    memcpy(pattern, path, len);
    memcpy(pattern + len, search_suffix, sizeof search_suffix);
    size_t typed = len + sizeof search_suffix - 1;
    size_t full = 0;
    // A pattern DOS cannot resolve cannot be searched either.
    if (!full_path_length(pattern, full)) return false;
    resolved_extra = full > typed ? full - typed : 0;
    return len + resolved_extra + sizeof search_suffix <= path_max;
}

dir_totals* scan_dir(const char* path, int16_t depth)
{
    size_t len = search_dir_len(path);
    char* text = dir_path.room(len + 1);
    memcpy(text, path, len);
    text[len] = '\0';
    return walk_level(len, depth, path);
}
