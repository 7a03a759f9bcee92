"""Helpers shared by the shipping tests: skipping, the sample tree, and running programs."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

# ctest reads this exit status as "skipped" (SKIP_RETURN_CODE); a run whose every test was
# skipped ends with it.
SKIP = 77


def skip(reason):
    pytest.skip(reason)


def need_tools(*names):
    """Skips the test unless every named program is on PATH; returns their paths."""
    found = [shutil.which(name) for name in names]
    missing = [name for name, path in zip(names, found) if path is None]
    if missing:
        skip("not installed: " + ", ".join(missing))
    return found


def make_sample(parent):
    """The manual's sample: WORK holds files of 1,000 and 2,500 bytes and DOCS one of 300."""
    work = os.path.join(parent, "WORK")
    os.makedirs(os.path.join(work, "DOCS"))
    for rel, size in (("a.txt", 1000), ("b.txt", 2500), ("DOCS/c.txt", 300)):
        with open(os.path.join(work, rel), "wb") as f:
            f.write(b"x" * size)
    return work


def run(cmd, **kw):
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(cmd, **kw)


def check(cmd, **kw):
    """Runs `cmd`; a non-zero status fails the test with everything it printed."""
    result = run(cmd, **kw)
    if result.returncode != 0:
        fail(f"{cmd} exited {result.returncode}\nstdout:\n{result.stdout!r}\nstderr:\n{result.stderr!r}")
    return result


def fail(message):
    pytest.fail(message, pytrace=False)


def scratch():
    return tempfile.TemporaryDirectory(prefix="dt-ship-")


FREE_LINE = re.compile(r"^( Free space on drive C: = )[0-9,]+( bytes)$")


def sample_reports(dt, tmp, shown_as):
    """dt's three reports of the sample tree, run as `dt [option] .` inside WORK, with the
    tree's path written as `shown_as`; each is a list of lines without their line ends."""
    work = make_sample(tmp)
    real_path = "C:" + os.path.realpath(work).replace("/", "\\")
    reports = {}
    for options in ((), ("-s",), ("-d",)):
        result = check([dt, *options, "."], cwd=work)
        text = result.stdout.decode().replace(real_path, shown_as)
        reports[options] = [line.rstrip() for line in text.rstrip("\n").split("\n")]
    return reports


def check_example(doc_lines, command, real, what):
    """The lines after the one that reads `command` (any indent) are `real`, indent removed;
    free-space figures, which belong to the machine, are not compared."""
    for i, line in enumerate(doc_lines):
        if line.strip() == command:
            indent = len(line) - len(line.lstrip())
            shown = [l[indent:].rstrip() for l in doc_lines[i + 1:i + 1 + len(real)]]
            for got, doc in zip(real, shown + [""] * (len(real) - len(shown))):
                if FREE_LINE.match(got) and FREE_LINE.match(doc):
                    continue
                if got != doc:
                    fail(f"{what}: example '{command}' shows\n  {doc!r}\nbut dt prints\n  {got!r}")
            return
    fail(f"{what} has no example '{command}'")
