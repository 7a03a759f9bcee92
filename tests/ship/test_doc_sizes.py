"""The size of DT.COM as the documents state it: README.md and doc/DT.TXT give a bound rather
than a figure that goes stale with every change, and the built program keeps within it.

DT.COM comes from the build's dos/ folder.
"""

import os
import re

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "..")

# Where each document states the bound, as a pattern whose group is the bound in KB.
STATEMENTS = [
    ("README.md", r"DT\.COM is a tiny-model \.COM program of under (\d+) KB"),
    (os.path.join("doc", "DT.TXT"), r"the program of under (\d+) KB"),
]


@pytest.mark.parametrize("document, pattern", STATEMENTS, ids=[d for d, _ in STATEMENTS])
def test_dt_com_keeps_within_the_stated_size(build, document, pattern):
    dt_com = os.path.join(build.dos_dir, "DT.COM")
    with open(os.path.join(SOURCE, document), encoding="utf-8") as f:
        text = " ".join(f.read().split())
    found = re.findall(pattern, text)
    assert len(found) == 1, f"{document} does not state DT.COM's size as a bound once"
    # No exact byte count of DT.COM beside it, which would go stale.
    assert not re.search(r"DT\.COM[^.]{0,60}\b\d,\d{3} bytes", text), document
    if not os.path.isfile(dt_com):
        pytest.skip(f"{dt_com} is not built")
    assert os.path.getsize(dt_com) < int(found[0]) * 1024
