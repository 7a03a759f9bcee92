# The host suite: dt and dt-serial on real temporary trees. The programs come from the
# fixtures of tests/conftest.py (dt, dt_serial, build); the helpers from harness.py and
# pty_run.py next to this file.
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

from harness import TempTrees  # noqa: E402


@pytest.fixture
def temp_dir():
    """Makes fresh temporary directories (`temp_dir(prefix=..., in_memory=...)`), each
    removed when the test ends, however it ends."""
    trees = TempTrees()
    yield trees.new
    trees.close()
