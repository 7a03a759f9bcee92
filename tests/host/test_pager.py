# dt on a real pseudo-terminal: the pager's pauses, its prompt and erase bytes, quitting,
# the terminal settings around the key read (signals and a stop included), and the progress
# line on a terminal: cut to the window's width, following a resize, and what stays on the
# screen.
import os
import re
import signal
import threading

import pytest

from harness import (ARROW, BANNER, NOTICE, Measure, TempTrees, dos, expected_detail,
                     post_order_violations)
from pty_run import PtyRun, Screen

PROMPT = b"--More-- (q = Quit)"
ERASE = b"\r" + b" " * 19 + b"\r"


def crlf(text):
    # The terminal's output processing (onlcr) turns every line feed into CR LF.
    return text.replace("\n", "\r\n").encode("utf-8")


@pytest.fixture
def dt_on_pty(dt):
    """Starts dt with `args` on a fresh pseudo-terminal of `rows` rows (see PtyRun)."""
    return lambda args, rows, **kw: PtyRun([dt] + args, rows, **kw)


RECORD = re.compile(
    (r"(?P<dir> (?P<path>[^\r\n]+) " + ARROW + r" \d+ files occupying [\d,]+ bytes\r\n)"
     r"|(?P<total>\r\n Total space in [^\r\n]+ and all \d+ subdirs = [\d,]+ bytes\r\n\r\n)"
     r"|(?P<free> Free space on drive C: = [\d,]+ bytes\r\n)").encode("utf-8"))


def split_records(body):
    """The whole records at the start of one page's text, in order, and what follows them."""
    records = []
    at = 0
    while m := RECORD.match(body, at):
        records.append(m.group(0))
        at = m.end()
    return records, body[at:]


@pytest.fixture(scope="module")
def flat150():
    """150 directories: enough for several pages at every window height."""
    trees = TempTrees()
    yield trees.get(150, lambda root: make_flat_tree(root, 150))
    trees.close()


@pytest.fixture(scope="module")
def flat60():
    """60 directories: a few pages at 25 rows."""
    trees = TempTrees()
    yield trees.get(60, lambda root: make_flat_tree(root, 60))
    trees.close()


def make_flat_tree(root, count):
    """`count` directories in all: the start directory and count - 1 subdirectories."""
    for i in range(count - 1):
        os.mkdir(f"{root}/dir{i:03d}")
        with open(f"{root}/dir{i:03d}/f", "wb") as f:
            f.write(b"y" * i)


@pytest.mark.parametrize("rows, pages_at", [
    # window rows, rows dt pages at
    pytest.param(25, 25, id="25 rows"),
    pytest.param(40, 40, id="40 rows"),
    pytest.param(200, 128, id="200 rows"),  # taller windows page at 128
    pytest.param(0, 25, id="0 rows"),       # a terminal that does not know its size
    pytest.param(4, 4, id="4 rows"),        # a pause before the very first record
    # The count starts at 3 and only climbs: never equalled, never a pause.
    pytest.param(3, None, id="3 rows"),
    pytest.param(1, None, id="1 row"),
])
def test_pages(checks, dt_on_pty, flat150, rows, pages_at):
    """Page lengths for several window heights, answered with several keys that continue."""
    root = flat150
    measure = Measure(root)
    want_lines = {crlf(l) for l in expected_detail(measure, dos(root).upper(), dos(root).upper() + "\\")}
    records_total = len(measure.dirs) + 2
    keys = [b"x", b"\r", b"\x1b", b" ", b"\x00"]
    name = f"{rows} rows"
    run = dt_on_pty([dos(root)], rows)
    try:
        pages = run.pages(PROMPT, keys)
        status = run.wait()
        after = run.stty()
    finally:
        run.close()
    checks.equal(f"{name}: status", status, 0)
    checks.equal(f"{name}: terminal settings as before", after, run.before)
    first = pages[0]
    checks.check(f"{name}: banner first", first.startswith(crlf(BANNER)), repr(first[:120]))
    bodies = [first[len(crlf(BANNER)):]]
    unerased = [i + 2 for i, page in enumerate(pages[1:]) if not page.startswith(ERASE)]
    checks.equal(f"{name}: a key's answer erases the prompt at once", unerased, [])
    bodies += [page[len(ERASE):] for page in pages[1:]]
    counts = []
    dir_lines = []
    stray = []
    for body in bodies:
        if body.endswith(PROMPT):
            body = body[:-len(PROMPT)]
        recs, rest = split_records(body)
        counts.append(len(recs))
        dir_lines += [rec for rec in recs if RECORD.match(rec).group("dir")]
        if rest:
            stray.append(rest[:200])
    checks.equal(f"{name}: only whole records between prompts", stray, [])
    # The banner counts as three lines, so the first page holds four records fewer than
    # the screen has rows; after a pause the count restarts at two.
    if pages_at is None:
        full = [records_total]
    else:
        full = [pages_at - 4] + [pages_at - 2] * records_total
    want_counts = []
    left = records_total
    for n in full:
        want_counts.append(min(n, left))
        left -= want_counts[-1]
        if left == 0:
            break
    checks.equal(f"{name}: records per page", counts, want_counts)
    checks.equal(f"{name}: every directory line once", sorted(dir_lines), sorted(want_lines))


