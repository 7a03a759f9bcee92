"""dt.exe under Wine and what it is given to name: a start that is no directory, a directory
that cannot be listed (below the start, and as the start), names holding control characters
on a console and in a file, and the closing notice on a console.

dt.exe and its Wine come from the suite's fixtures (conftest.py); the tests skip where Wine
or MinGW-w64 is missing. The texts come from tests/sim/messages.py.
"""

import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "host"))
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

import messages  # noqa: E402
import pty_run  # noqa: E402
from harness import write_file  # noqa: E402
from wine import Wine, remove_prefix, z_path  # noqa: E402

ARROW = "\u2550\u25ba"
# Wine draws its console on the terminal with escape sequences of its own.
WINE_ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def crlf(text):
    return text.replace("\n", "\r\n").encode("utf-8")


@pytest.fixture
def tree(scratch):
    os.chmod(scratch, 0o755)  # an unprivileged user walks it too
    return scratch


def test_a_file_is_no_start_directory(wine, exe, tree):
    write_file(os.path.join(tree, "notes.txt"), 3000)
    start = z_path(tree) + "\\notes.txt"
    for args in ([start], ["-s", start], ["-d", start]):
        assert wine.run(exe, args) == (1, crlf(messages.BANNER),
                                       crlf(messages.invalid_start(start.upper()))), args


def test_a_subdirectory_wine_cannot_list_is_named(wine, exe, tree):
    # Wine lists a name holding ESC but cannot open it: a directory whose search fails.
    os.makedirs(os.path.join(tree, "open"))
    write_file(os.path.join(tree, "open", "f"), 10)
    os.makedirs(os.path.join(tree.encode(), b"e\x1b[2J"))
    write_file(os.path.join(tree.encode(), b"e\x1b[2J", b"g"), 20)
    start = z_path(tree).upper()
    status, out, err = wine.run(exe, ["-s", z_path(tree)])
    assert status == 0
    assert out == crlf(messages.BANNER + f"        1 Kb {ARROW} {start}\n")
    # Standard error is a pipe: the name exactly as Windows has it.
    assert crlf(messages.dir_not_readable(start + "\\e\x1b[2J")) in err
    # On a console the message stays on the screen, the name escaped.
    status, raw, _ = on_console(wine, exe, ["-s", z_path(tree)], ("stderr",))
    assert status == 0
    # (Wine draws runs of blanks as cursor moves, so the text is compared without blanks.)
    shown = WINE_ESCAPE.sub(b"", raw).replace(b" ", b"")
    assert crlf(messages.dir_not_readable(start + "\\e\\x1B[2J")).replace(b" ", b"") in shown.replace(b"\r\r\n", b"\r\n")
    assert b"e\x1b[2J" not in raw


@pytest.fixture(scope="module")
def unprivileged(wine_suite, exe):
    """Runs dt.exe as an unprivileged user (root reads any directory), in a copy of the
    suite's template prefix that the user owns, with a wineserver of the user's own; as the
    user the tests run as when that is not root."""
    user = (65534, 65534) if os.geteuid() == 0 else None
    prefix = wine_suite.new_prefix(owner=user)
    w = Wine(prefix, user=user)
    w.env["HOME"] = prefix
    try:
        try:
            # The usage text, at once: Wine's first run as this user sets up the user's part of
            # the prefix, whose notes would land in a real run.
            w.start(exe)
        except PermissionError as e:
            pytest.skip(f"cannot run as an unprivileged user here ({e})")
        yield lambda args: w.run(exe, args, cwd="/")
    finally:
        w.stop()
        remove_prefix(prefix)


def test_a_start_wine_cannot_list_is_no_empty_tree(unprivileged, tree):
    locked = os.path.join(tree, "locked")
    os.makedirs(os.path.join(locked, "sub"))
    write_file(os.path.join(locked, "f"), 20)
    os.chmod(locked, 0)
    start = z_path(locked).upper()
    for form in ([], ["-s"], ["-d"]):
        status, out, err = unprivileged(form + [z_path(locked)])
        assert (status, out) == (1, crlf(messages.BANNER)), form
        assert err.endswith(b"\r" + crlf(messages.start_not_readable(start))), err


