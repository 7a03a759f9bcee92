// The one seam between DT's core and the system it runs on: the DOS and BIOS services the
// core calls, and the platform constants its buffers are sized by.
//
// Each backend folder (posix/, sim/, dos/) provides its own "platform_types.h" and the
// definitions of everything declared here; the build picks one by include path and link.
// Every service reports success or failure only: turning a failure into a message and an
// exit status is run control's business, never the backend's.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Supplies, per backend:
//   constexpr size_t path_max  - the longest path text a buffer must hold, terminator included;
//   constexpr size_t shown_path_max - the longest text shown_name() makes of such a path;
//   struct find_record         - the directory-search record of one walk level;
//   record_attrib(rec), record_size(rec), record_name(rec) - the three fields the walk reads
//                                (the name's text lasts until the next call on rec's search).
#include "platform_types.h"

// Attribute bits of a directory entry, as DOS stores them.
constexpr uint8_t attr_read_only = 0x01;
constexpr uint8_t attr_hidden = 0x02;
constexpr uint8_t attr_system = 0x04;
constexpr uint8_t attr_volume = 0x08;
constexpr uint8_t attr_directory = 0x10;
constexpr uint8_t attr_archive = 0x20;
constexpr uint8_t attr_all = 0x3F;

// Directory search, and the call order every backend relies on. DOS keeps a search's whole
// state in its record and allows any order; the host keeps open directories behind its
// records, so the core keeps to this narrower order, which its depth-first walk follows:
//   1. Searches nest. A search lasts from its find_first until a call on it returns false;
//      a find_first that returns false starts none.
//   2. find_first starts the outermost search when none lasts, with any pattern; while one
//      lasts, only the search of the subdirectory that the innermost search returned last
//      (an entry with the directory bit, not "." or ".."), into a record of no lasting
//      search: the pattern is that search's directory, "\", the entry's name as returned
//      and "\*.*", which is the innermost pattern with its final "*.*" replaced by the name
//      and "\*.*" (C:\WORK\*.* and DOCS give C:\WORK\DOCS\*.*; \*.* and DOCS, \DOCS\*.*).
//      An outer pattern that does not end in "\*.*" has no nested searches.
//   3. find_next is called only on the record of the innermost search, the very object its
//      find_first filled: a record is not copied or moved while its search lasts.
//   4. Every search is followed to its failing call, never abandoned while the run goes on;
//      exit_process is the one way out with searches still lasting.
// A backend that finds a call out of this order calls search_order_fault(), in every build:
// a core that breaks the order fails loudly instead of losing entries on one platform.

// Find first (INT 21h 1Ah + 4Eh): starts the search of `pattern` (a directory path followed
// by "\*.*") into `rec`, which keeps the search position. False when nothing matches or the
// directory cannot be searched.
bool find_first(const char* pattern, uint8_t attr_mask, find_record& rec);

// Find next (INT 21h 1Ah + 4Fh): the next entry of the search that `rec` holds. False when no
// entry is left.
bool find_next(find_record& rec);

// Supplied by run control for the backends: the core broke the search order above. Writes
// "\nDirectory searches out of order.  Aborting...\n\n" on standard error and ends the run
// with status 1.
[[noreturn]] void search_order_fault();

// Supplied by run control for the backends: what a backend met that the user must hear of.
// A backend never words a message of its own; it calls one of these, and run control writes
// the failure table's text, so the same condition reads the same on every platform.
//
// A directory the walk counts as empty because it could not be listed (not_readable), or was
// listed but could not be searched (not_searchable). `dir` is the directory as the report
// names it (its DOS path). A backend calls it on the walk's thread, from the find_first or
// find_next of that directory's search, before the call returns; a search that merely finds
// nothing calls nothing. Below the start the run goes on. Called from the start directory's
// own find_first (the outermost search, before it has given an entry), nothing of the tree
// can be counted: run control then ends the run with its own message and status 1, and the
// call does not return, so a backend calls it only where ending the process is safe.
enum class dir_trouble : uint8_t { not_readable, not_searchable };
void report_dir_trouble(dir_trouble why, const char* dir);

// Memory, or the stack the walk runs on, ran short: "\nOut of memory.  Aborting...\n\n" on
// standard error and status 1. Callable from a new-handler: it allocates nothing itself.
[[noreturn]] void memory_fault();

