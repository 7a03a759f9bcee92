"""The manual page: it formats without a single warning on every device man uses, its
examples are what dt really prints, and its diagnostics and exit statuses are dt's own."""
import argparse
import os
import re
import shutil
import signal
import sys

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "host"))
from shiptest import check, check_example, fail, need_tools, run, sample_reports, scratch  # noqa: E402
from pty_run import PtyRun  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--source", required=True)
parser.add_argument("--dt", required=True)
args = parser.parse_args()
args.dt = os.path.abspath(args.dt)
page = os.path.join(args.source, "doc", "dt.1")
(groff,) = need_tools("groff")

# 1. Every warning category on, on the terminal devices man picks by locale and on PostScript.
for device in ("utf8", "ascii", "latin1", "ps"):
    result = run([groff, "-man", "-ww", "-z", f"-T{device}", page])
    if result.returncode != 0 or result.stderr:
        fail(f"groff -T{device} warns:\n{result.stderr.decode(errors='replace')}")

# man itself, as a reader runs it, when man-db is there.
if shutil.which("man"):
    for lang in ("C.UTF-8", "C"):
        env = dict(os.environ, MANWIDTH="80", LANG=lang, LC_ALL=lang, MAN_KEEP_FORMATTING="")
        result = run(["man", "--warnings", "-l", page], env=env)
        if result.returncode != 0 or result.stderr:
            fail(f"man -l in {lang} warns:\n{result.stderr.decode(errors='replace')}")
        if b"DT(1)" not in result.stdout:
            fail(f"man -l in {lang} rendered no page header")

# The page as plain text, wide enough that no example line is broken.
rendered = check([groff, "-man", "-Tutf8", "-P-cbou", "-rLL=160n", page]).stdout.decode()
lines = rendered.splitlines()


def on_terminal(argv, rows, key):
    """Runs argv on a pseudo-terminal of `rows` rows, answers the first prompt with `key`, and
    returns what the screen showed and the exit status."""
    run = PtyRun(argv, rows)
    try:
        shown = run.read_until(b"--More--")
        if shown.endswith(b"--More--"):
            run.send(key)
        shown += run.read_to_end()
        status = run.wait()
    finally:
        run.close()
    return shown.decode(errors="replace"), status


# 2. Each example is dt's real output in the sample tree, up to the sample's path and the
# free space, which belong to the machine the manual was written on.
with scratch() as tmp:
    for options, real in sample_reports(args.dt, tmp, "C:\\tmp\\sample\\WORK").items():
        check_example(lines, " ".join(["$ dt", *options, "."]), real, "the manual")
    work = os.path.join(tmp, "WORK")

    # 3. What the manual says about each diagnostic and exit status, against dt.
    section = rendered[rendered.index("\nDIAGNOSTICS\n"):rendered.index("\nHOST MAPPING\n")]
    statuses = rendered[rendered.index("\nEXIT STATUS\n"):rendered.index("\nDIAGNOSTICS\n")]
    cases = [
        # arguments, standard output, status, start of the first message line
        (["-x", work], None, 1, "Invalid argument: "),
        (["/no/such/dir"], None, 1, "Invalid start directory: "),
        (["-s"], None, 1, "Invalid start directory: "),
        (["-s", work], "/dev/full", 1, "Write failure on standard output.  Aborting..."),
        ([], None, 1, " Usage "),
        (["-s", work], None, 0, None),
    ]
    for argv, out, status, message in cases:
        with open(out or os.devnull, "wb") as stdout:
            result = run([args.dt] + argv, stdout=stdout)
        if result.returncode != status:
            fail(f"dt {argv} exited {result.returncode}, the manual says {status}")
        if not re.search(rf"^ +{status} +\S", statuses, re.M):
            fail(f"EXIT STATUS does not list status {status}")
        err = result.stderr.decode()
        if message is None:
            continue
        first = err.lstrip("\n").split("\n")[0]
        if not first.startswith(message):
            fail(f"dt {argv} says {first!r}, expected it to begin {message!r}")
        if message != " Usage " and message.strip() not in section:
            fail(f"DIAGNOSTICS does not explain {message.strip()!r}")

    # 4. The redirected run's closing notice is the one the manual quotes.
    with open(os.path.join(tmp, "report.txt"), "wb") as stdout:
        result = run([args.dt, "-s", work], stdout=stdout)
    notice = result.stderr.decode().rstrip("\r").split("\r")[-1].rstrip()
    if notice not in rendered:
        fail(f"the manual does not quote the closing notice {notice!r}")

    # 5. A pipe closed before the report ends dt through SIGPIPE, as the manual says.
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = run([args.dt, "-s", work], stdout=write_end)
    finally:
        os.close(write_end)
    if result.returncode != -signal.SIGPIPE or "SIGPIPE" not in statuses:
        fail(f"dt into a closed pipe ended with {result.returncode}; the manual says SIGPIPE")

    # 6. The pager's prompt is the one the manual quotes: q ends the run with status 0, and
    # any other key lets the report go on to its end.
    paging = rendered[rendered.index("\n   Paging\n"):rendered.index("\n   Redirected output\n")]
    for key, finished in ((b"q", False), (b"x", True)):
        screen, status = on_terminal([args.dt, work], rows=5, key=key)
        if status != 0:
            fail(f"dt on a terminal answered with {key!r} exited {status}")
        prompt = "--More-- (q = Quit)"
        if prompt not in screen or prompt not in paging:
            fail(f"the pager's prompt is not the manual's {prompt!r}: {screen!r}")
        if ("Free space on drive" in screen) != finished:
            fail(f"after {key!r} at the prompt the report {'stopped' if finished else 'went on'}: {screen!r}")

    # 7. The case rule's example: with Work, WORK and work side by side, "dt .../Work" walks
    # WORK, the exact match of the upper-cased name; with Work alone, Work.
    flat = " ".join(rendered.split())
    if "dt /home/me/Work walks /home/me/WORK, the exact match of WORK" not in flat:
        fail("HOST MAPPING does not give the Work/WORK/work example of the case rule")
    home = os.path.join(tmp, "home")
    for names, walked in ((("Work", "WORK", "work"), "WORK"), (("Work",), "Work")):
        shutil.rmtree(home, ignore_errors=True)
        for kb, name in enumerate(names, 1):
            os.makedirs(os.path.join(home, name))
            with open(os.path.join(home, name, "f"), "wb") as f:
                f.write(b"x" * 1024 * kb)
        result = check([args.dt, "-s", os.path.join(home, "Work")])
        kb = names.index(walked) + 1
        if f" {kb} Kb " not in result.stdout.decode():
            fail(f"dt -s .../Work beside {names} did not walk {walked}: {result.stdout!r}")

print("manual page: clean, examples and diagnostics match dt")
