"""The two parsers that a runner for real DOS consumes: the tree a fixture builds and the
bytes an expected block stands for."""

import pytest

import cases
import fixture


def test_indent_builds_the_tree_in_search_order():
    fix = fixture.parse(
        "current-drive D:\n"
        "drive C: free 1 2 3\n"
        "  A       10  0\n"
        "    A1    10  0\n"
        "      F   20  7\n"
        "    L     10  0  unsearchable\n"
        "  B.TXT   22  9   # a comment\n"
        "drive D: cwd \\X\n"
        "  X       10  0\n"
        "keys a 0x00 space\n"
        "stdout 0x0002\n")
    assert [(p, e.attrib, e.size, e.searchable) for p, e in fix.drives["C"].walk()] == [
        ("\\A", 0x10, 0, True), ("\\A\\A1", 0x10, 0, True), ("\\A\\A1\\F", 0x20, 7, True),
        ("\\A\\L", 0x10, 0, False), ("\\B.TXT", 0x22, 9, True)]
    assert fix.drives["C"].free_bytes == 6
    assert (fix.current_drive, fix.drives["D"].cwd) == ("D", "\\X")
    assert (fix.keys, fix.stdout) == (b"a\x00 ", 0x0002)


@pytest.mark.parametrize("text, message", [
    pytest.param("drive C:\n  A.TXT 20 1\n    B 10 0\n", "line 3: 'A.TXT' holds entries", id="file with entries"),
    pytest.param("drive C:\n  A 10 0\n      B 10 0\n", "line 3: entry indented deeper", id="indented too deep"),
    pytest.param("drive C:\n  a.txt 20 1\n", "line 2: 'a.txt' is no upper-case", id="lower-case name"),
    pytest.param("drive C:\n  A 20 4294967296\n", "line 2: bad value", id="size over 32 bits"),
    pytest.param("drive C: cwd \\NOPE\n", "line 1: cwd \\NOPE is no directory", id="cwd no directory"),
    pytest.param("drive D:\n", "current drive C: is not given", id="current drive missing"),
])
def test_malformed_fixtures_name_their_line(text, message):
    with pytest.raises(fixture.FixtureError, match=message.replace("\\", "\\\\")):
        fixture.parse(text)


@pytest.mark.parametrize("lines, data", [
    pytest.param(["a"], b"a\r\n", id="line"),
    pytest.param([""], b"\r\n", id="empty line"),
    pytest.param(["a\u240d", "b"], b"a\rb\r\n", id="lone CR"),
    pytest.param(["x:\u2423"], b"x: \r\n", id="visible space"),
    pytest.param(["end\u2404"], b"end", id="no line end"),
    pytest.param([" ═► ü"], b" \xcd\x10 \x81\r\n", id="CP437"),
    pytest.param(["@banner"], b"[D]ir         Version 1.2      Free software, no warranty.\r\n[T]ally\r\n\r\n",
                 id="banner"),
])
def test_marks(lines, data):
    assert cases.expected_bytes(lines) == data
    assert cases.expected_bytes(cases.show(data)) == data


CASE = "=== c\nargs: -s C:\\\nstatus: 0\n{fields}--- fixture\ndrive C:\n--- stdout\n--- stderr\n--- end\n"


def test_dosbox_fields_reach_each_run():
    (case,) = cases.parse_cases(CASE.format(fields="dosbox-snaps: 07\ndosbox-memory: least\n"))
    (run,) = case.runs()
    assert (run.dosbox_snaps, run.dosbox_memory, run.dosbox) == ("07", "least", None)
    (case,) = cases.parse_cases(CASE.format(fields=""))
    (run,) = case.runs()
    assert (run.dosbox_snaps, run.dosbox_memory) == (None, None)


@pytest.mark.parametrize("fields", ["dosbox-snaps: 21\n", "dosbox-memory: 64K\n"],
                         ids=["snaps", "memory"])
def test_unknown_dosbox_values_are_refused(fields):
    with pytest.raises(cases.CaseError, match="<cases>:4: dosbox-"):
        cases.parse_cases(CASE.format(fields=fields))
