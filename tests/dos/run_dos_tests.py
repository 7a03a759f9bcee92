#!/usr/bin/env python3
"""Runs DT.COM and the backend's probe under DOSBox and compares what they write, byte for byte.

    tests/dos/run_dos_tests.py [--root DIR] [-k SUBSTRING]

Builds DT.COM and the test tools first (make dos dos-tools). Exits 77, which ctest reports as
skipped, when dosbox, mtools or dosfstools are not installed.
"""

import argparse
import concurrent.futures
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dosbox  # noqa: E402
import dos_cases  # noqa: E402
import sim_cases  # noqa: E402

SKIP = 77


def group(n):
    return "{:,}".format(n)


# Expected texts are written with one character per byte ("\xCD\x10" is the CP437 arrow), so
# Latin-1 maps them to exactly those bytes and back.
def crlf(text):
    return text.replace("\n", "\r\n").encode("latin-1")


class Context:
    def __init__(self, root, scratch):
        self.root = root
        self.scratch = scratch
        out = os.path.join(root, "build", "dos")
        self.dt = os.path.join(out, "DT.COM")
        self.probe = os.path.join(out, "tools", "probe.COM")
        self.screen = os.path.join(out, "tools", "screen.COM")


def fresh(ctx, name):
    d = dosbox.scratch_dir(ctx.scratch, name)
    return d, os.path.join(d, "disk.img")


# --- the backend's probe -------------------------------------------------------------------

PROBE_TREE = ["LIST/A.TXT 1000", "LIST/HIDDEN/ +h", "LIST/EMPTY.DAT 0", "LIST/RO.TXT 5 +r"]