def test_first_page_exact(checks, dt_on_pty, flat60):
    """The bytes up to the first prompt and right after a key: nothing but records, the
    prompt with no line end, and the erase."""
    root = flat60
    measure = Measure(root)
    want_lines = {crlf(l): rel for l, rel in
                  expected_detail(measure, dos(root).upper(), dos(root).upper() + "\\").items()}
    run = dt_on_pty([dos(root)], 25)
    try:
        first = run.read_until(PROMPT)
        run.send(b"k")
        second = run.read_until(PROMPT)
        run.send(b"q")
        rest = run.read_to_end()
        status = run.wait()
    finally:
        run.close()
    lines = first[len(crlf(BANNER)):-len(PROMPT)].split(b"\r\n")
    checks.equal("first page: ends in a bare prompt after a line end", lines[-1], b"")
    lines = [l + b"\r\n" for l in lines[:-1]]
    checks.equal("first page: 21 directory lines", (len(lines), all(l in want_lines for l in lines)),
                 (21, True))
    more = second[len(ERASE):-len(PROMPT)].split(b"\r\n")
    checks.equal("second page: erase, then 23 directory lines",
                 (second[:len(ERASE)], len(more) - 1, all(l + b"\r\n" in want_lines for l in more[:-1])),
                 (ERASE, 23, True))
    rels = [want_lines[l] for l in lines] + [want_lines[l + b"\r\n"] for l in more[:-1]]
    checks.equal("first pages: no directory before something below it", post_order_violations(rels), [])
    checks.equal("quit: only the erase follows the key", rest, ERASE)
    checks.equal("quit: status", status, 0)


@pytest.mark.parametrize("key", [b"q", b"Q"], ids=["q", "Q"])
def test_quit(checks, dt_on_pty, flat60, key):
    root = flat60
    name = f"quit with {key.decode()}"
    run = dt_on_pty([dos(root)], 25)
    try:
        run.read_until(PROMPT)
        run.send(key)
        rest = run.read_to_end()
        status = run.wait()
        after = run.stty()
    finally:
        run.close()
    checks.equal(f"{name}: status", status, 0)
    checks.equal(f"{name}: nothing after the erase", rest, ERASE)
    checks.equal(f"{name}: terminal settings as before", after, run.before)


@pytest.mark.parametrize("name, typed, sig", [
    pytest.param("Ctrl-C", b"\x03", signal.SIGINT, id="Ctrl-C"),
    pytest.param("Ctrl-\\", b"\x1c", signal.SIGQUIT, id="Ctrl-backslash"),
    pytest.param("SIGTERM", None, signal.SIGTERM, id="SIGTERM"),
    pytest.param("SIGHUP", None, signal.SIGHUP, id="SIGHUP"),
])
def test_signals(checks, dt_on_pty, flat60, name, typed, sig):
    """A signal at the prompt ends dt by that signal, with the terminal as it was."""
    root = flat60
    run = dt_on_pty([dos(root)], 25, cwd=root)
    try:
        run.read_until(PROMPT)
        run.wait_for_key_read()
        if typed:
            run.send(typed)
        else:
            run.proc.send_signal(sig)
        status = run.wait()
        rest = run.read_to_end()
        after = run.stty()
    finally:
        run.close()
    checks.equal(f"{name} at the prompt: dies by the signal", status, -sig)
    checks.equal(f"{name} at the prompt: no further output", rest, b"")
    checks.equal(f"{name} at the prompt: terminal settings as before", after, run.before)


