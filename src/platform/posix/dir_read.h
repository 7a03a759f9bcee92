// Reading one directory: a batch of entries at a time, every entry sized with fstatat on the
// directory's own descriptor. No shared state: whoever has the directory in hand calls it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <vector>

struct dir_job;

struct listed_entry {
    uint64_t size;
    uint32_t name_offset;  // into chunk::names, NUL-terminated
    uint32_t child;        // index into chunk::children, or no_child
    uint8_t attrib;
    // The name's length, measured once by the reader so that the walk, which meets the name
    // in memory another core wrote, never scans it for its end. A directory record's length
    // is 16 bits, so any name it carries fits; the field takes what was padding.
    uint16_t name_len;
};
constexpr uint32_t no_child = UINT32_MAX;

// One batch of a directory: its entries in directory order, and the jobs of the
// subdirectories among them (made by the caller after reading, see make_children).
struct chunk {
    std::vector<listed_entry> entries;
    std::vector<char> names;
    std::vector<std::shared_ptr<dir_job>> children;
    size_t child_bytes = 0;  // the subdirectories' job records, as make_children allocated them
    size_t charged = 0;  // what the read-ahead budget holds for it while it waits (pool)
    bool walk_sizes = false;  // a worker's sizing met trouble: the walk sizes the rest
    uint32_t published = 0;  // children[0, published) are counted by their parent (pool)
    // A later batch of a large directory is read by one thread and sized (its entries' lstat)
    // by whichever comes first, in parallel with the reading of the next.
    enum class sizing : uint8_t { sized, unsized, in_hand } state = sizing::sized;
    size_t bytes() const;  // everything the batch holds, its allocator's overhead included
};

// Where a reader is in a directory, carried from batch to batch by whoever lists it next.
struct read_position {
    int64_t offset = 0;       // the directory position after the last entry kept
    bool searchable = false;  // an entry has been sized, so search permission is known
};

enum class read_end : uint8_t {
    more,            // a full batch; more may follow
    end,             // the directory ended
    not_searchable,  // listable but not searchable: the batch is emptied, the directory empty
    trouble,         // a call failed in a way the caller must decide on (errno in `err`)
};

// How a reader meets a failure it cannot judge. The walk's thread decides: it runs short of
// memory (ENOMEM) as a trouble, and any other failed lstat skips that entry, as a name gone.
// A worker never decides: on any failure it stops just before the entry concerned (the
// directory's position put back there), so the walk reads that entry again itself.
enum class reader : uint8_t { walk, worker };

struct read_outcome {
    read_end end;
    int err;
};

// An entry whose type and size are still to be found (read with sizing left for later).
constexpr uint8_t attr_unsized = 0;

// Which entries a reader sizes as it lists them; those it does not are left attr_unsized
// (see size_batch) and the batch is marked unsized. The search permission is always found
// while reading: an entry is sized at once until one has been (pos.searchable).
enum class size_now : uint8_t {
    all,         // every entry
    first,       // until the directory is known searchable; the rest later
    while_fast,  // as `first`, but only once the first few sized show the calls waiting on
                 // the file system (wall time well over CPU time); else every entry
    none,        // no entry: the search permission from a look-up of "." (one call, where
                 // an entry's costs two on a network file system), and one buffer only, so
                 // that where calls wait a directory's subdirectories go out two calls sooner
                 // (`out` empty at the call: a worker that cannot tell the permission keeps
                 // nothing)
};

// Reads the next batch of the directory open as `fd` into `out` (appending), from `pos`:
// about half a buffer of records, and never so much that out.bytes() could pass `limit`
// (at least batch_bound(limit)) once its subdirectories' jobs are made.
constexpr size_t default_batch_limit = 1u << 20;
read_outcome read_batch(int fd, chunk& out, read_position& pos, reader who,
                        size_now mode = size_now::all, size_t limit = default_batch_limit);

// Cuts `whole`, a batch with its subdirectories' jobs made, into pieces of `per_piece`
// entries at most, in order, each holding its own entries, names and jobs; every piece gets
// the whole's sizing state. Each piece is allocated to its size, so the pieces hold at most
// whole.bytes() plus piece_overhead for each piece after the first.
std::vector<chunk> split_batch(chunk& whole, size_t per_piece);
constexpr size_t piece_overhead = 3 * 16;

// File system calls one batch's reading made, about: a getdents and the entries it sized.
uint64_t calls_of(const chunk& batch);
// Entries of `batch` still to size.
size_t unsized_entries(const chunk& batch);

// Sizes the attr_unsized entries of `listed`, a batch of the directory open as `fd`: a
// subdirectory among them gets attr_directory (its job still to be made), an entry gone is
// left out. A worker stops at any other failure, leaving the rest unsized (trouble); the
// walk skips such an entry, but for a shortage of memory (trouble).
read_outcome size_batch(int fd, chunk& listed, reader who);

// The most bytes one batch read with `limit` takes, its subdirectories' jobs included: what
// a worker reserves from the budget before it reads.
size_t batch_bound(size_t limit);
