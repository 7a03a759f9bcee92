# dt.exe under Wine on real host trees (drive Z: is the host root): the three report forms and
# the usage errors, the attribute rule (dot-names are hidden under Wine and still walked), reparse
# points, every spelling of a start path, the bytes of redirected output, free space, and the
# pager and progress line on Wine's console under a pseudo-terminal.
# The suite's Wine, dt.exe and probes are the fixtures of conftest.py next to this file.
import os
import re
import subprocess
import termios
import time
import zipfile

import messages  # the failure table's texts (tests/sim/messages.py)
import pytest

from harness import (BANNER, FIVE_GIB, FREE_SLACK, NOTICE, USAGE, TempTrees, grouped, kbytes,
                     post_order_violations, write_file)
import pty_run
from wine import WineMeasure, free_bytes, z_path

ARROW = "\u2550\u25ba"
PROMPT = b"--More-- (q = Quit)"
WAIT = 60


def crlf(text):
    """Text as dt.exe writes it to a file: UTF-8, every line feed as CR LF."""
    return text.replace("\n", "\r\n").encode("utf-8")


def from_file_bytes(raw):
    """Redirected output back to text; None when a line feed lacks its CR or a CR stands alone
    (only the progress line's own "\r" may, and that is on standard error)."""
    if raw.count(b"\n") != raw.count(b"\r\n") or raw.count(b"\r") != raw.count(b"\r\n"):
        return None
    return raw.decode("utf-8").replace("\r\n", "\n")


def detail_line(shown, files, size):
    return f" {shown} {ARROW} {files} files occupying {grouped(size)} bytes\n"


def kb_line(kb, shown):
    return f"{grouped(kb):>9} Kb {ARROW} {shown}\n"


def shown(rel):
    """Host names below the start as dt.exe shows them: Wine gives a Windows program U+FFFD
    for each byte of a host name that is no UTF-8."""
    return "\\".join(n.encode("utf-8", "surrogateescape").decode("utf-8", "replace") for n in rel)


def expected_detail(measure, start_shown, child_prefix):
    return {detail_line(start_shown if not rel else child_prefix + shown(rel), files, size): rel
            for rel, (files, size) in measure.dirs.items()}


def check_detailed(checks, name, out, measure, start_shown, child_prefix, free_path, before):
    if not checks.check(f"{name}: banner", out.startswith(BANNER), repr(out[:200])):
        return
    body = out[len(BANNER):]
    at = body.find("\n Total space in ")
    m = re.fullmatch(r"(\n Total space in [^\n]*\n\n) Free space on drive (\w): = ([\d,]+) bytes\n",
                     body[at:]) if at >= 0 else None
    if not checks.check(f"{name}: report shape", m is not None, repr(body[-400:])):
        return
    lines = body[:at].splitlines(keepends=True)
    want = expected_detail(measure, start_shown, child_prefix)
    missing = set(want) - set(lines)
    extra = [l for l in lines if l not in want]
    checks.check(f"{name}: one line per directory with its files and bytes",
                 not missing and not extra and len(lines) == len(want),
                 f"missing: {sorted(missing)[:8]}\nunexpected: {extra[:8]}")
    if not missing and not extra:
        rels = [want[l] for l in lines]
        checks.equal(f"{name}: start directory last", rels[-1], ())
        checks.equal(f"{name}: each directory after everything below it", post_order_violations(rels), [])
    checks.equal(f"{name}: total line", m.group(1),
                 f"\n Total space in {start_shown} and all {len(measure.dirs) - 1} subdirs = "
                 f"{grouped(measure.total())} bytes\n\n")
    free = int(m.group(3).replace(",", ""))
    after = free_bytes(free_path)
    low, high = min(before, after) - FREE_SLACK, max(before, after) + FREE_SLACK
    checks.check(f"{name}: free space as Wine reports the host's", low <= free <= high,
                 f"got {free}, statvfs gave {before} before and {after} after")


LONG_LEVEL = "a_directory_name_of_forty_characters_xx"  # 39 characters, and its separator


