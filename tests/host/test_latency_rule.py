# The read-ahead's latency rule alone (read_ahead_policy.cpp, through policy_probe.cpp): from
# windows of calls timed as wall and CPU time, the workers it wants. Each case is a machine
# (cores, descriptor share, limit on address space, the plan's own workers), the windows in
# order, and the workers wanted after each.
import os
import subprocess

import pytest

MS = 1000000
# A window: (wall ns, CPU ns, calls, calls of the turns that waited, ns a call[, ns the window
# spanned on the clock: unknown where left out]). Slow: threads wait 50 × their CPU time.
SLOW = (50 * MS, 1 * MS, 100, 100, 500000)
LOCAL = (3 * MS, 2 * MS, 100, 0, 30000)  # wall about CPU: a local disk on a busy machine
# A local disk where one turn of a few calls was preempted for 20 ms: its wall time rules
# the sums, but not the calls.
PREEMPTED = (22 * MS, 2 * MS, 100, 4, 220000)
SLOWER = (50 * MS, 1 * MS, 100, 100, 700000)  # 1.4 × the best time a call
MUCH_SLOWER = (50 * MS, 1 * MS, 100, 100, 1000000)  # 2 × the best time a call
FOUR_TIMES_SLOWER = (50 * MS, 1 * MS, 100, 100, 2000000)  # after four times as many, no more
# 1.1 ×: grows on, by half again (twice as many only at the first step).
A_LITTLE_SLOWER = (50 * MS, 1 * MS, 100, 100, 550000)
FEW_CALLS = (50 * MS, 1 * MS, 20, 20, 500000)
SLOWER_BY_A_FIFTH = (50 * MS, 1 * MS, 100, 100, 600000)  # 1.2 ×: over 1.1 ×
# The same calls over a span of 5 ms: 10 threads in calls on average, under three quarters
# of 16 workers (idle ones); over 1 ms, 50: as busy as 56 workers can be and more.
IDLE = SLOW + (5 * MS,)
BUSY = SLOW + (1 * MS,)
IDLE_SLOWER = SLOWER + (5 * MS,)
IDLE_SLOWER_BY_A_FIFTH = SLOWER_BY_A_FIFTH + (5 * MS,)
# Waiting 4.5 × the CPU time: slow, but on 2 cores Little's law wants no more than 8.
WAITING_A_LITTLE = (9 * MS, 2 * MS, 100, 100, 500000)
WAITING_A_LITTLE_SLOWER = (9 * MS, 2 * MS, 100, 100, 700000)
# Waiting 10 × the CPU time (a server on the client's own cores, a short delay): on 5 cores
# Little's law wants 50, half of it 25, so past 16 the steps are half as many again.
NEAR = (10 * MS, 1 * MS, 100, 100, 500000)
NEAR_SATURATED = (10 * MS, 1 * MS, 100, 100, 1000000)  # 2 ×: no more answered

