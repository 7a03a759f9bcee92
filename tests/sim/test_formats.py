#!/usr/bin/env python3
"""The two parsers that a runner for real DOS consumes: the tree a fixture builds and the
bytes an expected block stands for."""

import unittest

import cases
import fixture


class FixtureTree(unittest.TestCase):
    def test_indent_builds_the_tree_in_search_order(self):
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
        self.assertEqual(
            [(p, e.attrib, e.size, e.searchable) for p, e in fix.drives["C"].walk()],
            [("\\A", 0x10, 0, True), ("\\A\\A1", 0x10, 0, True), ("\\A\\A1\\F", 0x20, 7, True),
             ("\\A\\L", 0x10, 0, False), ("\\B.TXT", 0x22, 9, True)])
        self.assertEqual(fix.drives["C"].free_bytes, 6)
        self.assertEqual((fix.current_drive, fix.drives["D"].cwd), ("D", "\\X"))
        self.assertEqual((fix.keys, fix.stdout), (b"a\x00 ", 0x0002))

    def test_malformed_fixtures_name_their_line(self):
        table = [
            ("drive C:\n  A.TXT 20 1\n    B 10 0\n", "line 3: 'A.TXT' holds entries"),
            ("drive C:\n  A 10 0\n      B 10 0\n", "line 3: entry indented deeper"),
            ("drive C:\n  a.txt 20 1\n", "line 2: 'a.txt' is no upper-case"),
            ("drive C:\n  A 20 4294967296\n", "line 2: bad value"),
            ("drive C: cwd \\NOPE\n", "line 1: cwd \\NOPE is no directory"),
            ("drive D:\n", "current drive C: is not given"),
        ]
        for text, message in table:
            with self.subTest(text=text):
                with self.assertRaisesRegex(fixture.FixtureError, message.replace("\\", "\\\\")):
                    fixture.parse(text)


class ExpectedBytes(unittest.TestCase):
    def test_marks(self):
        table = [
            (["a"], b"a\r\n"),
            ([""], b"\r\n"),
            (["a\u240d", "b"], b"a\rb\r\n"),
            (["x:\u2423"], b"x: \r\n"),
            (["end\u2404"], b"end"),
            ([" ═► ü"], b" \xcd\x10 \x81\r\n"),
            (["@banner"], b"[D]ir         Version 1.2      Free software, no warranty.\r\n[T]ally\r\n\r\n"),
        ]
        for lines, data in table:
            with self.subTest(lines=lines):
                self.assertEqual(cases.expected_bytes(lines), data)
                self.assertEqual(cases.expected_bytes(cases.show(data)), data)


class DosboxFields(unittest.TestCase):
    CASE = "=== c\nargs: -s C:\\\nstatus: 0\n{fields}--- fixture\ndrive C:\n--- stdout\n--- stderr\n--- end\n"

    def test_fields_reach_each_run(self):
        (case,) = cases.parse_cases(self.CASE.format(fields="dosbox-snaps: 07\ndosbox-memory: least\n"))
        (run,) = case.runs()
        self.assertEqual((run.dosbox_snaps, run.dosbox_memory, run.dosbox), ("07", "least", None))
        (case,) = cases.parse_cases(self.CASE.format(fields=""))
        (run,) = case.runs()
        self.assertEqual((run.dosbox_snaps, run.dosbox_memory), (None, None))

    def test_unknown_values_are_refused(self):
        for fields in ("dosbox-snaps: 21\n", "dosbox-memory: 64K\n"):
            with self.subTest(fields=fields):
                with self.assertRaisesRegex(cases.CaseError, "<cases>:4: dosbox-"):
                    cases.parse_cases(self.CASE.format(fields=fields))


if __name__ == "__main__":
    unittest.main()