def build_tree(root):
    """Dot-names (hidden under Wine), empty and nested directories, symbolic links (reparse
    points to Wine, one of them a loop), a sparse file over 4 GiB, UTF-8 names, a name of 255
    characters, a long listing, and a branch whose paths pass 260 characters."""
    write_file(f"{root}/a.txt", 1234)
    write_file(f"{root}/.hidden", 17)
    os.makedirs(f"{root}/.git/objects")
    write_file(f"{root}/.git/config", 50)
    write_file(f"{root}/.git/objects/pack", 4096)
    os.mkdir(f"{root}/empty")
    os.makedirs(f"{root}/nested/n1/n2/n3")
    write_file(f"{root}/nested/n1/f", 3000)
    write_file(f"{root}/nested/n1/n2/g", 1)
    os.mkdir(f"{root}/MixedCase")
    write_file(f"{root}/MixedCase/inner.bin", 999)
    os.mkdir(f"{root}/links")
    os.symlink("../nested", f"{root}/links/to_dir")  # reparse point: counted, never entered
    os.symlink("..", f"{root}/links/up")  # a loop if it were followed
    os.symlink("../a.txt", f"{root}/links/to_file")  # Wine shows the file it names
    os.symlink("nowhere", f"{root}/links/dangling")  # Wine shows nothing
    with open(f"{root}/big.sparse", "wb") as f:
        f.truncate(FIVE_GIB)  # over 4 GiB: no 32-bit wrap
    os.mkdir(f"{root}/Caf\u00e9 au lait")
    write_file(f"{root}/Caf\u00e9 au lait/\u00fcber \u2603", 64)
    write_file(f"{root}/{'n' * 255}", 42)
    # Names that no ordinary Windows path can spell (a trailing dot, which path parsing drops)
    # or that are no UTF-8: still entered, since each child is opened by its own wide name.
    os.mkdir(f"{root}/trailing.")
    write_file(f"{root}/trailing./inside", 3)
    os.mkdir(os.path.join(root.encode(), b"raw\xff\xfename"))
    write_file(os.path.join(root.encode(), b"raw\xff\xfename", b"f"), 9)
    os.mkdir(f"{root}/listing")
    for i in range(300):
        write_file(f"{root}/listing/file_with_a_fairly_long_name_{i:04d}", i % 7)
    deep = os.path.join(root, "long", *([LONG_LEVEL] * 9))  # some 360 characters below root
    os.makedirs(deep)
    write_file(os.path.join(deep, "far"), 777)
    write_file(os.path.join(root, "long", LONG_LEVEL, "near"), 5)


@pytest.fixture(scope="module")
def main_tree():
    """build_tree's tree and its figures as Wine shows them, for the cases that only read it."""
    trees = TempTrees()
    try:
        root = trees.new("dt-win-")
        build_tree(root)
        yield root, WineMeasure(root)
    finally:
        trees.close()


@pytest.fixture
def temp_dir():
    trees = TempTrees()
    yield trees.new
    trees.close()


def test_detailed_to_a_file(checks, wine, exe, main_tree):
    root, measure = main_tree
    start = z_path(root).upper()
    before = free_bytes(root)
    out_path = root + ".out"
    try:
        with open(out_path, "wb") as out_file:
            status, _, err = wine.run(exe, [z_path(root)], stdout=out_file)
        with open(out_path, "rb") as f:
            raw = f.read()
    finally:
        os.unlink(out_path)
    checks.equal("detailed: status", status, 0)
    out = from_file_bytes(raw)
    if checks.check("detailed to a file: UTF-8 with CR LF line ends", out is not None, repr(raw[:300])):
        check_detailed(checks, "detailed", out, measure, start, start + "\\", root, before)
    check_progress(checks, "detailed to a file", err, measure, start, start + "\\")


def test_summary(checks, wine, exe, main_tree):
    root, measure = main_tree
    start = z_path(root).upper()
    status, out, _ = wine.run(exe, ["-s", z_path(root)])
    checks.equal("-s: status", status, 0)
    checks.equal("-s: the exact bytes", out, crlf(BANNER + kb_line(kbytes(measure.total()), start)))