CASES = {
    # id: (cores, fd share, address space MiB or 0, plan's workers, windows, wanted after each)
    "local disk: the plan's workers": (15, 500, 0, 14, [LOCAL] * 4, [14] * 4),
    "local disk, a turn preempted: the plan's workers": (15, 500, 0, 14, [PREEMPTED] * 4, [14] * 4),
    "too few calls to judge": (15, 500, 0, 14, [FEW_CALLS] * 3, [14] * 3),
    "slow, far below Little's law: twice as many, then half again a step, each judged a window later":
        (15, 500, 0, 14, [SLOW] * 5, [28, 28, 42, 42, 63]),
    "five cores, slow: 4, then 16 at the first step, then half again":
        (5, 500, 0, 4, [SLOW] * 5, [16, 16, 24, 24, 36]),
    # The last step, 63 to 64, adds little and is judged by what it added.
    "slow: never past 64": (15, 500, 0, 14, [SLOW] * 12, [28, 28, 42, 42, 63, 63] + [64] * 6),
    "near Little's law: half as many again a step past half its figure, then its figure":
        (5, 500, 0, 4, [NEAR] * 7, [16, 16, 24, 24, 36, 36, 50]),
    "a little slower a call still grows, by half again":
        (5, 500, 0, 4, [SLOW, SLOW, A_LITTLE_SLOWER, SLOW], [16, 16, 24, 24]),
    "no more answered after twice as many: back one step, for good":
        (15, 500, 0, 14, [SLOW, SLOW, MUCH_SLOWER, SLOW, SLOW], [28, 28, 14, 14, 14]),
    "after twice as many, more answered but under a fifth of what the step added: back":
        (15, 500, 0, 14, [SLOW, SLOW, (50 * MS, 1 * MS, 100, 100, 850000), SLOW], [28, 28, 14, 14]),
    "no more answered after half as many again: back one step, for good":
        (5, 500, 0, 4, [NEAR] * 4 + [NEAR_SATURATED, NEAR, NEAR], [16, 16, 24, 24, 16, 16, 16]),
    "four times as many, a call twice as long: more answered, it stays there":
        (5, 500, 0, 4, [SLOW, SLOW, MUCH_SLOWER, SLOW], [16, 16, 16, 16]),
    # A first step that doubled is not held to the best time (the start's quickest turns set
    # it): more answered after it, the rule grows on however much longer a call took.
    "twice as many, a call 1.4 x slower: more answered, it grows on":
        (15, 500, 0, 14, [SLOW, SLOW, SLOWER, SLOW, SLOW], [28, 28, 42, 42, 63]),
    "saturated later: back from the last step only":
        (5, 500, 0, 4, [SLOW, SLOW, SLOW, SLOW, FOUR_TIMES_SLOWER, SLOW, SLOW], [16, 16, 24, 24, 16, 16, 16]),
    "a call 1.4 x slower after the step: more answered, it stays there":
        (5, 500, 0, 4, [SLOW, SLOW, SLOWER, SLOW, SLOW], [16, 16, 16, 16, 16]),
    # Half as many again with a call 1.4 x slower answers under a fifth of what it added.
    "a call 1.4 x slower after half again: back one step, for good":
        (5, 500, 0, 4, [SLOW, SLOW, SLOW, SLOW, SLOWER, SLOW], [16, 16, 24, 24, 16, 16]),
    "after half again, a call over 1.1 x the best: it stays there":
        (5, 500, 0, 4, [SLOW, SLOW, A_LITTLE_SLOWER, SLOW, SLOWER_BY_A_FIFTH, SLOW], [16, 16, 24, 24, 24, 24]),
    "idle workers: no step until three quarters are in calls":
        (5, 500, 0, 4, [SLOW, SLOW, IDLE, IDLE, BUSY, BUSY, BUSY], [16, 16, 16, 16, 24, 24, 36]),
    # A step put off by idle workers is still judged on the windows after: a call 1.2 × the
    # best on their mean (one as quick, one 1.4 ×) settles it.
    "a step put off, a call over 1.1 x the best later: it stays there":
        (5, 500, 0, 4, [SLOW, SLOW, SLOW, SLOW, IDLE, IDLE_SLOWER, BUSY, BUSY], [16, 16, 24, 24, 24, 24, 24, 24]),
    # One window 1.2 × slower beside one as quick as the best: 1.1 × on their mean, not over.
    "a step judged on the mean of the windows after it: one slower window alone does not settle it":
        (5, 500, 0, 4, [SLOW, SLOW, SLOW, SLOW, IDLE, IDLE_SLOWER_BY_A_FIFTH, BUSY, BUSY],
         [16, 16, 24, 24, 24, 24, 36, 36]),
    "idle workers at the start: the first step all the same":
        (15, 500, 0, 14, [IDLE, IDLE, BUSY], [28, 28, 42]),
    "a slower window before the first step: still grows":
        (2, 500, 0, 8, [WAITING_A_LITTLE, WAITING_A_LITTLE_SLOWER, SLOW], [8, 8, 16]),
    # Little's law wants 10: the first step's floor of 16 goes as far as that at once.
    "Little's law: cores x wall / CPU": (2, 500, 0, 1, [(5 * MS, 1 * MS, 100, 100, 500000)] * 10,
                                         [10] * 10),
    # From one worker on two cores, half again a step (2, 3, 5, ...) would take most of a
    # short run: the first step goes to 16.
    "two cores, slow: one worker, then 16 at the first step": (2, 500, 0, 1, [SLOW] * 3, [16, 16, 24]),
    "descriptor share caps": (15, 20, 0, 14, [SLOW] * 5, [20, 20, 20, 20, 20]),
    "limit on address space: four workers on one heap": (15, 500, 1024, 4, [SLOW] * 4, [4] * 4),
    "small address space: its room": (15, 500, 40, 2, [SLOW] * 4, [2] * 4),
    "one core, no workers: none started": (1, 500, 0, 0, [SLOW] * 3, [0] * 3),
}


@pytest.fixture(scope="module")
def probe(build):
    path = os.path.join(build.dir, "tests", "host", "dt_policy_probe")
    if not os.path.isfile(path):
        pytest.fail(f"{path} is not built (cmake --build {build.dir} --target dt_policy_probe)",
                    pytrace=False)
    return path


@pytest.mark.parametrize("case", list(CASES))
def test_latency_rule(probe, case):
    cores, fds, space, base, windows, wanted = CASES[case]
    text = "".join("%d %d %d %d %d %d\n" % (w + (0,) * (6 - len(w))) for w in windows)
    out = subprocess.run([probe, str(cores), str(fds), str(space), str(base)], input=text,
                         capture_output=True, text=True, check=True).stdout
    assert [int(n) for n in out.split()] == wanted
