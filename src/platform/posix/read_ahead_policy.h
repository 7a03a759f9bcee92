// How much read-ahead: the number of workers (listings kept in flight), their share of the
// descriptors and the budget of what they may hold. One small policy, so that what decides
// it (the cores, the limits of the process, the latency the file system answers with) can
// change without touching the pool.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "call_latency.h"

struct read_ahead_plan {
    int workers = 0;      // none: the walk lists everything itself
    long fd_share = 0;    // descriptors the workers may hold open at once
    size_t budget = 0;    // bytes of listings held ahead of the walk
    size_t batch_limit = 0;  // the most one batch read ahead may take (a 64th of the budget)
    int cores = 1;           // the cores the process may use
    size_t space = SIZE_MAX; // its limit on address space, SIZE_MAX for none
    // Two cores or fewer: the walk and its one worker have no time to spare, so the walk
    // frees its own batches and a directory is read on before its subdirectories run out.
    bool no_core_to_spare = false;
};

read_ahead_plan plan_read_ahead();

// The latency rule. A window of calls means something once it holds enough of them; then,
// where the listers' wall time is well over their CPU time (they wait on the file system),
// the workers wanted follow Little's law: enough that the cores would be busy, cores × wall
// ÷ CPU, but at the first step at most twice as many as now, as far as half of that (or 16,
// as far as all of it), while a call takes as long as the best time seen (within a
// twentieth), and half as many again at every step after it, so that a file system that
// cannot answer more at once is seen before a step overshoots it (a step past that point
// raises the peak in flight and brings nothing). A step is judged on every window after it
// but the first (which mixes calls from before), on the mean time a call over those
// windows: where the calls answered a second, the workers over the time a call, rose by
// under a fifth of what the step added (a tenth for half as many again), more in flight
// only wait longer (the file system, or the cores it shares with its clients, answer no
// more), and the target falls back to what it was and stays there; where a call takes over
// 1.1 × the best time after a step but a first that doubled, the next step would bring less
// still, and it stays where it is. No step while under three quarters of the workers are in
// calls on average: idle workers want work, and more would only raise the peak in flight.
// Capped at 64, at the workers' share of descriptors and, under a limit on address space,
// at the room rule of plan_read_ahead; never under the plan's own workers.
constexpr uint64_t window_calls = 48;
constexpr int most_latency_workers = 64;
// Where the latency rule holds, a batch's sizing is spread in pieces of this many entries.
// Few, so that a piece's turn ends soon and the latency rule sees a step's effect early.
constexpr size_t piece_entries = 4;

struct latency_control {
    int base = 0;          // the plan's workers: never fewer
    int target = 0;        // the workers wanted now
    int before_step = 0;   // the target before the last step
    int windows_since_step = 0;
    uint64_t judged_ns = 0;  // the times a call of the windows judged since the step, summed
    int judged = 0;          // and how many
    uint64_t best_ns = 0;  // the best time a call seen in a window, 0 before one
    bool settled = false;  // it fell back once (or reached its cap): the target stays
    bool first_step = false;  // the last step was the first, and at most doubled
};

bool latency_rules(const call_sample& window);
// Steers `control` by one full window of calls, in which a call took `per_call_ns` (measured
// on calls of one kind where the caller can, so that the mix of calls does not move it); the
// window's span_ns, where known, gives the calls answered a second.
void steer_workers(latency_control& control, const call_sample& window, uint64_t per_call_ns,
                   const read_ahead_plan& plan);
