"""Fixture files of the simulated DOS machine: drives, trees and console state.

The one parser of the format: it checks every rule, and dt-sim reads only the flat machine
file that machine_text() makes of the result. Importable on its own, so that a runner for
real DOS can build disk images from the trees:

    import fixture
    fix = fixture.parse(text)            # or fixture.load(path)
    for path, entry in fix.drives["C"].walk():
        ...                              # path like "\\WORK\\DOCS", entry.attrib, entry.size
    fixture.machine_text(fix)            # what dt-sim reads

    python3 fixture.py FIXTURE > MACHINE  # the same from the command line

The format is described in README.md next to this file.
"""

import sys

from dataclasses import dataclass, field

NAMED_KEYS = {"space": 0x20, "enter": 0x0D, "esc": 0x1B}
BAD_NAME_CHARS = set('\\/:*?"<>|+=;,[]')


class FixtureError(ValueError):
    pass


@dataclass
class Entry:
    name: str
    attrib: int
    size: int
    searchable: bool = True
    children: list = field(default_factory=list)

    @property
    def is_dir(self):
        return bool(self.attrib & 0x10)


@dataclass
class Drive:
    letter: str
    avail_clusters: int = 0
    bytes_per_sector: int = 0
    sectors_per_cluster: int = 0
    cwd: str = "\\"  # from the root, e.g. "\\WORK"
    entries: list = field(default_factory=list)

    @property
    def free_bytes(self):
        return self.avail_clusters * self.bytes_per_sector * self.sectors_per_cluster

    def walk(self):
        """Every entry with its path from the root ("\\NAME\\..."), parents before children,
        siblings in search order."""
        def visit(prefix, entries):
            for e in entries:
                path = prefix + "\\" + e.name
                yield path, e
                yield from visit(path, e.children)
        yield from visit("", self.entries)


@dataclass
class Fixture:
    drives: dict = field(default_factory=dict)  # letter -> Drive
    current_drive: str = "C"
    stdout: int = 0x80D3
    bios_rows_byte: int = 24
    root_exists: bool = False
    trailing_backslash_exists: bool = False
    stdout_room: int = None  # bytes the disk behind stdout takes before it is full
    keys: bytes = b""


def _number(text, limit):
    if text[:2] in ("0x", "0X") and len(text) > 2:
        digits, base = text[2:], 16
    else:
        digits, base = text, 10
    allowed = "0123456789abcdefABCDEF" if base == 16 else "0123456789"
    if not digits or any(c not in allowed for c in digits):
        raise ValueError(text)
    value = int(digits, base)
    if value > limit:
        raise ValueError(text)
    return value


def _drive(text):
    if len(text) == 2 and text[1] == ":":
        text = text[0]
    if len(text) != 1 or not text.isalpha() or not text.isascii():
        raise ValueError(text)
    return text.upper()


def _flag(text):
    if text not in ("yes", "no"):
        raise ValueError(text)
    return text == "yes"


EMPTY_NAME = '""'


def valid_dos_name(name):
    base, dot, ext = name.partition(".")
    if not base or len(base) > 8 or len(ext) > 3 or (dot and not ext) or "." in ext:
        return False
    return all(" " < c <= "~" and not ("a" <= c <= "z") and c not in BAD_NAME_CHARS for c in name)


def _tokens(text):
    out = []
    for tok in text.split(" "):
        if not tok:
            continue
        if tok.startswith("#"):
            break
        out.append(tok)
    return out