// Only on a platform whose path_max passes 4 KiB (the host, Windows), for the core's text
// buffers that grow with a path: a heap block of `size` bytes that holds what `block` held
// (a new block when `block` is null), or null when memory is short, `block` then untouched.
char* resize_text_block(char* block, size_t size);

// A directory the walk entered, found again on its way back down (short of descriptors, it
// reopens directories by name), is no longer the same directory: the tree changed under the
// walk, and going on would count another tree or lose part of this one in silence.
// "\nDirectory changed during the walk.  Aborting...\n\n" on standard error and status 1.
[[noreturn]] void tree_changed_fault();

// Get file attributes (INT 21h 4300h), the test of the start directory: false when `path`
// names nothing; else `attrib` holds its attribute bits, of which run control reads only
// attr_directory (a file, a device or a label is no start directory).
bool path_attributes(const char* path, uint8_t& attrib);

// Canonicalize (INT 21h 60h): in `len`, the length of the full form DOS gives the search
// pattern `pattern` (drive, root, the current directory of a relative path, "." and ".."
// taken out), which is what DOS's own path limit applies to. False when DOS cannot resolve
// it. A DOS that lacks the function gives 0, and a backend without such a limit (the host,
// Windows, whose walks never hand DOS a whole path) gives the text's own length.
bool full_path_length(const char* pattern, size_t& len);

// Get current drive (INT 21h 19h): 0 is A.
uint8_t current_drive();

// Get current directory (INT 21h 47h) of the current drive, without drive and leading
// backslash, empty at a root. False when it does not fit in `size` bytes.
bool current_directory(char* buf, size_t size);

// Get disk free space (INT 21h 36h). DOS gives three 16-bit figures; the fields are wider so
// that a host disk's exact free space fits too.
struct disk_space {
    uint64_t avail_clusters;
    uint32_t bytes_per_sector;
    uint32_t sectors_per_cluster;
};
// `drive` is 1 for A. False (and zero figures) for a drive that does not exist.
bool disk_free_space(uint8_t drive, disk_space& space);

// Get device information (INT 21h 4400h) of handle 1: bit 7, a character device.
bool stdout_is_char_device();

// Direct console input without echo (INT 21h 07h): one 8-bit code from standard input.
uint8_t read_key();

// The BIOS data area byte at 0040:0084: the screen's text rows minus one.
uint8_t bios_rows_byte();

// Writes `text` to standard output (handle 1) or standard error (handle 2) at once, nothing
// held back, each "\n" as the platform's line end. False when the write failed.
constexpr int stdout_handle = 1;
constexpr int stderr_handle = 2;
bool write_text(int handle, const char* text);

// Writes the progress text `text` (the padded line and its "\r", exactly as the core
// formats it) on standard error. Where standard error is a terminal a backend may cut the
// line to the terminal's width and leave out refreshes that come faster than anyone can
// read (the directory shown is always the one being entered at that moment); everywhere
// else it writes the bytes as they stand. False when the write failed.
bool write_progress(const char* text);
// The same, only on a platform whose path_max passes 4 KiB (the host, Windows), whose
// progress texts run to thousands of bytes: the text is `len` bytes of `path` (no "\r"),
// then `pad` spaces and "\r", which the backend adds where it puts the text.
bool write_progress(const char* path, size_t len, size_t pad);

// Writes the closing notice `text` (padded and ending in "\r", as the core formats it) on
// standard error, the run's last text. On DOS the shell's prompt starts on a new line of its
// own, so the bytes go as they stand; where standard error is a host or Windows terminal,
// whose shell would write its prompt over the notice, the backend leaves the cursor on a
// fresh line after it. To a file or a pipe, always the exact bytes.
bool write_closing_notice(const char* text);

// How the name `name` (a path or an argument: anything the user or the disk named, never
// DT's own words) is shown on `handle`. Where that handle is a terminal, a backend whose
// names can hold control characters (the host, Windows) returns the escaped form that the
// manual states, so that no name can drive the terminal; everywhere else `name` itself, so
// a file or a pipe gets the exact bytes. The text returned lives until the next call, and is
// at most shown_path_max bytes, terminator included, for a name of up to path_max.
const char* shown_name(int handle, const char* name);

// Terminate with exit code (INT 21h 4Ch).
[[noreturn]] void exit_process(int status);
