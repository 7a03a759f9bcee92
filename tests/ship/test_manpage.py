"""The manual page: it formats without a single warning on every device man uses, its
examples are what dt really prints, and its diagnostics and exit statuses are dt's own."""
import os
import re
import shutil
import signal

import pytest

from shiptest import check, check_example, fail, make_sample, need_tools, run, sample_reports
from pty_run import PtyRun


@pytest.fixture(scope="module")
def groff():
    (path,) = need_tools("groff")
    return path


@pytest.fixture(scope="module")
def page(build):
    return os.path.join(build.source, "doc", "dt.1")


@pytest.fixture(scope="module")
def rendered(groff, page):
    """The page as plain text, wide enough that no example line is broken."""
    return check([groff, "-man", "-Tutf8", "-P-cbou", "-rLL=160n", page]).stdout.decode()


# 1. Every warning category on, on the terminal devices man picks by locale and on PostScript.
@pytest.mark.parametrize("device", ["utf8", "ascii", "latin1", "ps"])
def test_groff_warns_nothing(groff, page, device):
    result = run([groff, "-man", "-ww", "-z", f"-T{device}", page])
    if result.returncode != 0 or result.stderr:
        fail(f"groff -T{device} warns:\n{result.stderr.decode(errors='replace')}")


# man itself, as a reader runs it, when man-db is there.
@pytest.mark.parametrize("lang", ["C.UTF-8", "C"])
def test_man_warns_nothing(page, lang):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    env = dict(os.environ, MANWIDTH="80", LANG=lang, LC_ALL=lang, MAN_KEEP_FORMATTING="")
    result = run(["man", "--warnings", "-l", page], env=env)
    if result.returncode != 0 or result.stderr:
        fail(f"man -l in {lang} warns:\n{result.stderr.decode(errors='replace')}")
    if b"DT(1)" not in result.stdout:
        fail(f"man -l in {lang} rendered no page header")


def on_terminal(argv, rows, key):
    """Runs argv on a pseudo-terminal of `rows` rows, answers the first prompt with `key`, and
    returns what the screen showed and the exit status."""
    term = PtyRun(argv, rows)
    try:
        shown = term.read_until(b"--More--")
        if shown.endswith(b"--More--"):
            term.send(key)
        shown += term.read_to_end()
        status = term.wait()
    finally:
        term.close()
    return shown.decode(errors="replace"), status


# 2. Each example is dt's real output in the sample tree, up to the sample's path and the
# free space, which belong to the machine the manual was written on.
def test_examples(rendered, dt, scratch):
    lines = rendered.splitlines()
    for options, real in sample_reports(dt, scratch, "C:\\tmp\\sample\\WORK").items():
        check_example(lines, " ".join(["$ dt", *options, "."]), real, "the manual")


@pytest.fixture
def work(scratch):
    return make_sample(scratch)


# 3. What the manual says about each diagnostic and exit status, against dt.
DIAGNOSTICS = [
    # arguments ({work}: the sample tree), standard output, status, start of the first message line
    pytest.param(["-x", "{work}"], None, 1, "Invalid argument: ", id="unknown option"),
    pytest.param(["/no/such/dir"], None, 1, "Invalid start directory: ", id="missing directory"),
    pytest.param(["-s"], None, 1, "Invalid start directory: ", id="no directory"),
    pytest.param(["-s", "{work}"], "/dev/full", 1, "Write failure on standard output.  Aborting...",
                 id="full device"),
    pytest.param([], None, 1, " Usage ", id="no arguments"),
    pytest.param(["-s", "{work}"], None, 0, None, id="a good run"),
]


