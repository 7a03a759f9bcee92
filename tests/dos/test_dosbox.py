"""DT.COM and the backend's probe under DOSBox, what they write compared byte for byte: the
probe of the backend, and the checks of machine.py (long current directories, small memory
blocks). The golden cases run under DOSBox in test_cases.py."""

import os

import pytest

import dosbox
import machine


# Expected texts are written with one character per byte ("\xCD\x10" is the CP437 arrow), so
# Latin-1 maps them to exactly those bytes and back.
def crlf(text):
    return text.replace("\n", "\r\n").encode("latin-1")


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


def no_problems(problems):
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)


def test_probe(dos_ctx):
    """The freestanding library and the DOS services, through the backend's probe."""
    ctx = dos_ctx
    scratch = dosbox.scratch_dir(ctx.scratch, "probe")
    image = os.path.join(scratch, "disk.img")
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
    no_problems(problems)


def test_current_directories(dos_ctx):
    """Current directories of 63 to 77 characters."""
    no_problems(machine.check_current_directories(dos_ctx))


def test_memory_block(dos_ctx):
    """A memory block too small, and just large enough."""
    no_problems(machine.check_memory(dos_ctx))