def parse(text, source="<fixture>"):
    """Parses fixture text into a Fixture; raises FixtureError naming the line."""
    fix = Fixture()
    drive = None
    open_dirs = []
    cwd_lines = []
    lineno = 0

    def fail(problem):
        where = f"line {lineno}: " if lineno else ""
        raise FixtureError(f"{source}: {where}{problem}")

    for lineno, raw in enumerate(text.split("\n"), 1):
        line = raw[:-1] if raw.endswith("\r") else raw
        if "\t" in line:
            fail("tab in fixture; indent with spaces")
        indent = len(line) - len(line.lstrip(" "))
        toks = _tokens(line)
        if not toks:
            continue
        try:
            if indent == 0:
                drive = None
                key = toks[0]
                if key == "drive":
                    if len(toks) < 2:
                        fail("drive needs a letter")
                    letter = _drive(toks[1])
                    if letter in fix.drives:
                        fail(f"drive {toks[1]} given twice")
                    drive = fix.drives[letter] = Drive(letter)
                    open_dirs = []
                    i = 2
                    while i < len(toks):
                        if toks[i] == "free" and i + 3 < len(toks):
                            drive.avail_clusters, drive.bytes_per_sector, drive.sectors_per_cluster = (
                                _number(t, 0xFFFF) for t in toks[i + 1:i + 4])
                            i += 4
                        elif toks[i] == "cwd" and i + 1 < len(toks):
                            drive.cwd = toks[i + 1]
                            cwd_lines.append((lineno, drive))
                            i += 2
                        else:
                            fail(f"drive line: expected 'free A B C' or 'cwd \\PATH', got '{toks[i]}'")
                elif key == "keys":
                    keys = bytearray()
                    for t in toks[1:]:
                        if t in NAMED_KEYS:
                            keys.append(NAMED_KEYS[t])
                        elif len(t) == 1:
                            keys += t.encode("latin-1")
                        elif t.startswith("0x"):
                            keys.append(_number(t, 0xFF))
                        else:
                            fail(f"bad key '{t}' (a character, 0xNN, space, enter or esc)")
                    fix.keys = bytes(keys)
                else:
                    if len(toks) != 2:
                        fail(f"'{key}' takes one value")
                    value = toks[1]
                    if key == "current-drive":
                        fix.current_drive = _drive(value)
                    elif key == "stdout":
                        fix.stdout = _number(value, 0xFFFF)
                    elif key == "bios-rows-byte":
                        fix.bios_rows_byte = _number(value, 0xFF)
                    elif key == "stdout-room":
                        fix.stdout_room = _number(value, 0xFFFFFFFF)
                    elif key == "root-exists":
                        fix.root_exists = _flag(value)
                    elif key == "trailing-backslash-exists":
                        fix.trailing_backslash_exists = _flag(value)
                    else:
                        fail(f"unknown setting '{key}'")
                continue

            if drive is None:
                fail("entry outside a drive")
            if indent % 2:
                fail("indent by two spaces per level")
            depth = indent // 2 - 1
            if depth > len(open_dirs):
                fail("entry indented deeper than under a directory")
            if not 3 <= len(toks) <= 4:
                fail("entry: NAME ATTR SIZE [unsearchable]")
            # '""' is an entry whose name DOS returns empty: a damaged one of eleven blanks.
            name = "" if toks[0] == EMPTY_NAME else toks[0]
            if name and not valid_dos_name(name):
                fail(f"'{name}' is no upper-case DOS 8.3 name")
            if not 1 <= len(toks[1]) <= 2:
                fail(f"attribute is a hex byte, got '{toks[1]}'")
            entry = Entry(name, _number("0x" + toks[1], 0xFF), _number(toks[2], 0xFFFFFFFF))
            if len(toks) == 4:
                if toks[3] != "unsearchable":
                    fail(f"unknown entry mark '{toks[3]}'")
                if not entry.is_dir:
                    fail("only a directory can be unsearchable")
                entry.searchable = False
            siblings = drive.entries
            if depth > 0:
                parent = open_dirs[depth - 1]
                if not parent.is_dir:
                    fail(f"'{parent.name}' holds entries but is no directory")
                siblings = parent.children
            if any(s.name == name for s in siblings):
                fail(f"'{name}' given twice in one directory")
            siblings.append(entry)
            del open_dirs[depth:]
            open_dirs.append(entry)
        except ValueError as err:
            if isinstance(err, FixtureError):
                raise
            fail(f"bad value '{err}'")

    lineno = 0
    if fix.current_drive not in fix.drives:
        fail(f"current drive {fix.current_drive}: is not given")
    for lineno, drv in cwd_lines:
        names = [n for n in drv.cwd.replace("/", "\\").split("\\")[1:] if n]
        if not drv.cwd.startswith(("\\", "/")) or not all(valid_dos_name(n) for n in names):
            fail("cwd is written plainly from the root: \\PATH in upper case")
        level = drv.entries
        for n in names:
            match = [e for e in level if e.name == n and e.is_dir]
            if not match:
                fail(f"cwd {drv.cwd} is no directory")
            level = match[0].children
        drv.cwd = "\\" + "\\".join(names)
    return fix


