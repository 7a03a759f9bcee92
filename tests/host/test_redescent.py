# With one descriptor free (ulimit -n 4) the walk finds each directory again by its name, from
# where its working directory is. A start directory, or a directory halfway down, swapped for
# another tree or for a link while the walk runs must end the run with "Directory changed
# during the walk" and status 1: never another tree's figure, never a smaller one with status 0.
import os
import threading
import time

import pytest

from harness import BANNER, Measure, kb_line, kbytes, make_chain, make_temp_dir, remove_tree
from limits_support import PROGRAMS, TREE_CHANGED, run_limited

LEVELS = 400
RUNS = 6


def chain(root, name, size):
    # A chain with empty directories beside each level: the walk goes into each and back up,
    # finding the chain again by its name every time.
    fd = make_chain(root, name, LEVELS, file_at_each=size)
    os.close(fd)
    path = os.path.join(root, name)
    for level in range(LEVELS):
        for i in range(3):
            os.mkdir(os.path.join(path, f"s{i}"))
        path = os.path.join(path, "d")


@pytest.fixture
def place():
    root = make_temp_dir("dt-swap-", in_memory=True)
    yield root
    remove_tree(root)


def swap_later(action, delay):
    timer = threading.Timer(delay, action)
    timer.start()
    return timer


def halfway(root):
    return os.path.join(root, "start", "c", *["d"] * (LEVELS // 2))


SWAPS = {
    # what is swapped, and for what: a chain of the same shape with bigger files, or a link
    "start for a tree": ("start", "tree"),
    "start for a link": ("start", "link"),
    "halfway down for a tree": ("halfway", "tree"),
    "halfway down for a link": ("halfway", "link"),
}


@pytest.mark.parametrize("program", list(PROGRAMS))
@pytest.mark.parametrize("swap", list(SWAPS))
def test_swapped_during_walk(place, program, swap):
    where, what = SWAPS[swap]
    dos = "C:" + os.path.join(place, "start").replace("/", "\\")
    original = BANNER + kb_line(kbytes(10 * (LEVELS + 1)), dos.upper())
    outcomes = set()
    for run in range(RUNS):
        for name in ("start", "other", "away"):
            if os.path.lexists(os.path.join(place, name)):
                os.system(f"rm -rf -- '{os.path.join(place, name)}'")
        os.mkdir(os.path.join(place, "start"))
        chain(os.path.join(place, "start"), "c", 10)
        os.mkdir(os.path.join(place, "other"))
        chain(os.path.join(place, "other"), "c", 1000)
        target = os.path.join(place, "start") if where == "start" else halfway(place)
        replacement = os.path.join(place, "other") if where == "start" else \
            os.path.join(place, "other", "c", *["d"] * (LEVELS // 2))

        def swap_now():
            os.rename(target, os.path.join(place, "away"))
            if what == "tree":
                os.rename(replacement, target)
            else:
                os.symlink(replacement, target)

        timer = swap_later(swap_now, 0.002 + 0.004 * run)
        try:
            status, out, err = run_limited(PROGRAMS[program], ["-s", dos], ("NOFILE=4",))
        finally:
            timer.join()
        if status == 0:
            # A walk that ended before the swap reports the whole tree; one that began after
            # it, the whole tree found there then.
            now = BANNER + kb_line(kbytes(Measure(os.path.realpath(os.path.join(place, "start"))).total()),
                                   dos.upper())
            assert out in (original, now), f"run {run}: {out[-200:]!r}"
            outcomes.add("whole" if out == original else "after")
        else:
            assert status == 1 and err.endswith(TREE_CHANGED), f"run {run}: {status} {err[-300:]!r}"
            assert err.count("Aborting") == 1
            outcomes.add("changed")
    # Which runs see the swap depends on timing; none may ever report another figure.
    print(swap, program, sorted(outcomes))