def test_a_locked_subdirectory_is_named(unprivileged, tree):
    locked = os.path.join(tree, "locked")
    os.makedirs(locked)
    write_file(os.path.join(locked, "f"), 20)
    write_file(os.path.join(tree, "g"), 1500)
    os.chmod(locked, 0)
    start = z_path(tree).upper()
    status, out, err = unprivileged(["-d", z_path(tree)])
    assert status == 0
    assert out == crlf(messages.BANNER + f"        0 Kb {ARROW} {start}\\locked\n"
                       + f"        2 Kb {ARROW} {start}\n")
    assert crlf(messages.dir_not_readable(start + "\\locked")) in err


# Names Windows can hold (Wine hands ESC through too) with their console form: each byte of
# a control character, in the UTF-8 the report is written in, as \xHH.
NAMES = [
    ("esc-csi", b"e\x1b[2J", b"e\\x1B[2J"),
    ("del", b"d\x7fe", b"d\\x7Fe"),
    ("c1-csi", b"u\xc2\x9b31m", b"u\\xC2\\x9B31m"),
    ("c1-nel", b"n\xc2\x85l", b"n\\xC2\\x85l"),
    ("kept", b"snow\xe2\x9b\x84", b"snow\xe2\x9b\x84"),
]


@pytest.fixture(params=NAMES, ids=[n[0] for n in NAMES])
def named(request, tree):
    _, name, shown = request.param
    os.mkdir(os.path.join(tree.encode(), name))
    return tree, name, shown


def on_console(wine, exe, args, on_pty):
    run = pty_run.PtyRun(wine.command(exe, args), 50, cols=300, on_pty=on_pty, env=wine.env)
    try:
        shown = run.read_to_end()
        other = run.proc.stdout.read() if "stdout" not in on_pty else b""
        status = run.proc.wait(timeout=120)
    finally:
        run.close()
    return status, shown, other


def test_names_on_a_console_report_are_escaped(wine, exe, named):
    root, name, shown = named
    status, raw, _ = on_console(wine, exe, ["-d", z_path(root)], ("stdout",))
    assert status == 0
    text = WINE_ESCAPE.sub(b"", raw)
    assert ("        0 Kb " + ARROW + " " + z_path(root).upper() + "\\").encode() + shown in text
    if name != shown:
        assert name not in raw


def test_names_on_a_console_progress_line_are_escaped(wine, exe, named):
    root, name, shown = named
    # Wine draws its console's last state at its own pace, and the progress line shows at
    # most 20 texts a second: many directories below the name keep it on the row for long
    # enough to be drawn.
    for i in range(2000):
        os.mkdir(os.path.join(root.encode(), name, b"sub%04d" % i))
    status, raw, out = on_console(wine, exe, ["-d", z_path(root)], ("stderr",))
    assert status == 0
    # The report went to a pipe: the name exactly as Windows has it.
    assert b"\\" + name + b"\r\n" in out
    assert b"\\" + shown in WINE_ESCAPE.sub(b"", raw)
    if name != shown:
        assert name not in raw


def test_closing_notice_on_a_console_ends_its_line(wine, exe, tree):
    write_file(os.path.join(tree, "f"), 10)
    status, raw, _ = on_console(wine, exe, ["-s", z_path(tree)], ("stderr",))
    assert status == 0
    text = WINE_ESCAPE.sub(b"", raw)
    at = text.rfind(messages.NOTICE_TEXT.encode())
    assert at >= 0 and b"\n" in text[at:], text[-200:]


def test_closing_notice_in_a_file_keeps_its_bytes(wine, exe, tree):
    status, _, err = wine.run(exe, ["-s", z_path(tree)])
    assert (status, err) == (0, crlf(z_path(tree).upper() + "\r" + messages.NOTICE))
