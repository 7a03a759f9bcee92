# On a redirected run the progress texts to a file or a pipe are held a moment and written
# together. Nothing of the bytes may change for it: with standard output and standard error on
# one file or pipe, a run must give the very bytes of a run that writes each text at once (one
# that could get no timer to write held texts in time), also when a failure message ends it;
# and a run ended by a signal must have written every text it showed before the signal.
import contextlib
import os
import re
import signal
import subprocess
import time

import pytest

from harness import RUN_TIMEOUT, build_main_tree, dos, make_chain, make_temp_dir, remove_tree
from limits_support import OUT_OF_MEMORY, PROGRAMS, preloading

# Without a timer the held texts have nothing to write them in time: every text goes at once.
WRITE_AT_ONCE = {"DT_FAIL_TIMER": "1"}


@pytest.fixture(scope="module")
def tree():
    """The mixed tree, and beside it a chain whose deepest progress texts are longer than
    the held buffer (64 KiB), so that texts also pass it by."""
    root = make_temp_dir("dt-held-", in_memory=True)
    build_main_tree(root)
    make_chain(root, "long", 340, component="L" * 200)
    yield root
    remove_tree(root)


FORMS = {"detailed": [], "summary": ["-s"], "subdirectories": ["-d"]}


FREE_SPACE = re.compile(rb"Free space on drive C: = [0-9,]+ bytes")


def whole_stderr(prog, args, env):
    """What an undisturbed run writes on a pipe as standard error: the reference a run cut
    short must begin with."""
    return subprocess.run([prog] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, env=env, timeout=RUN_TIMEOUT).stderr


@contextlib.contextmanager
def running(prog, args, env, stderr=subprocess.PIPE, **popen):
    """The run in progress, its standard output thrown away: killed if it still runs, and its
    standard error's pipe closed, however the test leaves it."""
    proc = subprocess.Popen([prog] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=stderr, env=env, **popen)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if proc.stderr:
            proc.stderr.close()


def run_merged(prog, args, sink, env):
    """Runs `prog` with standard output and standard error on one pipe or one file; returns
    the status and the bytes as they arrived, the disk's free space (which other programs
    change between two runs) left out."""
    status, got = run_merged_raw(prog, args, sink, env)
    return status, FREE_SPACE.sub(b"Free space on drive C: = (left out) bytes", got)


def run_merged_raw(prog, args, sink, env):
    full_env = dict(os.environ, **env)
    if sink == "one pipe":
        proc = subprocess.run([prog] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=full_env, timeout=RUN_TIMEOUT)
        return proc.returncode, proc.stdout
    fd, path = os.open("/tmp", os.O_RDWR | os.O_TMPFILE, 0o600), None
    try:
        proc = subprocess.run([prog] + args, stdin=subprocess.DEVNULL, stdout=fd, stderr=fd,
                              env=full_env, timeout=RUN_TIMEOUT)
        os.lseek(fd, 0, os.SEEK_SET)
        chunks = []
        while True:
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
        return proc.returncode, b"".join(chunks)
    finally:
        os.close(fd)


@pytest.mark.parametrize("sink", ["one pipe", "one file"])
@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_same_bytes_as_written_at_once(tree, program, form, sink, programs, fault_shim):
    args = FORMS[form] + [dos(tree)]
    shim = preloading(fault_shim)
    want = run_merged(programs[program], args, sink, dict(shim, **WRITE_AT_ONCE))
    got = run_merged(programs[program], args, sink, shim)
    assert want[0] == 0
    assert got == want, "first difference at byte %d" % next(
        (i for i, (a, b) in enumerate(zip(got[1], want[1])) if a != b), min(len(got[1]), len(want[1])))


# Runs that a failure message ends midway: the message comes after every progress text shown
# before it, exactly where a run that writes each text at once has it.
ENDINGS = {
    # the walk's own lstat runs short of memory at its 40th call
    "out of memory midway": (dict(DT_FAULTS="fstatat:ENOMEM:1000000:40", DT_FAULT_THREADS="walk"),
                             OUT_OF_MEMORY),
}


@pytest.mark.parametrize("sink", ["one pipe", "one file"])
@pytest.mark.parametrize("ending", list(ENDINGS))
def test_failure_message_in_its_place(tree, ending, sink, programs, fault_shim):
    env, message = ENDINGS[ending]
    env = dict(preloading(fault_shim), **env)
    args = [dos(tree)]
    want = run_merged(programs["dt-serial"], args, sink, dict(env, **WRITE_AT_ONCE))
    got = run_merged(programs["dt-serial"], args, sink, env)
    assert want[0] == 1 and want[1].endswith(message.encode())
    assert got == want


