// Directory listings: each directory the walk may enter is a job, listed in batches (a few
// getdents64 calls each, every entry sized with fstatat on the directory's own descriptor).
// With read-ahead on, worker threads list the jobs the walk will need next; without it, the
// walk's thread lists each batch as it needs it. Either way the walk sees the same batches in
// the same order, so the report is byte for byte the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct dir_job;

struct listed_entry {
    uint64_t size;
    uint32_t name_offset;  // into chunk::names, NUL-terminated
    uint32_t child;        // index into chunk::children, or no_child
    uint8_t attrib;
};
constexpr uint32_t no_child = UINT32_MAX;

// A batch of a large directory may be listed first and sized after, by another thread.
enum class chunk_state : uint8_t { sized, unsized, sizing };

struct chunk {
    std::vector<listed_entry> entries;
    std::vector<char> names;
    std::vector<std::shared_ptr<dir_job>> children;  // the jobs of the subdirectories listed
    chunk_state state = chunk_state::sized;
    size_t bytes() const;
};

// Why a directory lists as empty, when it is not simply empty or gone.
enum class dir_failure : uint8_t { none, not_readable, not_searchable };

// The job of a start directory named by its host path (which may pass through links). Never
// null: a directory that cannot be opened lists as empty, with its failure.
std::shared_ptr<dir_job> start_job(const std::string& host_path);

// The walk enters `job`: it is the innermost of the walk's until take_chunk ends it.
void enter_job(const std::shared_ptr<dir_job>& job);

// The next batch of `job`, listed here if no worker has it in hand. False at the end of the
// directory, after which the walk is done with the job.
bool take_chunk(const std::shared_ptr<dir_job>& job, chunk& out);

// Why `job` listed as empty; known once take_chunk has been called on it.
dir_failure failure_of(const std::shared_ptr<dir_job>& job);

// The walk passed a subdirectory without entering it: drop its job and everything below it.
void drop_job(const std::shared_ptr<dir_job>& job);

// Whether worker threads list ahead of the walk; fixed per program at build time.
extern const bool read_ahead_enabled;