@pytest.mark.parametrize("argv, out, status, message", DIAGNOSTICS)
def test_diagnostics(rendered, dt, work, argv, out, status, message):
    argv = [a.format(work=work) for a in argv]
    section = rendered[rendered.index("\nDIAGNOSTICS\n"):rendered.index("\nHOST MAPPING\n")]
    statuses = rendered[rendered.index("\nEXIT STATUS\n"):rendered.index("\nDIAGNOSTICS\n")]
    with open(out or os.devnull, "wb") as stdout:
        result = run([dt] + argv, stdout=stdout)
    if result.returncode != status:
        fail(f"dt {argv} exited {result.returncode}, the manual says {status}")
    if not re.search(rf"^ +{status} +\S", statuses, re.M):
        fail(f"EXIT STATUS does not list status {status}")
    err = result.stderr.decode()
    if message is None:
        return
    first = err.lstrip("\n").split("\n")[0]
    if not first.startswith(message):
        fail(f"dt {argv} says {first!r}, expected it to begin {message!r}")
    if message != " Usage " and message.strip() not in section:
        fail(f"DIAGNOSTICS does not explain {message.strip()!r}")


# 4. The redirected run's closing notice is the one the manual quotes.
def test_closing_notice(rendered, dt, work, scratch):
    with open(os.path.join(scratch, "report.txt"), "wb") as stdout:
        result = run([dt, "-s", work], stdout=stdout)
    notice = result.stderr.decode().rstrip("\r").split("\r")[-1].rstrip()
    if notice not in rendered:
        fail(f"the manual does not quote the closing notice {notice!r}")


# 5. A pipe closed before the report ends dt through SIGPIPE, as the manual says.
def test_closed_pipe(rendered, dt, work):
    statuses = rendered[rendered.index("\nEXIT STATUS\n"):rendered.index("\nDIAGNOSTICS\n")]
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = run([dt, "-s", work], stdout=write_end)
    finally:
        os.close(write_end)
    if result.returncode != -signal.SIGPIPE or "SIGPIPE" not in statuses:
        fail(f"dt into a closed pipe ended with {result.returncode}; the manual says SIGPIPE")


# 6. The pager's prompt is the one the manual quotes: q ends the run with status 0, and any
# other key lets the report go on to its end.
@pytest.mark.parametrize("key, finished", [(b"q", False), (b"x", True)], ids=["q", "x"])
def test_pager_prompt(rendered, dt, work, key, finished):
    paging = rendered[rendered.index("\n   Paging\n"):rendered.index("\n   Redirected output\n")]
    screen, status = on_terminal([dt, work], rows=5, key=key)
    if status != 0:
        fail(f"dt on a terminal answered with {key!r} exited {status}")
    prompt = "--More-- (q = Quit)"
    if prompt not in screen or prompt not in paging:
        fail(f"the pager's prompt is not the manual's {prompt!r}: {screen!r}")
    if ("Free space on drive" in screen) != finished:
        fail(f"after {key!r} at the prompt the report {'stopped' if finished else 'went on'}: {screen!r}")


# 7. The case rule's example: with Work, WORK and work side by side, "dt .../Work" walks
# WORK, the exact match of the upper-cased name; with Work alone, Work.
def test_case_rule_example(rendered):
    flat = " ".join(rendered.split())
    if "dt /home/me/Work walks /home/me/WORK, the exact match of WORK" not in flat:
        fail("HOST MAPPING does not give the Work/WORK/work example of the case rule")


@pytest.mark.parametrize("names, walked", [(("Work", "WORK", "work"), "WORK"), (("Work",), "Work")],
                         ids=["three spellings", "Work alone"])
def test_case_rule(dt, scratch, names, walked):
    home = os.path.join(scratch, "home")
    for kb, name in enumerate(names, 1):
        os.makedirs(os.path.join(home, name))
        with open(os.path.join(home, name, "f"), "wb") as f:
            f.write(b"x" * 1024 * kb)
    result = check([dt, "-s", os.path.join(home, "Work")])
    kb = names.index(walked) + 1
    if f" {kb} Kb " not in result.stdout.decode():
        fail(f"dt -s .../Work beside {names} did not walk {walked}: {result.stdout!r}")
