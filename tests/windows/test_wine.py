# dt.exe under Wine on real host trees (drive Z: is the host root): the three report forms and
# the usage errors, the attribute rule (dot-names are hidden under Wine and still walked), reparse
# points, every spelling of a start path, the bytes of redirected output, free space, and the
# pager and progress line on Wine's console under a pseudo-terminal.
# Usage: test_wine.py --source DIR --build DIR --cmake CMAKE [--make-build DIR]
# Exits 77 (skipped) when Wine or MinGW-w64 is missing.
import argparse
import os
import re
import subprocess
import sys
import termios
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "host"))
sys.path.insert(0, HERE)
from harness import (BANNER, FIVE_GIB, FREE_SLACK, NOTICE, USAGE, Runner, grouped,  # noqa: E402
                     kbytes, make_temp_dir, post_order_violations, remove_tree, write_file)
import pty_run  # noqa: E402
from wine import (Wine, WineMeasure, build_exe, build_probes, free_bytes,  # noqa: E402
                  missing_tools, z_path)

parser = argparse.ArgumentParser()
parser.add_argument("--source", required=True)
parser.add_argument("--build", required=True, help="where dt.exe is built, and the Wine prefix kept")
parser.add_argument("--cmake", default="cmake")
parser.add_argument("--make-build", help="the BUILD that make windows-dist is run with")
args = parser.parse_args()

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


def check_detailed(r, name, out, measure, start_shown, child_prefix, free_path, before):
    if not r.check(f"{name}: banner", out.startswith(BANNER), repr(out[:200])):
        return
    body = out[len(BANNER):]
    at = body.find("\n Total space in ")
    m = re.fullmatch(r"(\n Total space in [^\n]*\n\n) Free space on drive (\w): = ([\d,]+) bytes\n",
                     body[at:]) if at >= 0 else None
    if not r.check(f"{name}: report shape", m is not None, repr(body[-400:])):
        return
    lines = body[:at].splitlines(keepends=True)
    want = expected_detail(measure, start_shown, child_prefix)
    missing = set(want) - set(lines)
    extra = [l for l in lines if l not in want]
    r.check(f"{name}: one line per directory with its files and bytes",
            not missing and not extra and len(lines) == len(want),
            f"missing: {sorted(missing)[:8]}\nunexpected: {extra[:8]}")
    if not missing and not extra:
        rels = [want[l] for l in lines]
        r.equal(f"{name}: start directory last", rels[-1], ())
        r.equal(f"{name}: each directory after everything below it", post_order_violations(rels), [])
    r.equal(f"{name}: total line", m.group(1),
            f"\n Total space in {start_shown} and all {len(measure.dirs) - 1} subdirs = "
            f"{grouped(measure.total())} bytes\n\n")
    free = int(m.group(3).replace(",", ""))
    after = free_bytes(free_path)
    low, high = min(before, after) - FREE_SLACK, max(before, after) + FREE_SLACK
    r.check(f"{name}: free space as Wine reports the host's", low <= free <= high,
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


def test_forms(r, wine, exe, root, measure):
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
    r.equal("detailed: status", status, 0)
    out = from_file_bytes(raw)
    if r.check("detailed to a file: UTF-8 with CR LF line ends", out is not None, repr(raw[:300])):
        check_detailed(r, "detailed", out, measure, start, start + "\\", root, before)
    check_progress(r, "detailed to a file", err, measure, start, start + "\\")

    status, out, _ = wine.run(exe, ["-s", z_path(root)])
    r.equal("-s: status", status, 0)
    r.equal("-s: the exact bytes", out, crlf(BANNER + kb_line(kbytes(measure.total()), start)))

    status, out, _ = wine.run(exe, [z_path(root), "-d"])
    r.equal("-d: status", status, 0)
    text = from_file_bytes(out)
    if not r.check("-d: UTF-8 with CR LF line ends", text is not None, repr(out[:300])):
        return
    top = [rel for rel in measure.dirs if len(rel) == 1]
    want = {kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + shown(rel)) for rel in top}
    r.check("-d: banner first", text.startswith(BANNER), text[:200])
    lines = text[len(BANNER):].splitlines(keepends=True)
    r.equal("-d: one line per immediate subdirectory", sorted(lines[:-1]), sorted(want))
    r.equal("-d: start directory's line last", lines[-1:], [kb_line(kbytes(measure.total()), start)])
    name_line = kb_line(kbytes(64), start + "\\Caf\u00e9 au lait").encode("utf-8")
    r.check("-d: a UTF-8 name and the arrow as UTF-8 bytes", name_line.replace(b"\n", b"\r\n") in out,
            repr(out[-600:]))


