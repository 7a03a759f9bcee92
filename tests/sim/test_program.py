"""dt-sim itself: the directory-search order it holds DT's core to (the order that
src/platform/dos_services.h states), shown by calls out of order through --search-probe, and
the machine files it refuses."""

import subprocess
import tempfile
from pathlib import Path

import pytest

import fixture
import messages

FAULT = b"\r\nDirectory searches out of order.  Aborting...\r\n\r\n"

# Every directory but the root returns "." and ".." first.
TREE = """\
drive C:
  AUTOEXEC.BAT  20  128
  WORK          10  0
    LETTER.TXT  20  1000
    DOCS        10  0
      README.TXT  20  300
    LOCKED      10  0  unsearchable
    BUDGET.XLS  20  2500
"""
WORK_UP_TO_DOCS = [("first0=C:\\WORK\\*.*", "."), ("next0", ".."), ("next0", "LETTER.TXT"),
                   ("next0", "DOCS")]
DOCS_WHOLE = [("first1=C:\\WORK\\DOCS\\*.*", "."), ("next1", ".."), ("next1", "README.TXT"),
              ("next1", "-")]

# Each row: the calls with the answer each must give, or "fault" for the call that breaks
# the order, which must end the run there with the message and status 1. "unreadable" is a
# find first that finds nothing ("-") because DOS cannot search the directory at all, which
# the backend names on standard error.
ORDER_TABLE = [
    ("the walk's own order, then a new outermost search",
     WORK_UP_TO_DOCS + DOCS_WHOLE + [("next0", "LOCKED"), ("next0", "BUDGET.XLS"), ("next0", "-"),
                                     ("first2=C:\\*.*", "AUTOEXEC.BAT")]),
    ("a root pattern nests as \\NAME\\*.*",
     [("first0=\\*.*", "AUTOEXEC.BAT"), ("next0", "WORK"), ("first1=\\WORK\\*.*", ".")]),
    ("a find first that finds nothing starts no search",
     [("first0=C:\\NOPE\\*.*", "unreadable"), ("first1=C:\\WORK\\*.*", ".")]),
    ("a nested search that finds nothing leaves the outer one innermost",
     WORK_UP_TO_DOCS + DOCS_WHOLE + [("next0", "LOCKED"), ("first1=C:\\WORK\\LOCKED\\*.*", "unreadable"),
                                     ("next0", "BUDGET.XLS")]),
    # Rule 2: what find first may start while a search lasts.
    ("a second outermost search while one lasts", [("first0=C:\\WORK\\*.*", "."), ("first1=C:\\*.*", "fault")]),
    ("a subdirectory that is no longer the one returned last",
     WORK_UP_TO_DOCS + [("next0", "LOCKED"), ("first1=C:\\WORK\\DOCS\\*.*", "fault")]),
    ("a search below a file", WORK_UP_TO_DOCS[:3] + [("first1=C:\\WORK\\LETTER.TXT\\*.*", "fault")]),
    ("a search below ..", WORK_UP_TO_DOCS[:2] + [("first1=C:\\WORK\\..\\*.*", "fault")]),
    ("the subdirectory's name spelled in another case",
     WORK_UP_TO_DOCS + [("first1=C:\\WORK\\docs\\*.*", "fault")]),
    ("the subdirectory's pattern with forward slashes",
     WORK_UP_TO_DOCS + [("first1=C:/WORK/DOCS/*.*", "fault")]),
    ("the record of a lasting search started again", WORK_UP_TO_DOCS + [("first0=C:\\WORK\\DOCS\\*.*", "fault")]),
    ("a nested search under a pattern that does not end in \\*.*",
     [("first0=C:\\WORK\\D*.*", "DOCS"), ("first1=C:\\WORK\\DOCS\\*.*", "fault")]),
    # Rule 3: find next only on the innermost search's own record.
    ("find next on the outer search while the inner one lasts",
     WORK_UP_TO_DOCS + DOCS_WHOLE[:2] + [("next0", "fault")]),
    ("find next on a copy of the record", [("first0=C:\\WORK\\*.*", "."), ("copy0to1", None), ("next1", "fault")]),
    ("find next after the search ended", [("first0=C:\\WORK\\DOCS\\*.*", "."), ("next0", ".."),
                                          ("next0", "README.TXT"), ("next0", "-"), ("next0", "fault")]),
    ("find next with no search at all", [("next0", "fault")]),
    # Rule 4: a search left before its end shows at the next call.
    ("a search abandoned for a new one", [("first0=C:\\WORK\\*.*", "."), ("first0=C:\\*.*", "fault")]),
]


def run_sim(dt_sim, machine, args, probe=False):
    with tempfile.TemporaryDirectory(prefix="dt-sim-program-") as tmp:
        path = Path(tmp) / "machine"
        path.write_text(machine, encoding="ascii")
        return subprocess.run([dt_sim, *(["--search-probe"] if probe else []), str(path), *args],
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=60)


@pytest.mark.parametrize("calls", [calls for _, calls in ORDER_TABLE],
                         ids=[name for name, _ in ORDER_TABLE])
def test_calls_out_of_order_fail_loudly(dt_sim, calls):
    machine = fixture.machine_text(fixture.parse(TREE))
    faults = [c for c, answer in calls if answer == "fault"]
    assert len(faults) <= 1
    assert not faults or calls[-1][1] == "fault", "the fault ends the calls"
    done = run_sim(dt_sim, machine, [c for c, _ in calls], probe=True)
    want = b"".join(f"{c} {'-' if a == 'unreadable' else a}\r\n".encode()
                    for c, a in calls if a not in (None, "fault"))
    assert done.stdout == want
    named = b"".join(messages.dos(messages.dir_not_readable(c.split("=")[1][:-4]))
                     for c, a in calls if a == "unreadable")
    assert (done.stderr, done.returncode) == ((named + FAULT, 1) if faults else (named, 0))


GOOD = fixture.machine_text(fixture.parse("drive C:\n  A 10 0\n"))
REFUSED = [
    ("a fixture given as it stands", "drive C:\n  A 10 0\n", "no machine file"),
    ("a name too long for the found record", GOOD + "entry 2 -1 ABCDEFGHI.TXTX 32 1 1\n", "malformed"),
    ("a parent that is no directory", GOOD + "entry 2 -1 F 32 1 1\nentry 2 1 G 32 1 1\n", "malformed"),
    ("a parent that comes later", GOOD + "entry 2 5 G 32 1 1\n", "malformed"),
    ("an entry on a drive not given", GOOD + "entry 3 -1 G 32 1 1\n", "malformed"),
    ("a number out of range", GOOD + "bios-rows-byte 256\n", "malformed"),
    ("a word left over", GOOD + "stdout 2 3\n", "malformed"),
]


def test_a_good_machine_file_runs(dt_sim):
    assert run_sim(dt_sim, GOOD, ["-s", "C:\\A"]).returncode == 0


@pytest.mark.parametrize("text, message", [row[1:] for row in REFUSED], ids=[row[0] for row in REFUSED])
def test_what_dt_sim_refuses(dt_sim, text, message):
    done = run_sim(dt_sim, text, ["-s", "C:\\A"])
    assert done.returncode == 99, done
    assert message.encode() in done.stderr
    assert done.stdout == b""
