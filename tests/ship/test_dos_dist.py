"""The DOS distribution: DT.TXT becomes code page 437 with CR LF line ends and says what DT
does, and the archive holds DT.COM and that DT.TXT."""
import argparse
import os
import sys
import zipfile

sys.path.insert(0, os.path.dirname(__file__))
from shiptest import check, check_example, fail, need_tools, run, sample_reports, scratch, skip  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("what", choices=("text", "zip"))
parser.add_argument("--source", required=True)
parser.add_argument("--dt", help="the host dt, whose usage text and reports DT.TXT must show")
args = parser.parse_args()
if args.dt:
    args.dt = os.path.abspath(args.dt)
script = os.path.join(args.source, "tools", "dos-dist.sh")
text_source = os.path.join(args.source, "doc", "DT.TXT")
with open(text_source, encoding="utf-8") as f:
    source = f.read()


def dos_bytes_to_text(raw):
    # Code page 437 shows byte 0x10 as the triangle of the arrow.
    return raw.decode("cp437").replace("\x10", "\u25ba")


with scratch() as tmp:
    converted = os.path.join(tmp, "DT.TXT")
    check(["sh", script, "text", text_source, converted])
    with open(converted, "rb") as f:
        raw = f.read()

    if args.what == "text":
        # CR LF after every line, the last included, and no other CR or LF.
        if not raw.endswith(b"\r\n") or raw.count(b"\n") != raw.count(b"\r\n") \
                or raw.count(b"\r") != raw.count(b"\r\n"):
            fail("DT.TXT does not end every line, and only lines, with CR LF")
        # Every character survives: the code page 437 text reads back as the source.
        if dos_bytes_to_text(raw) != source.replace("\n", "\r\n"):
            fail("DT.TXT in code page 437 does not read back as doc/DT.TXT")
        if b"\xcd\x10" not in raw:
            fail("DT.TXT has no arrow in its code page 437 form (bytes CD 10)")
        # An 80-column DOS screen wraps a line of 80 and more, leaving a blank row after it.
        for n, line in enumerate(source.split("\n"), 1):
            if len(line) > 79:
                fail(f"doc/DT.TXT line {n} has {len(line)} characters, more than 79")

        # The usage text is DT's own, line for line.
        usage = run([args.dt]).stderr.decode()
        if usage.rstrip("\n") not in source:
            fail(f"doc/DT.TXT does not quote dt's usage text:\n{usage}")
        # The examples are DT's real reports, the tree shown as C:\WORK.
        doc_lines = source.split("\n")
        for options, real in sample_reports(args.dt, tmp, "C:\\WORK").items():
            check_example(doc_lines, " ".join(["C:\\>DT", *options, "C:\\WORK"]), real, "DT.TXT")

        # A character that code page 437 lacks fails the conversion instead of vanishing.
        bad = os.path.join(tmp, "bad.txt")
        with open(bad, "w", encoding="utf-8") as f:
            f.write("price \u20ac 5\n")
        if run(["sh", script, "text", bad, os.path.join(tmp, "bad.out")]).returncode == 0:
            fail("a character outside code page 437 converted without an error")
        print("DT.TXT: code page 437, CR LF, usage and examples as DT prints them")
    else:
        # make dos-dist itself, into a build folder of its own: it builds DT.COM (make dos)
        # and then the archive next to it.
        need_tools("make")
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        build = os.path.join(tmp, "build")
        if run(["make", "-C", args.source, "-n", "dos", f"BUILD={build}"], env=env).returncode != 0:
            skip("this tree cannot build DT.COM: make has no dos target")
        check(["make", "-s", "-C", args.source, "dos-dist", f"BUILD={build}"], env=env)
        com = os.path.join(build, "dos", "DT.COM")
        archive = os.path.join(build, "dos", "dt-dos.zip")
        with zipfile.ZipFile(archive) as z:
            if z.testzip() is not None:
                fail(f"dt-dos.zip has a damaged member: {z.testzip()}")
            if sorted(z.namelist()) != ["DT.COM", "DT.TXT"]:
                fail(f"dt-dos.zip holds {z.namelist()}")
            with open(com, "rb") as f:
                if z.read("DT.COM") != f.read():
                    fail("DT.COM in the archive is not the one make dos built")
            if z.read("DT.TXT") != raw:
                fail("DT.TXT in the archive is not the converted doc/DT.TXT")
        print("make dos-dist: dt-dos.zip holds DT.COM and DT.TXT")
