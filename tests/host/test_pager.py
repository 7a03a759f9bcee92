# dt on a real pseudo-terminal: the pager's pauses, its prompt and erase bytes, quitting,
# the terminal settings around the key read (signals included), and the progress line cut
# to the width of the terminal that standard error shows.
# Usage: test_pager.py <path to dt>
import errno
import fcntl
import os
import re
import resource
import select
import signal
import struct
import subprocess
import sys
import termios
import time

from harness import (ARROW, BANNER, NOTICE, Measure, Runner, dos, expected_detail, make_temp_dir,
                     post_order_violations, remove_tree)

DT = os.path.abspath(sys.argv[1])
PROMPT = b"--More-- (q = Quit)"
ERASE = b"\r" + b" " * 19 + b"\r"
WAIT = 60  # seconds; only so that a hung dt ends the test instead of the suite


def crlf(text):
    # The terminal's output processing (onlcr) turns every line feed into CR LF.
    return text.replace("\n", "\r\n").encode("utf-8")


class PtyRun:
    """dt with chosen standard streams on a fresh pseudo-terminal of a given size, which is
    its controlling terminal, so that Ctrl-C typed on the master interrupts it."""

    def __init__(self, args, rows, cols=80, on_pty=("stdin", "stdout", "stderr"), cwd=None,
                 ignored=(), stdin_data=None):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
        self.slave_name = os.ttyname(slave)
        self.before = self.stty()
        streams = {name: (slave if name in on_pty else
                          subprocess.PIPE if name != "stdin" or stdin_data is not None else
                          subprocess.DEVNULL)
                   for name in ("stdin", "stdout", "stderr")}
        tty_fd = {"stdin": 0, "stdout": 1, "stderr": 2}[on_pty[0]]

        def child_setup():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT leaves no core file
            for sig in ignored:  # as a shell leaves them for a job it starts in the background
                signal.signal(sig, signal.SIG_IGN)
            fcntl.ioctl(tty_fd, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([DT] + args, cwd=cwd, start_new_session=True,
                                     preexec_fn=child_setup, **streams)
        os.close(slave)  # the master sees the end once dt's copies are gone
        if stdin_data is not None:
            self.proc.stdin.write(stdin_data)  # a few bytes: the pipe holds them all
            self.proc.stdin.close()
        self.buf = b""
        self.pos = 0
        self.eof = False
        self.keys_from_pty = "stdin" in on_pty

    def stty(self):
        fd = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
        try:
            return subprocess.run(["stty", "-g"], stdin=fd, capture_output=True,
                                  timeout=WAIT, check=True).stdout
        finally:
            os.close(fd)

    def lflag(self):
        fd = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)
        try:
            return termios.tcgetattr(fd)[3]
        finally:
            os.close(fd)

    def _fill(self, deadline):
        if time.monotonic() > deadline:
            raise TimeoutError(f"dt produced nothing more; so far {self.buf[-300:]!r}")
        ready, _, _ = select.select([self.master], [], [], 0.5)
        if not ready:
            return
        try:
            data = os.read(self.master, 65536)
        except OSError as e:
            if e.errno != errno.EIO:
                raise
            data = b""
        if data:
            self.buf += data
        else:
            self.eof = True

    def read_until(self, marker):
        """The bytes up to and including `marker`, or up to the end of output."""
        deadline = time.monotonic() + WAIT
        while not self.eof and self.buf.find(marker, self.pos) < 0:
            self._fill(deadline)
        at = self.buf.find(marker, self.pos)
        end = len(self.buf) if at < 0 else at + len(marker)
        chunk = self.buf[self.pos:end]
        self.pos = end
        return chunk

    def read_to_end(self):
        deadline = time.monotonic() + WAIT
        while not self.eof:
            self._fill(deadline)
        chunk = self.buf[self.pos:]
        self.pos = len(self.buf)
        return chunk

    def send(self, data):
        # A key typed before dt has the terminal in its key-read mode is echoed and held by
        # the line discipline, as it would be for a person typing ahead; answer the prompt
        # the way a person does, once it is waiting.
        if self.keys_from_pty:
            self.wait_for_key_read()
        os.write(self.master, data)

    def wait(self):
        return self.proc.wait(timeout=WAIT)

    def wait_for_key_read(self):
        # dt turns echo and line buffering off only once the prompt is out; wait for that.
        deadline = time.monotonic() + WAIT
        while self.lflag() & (termios.ICANON | termios.ECHO):
            if time.monotonic() > deadline:
                raise TimeoutError("the key read never set the terminal up")
            time.sleep(0.01)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        os.close(self.master)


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
        run = PtyRun([dos(root)], rows)
        try:
            pages = []
            while True:
                chunk = run.read_until(PROMPT)
                pages.append(chunk)
                if not chunk.endswith(PROMPT):
                    break
                run.send(keys[(len(pages) - 1) % len(keys)])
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
    run = PtyRun([dos(root)], 25)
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
        run = PtyRun([dos(root)], 25)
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
        run = PtyRun([dos(root)], 25, cwd=root)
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
        run = PtyRun([dos(root)], 25, ignored=(sig,))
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
        run = PtyRun([dos(root)], 25, on_pty=("stdout", "stderr"), stdin_data=data)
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


def test_progress_width(r):
    """Standard output redirected, standard error on a narrow terminal: each progress text
    keeps within the row and shows the end of the path."""
    root = make_temp_dir()
    cols = 40
    try:
        # The last name's UTF-8 letter straddles where a cut to the row would fall.
        deep = os.path.join(root, "a_long_directory_name_at_level_one",
                            "another_long_name_at_level_two", "\u00e9" + "x" * (cols - 2))
        os.makedirs(deep)
        os.mkdir(os.path.join(root, "s"))
        measure = Measure(root)
        start = dos(root).upper()
        paths = [start if not rel else start + "\\" + "\\".join(rel) for rel in measure.dirs]
        run = PtyRun([dos(root)], 25, cols=cols, on_pty=("stderr",))
        try:
            # The report of so small a tree fits the pipe, so reading it last cannot block dt.
            err = run.read_to_end()
            out = run.proc.stdout.read()
            status = run.wait()
        finally:
            run.close()
        r.equal("progress width: status", status, 0)
        r.check("progress width: report on standard output", out.startswith(BANNER.encode()))
        r.check("progress width: closing notice last", err.endswith(NOTICE.encode()), repr(err[-100:]))
        try:
            chunks = err[:-len(NOTICE)].decode("utf-8").split("\r")[:-1]
        except UnicodeDecodeError as e:
            r.check("progress width: never cut inside a UTF-8 letter", False, e)
            return
        r.check("progress width: no text wider than the terminal",
                all(len(c) <= cols for c in chunks), chunks)
        shown = sorted(c.rstrip(" ") for c in chunks)

        def fits(text, path):
            # A short path whole; a long one cut from the front to (nearly) a full row, one
            # column short at most when a letter of two bytes would not fit whole.
            if len(path) <= cols - 1:
                return text == path
            return cols - 2 <= len(text) <= cols and path.endswith(text)

        matched = sorted(next((p for p in paths if fits(text, p)), None) or "" for text in shown)
        r.equal("progress width: each directory once, keeping its path's end", matched, sorted(paths))
        r.check("progress width: some path was long enough to cut",
                any(len(p) > cols for p in paths))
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
    finally:
        remove_tree(root)
    r.group(test_progress_width)
    r.finish()


if __name__ == "__main__":
    main()
