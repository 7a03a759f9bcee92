# The Windows suite: dt.exe under Wine on real host trees. The suite cross-builds dt.exe with
# cmake/mingw-w64-x86_64.cmake into windows/ of the build directory (where make windows-dist
# finds it too) and keeps its Wine prefix there. Skipped where Wine or MinGW-w64 is missing,
# except under CI, which installs both.
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in (HERE, os.path.join(HERE, "..", "host")):
    if folder not in sys.path:
        sys.path.insert(0, folder)

from wine import Wine, build_exe, build_probes, missing_tools  # noqa: E402


class WineSuite:
    """dt.exe as built, the prefix's Wine that runs it, and where both live."""

    def __init__(self, build):
        self.source = build.source
        self.make_build = build.dir
        self.build = os.path.join(build.dir, "windows")
        self.exe = build_exe(self.source, self.build, build.cmake)
        self.wine = Wine(os.path.join(self.build, "wine-prefix"))


@pytest.fixture(scope="session")
def wine_suite(build):
    missing = missing_tools()
    if missing:
        # CI installs both, so there a skip would hide a broken install step.
        if os.environ.get("CI") == "true":
            pytest.fail(f"{missing}, and CI must run the Windows suite", pytrace=False)
        pytest.skip(f"{missing}; dt.exe is not built or tested")
    suite = WineSuite(build)
    suite.wine.start(suite.exe)
    try:
        yield suite
    finally:
        suite.wine.stop()


@pytest.fixture(scope="session")
def wine(wine_suite):
    return wine_suite.wine


@pytest.fixture(scope="session")
def exe(wine_suite):
    return wine_suite.exe


@pytest.fixture(scope="session")
def probes(wine_suite):
    """The Windows backend's probes, each linked with a caller of its own."""
    return build_probes(wine_suite.source, wine_suite.build, ["order_probe", "progress_probe", "key_probe"])