def load(path):
    with open(path, encoding="utf-8") as f:
        return parse(f.read(), str(path))


# What a FAT image under DOSBox cannot reproduce. A case whose fixture has any of these must
# carry a "dosbox: no (...)" tag; the sim runner checks that it does.
FAT16_LIMIT = 2 * 1024 ** 3
DOS_DIR_PATH_LIMIT = 64  # characters after "C:", leading backslash included


def dosbox_limits(fix):
    """Reasons why a DOSBox run could not show this fixture, as short texts; empty if none."""
    reasons = []
    for drv in fix.drives.values():
        total = 0
        for path, e in drv.walk():
            total += e.size
            if e.attrib & 0x08:
                reasons.append(f"volume label {path} is never returned by DOSBox")
            if not e.searchable:
                reasons.append(f"{path} cannot be made unsearchable on a FAT image")
            if not e.name:
                reasons.append(f"{path} has an empty name, which mtools cannot give")
            if e.is_dir and e.size:
                reasons.append(f"directory {path} has a size; FAT directory entries have none")
            if e.is_dir and len(path) > DOS_DIR_PATH_LIMIT:
                reasons.append(f"{path} is deeper than DOS paths go")
        if total > FAT16_LIMIT:
            reasons.append(f"drive {drv.letter}: holds more than a FAT16 image can")
    if fix.stdout_room is not None:
        reasons.append("a disk that fills up while DT writes is not set up under DOSBox")
    if fix.stdout not in (0x80D3, 0x0002):
        reasons.append(f"stdout device word {fix.stdout:#06x} is neither the console nor a file")
    if fix.stdout & 0x80 and fix.bios_rows_byte != 24:
        reasons.append(f"DOSBox's screen has 25 rows, not {fix.bios_rows_byte + 1}")
    return reasons


def machine_text(fix):
    """The machine file that dt-sim reads: one item a line, numbers in decimal, entries
    numbered from 0 in file order with their parent's number (-1 for a root), parents first
    (src/platform/sim/machine_file.cpp reads it)."""
    lines = ["dt-sim machine",
             f"current-drive {ord(fix.current_drive) - ord('A')}",
             f"stdout {fix.stdout}",
             f"bios-rows-byte {fix.bios_rows_byte}",
             f"root-exists {int(fix.root_exists)}",
             f"trailing-backslash-exists {int(fix.trailing_backslash_exists)}",
             f"stdout-room {-1 if fix.stdout_room is None else fix.stdout_room}",
             "keys" + "".join(f" {k}" for k in fix.keys)]
    numbers = {}  # path from the root of a drive -> entry number
    for drv in fix.drives.values():
        d = ord(drv.letter) - ord("A")
        lines.append(f"drive {d} {drv.avail_clusters} {drv.bytes_per_sector} {drv.sectors_per_cluster}")
        for path, e in drv.walk():
            parent = numbers.get((d, path.rpartition("\\")[0]), -1)
            numbers[(d, path)] = len(numbers)
            lines.append(f"entry {d} {parent} {e.name or EMPTY_NAME} {e.attrib} {e.size} {int(e.searchable)}")
        if drv.cwd != "\\":
            lines.append(f"cwd {d} {numbers[(d, drv.cwd)]} {drv.cwd[1:]}")
    return "".join(line + "\n" for line in lines)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: fixture.py FIXTURE > MACHINE   (the machine file dt-sim reads)")
    try:
        sys.stdout.write(machine_text(load(sys.argv[1])))
    except FixtureError as err:
        sys.exit(str(err))