def test_report_that_cannot_be_written(tree, programs, fault_shim):
    """Standard output on a full device: standard error gets the same bytes as from a run
    that writes each text at once, the message last."""
    def run(env):
        with open("/dev/full", "wb") as full:
            proc = subprocess.run([programs["dt-serial"], dos(tree)], stdin=subprocess.DEVNULL,
                                  stdout=full, stderr=subprocess.PIPE,
                                  env=dict(os.environ, **preloading(fault_shim), **env),
                                  timeout=RUN_TIMEOUT)
        return proc.returncode, proc.stderr
    want = run(WRITE_AT_ONCE)
    assert want[0] == 1 and want[1].endswith(b"Aborting...\n\n")
    assert run({}) == want


SIGNAL_AT = 12  # the directory open at which the run signals itself


@pytest.mark.parametrize("sink", ["pipe", "file"])
@pytest.mark.parametrize("sig", ["SIGTERM", "SIGINT", "SIGHUP"])
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_signal_loses_nothing(tree, program, sig, sink, programs, fault_shim):
    prog = programs[program]
    args = ["-s", dos(tree)]
    env = dict(os.environ, **preloading(fault_shim))
    whole = whole_stderr(prog, args, env)
    texts = whole.split(b"\r")
    env.update(DT_SIGNAL_AT=str(SIGNAL_AT), DT_SIGNAL=str(int(getattr(signal, sig))))
    err_file = os.open("/tmp", os.O_RDWR | os.O_TMPFILE, 0o600)
    try:
        proc = subprocess.run([prog] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE if sink == "pipe" else err_file, env=env,
                              timeout=RUN_TIMEOUT,
                              preexec_fn=lambda: signal.signal(getattr(signal, sig), signal.SIG_DFL))
        if sink == "pipe":
            err = proc.stderr
        else:
            os.lseek(err_file, 0, os.SEEK_SET)
            err = os.read(err_file, len(whole) + 1)
    finally:
        os.close(err_file)
    assert proc.returncode == -getattr(signal, sig)
    assert whole.startswith(err), "not what the whole run wrote first"
    assert err.endswith(b"\r"), "a text cut short"
    shown = err.count(b"\r")
    if program == "dt-serial":
        # The walk alone opens each directory just after showing it: before the signal, it
        # showed SIGNAL_AT directories.
        assert shown >= SIGNAL_AT, f"{shown} texts of {len(texts) - 1}"
    else:
        assert shown >= 1


# A signal DT was started with blocked or ignored must not end the run either: the run goes
# on to its report, every text in place.
STARTED_WITH = {
    "blocked": lambda sig: signal.pthread_sigmask(signal.SIG_BLOCK, {sig}),
    "ignored": lambda sig: signal.signal(sig, signal.SIG_IGN),
}


@pytest.mark.parametrize("how", list(STARTED_WITH))
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_signal_started_without_effect(tree, program, how, programs, fault_shim):
    prog = programs[program]
    args = ["-s", dos(tree)]
    env = dict(os.environ, **preloading(fault_shim))
    whole = subprocess.run([prog] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, env=env, timeout=RUN_TIMEOUT)
    env.update(DT_SIGNAL_AT=str(SIGNAL_AT), DT_SIGNAL=str(int(signal.SIGTERM)))
    got = subprocess.run([prog] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env, timeout=RUN_TIMEOUT,
                         preexec_fn=lambda: STARTED_WITH[how](signal.SIGTERM))
    assert (got.returncode, FREE_SPACE.sub(b"", got.stdout), got.stderr) == \
        (0, FREE_SPACE.sub(b"", whole.stdout), whole.stderr)


# A walk that stays long in one directory (one stat there waits STALL_MS) still shows it:
# the texts held before the stall reach the pipe while the walk waits, not at its end; and a
# signal that comes meanwhile ends the run with nothing more to write and nothing lost.
STALLED = "stalled-file"
STALL_MS = 4000


@pytest.fixture(scope="module")
def stall_tree():
    root = make_temp_dir("dt-stall-", in_memory=True)
    for name in ("before-1", "before-2", "stuck", "after"):
        os.makedirs(os.path.join(root, name, "inner"))
        with open(os.path.join(root, name, "inner", "file"), "wb") as f:
            f.write(b"x" * 100)
    with open(os.path.join(root, "stuck", STALLED), "wb") as f:
        f.write(b"y" * 10)
    yield root
    remove_tree(root)


def read_until(stream, want, deadline):
    """What `stream` gives until it has given `want` (or more) or the deadline passes."""
    import select
    got = b""
    while len(got) < len(want) and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(stream.fileno(), 1 << 16)
        if not chunk:
            break
        got += chunk
    return got


