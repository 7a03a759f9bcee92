# The progress line on a terminal, cut in screen cells: a wide East Asian character takes two
# cells, a combining mark none, every other character one. The rows are compared byte for byte
# with what the test computes itself from Python's Unicode data; padding blanks to the cells
# the row showed before.
import os
import threading
import unicodedata

import pytest

from harness import NOTICE, dos
import pty_run


def cells(ch):
    if unicodedata.category(ch) in ("Mn", "Me"):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def width(text):
    return sum(cells(c) for c in text)


def cut(text, room):
    """The last characters of `text` that fit `room` cells, no combining mark first."""
    kept = text
    while width(kept) > room:
        kept = kept[1:]
    while kept and cells(kept[0]) == 0:
        kept = kept[1:]
    return kept


def progress_rows(dt, args, cols):
    """dt with standard output on a pipe and standard error on a terminal `cols` wide: its
    status and its progress rows (the closing notice's blank row and the notice left off)."""
    run = pty_run.PtyRun([dt] + args, 25, cols=cols, on_pty=("stderr",))
    try:
        out = []
        reader = threading.Thread(target=lambda: out.append(run.proc.stdout.read()))
        reader.start()
        err = run.read_to_end()
        reader.join()
        status = run.wait()
    finally:
        run.close()
    # On a terminal the notice ends its line (the pty turns its "\n" into CR LF).
    notice = NOTICE.rstrip(" \r").encode() + b"\r\n"
    assert err.endswith(notice), err[-200:]
    rows = err[:-len(notice)].decode("utf-8").split("\r")
    assert rows[-1] == "" and rows[-2].strip(" ") == "", rows[-3:]  # the row blanked for the notice
    return status, rows[:-2]


CASES = [
    # name, the start directory's name, columns
    ("wide characters", "\u6f22" * 60, 80),
    ("wide characters, odd room", "\u6f22" * 60, 40),
    ("combining marks", "e\u0301" * 60, 40),
    ("marks on wide characters", "\u304b\u3099" * 40, 40),
    ("narrow, wide and marked", "ab\u6f22c\u0308" * 20, 50),
]


@pytest.mark.parametrize("name,start_name,cols", CASES, ids=[c[0] for c in CASES])
def test_rows_cut_in_cells(dt, scratch, name, start_name, cols):
    start = os.path.join(scratch, start_name)
    os.makedirs(os.path.join(start, "sub", "\u6f22" * 50 + "\u0301x"))
    status, rows = progress_rows(dt, [dos(start)], cols)
    assert status == 0
    shown_start = "".join(c.upper() if c.isascii() else c for c in dos(start))  # as typed, ASCII upper-cased
    # The first text is the start directory's, shown at once; every row after it is the end
    # of one of the three directories' paths, and each is padded over the one before it.
    paths = [shown_start, shown_start + "\\sub", shown_start + "\\sub\\" + "\u6f22" * 50 + "\u0301x"]
    assert rows[0] == cut(shown_start, cols - 1)
    before = 0
    for row in rows:
        text = row.rstrip(" ")
        assert any(text == cut(p, cols - 1) for p in paths), row
        assert width(text) <= cols - 1
        assert width(row) == max(width(text), min(before, cols - 1)), row
        before = width(text)