def check_progress(r, name, err_bytes, measure, start_shown, child_prefix):
    """Each directory entered once on standard error, the closing notice last. The progress
    text has no line end, so only the "\r" of each one separates them."""
    err = err_bytes.decode("utf-8", "replace")
    if not r.check(f"{name}: closing notice last", err.endswith(NOTICE), repr(err[-200:])):
        return
    chunks = err[:-len(NOTICE)].split("\r")
    r.equal(f"{name}: every progress text ends in a carriage return", chunks[-1], "")
    texts = sorted(c.rstrip(" ") for c in chunks[:-1])
    want = sorted(start_shown if not rel else child_prefix + shown(rel) for rel in measure.dirs)
    r.equal(f"{name}: each directory once", texts, want)


def test_attribute_rule(r, wine, exe, root, measure):
    """Dot-names are hidden under Wine (0x12, 0x22) and still count; symbolic links are reparse
    points (0x410) that count as entries of their own and are never entered."""
    r.check("the tree has dot-named directories", (".git",) in measure.dirs and (".git", "objects") in measure.dirs)
    start = z_path(root).upper()
    status, out, _ = wine.run(exe, [z_path(root)])
    text = from_file_bytes(out) or ""
    r.equal("hidden: status", status, 0)
    r.check("hidden: a dot-named directory is entered",
            detail_line(start + "\\.git", 1, 50) in text and
            detail_line(start + "\\.git\\objects", 1, 4096) in text, text[-1500:])
    r.check("hidden: a dot-named file counts", detail_line(start, *measure.dirs[()]) in text,
            f"want {detail_line(start, *measure.dirs[()])!r}")
    r.check("reparse points: three links seen, the dangling one not, none entered",
            detail_line(start + "\\links", 3, 1234) in text and "\\links\\" not in text, text[-1500:])


def test_spellings(r, wine, exe, root):
    """How a start path may be written, and how each is shown: as typed, upper-cased."""
    parent, base = os.path.split(root)
    z = z_path(root)
    up = z.upper()
    long_rel = ("long",) + (LONG_LEVEL,) * 6
    long_arg = z + "\\" + "\\".join(long_rel)
    rows = [
        # name, cwd, argument, measured subtree, shown start, prefix of children
        ("drive and backslashes", None, z, (), up, up + "\\"),
        ("forward slashes", None, "Z:" + root, (), ("Z:" + root).upper(), ("Z:" + root).upper() + "\\"),
        ("trailing backslash", None, z + "\\", (), up + "\\", up + "\\"),
        ("dot", root, ".", (), z, z + "\\"),
        ("relative", parent, base, (), base.upper(), base.upper() + "\\"),
        ("drive-relative", parent, "Z:" + base, (), "Z:" + base.upper(), "Z:" + base.upper() + "\\"),
        ("root-relative", parent, z[2:], (), up[2:], up[2:] + "\\"),
        ("wrong case", None, z + "\\mIXEDcASE", ("MixedCase",), up + "\\MIXEDCASE", up + "\\MIXEDCASE\\"),
        ("\\\\?\\ form", None, "\\\\?\\" + z, (), "\\\\?\\" + up, "\\\\?\\" + up + "\\"),
        ("\\\\.\\ form", None, "\\\\.\\" + z, (), "\\\\.\\" + up, "\\\\.\\" + up + "\\"),
        (f"start path of {len(long_arg)} characters", None, long_arg, long_rel,
         long_arg.upper(), long_arg.upper() + "\\"),
    ]
    r.check("the long start path is longer than 260 characters", len(long_arg) > 260)
    for name, cwd, arg, rel, shown, prefix in rows:
        sub = WineMeasure(os.path.join(root, *rel))
        before = free_bytes(root)
        status, out, err = wine.run(exe, [arg], cwd=cwd)
        r.equal(f"{name}: status", status, 0)
        text = from_file_bytes(out)
        if r.check(f"{name}: UTF-8 with CR LF", text is not None, repr(out[:200])):
            check_detailed(r, name, text, sub, shown, prefix, root, before)