def signal_ignored(pid, sig):
    """Whether `pid` ignores `sig` right now, from the kernel's own account."""
    with open(f"/proc/{pid}/status") as f:
        mask = next(int(l.split()[1], 16) for l in f if l.startswith("SigIgn:"))
    return bool(mask >> (sig - 1) & 1)


@pytest.mark.parametrize("name, typed, sig", [
    pytest.param("ignored Ctrl-C", b"\x03", signal.SIGINT, id="ignored Ctrl-C"),
    pytest.param("ignored SIGHUP", None, signal.SIGHUP, id="ignored SIGHUP"),
])
def test_ignored_signals(checks, dt_on_pty, flat60, name, typed, sig):
    """A signal that dt was started with ignored stays ignored at the prompt, and the key
    read keeps its one unechoed key."""
    root = flat60
    run = dt_on_pty([dos(root)], 25, ignored=(sig,))
    try:
        run.read_until(PROMPT)
        run.wait_for_key_read()
        still_ignored = signal_ignored(run.proc.pid, sig)
        if typed:
            run.send(typed)
        else:
            run.proc.send_signal(sig)
        run.send(b"x")
        answer = run.read_until(PROMPT)
        run.send(b"q")
        rest = run.read_to_end()
        status = run.wait()
        after = run.stty()
    finally:
        run.close()
    checks.check(f"{name}: still ignored while the key read waits", still_ignored)
    checks.check(f"{name}: the next key still answers the prompt unechoed",
                 answer.startswith(ERASE), repr(answer[:60]))
    checks.equal(f"{name}: q still quits", (rest, status), (ERASE, 0))
    checks.equal(f"{name}: terminal settings as before", after, run.before)


@pytest.mark.parametrize("name, data, prompts, quits", [
    # name, standard input, prompts shown (None: a pause at every page), ends by quitting
    pytest.param("stdin /dev/null", None, None, False, id="stdin devnull"),
    pytest.param("stdin at its end", b"", None, False, id="stdin at its end"),
    pytest.param("stdin 'xq'", b"xq", 2, True, id="stdin xq"),
    pytest.param("stdin 'Q'", b"Q", 1, True, id="stdin Q"),
])
def test_keys_from_input(checks, dt_on_pty, flat60, name, data, prompts, quits):
    """Standard input that is no terminal: each prompt takes one byte of it, and input at its
    end answers like a key that goes on."""
    root = flat60
    measure = Measure(root)
    if prompts is None:
        prompts = (len(measure.dirs) + 2 - 21 + 22) // 23  # before record 22, 45, 68, ...
    run = dt_on_pty([dos(root)], 25, on_pty=("stdout", "stderr"), stdin_data=data)
    try:
        out = run.read_to_end()
        status = run.wait()
    finally:
        run.close()
    checks.equal(f"{name}: status", status, 0)
    checks.equal(f"{name}: prompts, each erased", (out.count(PROMPT), out.count(PROMPT + ERASE)),
                 (prompts, prompts))
    if quits:
        checks.check(f"{name}: nothing after the quitting key", out.endswith(PROMPT + ERASE),
                     repr(out[-100:]))
    else:
        checks.check(f"{name}: report complete", re.search(
            rb" Free space on drive C: = [\d,]+ bytes\r\n\Z", out), repr(out[-200:]))


