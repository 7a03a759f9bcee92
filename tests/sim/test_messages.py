"""The golden cases speak with the failure table's one voice: every message line that a case
expects on standard error is one of the texts of messages.py, the one copy that every suite
checks DT's messages against.

    python3 -m pytest -q tests/sim/test_messages.py
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cases  # noqa: E402
import messages  # noqa: E402

FORMS = messages.line_forms()
USAGE_LINES = set(cases.USAGE)


def message_lines(case):
    """The expected standard error lines that are messages: not a progress text (ending in a
    lone CR), not the usage text, not blank, and not dt-sim's own word on a bad case."""
    for line in case.stderr_lines:
        text = line.rstrip(cases.END_MARK)
        if line == "@usage" or text in USAGE_LINES or not text.strip() or text.startswith("dt-sim: "):
            continue
        if text.endswith(cases.CR_MARK) and not text.startswith(messages.NOTICE_TEXT):
            continue
        yield text.replace(cases.CR_MARK, "\r").replace(cases.SPACE_MARK, " ").rstrip("\r")


CASES = [(path.name, case) for path in cases.all_case_files() for case in cases.load_cases(path)]


@pytest.mark.parametrize("case", [c for _, c in CASES], ids=[f"{f}: {c.name}" for f, c in CASES])
def test_each_message_is_a_text_of_the_table(case):
    unknown = [line for line in message_lines(case) if not any(f.fullmatch(line) for f in FORMS)]
    assert unknown == []


def test_the_forms_know_a_message_from_a_near_miss():
    assert any(f.fullmatch("Directory not readable, counted as empty: C:\\X") for f in FORMS)
    assert not any(f.fullmatch("Directory unreadable, counted as empty: C:\\X") for f in FORMS)