def test_deep_tree(r, wine, exe):
    """A chain whose deepest path is nearly as long as Wine can reach: Wine turns every path
    into a host path through the prefix's drive link (PREFIX/dosdevices/z:/...), which Linux
    limits to 4,096 bytes; an entry beyond that Wine does not list at all. (On Windows the
    limit is Windows' own 32,767 characters.) Wine looks each component up on its own, so
    long names keep it quick."""
    root = make_temp_dir("dt-win-")
    level = "level_of_a_chain"
    try:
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
        r.equal("deep: every level but the last holds its file", measure.total(), 3 * levels)
        start = z_path(root).upper()
        status, out, err = wine.run(exe, ["-s", z_path(root)])
        r.equal(f"deep ({levels} levels): status", status, 0)
        r.equal(f"deep ({levels} levels): total", out, crlf(BANNER + kb_line(kbytes(measure.total()), start)))
        status, out, err = wine.run(exe, [z_path(root)])
        text = from_file_bytes(out) or ""
        r.check(f"deep ({levels} levels), detailed: total line",
                f"\n Total space in {start} and all {levels} subdirs = {grouped(3 * levels)} bytes\n\n"
                in text, text[-300:])
    finally:
        remove_tree(root)


def test_other_drive(r, wine, exe):
    """Drive C: is the prefix's drive_c, a drive other than the current one (Z:, where the
    working directory is): absolute, and drive-relative from C:'s own current directory, its
    root."""
    drive_c = os.path.join(wine.prefix, "drive_c")
    root = make_temp_dir("dt-win-")
    base = "DT-TEST-" + os.path.basename(root)[7:].upper()
    tree = os.path.join(drive_c, base)
    try:
        os.mkdir(tree)
        os.makedirs(f"{tree}/Sub/.deeper")
        write_file(f"{tree}/one", 111)
        write_file(f"{tree}/Sub/.deeper/two", 2222)
        measure = WineMeasure(tree)
        rows = [
            ("another drive", "C:\\" + base, "C:\\" + base),
            ("drive-relative on another drive", "C:" + base, "C:" + base),
        ]
        for name, arg, shown_start in rows:
            before = free_bytes(drive_c)
            status, out, _ = wine.run(exe, [arg], cwd=root)
            r.equal(f"{name}: status", status, 0)
            text = from_file_bytes(out)
            if r.check(f"{name}: UTF-8 with CR LF", text is not None, repr(out[:200])):
                check_detailed(r, name, text, measure, shown_start, shown_start + "\\", drive_c, before)
                r.check(f"{name}: free space of drive C:", "Free space on drive C:" in text, text[-200:])
    finally:
        remove_tree(tree)
        remove_tree(root)


def test_usage_errors(r, wine, exe, root):
    bad_start = "Invalid start directory: {}\n\n" + USAGE
    missing = z_path(root) + "\\no\\such"
    rows = [
        ("no arguments", [], USAGE),
        ("three arguments", ["-s", "-d", z_path(root)], USAGE),
        ("unknown option", ["-x", z_path(root)], "Invalid argument: -x\n\n" + USAGE),
        ("lone dash", ["-", z_path(root)], "Invalid argument: -\n\n" + USAGE),
        ("only -s", ["-s"], bad_start.format("")),
        ("missing directory", [missing], bad_start.format(missing.upper())),
        ("drive that does not exist", ["q:\\dt"], bad_start.format("Q:\\DT")),
        # Wine serves no shares, so a UNC path is the refusal of one that cannot be reached.
        ("UNC share out of reach", ["\\\\nosuchhost\\share\\dir"],
         bad_start.format("\\\\NOSUCHHOST\\SHARE\\DIR")),
    ]
    for name, argv, want_err in rows:
        status, out, err = wine.run(exe, argv)
        r.equal(f"usage, {name}: status", status, 1)
        r.equal(f"usage, {name}: banner only on standard output", out, crlf(BANNER))
        r.equal(f"usage, {name}: standard error, CR LF", err, crlf(want_err))


