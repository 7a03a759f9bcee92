"""DT.COM's cases under DOSBox: a tree, a command line, and the exact records expected.

Each case's tree is built into its own FAT image, mounted as C:, so paths read as they do on
the simulated volume. `out` is the report after the banner, written with "\n" line ends; the
runner turns them into CR LF, as DOS writes them, and compares every byte. FREE stands for
the free-space line of the detailed report, whose figure the runner takes from the image
itself (mtools' count of free clusters), never from DT.

Standard error always goes to the screen under DOS, and so does the report when it is not
redirected: `screen` lists the last non-blank rows of the text screen after the run. With
`hook` set to an INT 21h function, `snaps` lists, for each of the first calls of it, the last
non-blank rows of the screen at that moment: the progress line as a directory is about to be
searched (4Eh), or the pager's prompt as the key is about to be read (07h). With `keys`, the
report goes to the screen and standard input comes from those bytes.

Left to the simulated platform, because DOSBox cannot show them:
  - the volume label entry (attribute 0x08 is skipped, 0x28 counts as a file): DOSBox's
    directory search never returns the label;
  - a start directory that is hidden or system: DOSBox refuses to search inside one, although
    its attributes can be read, so the walk would see an empty directory where DOS lists it;
  - a root as the start directory (C:\, C: or \): DOS keeps no directory entry for a root,
    so the existence test fails there and the run ends as a missing start directory.

The simulated platform's own golden cases run under DOSBox as well (sim_cases.py), except
those tagged "dosbox: no (reason)" there; the runner lists each of those with its reason.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import cases as sim  # noqa: E402  (the simulated platform's case notation)


def _dos_text(line):
    """A line of the simulated cases' notation as one character per DOS byte."""
    return sim.encode_cp437(line).decode("latin-1")


# The banner and the usage text are the simulated cases' own.
BANNER = "".join(_dos_text(line) + "\n" for line in sim.BANNER)
USAGE = [_dos_text(line) for line in sim.USAGE]
ARROW = "\xCD\x10"
FREE = object()


def detail(path, files, grouped_bytes):
    return " %s %s %d files occupying %s bytes\n" % (path, ARROW, files, grouped_bytes)


def kbytes(grouped_kb, path):
    return "%9s Kb %s %s\n" % (grouped_kb, ARROW, path)


def total(path, subdirs, grouped_bytes):
    return "\n Total space in %s and all %d subdirs = %s bytes\n\n" % (path, subdirs, grouped_bytes)



# C:\WORK holds two files of 1,000 and 2,500 bytes and DOCS, which holds one of 300.
WORKED = ["WORK/A 1000", "WORK/B 2500", "WORK/DOCS/C 300"]

# W holds A and B, in that order, and A holds A1: the records come out A1, A, B, W.
NESTED = ["W/A/A1/X.TXT 10", "W/A/Y.TXT 20", "W/B/Z.TXT 40", "W/B/Q.TXT 1", "W/TOP 5"]

# A directory with any bit besides 0x10 is one file of its entry's size (0 on FAT) and is not
# entered: what lies inside H is not counted.
ATTRIBUTES = [
    "W/H/IN.TXT 999", "W/H/ +h",
    "W/R/ +r",
    "W/S/ +s",
    "W/AR/ +a",
    "W/HF.TXT 7 +h",
    "W/SF.TXT 11 +s",
    "W/RF.TXT 13 +r",
    "W/P/IN.TXT 17",
]

ZERO = ["Z/EMPTY.1 0", "Z/EMPTY.2 0", "Z/ONE 1", "Z/NONE/", "Z/ZEROS/E.0 0"]

# The deepest tree DOS paths allow: a directory's search pattern ("\\*.*" behind its path)
# must fit 80 bytes, so C:\D\...\D can go 36 levels deep. The 37th level is named on
# standard error and not walked.
DEEP_LEVELS = 36
DEEP = ["/".join(["D"] * DEEP_LEVELS) + "/LEAF 9", "/".join(["D"] * (DEEP_LEVELS + 1)) + "/X 5"]


def deep_path(levels):
    return "C:\\" + "\\".join(["D"] * levels)


def deep_records():
    records = [detail(deep_path(DEEP_LEVELS), 1, "9")]
    records += [detail(deep_path(level), 0, "0") for level in range(DEEP_LEVELS - 1, 0, -1)]
    return records


# Fifty empty subdirectories: 53 records, more than two screens of 25 rows.
PAGED = ["MANY/D%02d/" % n for n in range(1, 51)]
PAGED_RECORDS = [detail("C:\\MANY\\D%02d" % n, 0, "0") for n in range(1, 51)]
PROMPT = "--More-- (q = Quit)"


def rows_of(records):
    """The screen rows that records fill, without the trailing line end's empty row."""
    return "".join(records).rstrip("\n").split("\n")


