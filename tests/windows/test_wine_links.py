# dt.exe under Wine while the tree changes under it, and the progress line on Wine's console:
# a directory swapped for a link to a place outside the tree (renameat2 RENAME_EXCHANGE on the
# host, every half millisecond) is never followed, in any run; and the console's progress line
# is cut in screen cells (a wide character takes two) and refreshed at most 20 times a second,
# the newest text shown.
# The suite's Wine, dt.exe and probes are the fixtures of conftest.py next to this file.
import os
import re
import subprocess
import sys

import pytest

from harness import BANNER, grouped, write_file
import pty_run
from wine import z_path

ARROW = "\u2550\u25ba"
RUNS = 12
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")

# Exchanges two host paths over and over until it is ended, then prints how many times it did;
# meanwhile it keeps the count so far in the file named third, so the runs can go on until the
# race has been tried often enough, however slowly a loaded machine lets it swap.
SWAPPER = r"""
import ctypes, os, signal, sys, time
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
a, b = sys.argv[1].encode(), sys.argv[2].encode()
tally = os.open(sys.argv[3], os.O_WRONLY | os.O_CREAT, 0o644)
count = 0
going = True
def stop(*_):
    global going
    going = False
signal.signal(signal.SIGTERM, stop)
print("ready", flush=True)
while going:
    if libc.renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) == 0:
        count += 1
        if count % 50 == 0:
            os.pwrite(tally, b"%12d" % count, 0)
    time.sleep(0.0005)
print(count, flush=True)
"""


def swaps_so_far(tally):
    try:
        with open(tally) as f:
            return int(f.read().strip() or 0)
    except FileNotFoundError:
        return 0


def kb_report(kb, start):
    return (BANNER + f"{grouped(kb):>9} Kb {ARROW} {start}\n").replace("\n", "\r\n").encode("utf-8")


def build_swap_tree(scratch, x_dirs, link_in_tree):
    """tree/: 2,000 directories holding a file of 1 KiB each, and x, holding `x_dirs` more of
    them; a symbolic link to outside/, which holds far more, as tree/y or beside the tree.
    Exchanging x and the link puts the link in x's place (and x in the link's)."""
    tree = os.path.join(scratch, "tree")
    os.mkdir(tree)
    for i in range(2000):
        os.mkdir(f"{tree}/d{i:04d}")
        write_file(f"{tree}/d{i:04d}/f", 1024)
    os.mkdir(f"{tree}/x")
    for i in range(x_dirs):
        os.mkdir(f"{tree}/x/e{i:03d}")
        write_file(f"{tree}/x/e{i:03d}/f", 1024)
    outside = os.path.join(scratch, "outside")
    os.makedirs(f"{outside}/inner")
    for name in ("big", "inner/big"):
        with open(f"{outside}/{name}", "wb") as f:
            f.truncate(100 * 1024 * 1024)  # sparse: 102,400 Kb each, none on the disk
    link = os.path.join(tree if link_in_tree else scratch, "y")
    os.symlink(outside, link)
    return tree, link


SWAP_CASES = [
    # name, directories in x, whether the link is in the tree, the totals (Kb) a run may give
    # With the link in the tree, x is always in it under one name or the other; the walk may
    # see it under neither or both, since each name is looked at once, at its own moment.
    ("link-in-tree-x-empty", 0, True, {2000}),
    ("link-in-tree-x-holding-300", 300, True, {2000, 2300, 2600}),
    ("link-beside-tree-x-holding-300", 300, False, {2000, 2300}),
]


@pytest.mark.parametrize("name,x_dirs,link_in_tree,totals", SWAP_CASES, ids=[c[0] for c in SWAP_CASES])
def test_link_swapped_in_is_never_followed(wine, exe, scratch, name, x_dirs, link_in_tree, totals):
    """Every run counts the tree as it stood at some moment of the walk (a link counts as a
    file of 0 bytes), never anything of outside/, never part of x."""
    tree, link = build_swap_tree(scratch, x_dirs, link_in_tree)
    start = z_path(tree).upper()
    allowed = {kb_report(kb, start) for kb in totals}
    tally = os.path.join(scratch, "swaps")
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, os.path.join(tree, "x"), link, tally],
                               stdout=subprocess.PIPE, text=True)
    results = []
    try:
        assert swapper.stdout.readline().strip() == "ready"
        while len(results) < RUNS or (swaps_so_far(tally) <= RUNS * 100 and len(results) < RUNS * 5):
            status, out, err = wine.run(exe, ["-s", z_path(tree)])
            results.append((status, out, err))
    finally:
        swapper.terminate()
        swaps = int(swapper.communicate(timeout=30)[0].strip() or 0)
    assert swaps > RUNS * 100, "the swapper hardly ran: the race was not tried"
    # Standard error holds the progress texts, each ended by "\r", and the closing notice; a
    # message of any kind would bring a line feed.
    wrong = [(status, out.decode("utf-8", "replace")[-80:], err[-200:])
             for status, out, err in results if status != 0 or out not in allowed or b"\n" in err]
    assert wrong == []


def console_texts(wine, probe, argv, cols):
    """The probe on Wine's console of `cols` columns: the texts the progress row showed, their
    trailing blanks left off, and the probe's status."""
    run = pty_run.PtyRun(wine.command(probe, argv), 25, cols, on_pty=("stderr",), env=wine.env)
    try:
        err = run.read_to_end()
        status = run.proc.wait(timeout=60)
    finally:
        run.close()
    shown = ESCAPE.sub(b"", err).decode("utf-8", "replace")
    return status, [c.rstrip(" ") for c in shown.split("\r") if c.strip(" \r\n")]


WIDE = "\u6f22"  # a CJK ideograph: two cells

# Wine's console gives a combining mark a cell of its own, so a row cut as a terminal shows it
# wraps there: combining marks are tested on the host, whose terminal bytes are compared as
# they stand (tests/host/test_progress_cells.py).
CUT_CASES = [
    # name, text, columns, what the row keeps: its last characters within columns less one
    ("wide characters", "Z:\\" + WIDE * 79, 80, WIDE * 39),
    ("wide characters, odd room", "Z:\\" + WIDE * 30, 40, WIDE * 19),
    ("narrow after wide", "Z:\\" + WIDE * 30 + "\\" + "x" * 10, 40, WIDE * 14 + "\\" + "x" * 10),
]


@pytest.mark.parametrize("name,text,cols,kept", CUT_CASES, ids=[c[0] for c in CUT_CASES])
def test_progress_cut_in_screen_cells(wine, probes, name, text, cols, kept):
    status, texts = console_texts(wine, probes["progress_probe"], ["Z:\\SHORT", text], cols)
    assert status == 0
    assert texts == ["Z:\\SHORT", kept]


def test_progress_refresh_shows_the_newest(wine, probes):
    """Texts that come all at once: the first is shown at once, the ones after it wait and
    only the newest of them reaches the row (before the probe's closing line feed)."""
    texts = [f"Z:\\DIR{i:02d}" for i in range(30)]
    status, shown = console_texts(wine, probes["progress_probe"], ["-f"] + texts, 80)
    assert status == 0
    assert shown[-1:] == [texts[-1]]
    assert set(shown) <= set(texts) and len(shown) < len(texts) // 2, shown
