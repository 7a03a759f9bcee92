# Shared by the limit, budget and re-descent suites: runs under resource limits set in a small
# exec wrapper, and the reference report. The programs and the fault shim are the fixtures
# dt, dt_serial, programs and fault_shim (tests/conftest.py, conftest.py here).
import os
import re
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import NOTICE  # noqa: E402,F401
import messages  # noqa: E402  (tests/sim, on the path by harness.py)

# The labels of the fixture `programs`, for parametrizing a test over both programs.
PROGRAMS = ("dt", "dt-serial")
OUT_OF_MEMORY = messages.OUT_OF_MEMORY
TREE_CHANGED = messages.TREE_CHANGED
FREE_FIGURE = re.compile(r"(?m)^( Free space on drive C: = )([\d,]+)( bytes\n)\Z")
# Long enough for the slowest healthy run here; a hang still ends, and fails.
LIMITED_TIMEOUT = 120

# Sets the limits given as NAME=VALUE (KiB for AS and STACK) and execs the program. "NPROC"
# also drops to the unprivileged user nobody, for whom a limit on processes holds; "CPUS=N"
# lets the program run on the first N of the CPUs this process may use, as taskset would.
WRAPPER = r"""
import os, resource, sys
args = sys.argv[1:]
split = args.index("--")
for item in args[:split]:
    name, value = item.split("=")
    if name == "ENTER":
        # A working directory reached a level at a time, however long its path.
        for level in value.split("/"):
            os.chdir(level or "/")
        continue
    if name == "CPUS":
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:int(value)])
        continue
    n = int(value)
    if name in ("AS", "STACK"):
        n *= 1024
    if name == "NPROC":
        os.setgid(65534); os.setgroups([]); os.setuid(65534)
    soft_hard = (n, n) if name != "STACK" else (n, resource.RLIM_INFINITY)
    resource.setrlimit(getattr(resource, "RLIMIT_" + name), soft_hard)
os.execv(args[split + 1], args[split + 1:])
"""


def preloading(shim):
    """The environment that preloads `shim` (the fixture fault_shim) into a program. A
    sanitizer build insists on coming first in the link order, which a preloaded module
    does not let it: that check is turned off, the rest of ASAN_OPTIONS kept."""
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": shim,
            "ASAN_OPTIONS": (options + ":" if options else "") + "verify_asan_link_order=0"}


def mask_free(out):
    m = FREE_FIGURE.search(out or "")
    return out[:m.start(2)] + "#" + out[m.end(2):] if m else out


def run_limited(prog, args, limits=(), stderr="file", stdout="file", env=None,
                timeout=LIMITED_TIMEOUT):
    """Runs `prog` under `limits`, standard output on a file or a terminal, standard error on
    a file, a pipe or the terminal; (status, stdout, stderr), the terminal's text (both
    streams) as stdout when standard output is on it. A signal shows as a negative status; a
    run that outlasts `timeout` raises."""
    argv = [sys.executable, "-c", WRAPPER] + list(limits) + ["--", prog] + list(args)
    full_env = dict(os.environ, **(env or {}))
    master = slave = None
    chunks = []
    if "terminal" in (stdout, stderr):
        master, slave = os.openpty()
        reader = threading.Thread(target=_drain, args=(master, chunks), daemon=True)
        reader.start()
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        out_target = slave if stdout == "terminal" else out_file
        err_target = {"file": err_file, "pipe": subprocess.PIPE, "terminal": slave}[stderr]
        try:
            proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=out_target,
                                  stderr=err_target, env=full_env, timeout=timeout)
        finally:
            if slave is not None:
                os.close(slave)
                reader.join(5)
                os.close(master)
        terminal = b"".join(chunks).decode("utf-8", "surrogateescape").replace("\r\n", "\n")
        out_file.seek(0)
        err_file.seek(0)
        out = terminal if stdout == "terminal" else out_file.read().decode("utf-8", "surrogateescape")
        if stderr == "file":
            err = err_file.read().decode("utf-8", "surrogateescape")
        elif stderr == "pipe":
            err = proc.stderr.decode("utf-8", "surrogateescape")
        else:
            err = terminal
    return proc.returncode, out, err


def _drain(fd, chunks):
    while True:
        try:
            data = os.read(fd, 65536)
        except OSError:
            return
        if not data:
            return
        chunks.append(data)