@pytest.mark.parametrize("name, typed, sig, user_settings", [
    # name, typed on the terminal, else sent, the user's settings while stopped
    pytest.param("Ctrl-Z", b"\x1a", None, True, id="Ctrl-Z"),
    # SIGSTOP cannot be caught: the key read's mode stays.
    pytest.param("SIGSTOP", None, signal.SIGSTOP, False, id="SIGSTOP"),
])
def test_stop_and_continue(checks, dt_on_pty, flat60, name, typed, sig, user_settings):
    """Stopped at the prompt and continued, as Ctrl-Z and fg do: whatever the shell did to the
    terminal meanwhile, the key read takes one unechoed key again, and the user's settings
    come back once it ends."""
    root = flat60
    run = dt_on_pty([dos(root)], 25, job=True)
    try:
        run.read_until(PROMPT)
        if typed:
            run.send(typed)
        else:
            run.wait_for_key_read()
            run.send_signal(sig)
        run.wait_for(run.stopped, "dt never stopped")
        while_stopped = run.stty()
        # As a shell does for itself when a job stops: line editing with echo.
        run.stty(run.before.decode().strip())
        run.send_signal(signal.SIGCONT)
        run.wait_for(lambda: not run.stopped(), "dt never continued")
        run.send(b"x")  # once the key read has its mode back
        answer = run.read_until(PROMPT)
        run.send(b"q")
        rest = run.read_to_end()
        status = run.wait()
        after = run.stty()
    finally:
        run.close()
    if user_settings:
        checks.equal(f"{name}: the user's settings while stopped", while_stopped, run.before)
    checks.check(f"{name}, continued: one key, unechoed, answers the prompt",
                 answer.startswith(ERASE) and answer.endswith(PROMPT), repr(answer[:60]))
    checks.equal(f"{name}, continued: q still quits", (rest, status), (ERASE, 0))
    checks.equal(f"{name}, continued: terminal settings as before", after, run.before)


def progress_texts(err):
    """The progress texts before the closing notice, as characters, each with its padding;
    None when the notice is not last or a text is cut inside a UTF-8 letter."""
    # On a terminal the notice ends its line (the pty turns the "\n" into CR LF).
    notice = NOTICE.rstrip(" \r").encode() + b"\r\n"
    if not err.endswith(notice):
        return None
    try:
        chunks = err[:-len(notice)].decode("utf-8").split("\r")
    except UnicodeDecodeError:
        return None
    return chunks[:-1] if chunks[-1] == "" else None


def entry_order(records, start):
    """The directories of a detailed report in the order the walk entered them: a directory
    was entered before a sibling whose record comes later."""
    dirs = [RECORD.match(rec).group("path").decode("utf-8") for rec in records
            if RECORD.match(rec).group("dir")]
    at = {d: i for i, d in enumerate(dirs)}

    def key(d):
        names = d[len(start) + 1:].split("\\") if d != start else []
        return tuple(at[start + "\\" + "\\".join(names[:k + 1])] for k in range(len(names)))
    return sorted(dirs, key=key)


def run_redirected(dt_on_pty, args, cols, between=None):
    """dt with standard output on a pipe and standard error on a terminal `cols` wide:
    (status, standard output, standard error). `between`, when given, runs once the first
    progress text is out, while the report still fills the pipe dt waits on."""
    run = dt_on_pty(args, 25, cols=cols, on_pty=("stderr",))
    try:
        err = b""
        if between:
            err = run.read_until(b"\r")
            between(run)
        out = []
        reader = threading.Thread(target=lambda: out.append(run.proc.stdout.read()))
        reader.start()
        err += run.read_to_end()
        reader.join()
        status = run.wait()
    finally:
        run.close()
    return status, out[0], err


def check_screen(checks, name, cols, err, texts):
    """What the terminal shows: each path alone on its row, nothing of a longer one beside
    it; a blank row for the closing notice; at the end the notice alone."""
    screen = Screen(cols)
    leftovers = [(t, shown) for t in texts
                 if (shown := screen.feed(t.encode() + b"\r").lines()) != [t.rstrip(" ")]]
    checks.equal(f"{name}: each text alone on the row", leftovers[:3], [])
    checks.equal(f"{name}: the row blanked before the notice", texts[-1].strip(" "), "")
    at_end = [line for line in Screen(cols).feed(err).lines() if line]
    checks.equal(f"{name}: at the end, the notice alone", at_end, [NOTICE.rstrip()])


