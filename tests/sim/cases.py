"""Golden case files: a fixture, DT's arguments, and the exact bytes DT must write.

    import cases
    for case in cases.load_cases("cases/forms.cases"):
        for run in case.runs():      # one run per "vary:" line, or one
            run.name, run.fixture    # fixture.Fixture, run.fixture_text its text
            run.args                 # list of argument texts after "DT"
            run.stdout, run.stderr   # expected bytes as DOS writes them (CR LF line ends)
            run.status, run.dosbox   # exit status; None or the reason DOSBox cannot show it
            run.dosbox_snaps         # DOSBox only: the INT 21h function at whose first calls
                                     #   the screen is copied ("4E", "07"), "none", or None
            run.dosbox_memory        # DOSBox only: None, or "least" (DT gets the least block
                                     #   of memory it accepts)

The format is described in README.md next to this file.
"""

from dataclasses import dataclass, field
from pathlib import Path

import fixture

HERE = Path(__file__).resolve().parent
FIXTURE_DIR = HERE / "fixtures"

CR_MARK = "\u240d"  # ␍: a carriage return; at the end of a line, one without a line feed
END_MARK = "\u2404"  # ␄ at the end of a line: the stream ends there, with no line end
SPACE_MARK = "\u2423"  # ␣: a space that must stay visible, as at the end of a line

BANNER = [
    "[D]ir         Version 1.2      Free software, no warranty.",
    "[T]ally",
    "",
]
USAGE = [
    " Usage ═► DT [-s|-d] <dir_path>",
    "",
    "      -s = Summary of <dir_path> only, in Kbytes (1024 bytes)",
    "      -d = Summary of <dir_path> and immediate sub-directories, in Kbytes",
    "",
    " The figures returned using -d or -s are the total Kbytes for each named",
    " directory and the sum of all of its sub-directories.",
    "",
    " If no argument is specified, DT will return the traditional detailed summary",
    " of <dir_path> and all sub-directories where the figures represent the total",
    " bytes in that directory only, similar to previous versions.",
]
MACROS = {"@banner": BANNER, "@usage": USAGE}

# The INT 21h functions at whose first calls a DOSBox run can copy the screen: a directory
# search (the progress line before it) and the key read (the pager's prompt before it).
DOSBOX_SNAPS = ("4E", "07", "none")


class CaseError(ValueError):
    pass


def encode_cp437(text):
    """Text as DOS bytes: CP437, with "►" as 0x10 (the right-pointing triangle of CP437
    that Python's codec keeps as a control code) and the CR mark as 0x0D."""
    out = bytearray()
    for ch in text:
        if ch == CR_MARK:
            out.append(0x0D)
        elif ch == SPACE_MARK:
            out.append(0x20)
        elif ch == "►":
            out.append(0x10)
        else:
            out += ch.encode("cp437")
    return bytes(out)


def expected_bytes(lines):
    """The bytes a block of expected lines stands for: each line ends in CR LF, as DOS
    writes "\\n", unless it ends in the CR mark (a lone CR) or the end mark (nothing)."""
    out = bytearray()
    for line in lines:
        if line in MACROS:
            out += expected_bytes(MACROS[line])
            continue
        if line.endswith(END_MARK):
            out += encode_cp437(line[:-1])
            continue
        out += encode_cp437(line)
        if not line.endswith(CR_MARK):
            out += b"\r\n"
    return bytes(out)


def show(data):
    """Bytes written by DT in the notation of the case files, one list item per line, for
    diffs. What the notation cannot say is shown as <LF> or <xNN>."""
    def close(cur):
        text = "".join(cur)
        stripped = text.rstrip(" ")
        return stripped + SPACE_MARK * (len(text) - len(stripped))

    lines, cur, i = [], [], 0
    while i < len(data):
        b = data[i]
        if data[i:i + 2] == b"\r\n":
            lines.append(close(cur))
            cur, i = [], i + 2
            continue
        if b == 0x0D:
            cur.append(CR_MARK)
            lines.append("".join(cur))
            cur = []
        elif b == 0x0A:
            cur.append("<LF>")
            lines.append(close(cur))
            cur = []
        elif b == 0x10:
            cur.append("►")
        elif b < 0x20 or b == 0x7F:
            cur.append(f"<x{b:02X}>")
        else:
            cur.append(bytes([b]).decode("cp437"))
        i += 1
    if cur:
        lines.append("".join(cur) + END_MARK)
    return lines