def test_output_targets(r, wine, exe, root):
    with open("/dev/full", "wb") as full:
        status, _, err = wine.run(exe, ["-s", z_path(root)], stdout=full)
    r.equal("full disk: status", status, 1)
    r.equal("full disk: the one message", err, crlf("\nWrite failure on standard output.  Aborting...\n\n"))
    # NUL and other devices that are no console are no screen: nothing waits at a prompt.
    status, _, err = wine.run(exe, [z_path(root)], stdout=subprocess.DEVNULL)
    r.equal("null device: status", status, 0)
    r.check("null device: counts as redirected", err.endswith(NOTICE.encode()), repr(err[-100:]))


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


def test_pager(r, wine, exe, root):
    records = 60 + 2  # 60 directory lines, the total line and the free-space line
    rows_table = [
        # window rows, keys answered in turn
        (25, [b"x", b" ", b"\r"]),
        (40, [b"k"]),
    ]
    for rows, keys in rows_table:
        name = f"pager, {rows} rows"
        run = PtyRun(wine, exe, [z_path(root)], rows)
        try:
            pages = run.pages(PROMPT, keys)
            run.read_to_end()
            status = run.proc.wait(timeout=WAIT)
            after = run.settings()
        finally:
            run.close()
        r.equal(f"{name}: status", status, 0)
        r.equal(f"{name}: terminal settings as before", after, run.before)
        r.check(f"{name}: banner first", shown_text(pages[0]).startswith(BANNER), repr(pages[0][:200]))
        # The banner counts three lines, so the first page holds four records fewer than the
        # window has rows; after a pause the count starts at two.
        want, left, full = [], records, rows - 4
        while left > 0:
            want.append(min(full, left))
            left -= want[-1]
            full = rows - 2
        r.equal(f"{name}: records per page", page_counts(pages), want)

    for key in (b"q", b"Q"):
        name = f"pager, quit with {key.decode()}"
        run = PtyRun(wine, exe, [z_path(root)], 25)
        try:
            run.read_until(PROMPT)
            run.send(key)
            rest = shown_text(run.read_to_end())
            status = run.proc.wait(timeout=WAIT)
            after = run.settings()
        finally:
            run.close()
        r.equal(f"{name}: status", status, 0)
        r.equal(f"{name}: nothing but the erase after the key", rest.strip("\r \n"), "")
        r.equal(f"{name}: terminal settings as before", after, run.before)

    # Ctrl-C at the prompt: the console's break ends dt.exe at once. Wine reports the end of a
    # broken program with status 0, so only the silence and the terminal are checked.
    run = PtyRun(wine, exe, [z_path(root)], 25)
    try:
        run.read_until(PROMPT)
        run.send(b"\x03")
        rest = shown_text(run.read_to_end())
        run.proc.wait(timeout=WAIT)
        after = run.settings()
    finally:
        run.close()
    r.check("pager, Ctrl-C at the prompt: ends with no further record", "files occupying" not in rest,
            repr(rest[:300]))
    r.equal("pager, Ctrl-C at the prompt: terminal settings as before", after, run.before)

    # Standard input that is no console: each prompt takes one byte, the end of input a key
    # that goes on.
    pauses = 2  # 62 records: 21, then 23, then the rest
    rows = [
        ("keys from a pipe 'xq'", b"xq", 2, True),
        ("keys from an empty pipe", b"", pauses, False),
    ]
    for name, data, prompts, quits in rows:
        run = PtyRun(wine, exe, [z_path(root)], 25, on_pty=("stdout", "stderr"), stdin_data=data)
        try:
            out = run.read_to_end()
            status = run.proc.wait(timeout=WAIT)
        finally:
            run.close()
        text = shown_text(out)
        r.equal(f"{name}: status", status, 0)
        r.equal(f"{name}: prompts", out.count(PROMPT), prompts)
        r.equal(f"{name}: report complete", "Free space on drive Z:" in text, not quits)


