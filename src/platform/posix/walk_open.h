// Opening directories for the walk's own thread (walk_open.cpp), for the claim-and-wait side
// (walk_claim.cpp).
#pragma once

#include <memory>
#include <vector>

#include "dir_job.h"

// The jobs the walk is in, outermost first; the walk's thread alone changes this list.
extern std::vector<std::shared_ptr<dir_job>> walk_jobs;

// Opens `job`, which the walk has claimed and nobody ever opened; null when it cannot be
// opened (its failure then says why). Never waits for a descriptor.
std::shared_ptr<dir_fd> walk_open(const std::shared_ptr<dir_job>& job);

// The walk is over: the job its working directory was at is let go (under the pool lock).
void forget_working_directory_locked();

// take_chunk when no worker runs (walk_alone.cpp): the next batch of `job`, read here.
bool take_alone(const std::shared_ptr<dir_job>& job, chunk& out);
// When no worker runs: lets `job`'s descriptor go once nothing needs it (close_if_done_locked's
// test, for a job the walk is in, which is never dropped and has no batch waiting to be sized).
void close_alone_if_done(dir_job& job);

// The walk left its innermost directory (walk_jobs popped): what is known of the levels
// outside it holds no further than the levels that remain.
void walk_level_left();
