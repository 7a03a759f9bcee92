"""The DOS distribution: DT.TXT becomes code page 437 with CR LF line ends and says what DT
does, and the archive holds DT.COM and that DT.TXT."""
import os
import tempfile
import zipfile

import pytest

from shiptest import check, check_example, fail, need_tools, run, sample_reports, skip


def dos_bytes_to_text(raw):
    # Code page 437 shows byte 0x10 as the triangle of the arrow.
    return raw.decode("cp437").replace("\x10", "\u25ba")


@pytest.fixture(scope="module")
def dist(build):
    """The dos-dist script, doc/DT.TXT's text, and the bytes the script makes of it."""
    script = os.path.join(build.source, "tools", "dos-dist.sh")
    text_source = os.path.join(build.source, "doc", "DT.TXT")
    with open(text_source, encoding="utf-8") as f:
        source = f.read()
    with tempfile.TemporaryDirectory(prefix="dt-ship-") as tmp:
        converted = os.path.join(tmp, "DT.TXT")
        check(["sh", script, "text", text_source, converted])
        with open(converted, "rb") as f:
            raw = f.read()
    return script, source, raw


def test_text_line_ends(dist):
    # CR LF after every line, the last included, and no other CR or LF.
    _, _, raw = dist
    if not raw.endswith(b"\r\n") or raw.count(b"\n") != raw.count(b"\r\n") \
            or raw.count(b"\r") != raw.count(b"\r\n"):
        fail("DT.TXT does not end every line, and only lines, with CR LF")


def test_text_reads_back(dist):
    # Every character survives: the code page 437 text reads back as the source.
    _, source, raw = dist
    if dos_bytes_to_text(raw) != source.replace("\n", "\r\n"):
        fail("DT.TXT in code page 437 does not read back as doc/DT.TXT")
    if b"\xcd\x10" not in raw:
        fail("DT.TXT has no arrow in its code page 437 form (bytes CD 10)")


def test_text_width(dist):
    # An 80-column DOS screen wraps a line of 80 and more, leaving a blank row after it.
    _, source, _ = dist
    for n, line in enumerate(source.split("\n"), 1):
        if len(line) > 79:
            fail(f"doc/DT.TXT line {n} has {len(line)} characters, more than 79")


def test_text_quotes_usage(dist, dt):
    # The usage text is DT's own, line for line.
    _, source, _ = dist
    usage = run([dt]).stderr.decode()
    if usage.rstrip("\n") not in source:
        fail(f"doc/DT.TXT does not quote dt's usage text:\n{usage}")


def test_text_examples(dist, dt, scratch):
    # The examples are DT's real reports, the tree shown as C:\WORK.
    _, source, _ = dist
    doc_lines = source.split("\n")
    for options, real in sample_reports(dt, scratch, "C:\\WORK").items():
        check_example(doc_lines, " ".join(["C:\\>DT", *options, "C:\\WORK"]), real, "DT.TXT")


def test_text_refuses_what_cp437_lacks(dist, scratch):
    # A character that code page 437 lacks fails the conversion instead of vanishing.
    script, _, _ = dist
    bad = os.path.join(scratch, "bad.txt")
    with open(bad, "w", encoding="utf-8") as f:
        f.write("price \u20ac 5\n")
    if run(["sh", script, "text", bad, os.path.join(scratch, "bad.out")]).returncode == 0:
        fail("a character outside code page 437 converted without an error")


def test_make_dos_dist(dist, build, scratch):
    # make dos-dist itself, into a build folder of its own: it builds DT.COM (make dos) and
    # then the archive next to it.
    _, _, raw = dist
    need_tools("make")
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    out = os.path.join(scratch, "build")
    if run(["make", "-C", build.source, "-n", "dos", f"BUILD={out}"], env=env).returncode != 0:
        skip("this tree cannot build DT.COM: make has no dos target")
    check(["make", "-s", "-C", build.source, "dos-dist", f"BUILD={out}"], env=env)
    com = os.path.join(out, "dos", "DT.COM")
    archive = os.path.join(out, "dos", "dt-dos.zip")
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
