"""The host program and what it is given to name: a start that is no directory, a start that
cannot be searched, names holding control characters on a terminal and in a file, and the
closing notice on a terminal.

Every test runs on dt and on dt-serial. The texts come from tests/sim/messages.py.
"""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "sim"))

import messages  # noqa: E402
from harness import ARROW, dos, run_dt, write_file  # noqa: E402
from pty_run import PtyRun  # noqa: E402

UNPRIVILEGED = dict(user=65534, group=65534, extra_groups=[])


@pytest.fixture(params=["dt", "dt-serial"])
def program(request, build):
    return build.program(build.dt if request.param == "dt" else build.dt_serial)


@pytest.fixture
def tree(temp_dir):
    return temp_dir(prefix="dt-names-")


def run_as_user(program, args, **kw):
    """dt with both streams captured, as an unprivileged user when the tests run as root
    (root reads any directory)."""
    if os.geteuid() == 0:
        kw.update(UNPRIVILEGED)
    try:
        return run_dt(program, args, **kw)
    except PermissionError as e:
        pytest.skip(f"cannot run as an unprivileged user here ({e})")


# --- the start directory --------------------------------------------------------------------

def test_a_file_is_no_start_directory(program, tree):
    write_file(os.path.join(tree, "notes.txt"), 3000)
    table = [
        (["notes.txt"], "NOTES.TXT"),
        (["-s", "/dev/null"], "/DEV/NULL"),
        (["-d", dos(tree) + "\\notes.txt"], (dos(tree) + "\\notes.txt").upper()),
    ]
    for args, shown in table:
        status, out, err = run_dt(program, args, cwd=tree)
        assert (status, out, err) == (1, messages.BANNER, messages.invalid_start(shown)), args


def test_a_link_to_a_directory_is_a_start_directory(program, tree):
    os.mkdir(os.path.join(tree, "real"))
    write_file(os.path.join(tree, "real", "f"), 1500)
    os.symlink("real", os.path.join(tree, "link"))
    status, out, err = run_dt(program, ["-s", "link"], cwd=tree)
    assert (status, err) == (0, "LINK\r" + messages.NOTICE)
    assert out == messages.BANNER + f"        2 Kb {ARROW} LINK\n"


@pytest.mark.parametrize("mode, text", [(0, messages.start_not_readable),
                                         (0o444, messages.start_not_searchable)],
                         ids=["not-readable", "listed-not-searchable"])
@pytest.mark.parametrize("form", [[], ["-s"], ["-d"]], ids=["detailed", "summary", "subdirs"])
def test_a_start_that_cannot_be_searched_is_no_empty_tree(program, tree, mode, text, form):
    locked = os.path.join(tree, "locked")
    os.makedirs(os.path.join(locked, "sub"))
    write_file(os.path.join(locked, "f"), 20)
    os.chmod(locked, mode)
    start = dos(locked).upper()
    status, out, err = run_as_user(program, form + [dos(locked)])
    # The progress line named the start first; the message takes a row of its own after it.
    assert (status, out) == (1, messages.BANNER)
    assert err.endswith("\r" + text(start)) and err.count("\n") == 2, err


# --- control characters in names ------------------------------------------------------------

