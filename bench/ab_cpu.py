#!/usr/bin/env python3
"""Interleaved A/B of a few commands on one tree, with CPU time: every command once a round,
the order rotating, standard output and standard error to /dev/null. Prints, per command,
the median wall seconds (and its ratio to the first command's), the median user and system
CPU seconds. Usage: ab_cpu.py TREE ROUNDS "cmd1 args" "cmd2 args" ... (the tree goes last
on each command line)."""
import os, sys, time, statistics, subprocess, resource
tree = sys.argv[1]; rounds = int(sys.argv[2]); cmds = sys.argv[3:]
res = {c: [] for c in cmds}
for r in range(rounds):
    order = cmds[r % len(cmds):] + cmds[:r % len(cmds)]
    for c in order:
        argv = c.split() + [tree]
        t = time.perf_counter()
        p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, st, ru = os.wait4(p.pid, 0)
        w = time.perf_counter() - t
        res[c].append((w, ru.ru_utime, ru.ru_stime))
base = statistics.median(x[0] for x in res[cmds[0]])
for c in cmds:
    w = statistics.median(x[0] for x in res[c]); u = statistics.median(x[1] for x in res[c]); s = statistics.median(x[2] for x in res[c])
    print(f"{os.path.basename(tree)} {os.path.basename(c.split()[0])}: wall {w:.3f} ({w/base:.2f}) user {u:.3f} sys {s:.3f}")
