# dt on a real pseudo-terminal: the pager's pauses, its prompt and erase bytes, quitting,
# the terminal settings around the key read (signals and a stop included), and the progress
# line on a terminal: cut to the window's width, following a resize, and what stays on the
# screen.
# Usage: test_pager.py <path to dt>
import os
import re
import signal
import sys
import threading

from harness import (ARROW, BANNER, NOTICE, Measure, Runner, dos, expected_detail, make_temp_dir,
                     post_order_violations, remove_tree)
from pty_run import PtyRun, Screen

DT = os.path.abspath(sys.argv[1])
PROMPT = b"--More-- (q = Quit)"
ERASE = b"\r" + b" " * 19 + b"\r"


def crlf(text):
    # The terminal's output processing (onlcr) turns every line feed into CR LF.
    return text.replace("\n", "\r\n").encode("utf-8")


def dt_on_pty(args, rows, **kw):
    return PtyRun([DT] + args, rows, **kw)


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


def make_flat_tree(root, count):
    """`count` directories in all: the start directory and count - 1 subdirectories."""
    for i in range(count - 1):
        os.mkdir(f"{root}/dir{i:03d}")
        with open(f"{root}/dir{i:03d}/f", "wb") as f:
            f.write(b"y" * i)


def test_pages(r, root):
    """Page lengths for several window heights, answered with several keys that continue."""
    measure = Measure(root)
    want_lines = {crlf(l) for l in expected_detail(measure, dos(root).upper(), dos(root).upper() + "\\")}
    records_total = len(measure.dirs) + 2
    keys = [b"x", b"\r", b"\x1b", b" ", b"\x00"]
    rows_table = [
        # window rows, rows dt pages at
        (25, 25),
        (40, 40),
        (200, 128),  # taller windows page at 128
        (0, 25),     # a terminal that does not know its size
        (4, 4),      # a pause before the very first record
        (3, None),   # the count starts at 3 and only climbs: never equalled, never a pause
        (1, None),
    ]
    for rows, pages_at in rows_table:
        name = f"{rows} rows"
        run = dt_on_pty([dos(root)], rows)
        try:
            pages = run.pages(PROMPT, keys)
            status = run.wait()
            after = run.stty()
        finally:
            run.close()
        r.equal(f"{name}: status", status, 0)
        r.equal(f"{name}: terminal settings as before", after, run.before)
        first = pages[0]
        r.check(f"{name}: banner first", first.startswith(crlf(BANNER)), repr(first[:120]))
        bodies = [first[len(crlf(BANNER)):]]
        unerased = [i + 2 for i, page in enumerate(pages[1:]) if not page.startswith(ERASE)]
        r.equal(f"{name}: a key's answer erases the prompt at once", unerased, [])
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
        r.equal(f"{name}: only whole records between prompts", stray, [])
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
        r.equal(f"{name}: records per page", counts, want_counts)
        r.equal(f"{name}: every directory line once", sorted(dir_lines), sorted(want_lines))


def test_first_page_exact(r, root):
    """The bytes up to the first prompt and right after a key: nothing but records, the
    prompt with no line end, and the erase."""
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
    r.equal("first page: ends in a bare prompt after a line end", lines[-1], b"")
    lines = [l + b"\r\n" for l in lines[:-1]]
    r.equal("first page: 21 directory lines", (len(lines), all(l in want_lines for l in lines)),
            (21, True))
    more = second[len(ERASE):-len(PROMPT)].split(b"\r\n")
    r.equal("second page: erase, then 23 directory lines",
            (second[:len(ERASE)], len(more) - 1, all(l + b"\r\n" in want_lines for l in more[:-1])),
            (ERASE, 23, True))
    rels = [want_lines[l] for l in lines] + [want_lines[l + b"\r\n"] for l in more[:-1]]
    r.equal("first pages: no directory before something below it", post_order_violations(rels), [])
    r.equal("quit: only the erase follows the key", rest, ERASE)
    r.equal("quit: status", status, 0)


def test_quit(r, root):
    for key in (b"q", b"Q"):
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
        r.equal(f"{name}: status", status, 0)
        r.equal(f"{name}: nothing after the erase", rest, ERASE)
        r.equal(f"{name}: terminal settings as before", after, run.before)