def terminal_form(name):
    """The documented terminal form, written out independently: every byte of a control
    character (C0, DEL, C1 as UTF-8 or as a lone byte 0x80-0x9F) as \\xHH; everything else,
    valid UTF-8 and other bytes, as it stands."""
    out, i = b"", 0
    while i < len(name):
        b = name[i]
        if b < 0x20 or b == 0x7F:
            out += b"\\x%02X" % b
            i += 1
            continue
        if b < 0x80:
            out += bytes([b])
            i += 1
            continue
        for n in (2, 3, 4):
            try:
                ch = name[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            if len(ch) == 1:
                piece = name[i:i + n]
                out += b"".join(b"\\x%02X" % c for c in piece) if 0x80 <= ord(ch) <= 0x9F else piece
                i += n
                break
        else:
            out += b"\\x%02X" % b if b <= 0x9F else bytes([b])
            i += 1
    return out


NAMES = [
    ("csi-clear", b"a\x1b[2Jb"),
    ("osc-title", b"t\x1b]0;owned\x07x"),
    ("bel-bs", b"b\x07\x08c"),
    ("cr-lf-tab", b"r\rn\nt\tx"),
    ("del", b"d\x7fe"),
    ("raw-9b-csi", b"c\x9b31m"),
    ("utf8-c1-csi", b"u\xc2\x9b31m"),
    ("utf8-kept", b"snow\xe2\x9b\x84man"),
    ("latin1-kept", b"caf\xe9"),
]


def test_the_reference_form():
    assert terminal_form(b"a\x1b[2Jb") == b"a\\x1B[2Jb"
    assert terminal_form(b"u\xc2\x9b") == b"u\\xC2\\x9B"
    assert terminal_form(b"\xe2\x9b\x84") == b"\xe2\x9b\x84"
    assert terminal_form(b"\x9b\xe9") == b"\\x9B\xe9"


def control_bytes(data):
    """The control bytes `data` holds besides the line ends and the progress line's CR."""
    return sorted({b for b in data if (b < 0x20 and b not in b"\r\n") or b == 0x7F or 0x80 <= b <= 0x9F
                   and not _in_utf8(data, b)})


def _in_utf8(data, b):
    # A continuation byte of a valid sequence (the arrow's, a kept name's) is no control.
    return data.decode("utf-8", "replace").encode("utf-8").count(bytes([b])) == data.count(bytes([b]))


@pytest.fixture(params=NAMES, ids=[n for n, _ in NAMES])
def named_tree(request, tree):
    """The tree root/<name>/f (1 byte); the name's bytes and its terminal form."""
    _, name = request.param
    path = os.path.join(tree.encode(), name)
    os.mkdir(path)
    write_file(os.path.join(path, b"f"), 1)
    return tree, name, terminal_form(name)


def test_names_on_a_terminal_report_are_escaped(program, named_tree):
    root, name, shown = named_tree
    start = dos(root).upper().encode()
    run = PtyRun([program, "-d", dos(root)], rows=50, cols=500, on_pty=("stdout",))
    try:
        out = run.read_to_end()
        assert run.wait() == 0
    finally:
        run.close()
    line = b"        1 Kb " + ARROW.encode() + b" " + start + b"\\" + shown + b"\r\n"
    assert line in out
    assert control_bytes(out) == [], out


def test_names_on_a_terminal_progress_line_are_escaped(program, named_tree):
    root, name, shown = named_tree
    run = PtyRun([program, "-d", dos(root)], rows=50, cols=500, on_pty=("stderr",))
    try:
        err = run.read_to_end()
        out = run.proc.stdout.read()
        assert run.wait() == 0
    finally:
        run.close()
    # The report went to a pipe: exact bytes. The progress row showed the name escaped.
    assert b"\\" + name + b"\n" in out
    assert b"\\" + shown in err
    assert control_bytes(err) == [], err


def test_names_in_a_file_or_pipe_are_exact(program, named_tree):
    root, name, _ = named_tree
    proc = subprocess.run([program, dos(root)], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert proc.returncode == 0
    start = dos(root).upper().encode()
    assert b" " + start + b"\\" + name + b" " + ARROW.encode() + b" 1 files occupying 1 bytes\n" in proc.stdout
    assert start + b"\\" + name + b"\r" in proc.stderr


def test_a_message_on_a_terminal_shows_the_name_escaped(program, tree):
    run = PtyRun([program, "-s", "nosuch\x1b]0;owned\x07"], rows=50, cols=200, on_pty=("stderr",))
    try:
        err = run.read_to_end()
        assert run.wait() == 1
    finally:
        run.close()
    want = messages.invalid_start("NOSUCH\\x1B]0;OWNED\\x07").replace("\n", "\r\n")
    assert err == want.encode()


# --- the closing notice ---------------------------------------------------------------------

def test_closing_notice_on_a_terminal_ends_its_line(program, tree):
    write_file(os.path.join(tree, "f"), 10)
    run = PtyRun([program, "-s", dos(tree)], rows=25, cols=80, on_pty=("stderr",))
    try:
        err = run.read_to_end()
        run.proc.stdout.read()
        assert run.wait() == 0
    finally:
        run.close()
    # The progress row is blanked, then the notice, and the cursor on a fresh line.
    assert err.endswith(b"\r" + messages.NOTICE_ON_TERMINAL.replace("\n", "\r\n").encode()), err


def test_closing_notice_in_a_file_keeps_its_bytes(program, tree):
    write_file(os.path.join(tree, "f"), 10)
    status, _, err = run_dt(program, ["-s", dos(tree)])
    assert (status, err) == (0, dos(tree).upper() + "\r" + messages.NOTICE)