def test_subdirectory_summary(checks, wine, exe, main_tree):
    root, measure = main_tree
    start = z_path(root).upper()
    status, out, _ = wine.run(exe, [z_path(root), "-d"])
    checks.equal("-d: status", status, 0)
    text = from_file_bytes(out)
    if not checks.check("-d: UTF-8 with CR LF line ends", text is not None, repr(out[:300])):
        return
    top = [rel for rel in measure.dirs if len(rel) == 1]
    want = {kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + shown(rel)) for rel in top}
    checks.check("-d: banner first", text.startswith(BANNER), text[:200])
    lines = text[len(BANNER):].splitlines(keepends=True)
    checks.equal("-d: one line per immediate subdirectory", sorted(lines[:-1]), sorted(want))
    checks.equal("-d: start directory's line last", lines[-1:], [kb_line(kbytes(measure.total()), start)])
    name_line = kb_line(kbytes(64), start + "\\Caf\u00e9 au lait").encode("utf-8")
    checks.check("-d: a UTF-8 name and the arrow as UTF-8 bytes", name_line.replace(b"\n", b"\r\n") in out,
                 repr(out[-600:]))


def check_progress(checks, name, err_bytes, measure, start_shown, child_prefix):
    """Each directory entered once on standard error, the closing notice last. The progress
    text has no line end, so only the "\r" of each one separates them."""
    err = err_bytes.decode("utf-8", "replace")
    if not checks.check(f"{name}: closing notice last", err.endswith(NOTICE), repr(err[-200:])):
        return
    chunks = err[:-len(NOTICE)].split("\r")
    checks.equal(f"{name}: every progress text ends in a carriage return", chunks[-1], "")
    texts = sorted(c.rstrip(" ") for c in chunks[:-1])
    want = sorted(start_shown if not rel else child_prefix + shown(rel) for rel in measure.dirs)
    checks.equal(f"{name}: each directory once", texts, want)


def test_attribute_rule(checks, wine, exe, main_tree):
    """Dot-names are hidden under Wine (0x12, 0x22) and still count; symbolic links are reparse
    points (0x410) that count as entries of their own and are never entered."""
    root, measure = main_tree
    checks.check("the tree has dot-named directories", (".git",) in measure.dirs and (".git", "objects") in measure.dirs)
    start = z_path(root).upper()
    status, out, _ = wine.run(exe, [z_path(root)])
    text = from_file_bytes(out) or ""
    checks.equal("hidden: status", status, 0)
    checks.check("hidden: a dot-named directory is entered",
                 detail_line(start + "\\.git", 1, 50) in text and
                 detail_line(start + "\\.git\\objects", 1, 4096) in text, text[-1500:])
    checks.check("hidden: a dot-named file counts", detail_line(start, *measure.dirs[()]) in text,
                 f"want {detail_line(start, *measure.dirs[()])!r}")
    checks.check("reparse points: three links seen, the dangling one not, none entered",
                 detail_line(start + "\\links", 3, 1234) in text and "\\links\\" not in text, text[-1500:])


LONG_REL = ("long",) + (LONG_LEVEL,) * 6


def spellings(root):
    """How a start path may be written, and how each is shown: as typed, upper-cased. Each
    row: the working directory, the argument, the subtree it names, the start as shown and
    the prefix of its children."""
    parent, base = os.path.split(root)
    z = z_path(root)
    up = z.upper()
    long_arg = z + "\\" + "\\".join(LONG_REL)
    return {
        "drive and backslashes": (None, z, (), up, up + "\\"),
        "forward slashes": (None, "Z:" + root, (), ("Z:" + root).upper(), ("Z:" + root).upper() + "\\"),
        "trailing backslash": (None, z + "\\", (), up + "\\", up + "\\"),
        "dot": (root, ".", (), z, z + "\\"),
        "relative": (parent, base, (), base.upper(), base.upper() + "\\"),
        "drive-relative": (parent, "Z:" + base, (), "Z:" + base.upper(), "Z:" + base.upper() + "\\"),
        "root-relative": (parent, z[2:], (), up[2:], up[2:] + "\\"),
        "wrong case": (None, z + "\\mIXEDcASE", ("MixedCase",), up + "\\MIXEDCASE", up + "\\MIXEDCASE\\"),
        # The extended-length and device forms, \\?\Z:\... and \\.\Z:\...
        "extended-length form": (None, "\\\\?\\" + z, (), "\\\\?\\" + up, "\\\\?\\" + up + "\\"),
        "device form": (None, "\\\\.\\" + z, (), "\\\\.\\" + up, "\\\\.\\" + up + "\\"),
        "long start path": (None, long_arg, LONG_REL, long_arg.upper(), long_arg.upper() + "\\"),
    }