def test_signals(r, root):
    """A signal at the prompt ends dt by that signal, with the terminal as it was."""
    rows = [
        ("Ctrl-C", b"\x03", signal.SIGINT),
        ("Ctrl-\\", b"\x1c", signal.SIGQUIT),
        ("SIGTERM", None, signal.SIGTERM),
        ("SIGHUP", None, signal.SIGHUP),
    ]
    for name, typed, sig in rows:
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
        r.equal(f"{name} at the prompt: dies by the signal", status, -sig)
        r.equal(f"{name} at the prompt: no further output", rest, b"")
        r.equal(f"{name} at the prompt: terminal settings as before", after, run.before)


def signal_ignored(pid, sig):
    """Whether `pid` ignores `sig` right now, from the kernel's own account."""
    with open(f"/proc/{pid}/status") as f:
        mask = next(int(l.split()[1], 16) for l in f if l.startswith("SigIgn:"))
    return bool(mask >> (sig - 1) & 1)


def test_ignored_signals(r, root):
    """A signal that dt was started with ignored stays ignored at the prompt, and the key
    read keeps its one unechoed key."""
    rows = [
        ("ignored Ctrl-C", b"\x03", signal.SIGINT),
        ("ignored SIGHUP", None, signal.SIGHUP),
    ]
    for name, typed, sig in rows:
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
        r.check(f"{name}: still ignored while the key read waits", still_ignored)
        r.check(f"{name}: the next key still answers the prompt unechoed",
                answer.startswith(ERASE), repr(answer[:60]))
        r.equal(f"{name}: q still quits", (rest, status), (ERASE, 0))
        r.equal(f"{name}: terminal settings as before", after, run.before)


def test_keys_from_input(r, root):
    """Standard input that is no terminal: each prompt takes one byte of it, and input at its
    end answers like a key that goes on."""
    measure = Measure(root)
    pauses = (len(measure.dirs) + 2 - 21 + 22) // 23  # before record 22, 45, 68, ...
    rows = [
        # name, standard input, prompts shown, ends by quitting
        ("stdin /dev/null", None, pauses, False),
        ("stdin at its end", b"", pauses, False),
        ("stdin 'xq'", b"xq", 2, True),
        ("stdin 'Q'", b"Q", 1, True),
    ]
    for name, data, prompts, quits in rows:
        run = dt_on_pty([dos(root)], 25, on_pty=("stdout", "stderr"), stdin_data=data)
        try:
            out = run.read_to_end()
            status = run.wait()
        finally:
            run.close()
        r.equal(f"{name}: status", status, 0)
        r.equal(f"{name}: prompts, each erased", (out.count(PROMPT), out.count(PROMPT + ERASE)),
                (prompts, prompts))
        if quits:
            r.check(f"{name}: nothing after the quitting key", out.endswith(PROMPT + ERASE),
                    repr(out[-100:]))
        else:
            r.check(f"{name}: report complete", re.search(
                rb" Free space on drive C: = [\d,]+ bytes\r\n\Z", out), repr(out[-200:]))


def test_stop_and_continue(r, root):
    """Stopped at the prompt and continued, as Ctrl-Z and fg do: whatever the shell did to the
    terminal meanwhile, the key read takes one unechoed key again, and the user's settings
    come back once it ends."""
    rows = [
        # name, typed on the terminal, else sent, the user's settings while stopped
        ("Ctrl-Z", b"\x1a", None, True),
        ("SIGSTOP", None, signal.SIGSTOP, False),  # cannot be caught: the key read's mode stays
    ]
    for name, typed, sig, user_settings in rows:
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
            r.equal(f"{name}: the user's settings while stopped", while_stopped, run.before)
        r.check(f"{name}, continued: one key, unechoed, answers the prompt",
                answer.startswith(ERASE) and answer.endswith(PROMPT), repr(answer[:60]))
        r.equal(f"{name}, continued: q still quits", (rest, status), (ERASE, 0))
        r.equal(f"{name}, continued: terminal settings as before", after, run.before)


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


def run_redirected(args, cols, between=None):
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


def check_screen(r, name, cols, err, texts):
    """What the terminal shows: each path alone on its row, nothing of a longer one beside
    it; a blank row for the closing notice; at the end the notice alone."""
    screen = Screen(cols)
    leftovers = [(t, shown) for t in texts
                 if (shown := screen.feed(t.encode() + b"\r").lines()) != [t.rstrip(" ")]]
    r.equal(f"{name}: each text alone on the row", leftovers[:3], [])
    r.equal(f"{name}: the row blanked before the notice", texts[-1].strip(" "), "")
    at_end = [line for line in Screen(cols).feed(err).lines() if line]
    r.equal(f"{name}: at the end, the notice alone", at_end, [NOTICE.rstrip()])


