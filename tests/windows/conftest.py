# The Windows suite: dt.exe under Wine on real host trees. The suite cross-builds dt.exe with
# cmake/mingw-w64-x86_64.cmake into windows/ of the build directory (where make windows-dist
# finds it too), with the probes and a template Wine prefix beside it; each run of pytest
# works in a copy of the template with a wineserver of its own, so that runs side by side
# (the ctest entries) never share one. Skipped where Wine or MinGW-w64 is missing, except
# under CI, which installs both.
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
for folder in (HERE, os.path.join(HERE, "..", "host")):
    if folder not in sys.path:
        sys.path.insert(0, folder)

from wine import Wine, build_lock, new_prefix, prepare, remove_prefix, require_wine  # noqa: E402


def pytest_addoption(parser):
    # Given by the ctest entries, whose setup entry (windows.setup) has just built dt.exe and
    # the probes and made the template: each entry then only checks they are there.
    parser.getgroup("dt").addoption("--wine-prepared", action="store_true",
                                    help="dt.exe, the probes and the template prefix are up to date")


class WineSuite:
    """dt.exe and the probes as built, the template prefix, and this run's own prefix and
    Wine that runs them."""

    def __init__(self, build, refresh):
        self.source = build.source
        self.make_build = build.dir
        self.build = os.path.join(build.dir, "windows")
        self.exe, self.probes = prepare(self.source, self.build, build.cmake, refresh)
        self.wine = Wine(new_prefix(self.build))

    def new_prefix(self, owner=None):
        return new_prefix(self.build, owner)

    def build_lock(self):
        return build_lock(self.build)


@pytest.fixture(scope="session")
def wine_suite(build, pytestconfig):
    require_wine()
    suite = WineSuite(build, refresh=not pytestconfig.getoption("--wine-prepared"))
    try:
        suite.wine.start(suite.exe)
        yield suite
    finally:
        suite.wine.stop()
        remove_prefix(suite.wine.prefix)


@pytest.fixture(scope="session")
def wine(wine_suite):
    return wine_suite.wine


@pytest.fixture(scope="session")
def exe(wine_suite):
    return wine_suite.exe


@pytest.fixture(scope="session")
def probes(wine_suite):
    """The Windows backend's probes, each linked with a caller of its own."""
    return wine_suite.probes
