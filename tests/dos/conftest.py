# The DOS suite: DT.COM and its test tools from the build's dos/ folder (--dos-dir), under
# DOSBox on FAT images and mounted folders. Every test that needs DOSBox is skipped where
# dosbox, mtools or dosfstools are missing.
import os
import shutil
import sys
import tempfile

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import dosbox  # noqa: E402


@pytest.fixture(scope="session")
def dos_ctx(build):
    """The DOSBox context of the session: DT.COM and the tools, and a scratch folder for
    every run, removed at the end."""
    missing = dosbox.missing_tools()
    if missing:
        pytest.skip("DOSBox tests need dosbox, mtools and dosfstools; not installed: "
                    + " ".join(missing))
    scratch = tempfile.mkdtemp(prefix="dt-dosbox.")
    ctx = dosbox.Context(build.dos_dir, scratch)
    try:
        for program in ctx.programs():
            if not os.path.isfile(program):
                pytest.fail(f"{program} is not built (the build makes it)", pytrace=False)
        yield ctx
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