@pytest.mark.parametrize("then", ["waits", "SIGTERM"])
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_texts_reach_pipe_while_walk_stalls(stall_tree, program, then, programs, fault_shim):
    prog = programs[program]
    args = ["-s", dos(stall_tree)]
    env = dict(os.environ, **preloading(fault_shim))
    whole = whole_stderr(prog, args, env)
    # Everything up to and including the stalled directory's own text.
    texts = whole.split(b"\r")
    stuck = next(i for i, t in enumerate(texts) if t.rstrip(b" ").endswith(b"\\stuck"))
    want = b"\r".join(texts[:stuck + 1]) + b"\r"
    env.update(DT_STALL_NAME=STALLED, DT_STALL_MS=str(STALL_MS))
    start = time.monotonic()
    with running(prog, args, env) as proc:
        got = read_until(proc.stderr, want, start + STALL_MS / 1000 * 0.75)
        stalled = proc.poll() is None
        if then == "SIGTERM":
            proc.send_signal(signal.SIGTERM)
        rest = proc.stderr.read()
        status = proc.wait(timeout=RUN_TIMEOUT)
    assert stalled, "the stall did not last"
    assert got == want, "held texts did not reach the pipe while the walk stalled"
    if then == "waits":
        assert (status, got + rest) == (0, whole)
    else:
        assert (status, rest) == (-signal.SIGTERM, b"")


# A reader of standard error that stops reading: the pipe fills and the walk (or the tick that
# writes its held texts) waits in a write that may never end. A signal that ends the run must
# still end it, by that signal, with no text written twice or out of order; a reader that
# takes the rest after the signal gets every text held before it.
HANG_LIMIT = 60  # seconds; only so that a run that never ends fails instead of hanging


def wait_for_full_pipe(proc, stream=None):
    """Waits until the run has stopped filling its standard error (a pipe nobody reads; its
    read end `stream`, by default proc.stderr)."""
    import fcntl
    import struct
    import termios
    had, still = -1, 0
    while still < 5:
        assert proc.poll() is None, "the run ended before its pipe was full"
        time.sleep(0.1)
        now = struct.unpack("i", fcntl.ioctl((stream or proc.stderr).fileno(), termios.FIONREAD,
                                             b"\0" * 4))[0]
        still = still + 1 if now == had and now > 0 else 0
        had = now


# On a slow file system (every call waits 2 ms) the walk holds few texts between two
# ticks, so the pipe fills by the ticks' writes, not by the walk's own: the run is then in the
# tick's handler, not in the walk, when the pipe is full.
SLOW_WALK = {"DT_DELAY_US": "2000"}

STOPPED_READER = {
    # the reader never takes another byte: the run ends all the same
    "reader stopped": (["SIGTERM"], False, {}),
    "reader stopped, SIGINT then SIGTERM": (["SIGINT", "SIGTERM"], False, {}),
    "reader stopped, slow walk": (["SIGTERM"], False, SLOW_WALK),
    # the reader takes the rest once signalled: nothing held is lost
    "reader resumes": (["SIGTERM"], True, {}),
    "reader resumes, SIGHUP": (["SIGHUP"], True, {}),
    "reader resumes, slow walk": (["SIGTERM"], True, SLOW_WALK),
}


@pytest.mark.parametrize("case", list(STOPPED_READER))
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_signal_ends_run_on_full_pipe(tree, program, case, programs, fault_shim):
    sigs, resumes, walk_env = STOPPED_READER[case]
    prog = programs[program]
    args = ["-s", dos(tree)]
    env = dict(os.environ, **preloading(fault_shim))
    whole = whole_stderr(prog, args, env)
    with running(prog, args, dict(env, **walk_env)) as proc:
        wait_for_full_pipe(proc)
        for sig in sigs:
            proc.send_signal(getattr(signal, sig))
            time.sleep(0.1)
        if resumes:
            err = proc.stderr.read()
            status = proc.wait(timeout=HANG_LIMIT)
        else:
            status = proc.wait(timeout=HANG_LIMIT)
            err = proc.stderr.read()
    assert status == -getattr(signal, sigs[0])
    assert whole.startswith(err), "not what the whole run wrote first"
    if resumes:
        assert err.endswith(b"\r"), "a text cut short"