@dataclass
class Run:
    name: str
    source: str
    fixture_text: str
    fixture: "fixture.Fixture"
    args: list
    stdout: bytes
    stderr: bytes
    status: int
    dosbox: str = None  # None, or why DOSBox cannot show this run
    # Checks that only a real DOS machine makes; the simulated platform ignores them.
    dosbox_snaps: str = None
    dosbox_memory: str = None


@dataclass
class Case:
    name: str
    source: str  # file:line of the case header
    fixture_name: str = None
    fixture_lines: list = field(default_factory=list)
    args: list = field(default_factory=list)
    status: int = None
    dosbox: str = None
    dosbox_snaps: str = None
    dosbox_memory: str = None
    variants: list = field(default_factory=list)
    stdout_lines: list = None
    stderr_lines: list = None

    def fixture_text(self, variant=None):
        text = ""
        if self.fixture_name:
            text = (FIXTURE_DIR / (self.fixture_name + ".fix")).read_text(encoding="utf-8")
            if not text.endswith("\n"):
                text += "\n"
        text += "".join(line + "\n" for line in self.fixture_lines)
        if variant is not None:
            text += variant + "\n"
        return text

    def runs(self):
        variants = self.variants or [None]
        out = []
        for v in variants:
            text = self.fixture_text(v)
            name = self.name if v is None else f"{self.name} [{v}]"
            fix = fixture.parse(text, f"{self.source} ({name})")
            out.append(Run(name, self.source, text, fix, list(self.args),
                           expected_bytes(self.stdout_lines), expected_bytes(self.stderr_lines),
                           self.status, self.dosbox, self.dosbox_snaps, self.dosbox_memory))
        return out


def parse_cases(text, source="<cases>"):
    cases, case, block = [], None, None
    for lineno, line in enumerate(text.split("\n"), 1):
        where = f"{source}:{lineno}"
        if line.startswith("=== "):
            if case is not None:
                raise CaseError(f"{where}: case '{case.name}' not closed with '--- end'")
            case, block = Case(line[4:].strip(), where), None
            continue
        if case is None:
            if line.strip() and not line.startswith("#"):
                raise CaseError(f"{where}: text outside a case (comments start with '#')")
            continue
        if line.startswith("--- "):
            kind = line[4:].strip()
            if kind == "end":
                if case.stdout_lines is None or case.stderr_lines is None or case.status is None:
                    raise CaseError(f"{case.source}: case '{case.name}' needs status, stdout and stderr")
                cases.append(case)
                case, block = None, None
            elif kind == "fixture":
                block = case.fixture_lines
            elif kind in ("stdout", "stderr"):
                block = []
                setattr(case, kind + "_lines", block)
            else:
                raise CaseError(f"{where}: unknown block '{kind}'")
            continue
        if block is not None:
            # Editors drop trailing spaces, so expected text may not end in one.
            if block is not case.fixture_lines and line.endswith(" "):
                raise CaseError(f"{where}: trailing space; end the line with {CR_MARK} or drop it")
            block.append(line)
            continue
        if not line.strip() or line.startswith("#"):
            continue
        key, sep, value = line.partition(":")
        value = value.strip()
        if not sep:
            raise CaseError(f"{where}: expected 'key: value'")
        if key == "fixture":
            case.fixture_name = value
        elif key == "args":
            case.args = value.split()
        elif key == "status":
            case.status = int(value)
        elif key == "dosbox":
            if not value.startswith("no (") or not value.endswith(")"):
                raise CaseError(f"{where}: write 'dosbox: no (reason)'")
            case.dosbox = value[4:-1]
        elif key == "dosbox-snaps":
            if value not in DOSBOX_SNAPS:
                raise CaseError(f"{where}: dosbox-snaps is one of {', '.join(DOSBOX_SNAPS)}")
            case.dosbox_snaps = value
        elif key == "dosbox-memory":
            if value != "least":
                raise CaseError(f"{where}: dosbox-memory is least or absent")
            case.dosbox_memory = value
        elif key == "vary":
            case.variants.append(value)
        else:
            raise CaseError(f"{where}: unknown key '{key}'")
    if case is not None:
        raise CaseError(f"{source}: case '{case.name}' not closed with '--- end'")
    return cases


def load_cases(path):
    path = Path(path)
    try:
        rel = path.resolve().relative_to(HERE)
    except ValueError:
        rel = path
    return parse_cases(path.read_text(encoding="utf-8"), str(rel))


def all_case_files():
    return sorted((HERE / "cases").glob("*.cases"))
