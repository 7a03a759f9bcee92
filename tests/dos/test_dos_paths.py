"""What DOS itself does to the paths DT.COM hands it, under DOSBox: a relative start resolved
against a deep current directory, entries whose names a damaged FAT gives back empty or
unsearchable, and a start directory DOS cannot search.

DT.COM and SCREEN.COM come from the build's dos/ folder (the dos_ctx fixture); the tests
skip where dosbox, mtools or dosfstools are missing. The texts come from tests/sim/messages.py.
"""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

import dosbox  # noqa: E402
import machine  # noqa: E402
import messages  # noqa: E402

ARROW = "\xcd\x10"


def dos_bytes(text):
    """Expected text, one character per byte (the arrow as CP437's two), with CR LF ends."""
    return text.replace("\n", "\r\n").encode("latin-1")


def screen(message):
    """What a redirected run leaves on the screen: `message` on a row of its own (the
    progress texts before it are overwritten), then the closing notice."""
    return messages.dos(message + messages.NOTICE)


@pytest.fixture(scope="module")
def programs(dos_ctx):
    return {"DT.COM": dos_ctx.dt, "SCREEN.COM": dos_ctx.screen}


# --- a relative start from a deep current directory ----------------------------------------

CWD_LENGTH = 54
CHAIN = 10
# DOS's path limit, as the walk holds every search pattern to it: 79 characters.
PATTERN_MAX = 79


def chain_names(depth):
    return ["G%d" % i for i in range(1, depth + 1)]


@pytest.fixture(scope="module")
def deep_runs(tmp_path_factory, programs):
    """One DOSBox session on a mounted folder: the current directory is 54 characters deep,
    and G1\\G2\\...\\G10 below it holds F.TXT of i bytes at level i."""
    scratch = str(tmp_path_factory.mktemp("deep"))
    host = os.path.join(scratch, "host")
    cwd = machine.cwd_chain(CWD_LENGTH)
    here = os.path.join(host, *cwd)
    for i, name in enumerate(chain_names(CHAIN), 1):
        here = os.path.join(here, name)
        os.makedirs(here)
        with open(os.path.join(here, "F.TXT"), "wb") as f:
            f.write(b"x" * i)
    commands = ["cd \\" + "\\".join(cwd)]
    runs = {"REL": "E:\\DT.COM -d G1", "DOT": "E:\\DT.COM -s .",
            "LONG": "E:\\DT.COM -s " + "\\".join(chain_names(7))}
    for tag, command in runs.items():
        commands += machine.run_and_capture(tag, command)
    result = dosbox.run(os.path.join(scratch, "run"), {}, commands, programs, folders={"C": host})
    if result.status is None:
        pytest.fail("DOSBox did not finish the runs (a hang, or C: did not mount)")
    return "C:\\" + "\\".join(cwd), {tag: machine.Captured(result, tag) for tag in runs}


def deepest_walked(resolved_start):
    """How many levels of the chain fit: each level's pattern is the resolved path and
    "\\*.*", and must not pass DOS's limit."""
    levels = 0
    for i in range(1, CHAIN + 1):
        if len(resolved_start + "\\" + "\\".join(chain_names(i)) + "\\*.*") > PATTERN_MAX:
            break
        levels = i
    return levels


def test_relative_start_stops_where_the_resolved_path_ends(deep_runs):
    cwd, runs = deep_runs
    walked = deepest_walked(cwd)
    assert 1 < walked < CHAIN
    # G2 holds the bytes of every level from G2 down to the deepest walked: one kilobyte.
    names = chain_names(walked + 1)
    report = (messages.BANNER + "%9s Kb %s %s\n" % ("1", ARROW, "G1\\G2")
              + "%9s Kb %s %s\n" % ("1", ARROW, "G1"))
    too_long = messages.path_too_long("\\".join(names))
    assert machine.expect(runs["REL"], 0, dos_bytes(report), screen(too_long)) == []