CASES = [
    # The worked example in its three forms.
    dict(name="worked detailed", tree=WORKED, args="C:\\WORK",
         out=[detail("C:\\WORK\\DOCS", 1, "300"), detail("C:\\WORK", 2, "3,500"),
              total("C:\\WORK", 1, "3,800"), FREE]),
    dict(name="worked summary", tree=WORKED, args="-s C:\\WORK",
         out=[kbytes("4", "C:\\WORK")]),
    dict(name="worked subdirectories", tree=WORKED, args="-d C:\\WORK",
         out=[kbytes("1", "C:\\WORK\\DOCS"), kbytes("4", "C:\\WORK")]),
    dict(name="lower-case path and option after it", tree=WORKED, args="c:\\work -D",
         out=[kbytes("1", "C:\\WORK\\DOCS"), kbytes("4", "C:\\WORK")]),
    dict(name="trailing backslash kept in the start directory's lines", tree=WORKED,
         args="C:\\WORK\\",
         out=[detail("C:\\WORK\\DOCS", 1, "300"), detail("C:\\WORK\\", 2, "3,500"),
              total("C:\\WORK\\", 1, "3,800"), FREE]),
    dict(name="relative path on the current drive", tree=WORKED, args="WORK",
         out=[detail("WORK\\DOCS", 1, "300"), detail("WORK", 2, "3,500"),
              total("WORK", 1, "3,800"), FREE]),
    dict(name="dot is the current directory", tree=WORKED, cd="\\WORK", args="-s .",
         out=[kbytes("4", "C:\\WORK")]),

    # Post-order: everything below a directory comes before it, siblings in search order.
    dict(name="nested post-order", tree=NESTED, args="C:\\W",
         out=[detail("C:\\W\\A\\A1", 1, "10"), detail("C:\\W\\A", 1, "20"),
              detail("C:\\W\\B", 2, "41"), detail("C:\\W", 1, "5"),
              total("C:\\W", 3, "76"), FREE]),
    dict(name="nested subdirectories", tree=NESTED, args="-d C:\\W",
         out=[kbytes("1", "C:\\W\\A"), kbytes("1", "C:\\W\\B"), kbytes("1", "C:\\W")]),

    # Directories carrying hidden, read-only, system or archive bits, and hidden, system and
    # read-only files: each one file.
    dict(name="attribute directories count as files", tree=ATTRIBUTES, args="C:\\W",
         out=[detail("C:\\W\\P", 1, "17"), detail("C:\\W", 7, "31"),
              total("C:\\W", 1, "48"), FREE]),

    dict(name="zero-length files", tree=ZERO, args="C:\\Z",
         out=[detail("C:\\Z\\NONE", 0, "0"), detail("C:\\Z\\ZEROS", 1, "0"),
              detail("C:\\Z", 3, "1"), total("C:\\Z", 2, "1"), FREE]),
    dict(name="zero-byte subdirectories", tree=ZERO, args="-d C:\\Z",
         out=[kbytes("0", "C:\\Z\\NONE"),
              kbytes("0", "C:\\Z\\ZEROS"), kbytes("1", "C:\\Z")]),

    # The free-space line of a fuller disk.
    dict(name="fuller disk", tree=["DATA/BIG/DATA.BIN 1000000", "DATA/SMALL.TXT 1234"],
         args="C:\\DATA",
         out=[detail("C:\\DATA\\BIG", 1, "1,000,000"), detail("C:\\DATA", 1, "1,234"),
              total("C:\\DATA", 1, "1,001,234"), FREE]),
    # DOS has no directory entry for a root, so the existence test refuses C:\ (the simulated
    # volume accepts it; the walk of a root is covered there).
    *[dict(name="root %s refused by the existence test" % root, tree=WORKED, args=root,
           status=1, out=[], screen=["Invalid start directory: " + root, ""] + USAGE)
      for root in ("C:\\", "C:", "\\")],

    # The stack holds the deepest tree that DOS paths allow.
    dict(name="deepest tree", tree=DEEP, args="C:\\D",
         out=deep_records() + [total("C:\\D", DEEP_LEVELS - 1, "9"), FREE],
         screen=["Path too long, not walked: " + deep_path(DEEP_LEVELS + 1),
                 "Done! Output re-directed."]),

    # The progress line on standard error as each directory is searched: a shorter path
    # blanks the tail of a longer one. The closing notice finally covers it.
    dict(name="redirected progress and notice", tree=["W/LONGNAME/F 1", "W/B/G 2"],
         args="C:\\W", hook=0x4E,
         out=[detail("C:\\W\\LONGNAME", 1, "1"), detail("C:\\W\\B", 1, "2"),
              detail("C:\\W", 0, "0"), total("C:\\W", 2, "3"), FREE],
         snaps=[["C:\\W"], ["C:\\W\\LONGNAME"], ["C:\\W\\B"]],
         screen=["Done! Output re-directed."]),

    # The pager: a full screen of banner and 21 records, then the prompt; one key goes on for
    # 23 more records, q at the next prompt ends the run at once with status 0.
    dict(name="pager continues, then quits", tree=PAGED, args="C:\\MANY", keys=b"xq", hook=0x07,
         snaps=[rows_of([BANNER] + PAGED_RECORDS[:21]) + [PROMPT],
                rows_of(PAGED_RECORDS[20:44]) + [PROMPT]],
         screen=rows_of(PAGED_RECORDS[20:44])),
    dict(name="pager quits on Q", tree=PAGED, args="-d C:\\MANY", keys=b"Q", hook=0x07,
         snaps=[rows_of([BANNER] + [kbytes("0", "C:\\MANY\\D%02d" % n) for n in range(1, 22)])
                + [PROMPT]],
         screen=rows_of([kbytes("0", "C:\\MANY\\D%02d" % n) for n in range(1, 22)])),

    # Failures: the banner alone on standard output, the message and usage on the screen.
    dict(name="no arguments", tree=WORKED, args="", status=1, out=[], screen=USAGE),
    dict(name="invalid option", tree=WORKED, args="-x C:\\WORK", status=1, out=[],
         screen=["Invalid argument: -x", ""] + USAGE),
    dict(name="missing start directory", tree=WORKED, args="C:\\NOPE", status=1, out=[],
         screen=["Invalid start directory: C:\\NOPE", ""] + USAGE),
]