# The reader stops inside a progress text longer than the held buffer, which goes out past
# it, and reads on after the signal: it gets that text whole, as it gets every text held. The
# pipe is made as small as it goes (one page), so that the run is surely inside that text's
# write when the reader stops a page into it.
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_signal_inside_text_longer_than_buffer(tree, program, programs, fault_shim):
    import fcntl
    prog = programs[program]
    args = ["-s", dos(tree)]
    env = dict(os.environ, **preloading(fault_shim))
    whole = whole_stderr(prog, args, env)
    texts = whole.split(b"\r")
    longest = next(i for i, t in enumerate(texts) if len(t) + 1 > 64 * 1024)
    into_it = sum(len(t) + 1 for t in texts[:longest]) + 1
    page = os.sysconf("SC_PAGE_SIZE")
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, page)
    with os.fdopen(read_end, "rb", buffering=0) as reader, running(prog, args, env, write_end) as proc:
        os.close(write_end)
        got = bytearray()
        while len(got) < into_it:
            chunk = reader.read(min(page, into_it - len(got)))
            assert chunk, "the run ended before its long texts"
            got += chunk
        wait_for_full_pipe(proc, reader)
        proc.send_signal(signal.SIGTERM)
        got += reader.read()
        got = bytes(got)
        status = proc.wait(timeout=HANG_LIMIT)
    assert status == -signal.SIGTERM
    assert whole.startswith(got), "not what the whole run wrote first"
    assert len(got) >= into_it - 1 + len(texts[longest]) + 1, "the long text cut short"


# A signal that ends the run and comes after the run's last look for one, just before it would
# wait for a reader that has stopped (the fault shim sends it there), ends the run all the
# same, by that signal, with only texts of the whole run written.
@pytest.mark.parametrize("walk", ["fast walk", "slow walk"])
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_signal_just_before_wait_ends_run(tree, program, walk, programs, fault_shim):
    prog = programs[program]
    args = ["-s", dos(tree)]
    env = dict(os.environ, **preloading(fault_shim))
    whole = whole_stderr(prog, args, env)
    env.update(DT_SIGNAL_BEFORE_WAIT="1", DT_SIGNAL=str(int(signal.SIGTERM)),
               **(SLOW_WALK if walk == "slow walk" else {}))
    with running(prog, args, env) as proc:
        status = proc.wait(timeout=HANG_LIMIT)
        err = proc.stderr.read()
    assert status == -signal.SIGTERM
    assert whole.startswith(err), "not what the whole run wrote first"


# A stop signal (Ctrl-Z's SIGTSTP) is no signal that ends the run: it must stop the run while
# the reader has stopped too, whichever part of the run waits for the reader, and the run goes
# on when continued. The run has a process group of its own, in this session, so that the
# stop is not discarded as it would be in an orphaned group.
@pytest.mark.parametrize("walk", ["fast walk", "slow walk"])
@pytest.mark.parametrize("program", list(PROGRAMS))
def test_stop_signal_stops_run_on_full_pipe(tree, program, walk, programs, fault_shim):
    import threading
    prog = programs[program]
    args = ["-s", dos(tree)]
    env = dict(os.environ, **preloading(fault_shim))
    whole = whole_stderr(prog, args, env)
    walk_env = SLOW_WALK if walk == "slow walk" else {}
    with running(prog, args, dict(env, **walk_env), process_group=0) as proc:
        # Only so that a run that never stops fails instead of hanging: waitpid below returns
        # once the run stops, or once this kills it.
        limit = threading.Timer(HANG_LIMIT, proc.kill)
        try:
            wait_for_full_pipe(proc)
            limit.start()
            proc.send_signal(signal.SIGTSTP)
            _, how = os.waitpid(proc.pid, os.WUNTRACED)
            stopped = os.WIFSTOPPED(how)
            if stopped:
                proc.send_signal(signal.SIGCONT)
                proc.send_signal(signal.SIGTERM)
                err = proc.stderr.read()
                status = proc.wait(timeout=HANG_LIMIT)
        finally:
            limit.cancel()
    assert stopped, "the stop signal did not stop the run"
    assert status == -signal.SIGTERM
    assert whole.startswith(err) and err.endswith(b"\r"), "not the whole run's first texts"


# The tick that writes held texts is a signal to the walk's thread: on a file system whose
# calls a signal can cut short (FUSE, some network ones), a call of the walk may then fail
# with EINTR. That says nothing about the file: the report is the very one of a run without.
INTERRUPTED = {
    "directory open": "openat:EINTR:1000000:5",
    "every other listing call": "getdents64:EINTR:2",
    "file stat": "fstatat:EINTR:1000000:7",
    "every third stat": "fstatat:EINTR:3",
}


@pytest.mark.parametrize("call", list(INTERRUPTED))
@pytest.mark.parametrize("form", list(FORMS))
def test_interrupted_call_taken_up_again(tree, call, form, programs, fault_shim):
    args = FORMS[form] + [dos(tree)]
    env = dict(os.environ, **preloading(fault_shim))
    def run(extra):
        proc = subprocess.run([programs["dt-serial"]] + args, stdin=subprocess.DEVNULL,
                              capture_output=True, env=dict(env, **extra), timeout=RUN_TIMEOUT)
        return proc.returncode, FREE_SPACE.sub(b"", proc.stdout), proc.stderr
    want = run({})
    assert want[0] == 0
    assert run(dict(DT_FAULTS=INTERRUPTED[call], DT_FAULT_THREADS="walk")) == want
