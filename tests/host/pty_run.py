# The one pseudo-terminal runner of the tests: a program with chosen standard streams on a
# fresh pty of a given size, its output read as it comes, and a small model of the screen.
import errno
import fcntl
import os
import resource
import select
import signal
import struct
import subprocess
import sys
import termios
import time

WAIT = 60  # seconds; only so that a hung program ends the test instead of the suite


def set_window(fd, rows, cols):
    """Sets the window size of the pty behind `fd`; the kernel tells its foreground job with
    SIGWINCH."""
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))


# A job-control shell cut to the bone: it runs the program as the foreground job of the
# terminal, in a process group of its own, and waits for its end. A session leader's own
# group is orphaned, and the kernel never stops an orphaned group for Ctrl-Z; a job under a
# shell is stopped.
JOB_SHELL = """
import os, signal, sys
tty = int(sys.argv[1])
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(tty, os.getpid())
    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
    os.execv(sys.argv[2], sys.argv[2:])
_, status = os.waitpid(pid, 0)
if os.WIFSIGNALED(status):
    signal.signal(os.WTERMSIG(status), signal.SIG_DFL)
    os.kill(os.getpid(), os.WTERMSIG(status))
sys.exit(os.WEXITSTATUS(status))
"""


class PtyRun:
    """`argv` with chosen standard streams on a fresh pseudo-terminal of a given size, which is
    its controlling terminal in a session of its own, so that Ctrl-C typed on the master
    reaches it. With `job`, it runs as a job under a minimal shell instead, so that Ctrl-Z
    stops it too. Streams not on the pty are pipes (stdin: /dev/null unless `stdin_data` is
    given)."""

    def __init__(self, argv, rows, cols=80, on_pty=("stdin", "stdout", "stderr"), cwd=None,
                 ignored=(), stdin_data=None, job=False, env=None):
        self.master, slave = os.openpty()
        set_window(slave, rows, cols)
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

        if job:
            argv = [sys.executable, "-c", JOB_SHELL, str(tty_fd), *argv]
        self.proc = subprocess.Popen(list(argv), cwd=cwd, env=env, start_new_session=True,
                                     preexec_fn=child_setup, **streams)
        self.job = job
        os.close(slave)  # the master sees the end once the child's copies are gone
        if stdin_data is not None:
            self.proc.stdin.write(stdin_data)  # a few bytes: the pipe holds them all
            self.proc.stdin.close()
        self.buf = b""
        self.pos = 0
        self.eof = False
        self.keys_from_pty = "stdin" in on_pty

    def _slave(self):
        return os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY)

    def stty(self, *settings):
        """`stty -g` of the terminal, or with `settings`, those set on it (as a shell sets its
        own back when a job stops)."""
        fd = self._slave()
        try:
            return subprocess.run(["stty", *(settings or ["-g"])], stdin=fd, capture_output=True,
                                  timeout=WAIT, check=True).stdout
        finally:
            os.close(fd)

    def lflag(self):
        fd = self._slave()
        try:
            return termios.tcgetattr(fd)[3]
        finally:
            os.close(fd)

    def resize(self, rows, cols):
        set_window(self.master, rows, cols)

    def _fill(self, deadline):
        if time.monotonic() > deadline:
            raise TimeoutError(f"the program produced nothing more; so far {self.buf[-300:]!r}")
        ready, _, _ = select.select([self.master], [], [], 0.5)
        if not ready:
            # Helpers the program started (Wine's) may hold the pty open after it has ended.
            if self.proc.poll() is not None:
                self.eof = True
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
        # A key typed before the program has the terminal in its key-read mode is echoed and
        # held by the line discipline, as it would be for a person typing ahead; answer the
        # prompt the way a person does, once it is waiting.
        if self.keys_from_pty:
            self.wait_for_key_read()
        os.write(self.master, data)

    def pages(self, prompt, keys):
        """The output page by page: each page up to and including `prompt`, answered with the
        next of `keys` in turn, and the last one, which ends without it."""
        pages = []
        while True:
            chunk = self.read_until(prompt)
            pages.append(chunk)
            if not chunk.endswith(prompt):
                return pages
            self.send(keys[(len(pages) - 1) % len(keys)])

    def wait(self):
        return self.proc.wait(timeout=WAIT)

    def in_key_read(self):
        return not self.lflag() & (termios.ICANON | termios.ECHO)

    def wait_for_key_read(self):
        # The key read turns echo and line buffering off only once the prompt is out.
        self.wait_for(self.in_key_read, "the key read never set the terminal up")

    def pid(self):
        """The program's process id (under `job`, the shell's child)."""
        if not self.job:
            return self.proc.pid
        children = []

        def started():
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children[:] = f.read().split()
            return children
        self.wait_for(started, "the shell never started its job")
        return int(children[0])

    def send_signal(self, sig):
        os.kill(self.pid(), sig)

    def stopped(self):
        """Whether the program is stopped, from the kernel's own account."""
        with open(f"/proc/{self.pid()}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "T"

    def wait_for(self, condition, problem):
        deadline = time.monotonic() + WAIT
        while not condition():
            if time.monotonic() > deadline:
                raise TimeoutError(problem)
            time.sleep(0.01)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        os.close(self.master)


class Screen:
    """What a terminal of `cols` columns shows after some output: printable characters (one
    column each), carriage return, line feed, and the wrap at the right margin as xterm does
    it (the cursor waits at the last column until the next character)."""

    def __init__(self, cols):
        self.cols = cols
        self.rows = [[" "] * cols]
        self.row = self.col = 0
        self.wrap_due = False

    def feed(self, data):
        for ch in data.decode("utf-8", "replace"):
            if ch == "\r":
                self.col, self.wrap_due = 0, False
            elif ch == "\n":
                self._down()
            else:
                if self.wrap_due:
                    self.col, self.wrap_due = 0, False
                    self._down()
                self.rows[self.row][self.col] = ch
                if self.col == self.cols - 1:
                    self.wrap_due = True
                else:
                    self.col += 1
        return self

    def _down(self):
        self.row += 1
        if self.row == len(self.rows):
            self.rows.append([" "] * self.cols)

    def lines(self):
        """Each row's text without its trailing blanks."""
        return ["".join(r).rstrip(" ") for r in self.rows]
