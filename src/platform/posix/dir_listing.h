// Directory listings: each directory the walk will enter is a job that a thread lists in
// chunks (one getdents64 batch each, every entry sized with fstatat on the directory's own
// descriptor). With read-ahead on, worker threads list the jobs the walk will need next, in
// the walk's own order; without it, the walk's thread lists each chunk as it needs it. Either
// way the walk sees the same chunks in the same order, so the report is byte for byte the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_fd.h"

struct dir_job;

struct listed_entry {
    uint64_t size;
    uint32_t name_offset;  // into chunk::names, NUL-terminated
    uint32_t child;        // index into chunk::children, or no_child
    uint8_t attrib;
};
constexpr uint32_t no_child = UINT32_MAX;

struct chunk {
    std::vector<listed_entry> entries;
    std::vector<char> names;
    std::vector<std::shared_ptr<dir_job>> children;  // the jobs of the subdirectories listed
    size_t bytes() const;
};

// The job of a directory named by its host path: the start of a walk. Null when it cannot be
// opened.
std::shared_ptr<dir_job> start_job(const std::string& host_path);

// The walk enters `job`: it is the innermost of the walk's until take_chunk ends it.
void enter_job(const std::shared_ptr<dir_job>& job);

// The next chunk of `job`, listing it here if no worker has it in hand. False at the end of
// the directory, after which the job is finished with.
bool take_chunk(const std::shared_ptr<dir_job>& job, chunk& out);

// The walk passed a subdirectory without entering it: drop its job and everything below it.
void drop_job(const std::shared_ptr<dir_job>& job);

// Frees a chunk the walk is done with, so that read-ahead may use the room again.
void release_chunk(chunk& done);

// Whether worker threads list ahead of the walk; fixed per program at build time.
extern const bool read_ahead_enabled;
