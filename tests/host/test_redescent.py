# With one descriptor free (ulimit -n 4) the walk finds each directory again by its name, from
# where its working directory is. A start directory, or a directory halfway down, swapped for
# another tree or for a link while the walk runs must end the run with "Directory changed
# during the walk" and status 1: never another tree's figure, never a smaller one with status 0.
import os
import threading
import time

import pytest

from harness import BANNER, Measure, kb_line, kbytes, make_chain, make_temp_dir, remove_tree
from limits_support import PROGRAMS, TREE_CHANGED, preloading, run_limited

LEVELS = 400
RUNS = 6


def chain(root, name, size):
    """A chain root/name/d/d/... LEVELS deep, a file of `size` bytes at each level, with four
    empty directories beside each level, made before the chain's own: the walk goes down the
    chain, then back up through the levels to the directories beside them, by ".." and by
    name."""
    os.close(make_chain(root, name, LEVELS, file_at_each=size, beside=4))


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
def test_swapped_during_walk(place, program, swap, programs):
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
            status, out, err = run_limited(programs[program], ["-s", dos], ("NOFILE=4",))
        finally:
            timer.join()
        if status == 0:
            # A walk that ended before the swap reports the whole tree; one that began after
            # it, the whole tree found there then.
            # One that reached the directory between the two steps of the swap found it gone,
            # as a walk with descriptors to spare would have: the tree without it.
            now = BANNER + kb_line(kbytes(Measure(os.path.realpath(os.path.join(place, "start"))).total()),
                                   dos.upper())
            gone = BANNER + kb_line(kbytes(10 * (LEVELS + 1) -
                                           Measure(os.path.join(place, "away")).total()), dos.upper())
            allowed = (original, now, gone) if where == "halfway" else (original, now)
            assert out in allowed, f"run {run}: {out[-200:]!r}"
            outcomes.add("whole" if out == original else "after")
        elif where == "start" and err.startswith("Invalid start directory: "):
            # A run that began between the swap's two steps found no start at all.
            assert status == 1 and err.count("Invalid start directory") == 1, f"run {run}: {err[-300:]!r}"
            outcomes.add("no start")
        else:
            assert status == 1 and err.endswith(TREE_CHANGED), f"run {run}: {status} {err[-300:]!r}"
            assert err.count("Aborting") == 1
            outcomes.add("changed")
    # Which runs see the swap depends on timing; none may ever report another figure.
    print(swap, program, sorted(outcomes))


# The same at a chosen moment, through the shim: just before the walk's 600th open of a
# directory, well down the chain. Moved out of the tree while the walk is inside it, a
# directory's ".." is no longer the directory above it: the run must end with the message.
# The start swapped while the walk is inside it: the walk finishes the tree it started.
CHOSEN = {
    # what moves, where the walk may end: "changed" or "whole"
    "halfway down moved out, a tree in its place": ("halfway", "tree", "changed"),
    "halfway down moved out, a link in its place": ("halfway", "link", "changed"),
    "start swapped for a tree": ("start", "tree", "whole"),
    "start swapped for a link": ("start", "link", "whole"),
}


@pytest.mark.parametrize("program", list(PROGRAMS))
@pytest.mark.parametrize("case", list(CHOSEN))
def test_swapped_at_a_chosen_moment(place, program, case, programs, fault_shim):
    where, what, want = CHOSEN[case]
    os.mkdir(os.path.join(place, "start"))
    chain(os.path.join(place, "start"), "c", 10)
    os.mkdir(os.path.join(place, "other"))
    chain(os.path.join(place, "other"), "c", 1000)
    dos = "C:" + os.path.join(place, "start").replace("/", "\\")
    original = BANNER + kb_line(kbytes(10 * (LEVELS + 1)), dos.upper())
    if where == "start":
        target, replacement = os.path.join(place, "start"), os.path.join(place, "other")
    else:
        target = os.path.join(place, "start", "c", *["d"] * 20)
        replacement = os.path.join(place, "other", "c", *["d"] * 20)
    env = dict(preloading(fault_shim), DT_SWAP_AT="600", DT_SWAP_FROM=target,
               DT_SWAP_TO=os.path.join(place, "away"), DT_SWAP_PUT=replacement)
    if what == "link":
        env["DT_SWAP_LINK"] = "1"
    status, out, err = run_limited(programs[program], ["-s", dos], ("NOFILE=4",), env=env)
    assert os.path.lexists(os.path.join(place, "away")), "the swap was never made"
    if want == "changed":
        assert (status, err.endswith(TREE_CHANGED), err.count("Aborting")) == (1, True, 1), \
            f"{status} {out[-200:]!r} {err[-300:]!r}"
    else:
        assert (status, out) == (0, original), f"{status} {out[-200:]!r} {err[-300:]!r}"