def test_progress_cut(r):
    """Standard error on a terminal: each progress text keeps within the row (one column to
    spare) and shows the end of its path; the first is the start directory, the last the
    directory entered last, and a refresh may be left out, never cut inside a letter."""
    root = make_temp_dir()
    try:
        # The last name's UTF-8 letter straddles where a cut to 40 columns would fall.
        deep = os.path.join(root, "a_long_directory_name_at_level_one",
                            "another_long_name_at_level_two", "\u00e9" + "x" * 38)
        os.makedirs(deep)
        os.mkdir(os.path.join(root, "s"))
        start = dos(root).upper()
        paths = {start if not rel else start + "\\" + "\\".join(rel) for rel in Measure(root).dirs}
        rows = [
            # window columns, longest text shown
            (40, 39),
            (0, None),  # a terminal that does not know its width: nothing is cut
        ]
        for cols, room in rows:
            name = f"progress, {cols} columns"
            status, out, err = run_redirected([dos(root)], cols)
            r.equal(f"{name}: status", status, 0)
            records, _ = split_records(out.replace(b"\n", b"\r\n")[len(crlf(BANNER)):])
            entered = entry_order(records, start)
            texts = progress_texts(err)
            if not r.check(f"{name}: closing notice last, every text whole UTF-8", texts is not None,
                           repr(err[-300:])):
                continue
            if room is not None:
                r.check(f"{name}: no text reaches the last column", all(len(t) <= room for t in texts),
                        texts)
            shown = [t.rstrip(" ") for t in texts[:-1]]  # the last one blanks the row

            def fits(text, path):
                # Cut from the front to a full row, one column short when a letter of two
                # bytes would not fit whole.
                if room is None or len(path) <= room:
                    return text == path
                return room - 1 <= len(text) <= room and path.endswith(text)
            unknown = [t for t in shown if not any(fits(t, p) for p in paths)]
            r.equal(f"{name}: each text is the end of a directory's path", unknown, [])
            r.check(f"{name}: some path was long enough to cut", any(len(p) > 40 for p in paths))
            r.check(f"{name}: the start directory first, the directory entered last at the end",
                    entered and shown and fits(shown[0], start) and fits(shown[-1], entered[-1]),
                    f"shown {shown}\nentered {entered}")
            if room is not None:
                check_screen(r, name, cols, err, texts)
    finally:
        remove_tree(root)


def test_progress_resize(r):
    """The window widened while dt waits on a full pipe: the texts after it use the new width."""
    root = make_temp_dir()
    try:
        start_dir = os.path.join(root, "a" * 60, "b" * 60)
        os.makedirs(start_dir)
        # Far more report than a pipe holds, so dt cannot finish before the test reads it.
        for i in range(1500):
            os.mkdir(os.path.join(start_dir, f"dir_{i:04d}_" + "c" * 30))
        start = dos(start_dir).upper()
        status, out, err = run_redirected([dos(start_dir)], 40, between=lambda run: run.resize(25, 100))
        r.equal("resize: status", status, 0)
        records, _ = split_records(out.replace(b"\n", b"\r\n")[len(crlf(BANNER)):])
        entered = entry_order(records, start)
        r.equal("resize: every directory reported", len(entered), 1501)
        texts = progress_texts(err)
        if not r.check("resize: closing notice last", texts is not None, repr(err[-300:])):
            return
        shown = [t.rstrip(" ") for t in texts[:-1]]  # the last one blanks the row
        r.equal("resize: the first text cut to the first width", shown[0], start[-39:])
        r.check("resize: no text reaches the last column of the new width",
                all(len(t) <= 99 for t in texts), [t for t in texts if len(t) > 99][:3])
        r.equal("resize: the last text cut to the new width", shown[-1], entered[-1][-99:])
        check_screen(r, "resize", 100, err, texts)
    finally:
        remove_tree(root)


def main():
    r = Runner()
    root = make_temp_dir()
    try:
        make_flat_tree(root, 150)
        r.group(test_pages, root)
    finally:
        remove_tree(root)
    root = make_temp_dir()
    try:
        make_flat_tree(root, 60)
        r.group(test_first_page_exact, root)
        r.group(test_quit, root)
        r.group(test_signals, root)
        r.group(test_ignored_signals, root)
        r.group(test_keys_from_input, root)
        r.group(test_stop_and_continue, root)
    finally:
        remove_tree(root)
    r.group(test_progress_cut)
    r.group(test_progress_resize)
    r.finish()


if __name__ == "__main__":
    main()
