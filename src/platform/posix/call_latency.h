// Timing the calls a lister makes: the wall time and the thread's own CPU time of one turn.
// Where the wall time is many times the CPU time, the thread mostly waits on the file system,
// and more of them in flight hide the wait (see steer_workers, read_ahead_policy.h).
#pragma once

#include <stdint.h>
#include <time.h>

#include <atomic>

struct call_sample {
    uint64_t wall_ns = 0;
    uint64_t cpu_ns = 0;  // the wall time where the CPU time was not read (see call_clock)
    uint64_t calls = 0;   // the file system calls the turn made (about: see the callers)
    uint64_t waited_calls = 0;  // in a sum of turns: the calls of those that waited()
    uint64_t span_ns = 0;  // in a window of turns: the time it spanned on the clock, 0 unknown
    bool cpu_timed = false;
    // Whether the calls waited on the file system: wall time over 4 × CPU time, or where
    // that was not read, over a local disk's time a call by far.
    bool waited() const { return cpu_timed ? wall_ns > 4 * cpu_ns : wall_ns > suspect_ns * calls; }
    // Slower a call than a local disk answers from its cache (a microsecond or two), even
    // on a busy machine: worth reading the thread's CPU time from then on.
    static constexpr uint64_t suspect_ns = 20000;
};

// The thread's CPU clock is a system call (the wall clock is not): it is read only once this
// thread's last turn took over suspect_ns a call, so that a local disk pays two reads of the
// wall clock a turn and nothing more; or on every thread while every_thread(true) holds (the
// walk's first stats waited): a worker's first turn untimed on the CPU clock says nothing to
// the latency rule, and a dozen workers' first turns are as many round trips before its
// first window.
class call_clock {
public:
    call_clock()
        : cpu_timed_(suspect_ || every_thread_.load(std::memory_order_relaxed)), wall_(now(CLOCK_MONOTONIC)),
          cpu_(cpu_timed_ ? now(CLOCK_THREAD_CPUTIME_ID) : 0)
    {
    }
    static void every_thread(bool on) { every_thread_.store(on, std::memory_order_relaxed); }
    // The wall time since the start, on the wall clock alone.
    uint64_t wall_so_far() const
    {
        uint64_t wall = now(CLOCK_MONOTONIC);
        return wall > wall_ ? wall - wall_ : 0;
    }
    call_sample stop(uint64_t calls) const
    {
        call_sample s;
        uint64_t wall = now(CLOCK_MONOTONIC);
        s.wall_ns = wall > wall_ ? wall - wall_ : 0;
        s.cpu_ns = s.wall_ns;
        if (cpu_timed_) {
            uint64_t cpu = now(CLOCK_THREAD_CPUTIME_ID);
            s.cpu_ns = cpu > cpu_ ? cpu - cpu_ : 0;
            s.cpu_timed = true;
        }
        s.calls = calls;
        suspect_ = s.wall_ns > call_sample::suspect_ns * (calls > 0 ? calls : 1);
        return s;
    }

private:
    static uint64_t now(clockid_t clock)
    {
        timespec ts{};
        if (clock_gettime(clock, &ts) != 0) return 0;  // no clock: no sample, nothing changes
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    static inline thread_local bool suspect_ = false;
    static inline std::atomic<bool> every_thread_{false};
    bool cpu_timed_;
    uint64_t wall_;
    uint64_t cpu_;
};