def test_progress_width(r, wine, exe):
    """Standard output to a pipe, standard error on a console of 40 columns: each progress
    text keeps within the row and shows the end of its path."""
    root = make_temp_dir("dt-win-")
    cols = 40
    try:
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
        r.equal("progress width: status", status, 0)
        r.check("progress width: report on standard output", out.startswith(crlf(BANNER)))
        shown = ESCAPE.sub(b"", err).decode("utf-8", "replace")
        r.check("progress width: closing notice", "Done! Output re-directed." in shown, repr(shown[-200:]))
        chunks = [c.rstrip(" ") for c in shown.split("\r") if c.strip(" \n")]
        chunks = [c for c in chunks if not c.startswith("Done!")]
        r.check("progress width: no text wider than the console", all(len(c) < cols for c in chunks), chunks)
        # Refreshes come at most every 50 ms, so a text may be left out, and Wine's console
        # draws only what its window holds when it redraws; each one drawn is checked.
        matched = [next((p for p in paths if p.endswith(c)), "") for c in chunks]
        r.check("progress width: each text shown is the end of a directory's path",
                chunks and "" not in matched, chunks)
        r.check("progress width: some path was long enough to cut", any(len(p) >= cols for p in paths))
    finally:
        remove_tree(root)


def test_search_order(r, wine, probe):
    """Every breach of the directory-search call order ends in search_order_fault()."""
    root = make_temp_dir("dt-win-")
    try:
        os.mkdir(f"{root}/a")
        write_file(f"{root}/a/f", 1)
        rows = [
            # case, what the backend must answer
            ("in-order", (0, b"ok")),
            ("outer-next-while-inner-lasts", (3, b"fault")),
            ("first-of-another-directory", (3, b"fault")),
            ("same-child-twice", (3, b"fault")),
            ("copied-record", (3, b"fault")),
            ("next-after-the-end", (3, b"fault")),
        ]
        for case, want in rows:
            status, out, _ = wine.run(probe, [case, z_path(root)])
            r.equal(f"search order, {case}", (status, out.strip()), want)
    finally:
        remove_tree(root)


def test_write_progress(r, wine, probe):
    """write_progress, the progress seam that replaces stderr_columns: on a console it cuts each
    text to the window, counting characters, and blanks what the last one left; elsewhere it
    passes the bytes as the core formats them."""
    cols = 40
    texts = ["Z:\\SHORT", "Z:\\" + "\u00e9" * 30 + "\\" + "x" * 20, "Z:\\" + "y" * 60, "Z:\\END"]
    run = PtyRun(wine, probe, texts, 25, cols=cols, on_pty=("stderr",))
    try:
        err = run.read_to_end()
        status = run.proc.wait(timeout=WAIT)
    finally:
        run.close()
    r.equal("write_progress on a console: status", status, 0)
    chunks = [c for c in ESCAPE.sub(b"", err).decode("utf-8", "replace").split("\r") if c.strip(" \n")]
    want = [t if len(t) < cols else t[-(cols - 1):] for t in texts]
    r.equal("write_progress on a console: each text cut to its last 39 characters",
            [c.rstrip(" ") for c in chunks], want)
    status, _, err = wine.run(probe, texts[:2] + texts[3:])
    padded = [texts[0] + "\r", texts[1] + "\r", texts[3].ljust(len(texts[1].encode("utf-8"))) + "\r"]
    r.equal("write_progress to a pipe: the bytes as they stand", (status, err),
            (0, ("".join(padded) + "\n").replace("\n", "\r\n").encode("utf-8")))