def probe_expected(free_bytes):
    lines = [
        "argv[0] [DT]",
        "argv[1] [c:\\list\\*.*]",
        "argv[2] [extra]",
        "[abc] [   ab] [ab   ] [ab] [xy]",
        "[-42] [-2147483648] [7] [-0042] [3   ] [4000000000]",
        "[-123456789] [4294967295] [    1,234 Kb] [beef] [BEEF] [%] [    12]",
        "[0] [4294967296] [10000000000] [18446744073709551615]",
        "[-9223372036854775808] [-1] [       1234567890123]",
        "arrow \xCD\x10 ok",
        "bounded 4 abcdef: 6 [abc] guard ###",
        "bounded 8 abcdefg: 7 [abcdefg] guard ###",
        "bounded 8 abcdefgh: 8 [abcdefg] guard ###",
        "bounded 1 abc: 3 [] guard ###",
        "bounded 0 abc: 3 [] guard ###",
        "heap reuse yes, calloc 0 0 0 0",
        "heap full yes, whole again yes, huge refused",
        "strings ababcd 1 1 0 1 \\b \\c 0 0",
        # FAT search order is creation order; the attribute bytes are the image's own.
        "entry 10 0 .",
        "entry 10 0 ..",
        "entry 20 1000 A.TXT",
        "entry 12 0 HIDDEN",
        "entry 20 0 EMPTY.DAT",
        "entry 21 5 RO.TXT",
        "find none 0",
        "drive C dir 1 [LIST] tiny 0",
        "exists 1 0 1",
        # A 1.44 MB FAT12 floppy has 512-byte sectors, one per cluster.
        "free C 1 %d 512 1" % (free_bytes // 512),
        "free Y 0",
        "char device 0 rows 24 progress 1",
        "stream",
        "printf 5",
    ]
    return crlf("".join(line + "\n" for line in lines))


def run_probe(ctx):
    scratch, image = fresh(ctx, "probe")
    dosbox.build_image(image, PROBE_TREE, os.path.join(scratch, "staging"))
    free_bytes = dosbox.image_free_bytes(image)
    result = dosbox.run(scratch, {"C": image},
                        ["cd \\LIST", "E:\\PROBE.COM c:\\list\\*.* extra>E:\\OUT.TXT"],
                        {"PROBE.COM": ctx.probe})
    problems = []
    if result.status != 3:
        problems.append("ERRORLEVEL %r, expected 3" % result.status)
    got = result.read("OUT.TXT")
    want = probe_expected(free_bytes)
    if got != want:
        problems.append(diff(want, got))
    return problems


# --- DT.COM's cases -------------------------------------------------------------------------

def expected_stdout(ctx, case, free_bytes):
    text = dos_cases.BANNER
    for record in case["out"]:
        if record is dos_cases.FREE:
            record = " Free space on drive C: = %s bytes\n" % group(free_bytes)
        text += record
    return crlf(text)


def on_screen(lines, cursor_row=True):
    """The rows that `lines` take on the screen, long ones wrapped as the console does; the
    cursor stands on the row after them, or at the end of the last (a prompt's) when
    `cursor_row` is false."""
    return dosbox.play(crlf("\n".join(lines) + ("\n" if cursor_row else "")))


def run_case(ctx, case):
    scratch, image = fresh(ctx, case["name"])
    dosbox.build_image(image, case["tree"], os.path.join(scratch, "staging"))
    free_bytes = dosbox.image_free_bytes(image)
    commands = []
    if "cd" in case:
        commands.append("cd " + case["cd"])
    if "hook" in case:
        commands.append("E:\\SCREEN.COM HOOK %02X" % case["hook"])
    console = "keys" in case
    if console:
        commands.append("E:\\DT.COM %s<E:\\KEYS.TXT" % case["args"])
    else:
        commands.append("E:\\DT.COM %s>E:\\OUT.TXT" % case["args"])
    after = []
    if "screen" in case:
        after.append("E:\\SCREEN.COM DUMP E:\\SCREEN.TXT")
    if "snaps" in case:
        after.append("E:\\SCREEN.COM SNAPS E:\\SNAPS.TXT")
    result = dosbox.run(scratch, {"C": image}, commands, {"DT.COM": ctx.dt, "SCREEN.COM": ctx.screen},
                        files={"KEYS.TXT": case.get("keys", b"")}, after=after)

    problems = []
    status = case.get("status", 0)
    if result.status != status:
        problems.append("ERRORLEVEL %r, expected %d" % (result.status, status))
    if not console:
        got = result.read("OUT.TXT")
        want = expected_stdout(ctx, case, free_bytes)
        if got != want:
            problems.append(diff(want, got))
    if "screen" in case:
        problems += dosbox.screen_problems("screen after the run", result.read("SCREEN.TXT"),
                                           on_screen(case["screen"]))
    if "snaps" in case:
        snaps = result.read("SNAPS.TXT")
        size = dosbox.SCREEN_ROWS * (dosbox.SCREEN_COLUMNS + 2)
        if snaps is None or len(snaps) != size * len(case["snaps"]):
            problems.append("expected %d screen copies, got %s bytes of them"
                            % (len(case["snaps"]), None if snaps is None else len(snaps)))
        else:
            for i, want_rows in enumerate(case["snaps"]):
                what = "screen at call %d of INT 21h AH=%02Xh" % (i + 1, case["hook"])
                problems += dosbox.screen_problems(what, snaps[i * size:(i + 1) * size],
                                                   on_screen(want_rows, cursor_row=False))
    return problems


def diff(want, got):
    if got is None:
        return "no output file"
    want_lines = want.split(b"\r\n")
    got_lines = got.split(b"\r\n")
    out = ["output differs (expected / got):"]
    for i in range(max(len(want_lines), len(got_lines))):
        w = want_lines[i] if i < len(want_lines) else None
        g = got_lines[i] if i < len(got_lines) else None
        mark = "  " if w == g else "!!"
        out.append("%s %-45r %r" % (mark, w, g))
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    parser.add_argument("-k", default="", help="run only cases whose name holds this")
    args = parser.parse_args()

    missing = dosbox.missing_tools()
    if missing:
        print("skipped: DOSBox tests need dosbox, mtools and dosfstools; not installed: "
              + " ".join(missing))
        return SKIP

    subprocess.run(["make", "-s", "--no-print-directory", "-f", "src/platform/dos/dos.mk",
                    "dos", "dos-tools"], cwd=args.root, check=True)

    with tempfile.TemporaryDirectory(prefix="dt-dosbox.") as scratch:
        ctx = Context(args.root, scratch)
        jobs = [("probe: freestanding library and DOS services", run_probe, ())]
        for case in dos_cases.CASES:
            jobs.append(("DT " + case["name"], run_case, (case,)))
        skipped = []
        try:
            sim_runs = sim_cases.runs()
        except Exception as e:  # the simulated cases could not be read: say so, run the rest
            sim_runs = []
            jobs.append(("sim cases", lambda ctx, e=e: ["cannot read them: %r" % e], ()))
        for name, run in sim_runs:
            reason = sim_cases.not_shown(run)
            if reason is not None:
                skipped.append(("sim " + name, reason))
            else:
                jobs.append(("sim " + name, sim_cases.check, (name, run)))
        jobs = [j for j in jobs if args.k in j[0]]
        skipped = [s for s in skipped if args.k in s[0]]
        passed = failed = 0
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            futures = [(name, pool.submit(fn, ctx, *fargs)) for name, fn, fargs in jobs]
            for name, fut in futures:
                try:
                    problems = fut.result()
                except Exception as e:  # a harness failure is a failed case, not a crash
                    problems = ["harness error: %r" % e]
                if problems:
                    failed += 1
                    print("FAIL %s" % name)
                    for p in problems:
                        print("  " + p.replace("\n", "\n  "))
                else:
                    passed += 1
                    print("ok   %s" % name)
    # Cases that only the simulated platform can show are listed, not hidden.
    for name, reason in skipped:
        print("skip %s: not under DOSBox (%s)" % (name, reason))
    print("%d passed, %d failed, %d skipped" % (passed, failed, len(skipped)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