def test_long_start_path_is_long(main_tree):
    assert len(spellings(main_tree[0])["long start path"][1]) > 260, \
        "the long start path is no longer than 260 characters"


@pytest.mark.parametrize("spelling", spellings("/t"))
def test_spellings(checks, wine, exe, main_tree, spelling):
    root = main_tree[0]
    cwd, arg, rel, shown, prefix = spellings(root)[spelling]
    name = spelling if spelling != "long start path" else f"start path of {len(arg)} characters"
    sub = WineMeasure(os.path.join(root, *rel))
    before = free_bytes(root)
    status, out, err = wine.run(exe, [arg], cwd=cwd)
    checks.equal(f"{name}: status", status, 0)
    text = from_file_bytes(out)
    if checks.check(f"{name}: UTF-8 with CR LF", text is not None, repr(out[:200])):
        check_detailed(checks, name, text, sub, shown, prefix, root, before)




def test_deep_tree(checks, wine, exe, temp_dir):
    """A chain whose deepest path is nearly as long as Wine can reach: Wine turns every path
    into a host path through the prefix's drive link (PREFIX/dosdevices/z:/...), which Linux
    limits to 4,096 bytes; an entry beyond that Wine does not list at all. (On Windows the
    limit is Windows' own 32,767 characters.) Wine looks each component up on its own, so
    long names keep it quick."""
    root = temp_dir("dt-win-")
    level = "level_of_a_chain"
    host_prefix = len(os.path.join(wine.prefix, "dosdevices", "z:"))
    levels = (4096 - host_prefix - len(root) - len("/f") - 16) // (len(level) + 1)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(levels):
        os.mkdir(level, dir_fd=fd)
        f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, b"zzz")
        os.close(f)
        deeper = os.open(level, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    os.close(fd)
    measure = WineMeasure(root)
    checks.equal("deep: every level but the last holds its file", measure.total(), 3 * levels)
    start = z_path(root).upper()
    status, out, err = wine.run(exe, ["-s", z_path(root)])
    checks.equal(f"deep ({levels} levels): status", status, 0)
    checks.equal(f"deep ({levels} levels): total", out, crlf(BANNER + kb_line(kbytes(measure.total()), start)))
    status, out, err = wine.run(exe, [z_path(root)])
    text = from_file_bytes(out) or ""
    checks.check(f"deep ({levels} levels), detailed: total line",
                 f"\n Total space in {start} and all {levels} subdirs = {grouped(3 * levels)} bytes\n\n"
                 in text, text[-300:])


OTHER_DRIVE = {
    # name: the argument and the start as shown, for the tree's folder in drive_c
    "another drive": lambda base: ("C:\\" + base, "C:\\" + base),
    "drive-relative on another drive": lambda base: ("C:" + base, "C:" + base),
}


@pytest.mark.parametrize("name", OTHER_DRIVE)
def test_other_drive(checks, wine, exe, temp_dir, name):
    """Drive C: is the prefix's drive_c, a drive other than the current one (Z:, where the
    working directory is): absolute, and drive-relative from C:'s own current directory, its
    root."""
    drive_c = os.path.join(wine.prefix, "drive_c")
    root = temp_dir("dt-win-")
    base = "DT-TEST-" + os.path.basename(root)[7:].upper()
    tree = os.path.join(drive_c, base)
    try:
        os.mkdir(tree)
        os.makedirs(f"{tree}/Sub/.deeper")
        write_file(f"{tree}/one", 111)
        write_file(f"{tree}/Sub/.deeper/two", 2222)
        measure = WineMeasure(tree)
        arg, shown_start = OTHER_DRIVE[name](base)
        before = free_bytes(drive_c)
        status, out, _ = wine.run(exe, [arg], cwd=root)
        checks.equal(f"{name}: status", status, 0)
        text = from_file_bytes(out)
        if checks.check(f"{name}: UTF-8 with CR LF", text is not None, repr(out[:200])):
            check_detailed(checks, name, text, measure, shown_start, shown_start + "\\", drive_c, before)
            checks.check(f"{name}: free space of drive C:", "Free space on drive C:" in text, text[-200:])
    finally:
        subprocess.run(["rm", "-rf", "--", tree])


def _bad_start(shown):
    return messages.invalid_start(shown)


# Each row: the arguments for a folder that exists, and what standard error must say.
USAGE_ERRORS = {
    "no arguments": lambda z: ([], USAGE),
    "three arguments": lambda z: (["-s", "-d", z], USAGE),
    "unknown option": lambda z: (["-x", z], messages.invalid_argument("-x")),
    "lone dash": lambda z: (["-", z], messages.invalid_argument("-")),
    "only -s": lambda z: (["-s"], _bad_start("")),
    "missing directory": lambda z: ([z + "\\no\\such"], _bad_start((z + "\\no\\such").upper())),
    "drive that does not exist": lambda z: (["q:\\dt"], _bad_start("Q:\\DT")),
    # Wine serves no shares, so a UNC path is the refusal of one that cannot be reached.
    "UNC share out of reach": lambda z: (["\\\\nosuchhost\\share\\dir"],
                                         _bad_start("\\\\NOSUCHHOST\\SHARE\\DIR")),
}


@pytest.mark.parametrize("name", USAGE_ERRORS)
def test_usage_errors(checks, wine, exe, main_tree, name):
    argv, want_err = USAGE_ERRORS[name](z_path(main_tree[0]))
    status, out, err = wine.run(exe, argv)
    checks.equal(f"usage, {name}: status", status, 1)
    checks.equal(f"usage, {name}: banner only on standard output", out, crlf(BANNER))
    checks.equal(f"usage, {name}: standard error, CR LF", err, crlf(want_err))


def test_full_disk(checks, wine, exe, main_tree):
    with open("/dev/full", "wb") as full:
        status, _, err = wine.run(exe, ["-s", z_path(main_tree[0])], stdout=full)
    checks.equal("full disk: status", status, 1)
    checks.equal("full disk: the one message", err, crlf(messages.WRITE_FAILURE))


def test_null_device(checks, wine, exe, main_tree):
    # NUL and other devices that are no console are no screen: nothing waits at a prompt.
    status, _, err = wine.run(exe, [z_path(main_tree[0])], stdout=subprocess.DEVNULL)
    checks.equal("null device: status", status, 0)
    checks.check("null device: counts as redirected", err.endswith(NOTICE.encode()), repr(err[-100:]))


# Wine draws its console on the terminal with escape sequences of its own (cursor hidden and
# shown, lines erased) and renders an erase by blanks as an erase sequence, so what the pty
# carries is compared as the text it shows.
ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")
RECORD = re.compile(r" [^\n]+ " + ARROW + r" \d+ files occupying [\d,]+ bytes$")


def shown_text(raw):
    return ESCAPE.sub(b"", raw).replace(b"\r\r\n", b"\n").replace(b"\r\n", b"\n").decode("utf-8", "replace")


class PtyRun(pty_run.PtyRun):
    """dt.exe under Wine on a fresh pseudo-terminal: the tests' one pty runner, with Wine's
    command and environment, and the terminal's whole settings to compare."""

    def __init__(self, wine, exe, argv, rows, cols=80, on_pty=("stdin", "stdout", "stderr"),
                 stdin_data=None):
        super().__init__(wine.command(exe, argv), rows, cols, on_pty=on_pty,
                         stdin_data=stdin_data, env=wine.env)
        self.before = self.settings()

    def settings(self):
        fd = self._slave()
        try:
            return termios.tcgetattr(fd)
        finally:
            os.close(fd)

    def send(self, data):
        # Wine's console takes the key once dt.exe reads it, without the terminal's key-read
        # mode to wait for; a moment after the prompt is drawn is enough, and a key typed
        # earlier would only be held for that read.
        time.sleep(0.3)
        os.write(self.master, data)


def make_flat_tree(root, count):
    for i in range(count - 1):
        os.mkdir(f"{root}/dir{i:03d}")
        write_file(f"{root}/dir{i:03d}/f", i)


CLOSING = re.compile(r"^ (Total space in|Free space on drive) ")


def page_counts(pages):
    """Records on each page: directory lines, the total line and the free-space line."""
    return [sum(1 for line in shown_text(p).split("\n")
                if RECORD.search(line.lstrip("\r")) or CLOSING.search(line.lstrip("\r")))
            for p in pages]


@pytest.fixture(scope="module")
def flat_tree():
    """60 directories: a few pages at 25 rows."""
    trees = TempTrees()
    yield trees.get(60, lambda root: make_flat_tree(root, 60), prefix="dt-win-")
    trees.close()


@pytest.mark.parametrize("rows, keys", [
    # window rows, keys answered in turn
    pytest.param(25, [b"x", b" ", b"\r"], id="25 rows"),
    pytest.param(40, [b"k"], id="40 rows"),
])
def test_pager(checks, wine, exe, flat_tree, rows, keys):
    records = 60 + 2  # 60 directory lines, the total line and the free-space line
    name = f"pager, {rows} rows"
    run = PtyRun(wine, exe, [z_path(flat_tree)], rows)
    try:
        pages = run.pages(PROMPT, keys)
        run.read_to_end()
        status = run.proc.wait(timeout=WAIT)
        after = run.settings()
    finally:
        run.close()
    checks.equal(f"{name}: status", status, 0)
    checks.equal(f"{name}: terminal settings as before", after, run.before)
    checks.check(f"{name}: banner first", shown_text(pages[0]).startswith(BANNER), repr(pages[0][:200]))
    # The banner counts three lines, so the first page holds four records fewer than the
    # window has rows; after a pause the count starts at two.
    want, left, full = [], records, rows - 4
    while left > 0:
        want.append(min(full, left))
        left -= want[-1]
        full = rows - 2
    checks.equal(f"{name}: records per page", page_counts(pages), want)


@pytest.mark.parametrize("key", [b"q", b"Q"], ids=["q", "Q"])
def test_pager_quit(checks, wine, exe, flat_tree, key):
    name = f"pager, quit with {key.decode()}"
    run = PtyRun(wine, exe, [z_path(flat_tree)], 25)
    try:
        run.read_until(PROMPT)
        run.send(key)
        rest = shown_text(run.read_to_end())
        status = run.proc.wait(timeout=WAIT)
        after = run.settings()
    finally:
        run.close()
    checks.equal(f"{name}: status", status, 0)
    checks.equal(f"{name}: nothing but the erase after the key", rest.strip("\r \n"), "")
    checks.equal(f"{name}: terminal settings as before", after, run.before)


def test_pager_ctrl_c(checks, wine, exe, flat_tree):
    # Ctrl-C at the prompt: the console's break ends dt.exe at once. Wine reports the end of a
    # broken program with status 0, so only the silence and the terminal are checked.
    run = PtyRun(wine, exe, [z_path(flat_tree)], 25)
    try:
        run.read_until(PROMPT)
        run.send(b"\x03")
        rest = shown_text(run.read_to_end())
        run.proc.wait(timeout=WAIT)
        after = run.settings()
    finally:
        run.close()
    checks.check("pager, Ctrl-C at the prompt: ends with no further record", "files occupying" not in rest,
                 repr(rest[:300]))
    checks.equal("pager, Ctrl-C at the prompt: terminal settings as before", after, run.before)


# Standard input that is no console: each prompt takes one byte, the end of input a key that
# goes on. 62 records: 21, then 23, then the rest, so two pauses when nothing quits.
@pytest.mark.parametrize("name, data, prompts, quits", [
    pytest.param("keys from a pipe 'xq'", b"xq", 2, True, id="keys xq"),
    pytest.param("keys from an empty pipe", b"", 2, False, id="keys from an empty pipe"),
])
def test_pager_keys_from_pipe(checks, wine, exe, flat_tree, name, data, prompts, quits):
    run = PtyRun(wine, exe, [z_path(flat_tree)], 25, on_pty=("stdout", "stderr"), stdin_data=data)
    try:
        out = run.read_to_end()
        status = run.proc.wait(timeout=WAIT)
    finally:
        run.close()
    text = shown_text(out)
    checks.equal(f"{name}: status", status, 0)
    checks.equal(f"{name}: prompts", out.count(PROMPT), prompts)
    checks.equal(f"{name}: report complete", "Free space on drive Z:" in text, not quits)


def test_progress_width(checks, wine, exe, temp_dir):
    """Standard output to a pipe, standard error on a console of 40 columns: each progress
    text keeps within the row and shows the end of its path."""
    root = temp_dir("dt-win-")
    cols = 40
    deep = os.path.join(root, "a_long_directory_name_at_level_one", "\u00e9" * 30 + "x" * 10)
    os.makedirs(deep)
    measure = WineMeasure(root)
    start = z_path(root).upper()
    paths = [start if not rel else start + "\\" + "\\".join(rel) for rel in measure.dirs]
    run = PtyRun(wine, exe, [z_path(root)], 25, cols=cols, on_pty=("stderr",))
    try:
        err = run.read_to_end()
        out = run.proc.stdout.read()
        status = run.proc.wait(timeout=WAIT)
    finally:
        run.close()
    checks.equal("progress width: status", status, 0)
    checks.check("progress width: report on standard output", out.startswith(crlf(BANNER)))
    shown = ESCAPE.sub(b"", err).decode("utf-8", "replace")
    checks.check("progress width: closing notice", messages.NOTICE_TEXT in shown, repr(shown[-200:]))
    chunks = [c.rstrip(" ") for c in shown.split("\r") if c.strip(" \n")]
    chunks = [c for c in chunks if not c.startswith("Done!")]
    checks.check("progress width: no text wider than the console", all(len(c) < cols for c in chunks), chunks)
    # Refreshes come at most every 50 ms, so a text may be left out, and Wine's console
    # draws only what its window holds when it redraws; each one drawn is checked.
    matched = [next((p for p in paths if p.endswith(c)), "") for c in chunks]
    checks.check("progress width: each text shown is the end of a directory's path",
                 chunks and "" not in matched, chunks)
    checks.check("progress width: some path was long enough to cut", any(len(p) >= cols for p in paths))


@pytest.mark.parametrize("case, want", [
    # case, what the backend must answer
    ("in-order", (0, b"ok")),
    ("outer-next-while-inner-lasts", (3, b"fault")),
    ("first-of-another-directory", (3, b"fault")),
    ("same-child-twice", (3, b"fault")),
    ("copied-record", (3, b"fault")),
    ("next-after-the-end", (3, b"fault")),
], ids=lambda v: v if isinstance(v, str) else "")
def test_search_order(wine, probes, temp_dir, case, want):
    """Every breach of the directory-search call order ends in search_order_fault()."""
    root = temp_dir("dt-win-")
    os.mkdir(f"{root}/a")
    write_file(f"{root}/a/f", 1)
    status, out, _ = wine.run(probes["order_probe"], [case, z_path(root)])
    assert (status, out.strip()) == want, f"search order, {case}"


def test_write_progress(checks, wine, probes):
    """write_progress, the progress seam that replaces stderr_columns: on a console it cuts each
    text to the window, counting characters, and blanks what the last one left; elsewhere it
    passes the bytes as the core formats them."""
    probe = probes["progress_probe"]
    cols = 40
    texts = ["Z:\\SHORT", "Z:\\" + "\u00e9" * 30 + "\\" + "x" * 20, "Z:\\" + "y" * 60, "Z:\\END"]
    run = PtyRun(wine, probe, texts, 25, cols=cols, on_pty=("stderr",))
    try:
        err = run.read_to_end()
        status = run.proc.wait(timeout=WAIT)
    finally:
        run.close()
    checks.equal("write_progress on a console: status", status, 0)
    chunks = [c for c in ESCAPE.sub(b"", err).decode("utf-8", "replace").split("\r") if c.strip(" \n")]
    want = [t if len(t) < cols else t[-(cols - 1):] for t in texts]
    checks.equal("write_progress on a console: each text cut to its last 39 characters",
                 [c.rstrip(" ") for c in chunks], want)
    status, _, err = wine.run(probe, texts[:2] + texts[3:])
    padded = [texts[0] + "\r", texts[1] + "\r", texts[3].ljust(len(texts[1].encode("utf-8"))) + "\r"]
    checks.equal("write_progress to a pipe: the bytes as they stand", (status, err),
                 (0, ("".join(padded) + "\n").replace("\n", "\r\n").encode("utf-8")))


@pytest.mark.parametrize("name, typed, want_status, want", [
    # name, typed, status, what the probe must print
    pytest.param("a key", b"x", 0, "key 120 mode same", id="a key"),
    pytest.param("a capital Q", b"Q", 0, "key 81 mode same", id="a capital Q"),
    pytest.param("Ctrl-C", b"\x03", 5, "break mode same", id="Ctrl-C"),
])
def test_key_read(wine, probes, name, typed, want_status, want):
    """read_key on Wine's console: one key, and the console's input mode as it was after the
    read, and also when Ctrl-C ends it (the probe's own break handler looks)."""
    run = PtyRun(wine, probes["key_probe"], [], 25)
    try:
        run.read_until(b"reading")
        run.send(typed)
        rest = shown_text(run.read_to_end())
        status = run.proc.wait(timeout=WAIT)
    finally:
        run.close()
    assert (status, rest.strip("\r\n ")) == (want_status, want), f"key read, {name}: status and console mode"


def test_dist(checks, wine_suite, wine, exe):
    """make windows-dist: dt.exe as built, beside a CR LF text for Windows users."""
    with wine_suite.build_lock():  # make builds in the suite's folder
        proc = subprocess.run(["make", "-s", "-C", wine_suite.source, "windows-dist",
                               f"BUILD={wine_suite.make_build}"],
                              capture_output=True, timeout=600)
    if not checks.equal("windows-dist: make status", proc.returncode, 0):
        checks.check("windows-dist: make said", False,
                     proc.stdout.decode()[-2000:] + proc.stderr.decode()[-2000:])
        return
    archive = os.path.join(wine_suite.make_build, "windows", "dt-windows.zip")
    with zipfile.ZipFile(archive) as z:
        checks.equal("windows-dist: contents", sorted(z.namelist()), ["DT-WINDOWS.TXT", "dt.exe"])
        with open(exe, "rb") as f:
            checks.check("windows-dist: dt.exe as built", z.read("dt.exe") == f.read())
        text = z.read("DT-WINDOWS.TXT")
    checks.check("windows-dist: every line ends in CR LF",
                 text.endswith(b"\r\n") and text.count(b"\n") == text.count(b"\r\n") == text.count(b"\r"))
    try:
        lines = text.decode("utf-8").replace("\r\n", "\n")
    except UnicodeDecodeError as e:
        checks.check("windows-dist: the text is UTF-8", False, e)
        return
    checks.equal("windows-dist: no line wider than 79 columns",
                 [n for n, line in enumerate(lines.split("\n"), 1) if len(line) > 79], [])
    _, _, usage = wine.run(exe, [])
    checks.check("windows-dist: the text quotes dt.exe's own usage", usage.decode("utf-8").replace(
        "\r\n", "\n").rstrip("\n") in lines, usage)