def test_dot_stops_at_the_same_directory(deep_runs):
    cwd, runs = deep_runs
    walked = deepest_walked(cwd)
    names = chain_names(walked + 1)
    report = messages.BANNER + "%9s Kb %s %s\n" % ("1", ARROW, cwd)
    too_long = messages.path_too_long(cwd + "\\" + "\\".join(names))
    assert machine.expect(runs["DOT"], 0, dos_bytes(report), screen(too_long)) == []


def test_relative_start_that_resolves_too_long_is_refused(deep_runs):
    cwd, runs = deep_runs
    start = "\\".join(chain_names(7))
    assert len(cwd + "\\" + start + "\\*.*") > PATTERN_MAX
    assert machine.expect(runs["LONG"], 1, dos_bytes(messages.BANNER),
                          messages.dos(messages.invalid_start(start))) == []


# --- names a damaged FAT gives back ----------------------------------------------------------

def blank_names(image, patches):
    """Overwrites 8.3 names (11 bytes) and attribute bytes on the image, each exactly once."""
    with open(image, "rb") as f:
        data = f.read()
    for old, new in patches:
        assert data.count(old) == 1, old
        data = data.replace(old, new)
    with open(image, "wb") as f:
        f.write(data)


@pytest.fixture(scope="module")
def damaged_runs(tmp_path_factory, programs):
    """A FAT image where C:\\W holds A.TXT (100 bytes), a directory whose name is eleven
    blanks (DOSBox gives it back as ""), a directory named "S PDIR" (a blank inside, which
    DOSBox lists but cannot search), SUB with B.TXT (20 bytes), and a hidden directory HID
    (which DOSBox cannot search either)."""
    scratch = str(tmp_path_factory.mktemp("damaged"))
    image = os.path.join(scratch, "c.img")
    dosbox.build_image(image, ["W/A.TXT 100", "W/BLANKDIR/", "W/BLANKDIR/IN.TXT 5",
                               "W/SPDIR/", "W/SPDIR/S.TXT 9", "W/SUB/", "W/SUB/B.TXT 20",
                               "W/HID/ +h", "W/HID/H.TXT 3"], os.path.join(scratch, "staging"))
    blank_names(image, [(b"BLANKDIR   \x10", b" " * 11 + b"\x10"),
                        (b"SPDIR      \x10", b"S PDIR     \x10")])
    free = dosbox.image_free_bytes(image)
    runs = {"WALK": "E:\\DT.COM C:\\W", "HIDDEN": "E:\\DT.COM -s C:\\W\\HID"}
    commands = []
    for tag, command in runs.items():
        commands += machine.run_and_capture(tag, command)
    result = dosbox.run(os.path.join(scratch, "run"), {"C": image}, commands, programs)
    if result.status is None:
        pytest.fail("DOSBox did not finish the runs (a hang, or C: did not mount)")
    return free, {tag: machine.Captured(result, tag) for tag in runs}


def test_empty_name_counts_as_a_file_and_a_failed_search_is_named(damaged_runs):
    free, runs = damaged_runs
    # W: A.TXT and the nameless directory (0 bytes) are its two files; HID counts as a file
    # too (a directory with a further attribute bit is not entered); S PDIR is named and
    # counts as empty.
    report = (messages.BANNER
              + " C:\\W\\S PDIR %s 0 files occupying 0 bytes\n" % ARROW
              + " C:\\W\\SUB %s 1 files occupying 20 bytes\n" % ARROW
              + " C:\\W %s 3 files occupying 100 bytes\n" % ARROW
              + "\n Total space in C:\\W and all 2 subdirs = 120 bytes\n\n"
              + " Free space on drive C: = {:,} bytes\n".format(free))
    named = messages.dir_not_readable("C:\\W\\S PDIR")
    assert machine.expect(runs["WALK"], 0, dos_bytes(report), screen(named)) == []


def test_start_directory_dos_cannot_search_ends_the_run(damaged_runs):
    _, runs = damaged_runs
    assert machine.expect(runs["HIDDEN"], 1, dos_bytes(messages.BANNER),
                          messages.dos(messages.start_not_readable("C:\\W\\HID"))) == []
