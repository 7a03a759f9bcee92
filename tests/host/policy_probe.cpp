// Test-only: drives the read-ahead's latency rule (steer_workers) through windows of calls
// read from standard input, one "wall_ns cpu_ns calls waited_calls per_call_ns span_ns" a
// line (the calls of the window's turns that waited, the time a call, and the time the
// window spanned on the clock, 0 for unknown), and prints the
// workers it then wants, one a line. Arguments: cores, workers' descriptor share, limit on
// address space in MiB (0 for none), and the plan's own workers.
#include <stdio.h>
#include <stdlib.h>

#include "read_ahead_policy.h"

int main(int argc, char** argv)
{
    if (argc != 5) return 2;
    read_ahead_plan plan;
    plan.cores = atoi(argv[1]);
    plan.fd_share = atol(argv[2]);
    long mib = atol(argv[3]);
    plan.space = mib > 0 ? static_cast<size_t>(mib) << 20 : SIZE_MAX;
    latency_control control;
    control.base = control.target = atoi(argv[4]);
    unsigned long long wall, cpu, calls, waited, per_call, span;
    while (scanf("%llu %llu %llu %llu %llu %llu", &wall, &cpu, &calls, &waited, &per_call, &span) == 6) {
        call_sample window;
        window.wall_ns = wall;
        window.cpu_ns = cpu;
        window.calls = calls;
        window.waited_calls = waited;
        window.span_ns = span;
        steer_workers(control, window, per_call, plan);
        printf("%d\n", control.target);
    }
    return 0;
}
