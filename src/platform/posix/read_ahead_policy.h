// How much read-ahead: the number of workers (listings kept in flight), their share of the
// descriptors and the budget of what they may hold. One small policy, so that what decides
// it (now the cores, the limits of the process) can change without touching the pool.
#pragma once

#include <stddef.h>

struct read_ahead_plan {
    int workers = 0;      // none: the walk lists everything itself
    long fd_share = 0;    // descriptors the workers may hold open at once
    size_t budget = 0;    // bytes of listings held ahead of the walk
    size_t batch_limit = 0;  // the most one batch read ahead may take (a 64th of the budget)
};

read_ahead_plan plan_read_ahead();