def test_key_read(r, wine, probe):
    """read_key on Wine's console: one key, and the console's input mode as it was after the
    read, and also when Ctrl-C ends it (the probe's own break handler looks)."""
    rows = [
        # name, typed, status, what the probe must print
        ("a key", b"x", 0, "key 120 mode same"),
        ("a capital Q", b"Q", 0, "key 81 mode same"),
        ("Ctrl-C", b"\x03", 5, "break mode same"),
    ]
    for name, typed, want_status, want in rows:
        run = PtyRun(wine, probe, [], 25)
        try:
            run.read_until(b"reading")
            run.send(typed)
            rest = shown_text(run.read_to_end())
            status = run.proc.wait(timeout=WAIT)
        finally:
            run.close()
        r.equal(f"key read, {name}: status and console mode", (status, rest.strip("\r\n ")),
                (want_status, want))


def test_dist(r, wine, exe):
    """make windows-dist: dt.exe as built, beside a CR LF text for Windows users."""
    if not args.make_build:
        return
    proc = subprocess.run(["make", "-s", "-C", args.source, "windows-dist", f"BUILD={args.make_build}"],
                          capture_output=True, timeout=600)
    if not r.equal("windows-dist: make status", proc.returncode, 0):
        print(proc.stdout.decode()[-2000:], proc.stderr.decode()[-2000:])
        return
    archive = os.path.join(args.make_build, "windows", "dt-windows.zip")
    with zipfile.ZipFile(archive) as z:
        r.equal("windows-dist: contents", sorted(z.namelist()), ["DT-WINDOWS.TXT", "dt.exe"])
        with open(exe, "rb") as f:
            r.check("windows-dist: dt.exe as built", z.read("dt.exe") == f.read())
        text = z.read("DT-WINDOWS.TXT")
    r.check("windows-dist: every line ends in CR LF",
            text.endswith(b"\r\n") and text.count(b"\n") == text.count(b"\r\n") == text.count(b"\r"))
    try:
        lines = text.decode("utf-8").replace("\r\n", "\n")
    except UnicodeDecodeError as e:
        r.check("windows-dist: the text is UTF-8", False, e)
        return
    r.equal("windows-dist: no line wider than 79 columns",
            [n for n, line in enumerate(lines.split("\n"), 1) if len(line) > 79], [])
    _, _, usage = wine.run(exe, [])
    r.check("windows-dist: the text quotes dt.exe's own usage", usage.decode("utf-8").replace(
        "\r\n", "\n").rstrip("\n") in lines, usage)


def main():
    missing = missing_tools()
    if missing:
        # CI installs both, so there a skip would hide a broken install step.
        if os.environ.get("CI") == "true":
            print(f"FAIL windows_wine: {missing}, and CI must run this suite")
            sys.exit(1)
        print(f"SKIP windows_wine: {missing}; dt.exe is not built or tested")
        sys.exit(77)
    build = os.path.abspath(args.build)
    exe = build_exe(os.path.abspath(args.source), build, args.cmake)
    wine = Wine(os.path.join(build, "wine-prefix"))
    r = Runner()
    wine.start(exe)
    try:
        root = make_temp_dir("dt-win-")
        try:
            build_tree(root)
            measure = WineMeasure(root)
            r.group(test_forms, wine, exe, root, measure)
            r.group(test_attribute_rule, wine, exe, root, measure)
            r.group(test_spellings, wine, exe, root)
            r.group(test_usage_errors, wine, exe, root)
            r.group(test_output_targets, wine, exe, root)
        finally:
            remove_tree(root)
        root = make_temp_dir("dt-win-")
        try:
            make_flat_tree(root, 60)
            r.group(test_pager, wine, exe, root)
        finally:
            remove_tree(root)
        r.group(test_progress_width, wine, exe)
        r.group(test_other_drive, wine, exe)
        r.group(test_deep_tree, wine, exe)
        probes = build_probes(os.path.abspath(args.source), build, ["order_probe", "progress_probe", "key_probe"])
        r.group(test_search_order, wine, probes["order_probe"])
        r.group(test_write_progress, wine, probes["progress_probe"])
        r.group(test_key_read, wine, probes["key_probe"])
        r.group(test_dist, wine, exe)
    finally:
        wine.stop()
    r.finish()


if __name__ == "__main__":
    main()
