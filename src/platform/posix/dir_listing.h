// Directory listings for the searches (dir_search.cpp): each directory the walk may enter is
// a job, listed in batches. With read-ahead on, worker threads list the jobs the walk will
// need next; without it, the walk's thread lists each batch as it needs it. Either way the
// walk sees the same batches in the same order, so the report is byte for byte the same.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dir_read.h"

struct dir_job;

// Why a directory lists as empty, when it is not simply empty or gone.
enum class dir_failure : uint8_t { none, not_readable, not_searchable };

// The job of a start directory named by its host path (which may pass through links). Never
// null: a directory that cannot be opened lists as empty, with its failure.
std::shared_ptr<dir_job> start_job(const std::string& host_path);

// The walk enters `job`: it is the innermost of the walk's until take_chunk ends it.
void enter_job(const std::shared_ptr<dir_job>& job);

// The next batch of `job`, listed here if no worker has it in hand, in place of `out` (the
// batch the walk is done with, let go here). False at the end of the directory, `out` then
// empty, after which the walk is done with the job.
bool take_chunk(const std::shared_ptr<dir_job>& job, chunk& out);

// Why `job` listed as empty; known once take_chunk has been called on it.
dir_failure failure_of(const std::shared_ptr<dir_job>& job);

// The walk passed a subdirectory without entering it: drop its job and everything below it.
void drop_job(const std::shared_ptr<dir_job>& job);

// The outermost search ended: the walk is complete (the sanitizer build checks the balance).
void walk_finished();

// Whether worker threads list ahead of the walk; fixed per program at build time.
extern const bool read_ahead_enabled;
