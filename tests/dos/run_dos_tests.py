#!/usr/bin/env python3
"""Runs DT.COM and the backend's probe under DOSBox and compares what they write, byte for byte:
the probe of the backend, the checks of machine.py (long current directories, small memory
blocks), and every case of tests/sim/cases that DOSBox can show (sim_cases.py).

    tests/dos/run_dos_tests.py [--dos BUILD/dos] [-k SUBSTRING]

Takes DT.COM and the test tools from the dos/ folder of a build directory (build/dos unless
told), which the build makes; it writes nothing outside its own temporary folder. Exits 77,
which ctest reports as skipped, when dosbox, mtools or dosfstools are not installed.
"""

import argparse
import concurrent.futures
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dosbox  # noqa: E402
import machine  # noqa: E402
import sim_cases  # noqa: E402

SKIP = 77


# Expected texts are written with one character per byte ("\xCD\x10" is the CP437 arrow), so
# Latin-1 maps them to exactly those bytes and back.
def crlf(text):
    return text.replace("\n", "\r\n").encode("latin-1")


class Context:
    def __init__(self, out, scratch):
        self.scratch = scratch
        self.dt = os.path.join(out, "DT.COM")
        self.elf = os.path.join(out, "DT.elf")
        self.probe = os.path.join(out, "tools", "probe.COM")
        self.screen = os.path.join(out, "tools", "screen.COM")
        self.block = os.path.join(out, "tools", "block.COM")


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
        "[abc] [   ab] [ab   ] [    1,234 Kb] [   ] [long] [%]",
        "[-42] [-32768] [7] [4000000000] [  -3] [3   ]",
        "[-123456789] [-2147483648] [4294967295] [0]",
        "[0] [4294967296] [10000000000] [18446744073709551615]",
        "[-9223372036854775808] [-1] [       1234567890123]",
        "arrow \xCD\x10 ok",
        "bounded 4 abcdef: 6 [abc] guard ###",
        "bounded 8 abcdefg: 7 [abcdefg] guard ###",
        "bounded 8 abcdefgh: 8 [abcdefg] guard ###",
        "bounded 1 abc: 3 [] guard ###",
        "bounded 0 abc: 3 [] guard ###",
        # The heap holds 4096 bytes: sixteen blocks of 256.
        "heap reuse yes, zeroed 0, next 20",
        "heap full yes after 16, whole again yes, huge refused refused, empty null",
        "strings abc xxxx 3 0 1 1 0 1 1",
        # FAT search order is creation order; the attribute bytes are the image's own.
        "entry 16 0 .",
        "entry 16 0 ..",
        "entry 32 1000 A.TXT",
        "entry 18 0 HIDDEN",
        "entry 32 0 EMPTY.DAT",
        "entry 33 5 RO.TXT",
        "trouble 0 [C:\\NOSUCH]",
        "find none 0",
        "drive C dir 1 [LIST] tiny 0",
        # A directory 0x10, a hidden one 0x12, a file 0x20 (its archive bit).
        "attributes 1 16 0 1 18 1 32",
        # Relative patterns are resolved against the current directory, \\LIST.
        "full C:\\*.* 1 6",
        "full HIDDEN\\*.* 1 18",
        "full ..\\LIST\\.\\*.* 1 11",
        # A 1.44 MB FAT12 floppy has 512-byte sectors, one per cluster.
        "free C 1 %d 512 1" % (free_bytes // 512),
        "free Y 0",
        "char device 0 rows 24 progress 1",
        "nested 1 1",
        "search order fault",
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
    parser.add_argument("--dos", default=os.path.join(os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))), "build", "dos"),
        help="the build's dos/ folder, which holds DT.COM and tools/")
    parser.add_argument("-k", default="", help="run only cases whose name holds this")
    args = parser.parse_args()

    missing = dosbox.missing_tools()
    if missing:
        print("skipped: DOSBox tests need dosbox, mtools and dosfstools; not installed: "
              + " ".join(missing))
        return SKIP

    for program in ("DT.COM", "tools/probe.COM", "tools/screen.COM", "tools/block.COM"):
        if not os.path.isfile(os.path.join(args.dos, program)):
            print("FAIL: %s is not built (the build makes it)" % os.path.join(args.dos, program))
            return 1

    with tempfile.TemporaryDirectory(prefix="dt-dosbox.") as scratch:
        ctx = Context(args.dos, scratch)
        jobs = [("probe: freestanding library and DOS services", run_probe, ()),
                ("current directories of 63 to 77 characters", machine.check_current_directories, ()),
                ("a memory block too small, and just large enough", machine.check_memory, ())]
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