@pytest.mark.parametrize("cols, room", [
    # window columns, longest text shown
    pytest.param(40, 39, id="40 columns"),
    # A terminal that does not know its width: nothing is cut.
    pytest.param(0, None, id="0 columns"),
])
def test_progress_cut(checks, dt_on_pty, temp_dir, cols, room):
    """Standard error on a terminal: each progress text keeps within the row (one column to
    spare) and shows the end of its path; the first is the start directory, the last the
    directory entered last, and a refresh may be left out, never cut inside a letter."""
    root = temp_dir()
    # The last name's UTF-8 letter straddles where a cut to 40 columns would fall.
    deep = os.path.join(root, "a_long_directory_name_at_level_one",
                        "another_long_name_at_level_two", "\u00e9" + "x" * 38)
    os.makedirs(deep)
    os.mkdir(os.path.join(root, "s"))
    start = dos(root).upper()
    paths = {start if not rel else start + "\\" + "\\".join(rel) for rel in Measure(root).dirs}
    name = f"progress, {cols} columns"
    status, out, err = run_redirected(dt_on_pty, [dos(root)], cols)
    checks.equal(f"{name}: status", status, 0)
    records, _ = split_records(out.replace(b"\n", b"\r\n")[len(crlf(BANNER)):])
    entered = entry_order(records, start)
    texts = progress_texts(err)
    if not checks.check(f"{name}: closing notice last, every text whole UTF-8", texts is not None,
                        repr(err[-300:])):
        return
    if room is not None:
        checks.check(f"{name}: no text reaches the last column", all(len(t) <= room for t in texts),
                     texts)
    shown = [t.rstrip(" ") for t in texts[:-1]]  # the last one blanks the row

    def fits(text, path):
        # Cut from the front to a full row, one column short when a letter of two
        # bytes would not fit whole.
        if room is None or len(path) <= room:
            return text == path
        return room - 1 <= len(text) <= room and path.endswith(text)
    unknown = [t for t in shown if not any(fits(t, p) for p in paths)]
    checks.equal(f"{name}: each text is the end of a directory's path", unknown, [])
    checks.check(f"{name}: some path was long enough to cut", any(len(p) > 40 for p in paths))
    checks.check(f"{name}: the start directory first, the directory entered last at the end",
                 entered and shown and fits(shown[0], start) and fits(shown[-1], entered[-1]),
                 f"shown {shown}\nentered {entered}")
    if room is not None:
        check_screen(checks, name, cols, err, texts)


def test_progress_resize(checks, dt_on_pty, temp_dir):
    """The window widened while dt waits on a full pipe: the texts after it use the new width."""
    root = temp_dir()
    start_dir = os.path.join(root, "a" * 60, "b" * 60)
    os.makedirs(start_dir)
    # Far more report than a pipe holds, so dt cannot finish before the test reads it.
    for i in range(1500):
        os.mkdir(os.path.join(start_dir, f"dir_{i:04d}_" + "c" * 30))
    start = dos(start_dir).upper()
    status, out, err = run_redirected(dt_on_pty, [dos(start_dir)], 40, between=lambda run: run.resize(25, 100))
    checks.equal("resize: status", status, 0)
    records, _ = split_records(out.replace(b"\n", b"\r\n")[len(crlf(BANNER)):])
    entered = entry_order(records, start)
    checks.equal("resize: every directory reported", len(entered), 1501)
    texts = progress_texts(err)
    if not checks.check("resize: closing notice last", texts is not None, repr(err[-300:])):
        return
    shown = [t.rstrip(" ") for t in texts[:-1]]  # the last one blanks the row
    checks.equal("resize: the first text cut to the first width", shown[0], start[-39:])
    checks.check("resize: no text reaches the last column of the new width",
                 all(len(t) <= 99 for t in texts), [t for t in texts if len(t) > 99][:3])
    checks.equal("resize: the last text cut to the new width", shown[-1], entered[-1][-99:])
    check_screen(checks, "resize", 100, err, texts)
