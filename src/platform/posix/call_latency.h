// Timing the calls a lister makes: the wall time and the thread's own CPU time of one turn.
// Where the wall time is many times the CPU time, the thread mostly waits on the file system,
// and more of them in flight hide the wait (see steer_workers, read_ahead_policy.h).
#pragma once

#include <stdint.h>
#include <time.h>

struct call_sample {
    uint64_t wall_ns = 0;
    uint64_t cpu_ns = 0;
    uint64_t calls = 0;  // the file system calls the turn made (about: see the callers)
};

class call_clock {
public:
    call_clock() : wall_(now(CLOCK_MONOTONIC)), cpu_(now(CLOCK_THREAD_CPUTIME_ID)) {}
    call_sample stop(uint64_t calls) const
    {
        call_sample s;
        uint64_t wall = now(CLOCK_MONOTONIC), cpu = now(CLOCK_THREAD_CPUTIME_ID);
        s.wall_ns = wall > wall_ ? wall - wall_ : 0;
        s.cpu_ns = cpu > cpu_ ? cpu - cpu_ : 0;
        s.calls = calls;
        return s;
    }

private:
    static uint64_t now(clockid_t clock)
    {
        timespec ts{};
        if (clock_gettime(clock, &ts) != 0) return 0;  // no clock: no sample, nothing changes
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    uint64_t wall_;
    uint64_t cpu_;
};
