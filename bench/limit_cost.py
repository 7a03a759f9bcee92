#!/usr/bin/env python3
"""What a limit on address space costs: dt -s and dt-serial -s on each tree, with and without
`ulimit -v` (LIMIT_KIB, default 120000), in interleaved rounds, and the ratio per tree.

usage: limit_cost.py DT DT_SERIAL [LABEL=]TREE ... [-- LABEL=DT,DT_SERIAL ...]

Every command of a round runs once, the order rotating from round to round (RUNS rounds,
default 5, after one warm-up round), so load from elsewhere on the machine meets them alike.
Further builds after "--" (for instance an older one, labelled) run in the same rounds, so
their ratios compare with the first's in one run. Prints one markdown table: per tree and
program the median seconds without and with the limit and their ratio; a run that fails
under the limit is counted as a failure, not timed."""
import os
import resource
import statistics
import subprocess
import sys
import time

RUNS = int(os.environ.get("RUNS", "5"))
LIMIT_KIB = int(os.environ.get("LIMIT_KIB", "120000"))


def limited():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT_KIB * 1024, LIMIT_KIB * 1024))


def run(argv, limit):
    t = time.perf_counter()
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, preexec_fn=limited if limit else None)
    return time.perf_counter() - t, proc.returncode


def main(argv):
    if "--" in argv:
        split = argv.index("--")
        argv, more = argv[:split], argv[split + 1:]
    else:
        more = []
    if len(argv) < 3:
        sys.exit(__doc__)
    builds = [("", argv[0], argv[1])]
    for item in more:
        label, _, pair = item.partition("=")
        dt, _, serial = pair.partition(",")
        builds.append((label + " ", dt, serial))
    trees = []
    for item in argv[2:]:
        label, sep, path = item.partition("=")
        trees.append((label, path) if sep else (os.path.basename(item.rstrip("/")), item))

    print(f"`ulimit -v {LIMIT_KIB}` against none; {RUNS} interleaved rounds; "
          f"load {os.getloadavg()[0]:.1f} at the start", flush=True)
    print()
    print("| tree | program | median s, no limit | median s, limit | × | failed under the limit |")
    print("|---|---|--:|--:|--:|--:|")
    for label, path in trees:
        dos = "C:" + os.path.abspath(path).replace("/", "\\")
        commands = []
        for build, dt, serial in builds:
            for name, prog in ((build + "dt -s", dt), (build + "dt-serial -s", serial)):
                commands.append((name, False, [prog, "-s", dos]))
                commands.append((name, True, [prog, "-s", dos]))
        times = {(name, limit): [] for name, limit, _ in commands}
        failed = {name: 0 for name, _, _ in commands}
        for r in range(-1, RUNS):
            for k in range(len(commands)):
                name, limit, cmd = commands[(k + max(r, 0)) % len(commands)]
                took, status = run(cmd, limit)
                if r < 0:
                    continue
                if status == 0:
                    times[(name, limit)].append(took)
                elif limit:
                    failed[name] += 1
        for name in dict.fromkeys(n for n, _, _ in commands):
            free = times[(name, False)]
            held = times[(name, True)]
            a = statistics.median(free) if free else None
            b = statistics.median(held) if held else None
            ratio = "%.2f" % (b / a) if a and b else "—"
            print(f"| {label} | {name} | {a and '%.3f' % a or '—'} | {b and '%.3f' % b or '—'} "
                  f"| {ratio} | {failed[name]} |", flush=True)
    print()
    print(f"load {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main(sys.argv[1:])
