#!/usr/bin/env python3
"""dt.exe under Wine on a deep chain against the same number of directories in short chains
side by side: one chain of LEVELS directories, and CHAINS chains of LEVELS / CHAINS each. A walk
whose cost per directory does not grow with its depth takes about as long on both; one that
parses every path again grows with the square of the depth. Rounds are interleaved (the two
trees alternate, the first one rotating), so load from elsewhere lands on both alike; the
medians and their ratio are printed. Nothing is asserted.

Usage: bench/wine_chain.py --exe build/windows/dt.exe [--levels 2000] [--chains 10] [--rounds 3]
The chain's host path must stay within Linux's 4,096 bytes, prefix's drive link included, so
the trees go under a short directory in /tmp and the names are one letter.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "windows"))
from wine import Wine, z_path  # noqa: E402


def make_chain(root, levels):
    """`levels` nested directories named "d" below `root`, made by descriptor so that no
    host path of the test grows with the depth."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir("d", dir_fd=fd)
        deeper = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    os.close(fd)


def remove(root):
    # rm copes with a tree deeper than Python's recursion.
    subprocess.run(["rm", "-rf", "--", root])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--levels", type=int, default=2000)
    parser.add_argument("--chains", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--prefix", default=None, help="Wine prefix (default: a new one in /tmp)")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="wc-", dir="/tmp")
    prefix = args.prefix or os.path.join(scratch, "p")
    deep = os.path.join(scratch, "a")
    wide = os.path.join(scratch, "b")
    os.mkdir(deep)
    os.mkdir(wide)
    make_chain(deep, args.levels)
    for i in range(args.chains):
        os.mkdir(os.path.join(wide, f"c{i}"))
        make_chain(os.path.join(wide, f"c{i}"), args.levels // args.chains - 1)
    wine = Wine(prefix)
    exe = os.path.abspath(args.exe)
    wine.start(exe)
    trees = [("one chain", deep), ("side by side", wide)]
    times = {name: [] for name, _ in trees}
    try:
        for round_no in range(args.rounds):
            order = trees[round_no % 2:] + trees[:round_no % 2]
            for name, root in order:
                began = time.monotonic()
                proc = subprocess.run(wine.command(exe, ["-s", z_path(root)]), env=wine.env,
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=3600)
                took = time.monotonic() - began
                times[name].append(took)
                print(f"round {round_no + 1}: {name}: {took:.2f} s, status {proc.returncode}, "
                      f"{proc.stdout.decode('utf-8', 'replace').splitlines()[-1:]}", flush=True)
    finally:
        wine.stop()
        remove(scratch)
    one = statistics.median(times["one chain"])
    side = statistics.median(times["side by side"])
    print(f"\n| tree | directories | median s |\n|---|---|---|")
    print(f"| one chain of {args.levels} | {args.levels} | {one:.2f} |")
    print(f"| {args.chains} chains of {args.levels // args.chains} | {args.levels} | {side:.2f} |")
    print(f"\nratio one chain / side by side: {one / side:.2f}")


if __name__ == "__main__":
    main()
