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


@pytest.fixture(scope="session")
def programs(dt, dt_serial):
    """Both programs by label (limits_support.PROGRAMS): every run of one is a run of the
    other too, and the two must agree."""
    return {"dt": dt, "dt-serial": dt_serial}


@pytest.fixture(scope="session")
def fault_shim(build):
    """The test-only LD_PRELOAD module that makes chosen calls fail on chosen threads, as this
    build's tests/host folder holds it (the CMake target dt_fault_shim)."""
    path = os.path.join(build.dir, "tests", "host", "dt_fault_shim.so")
    if not os.path.isfile(path):
        pytest.fail(f"{path} is not built (cmake --build {build.dir} --target dt_fault_shim)",
                    pytrace=False)
    return path
