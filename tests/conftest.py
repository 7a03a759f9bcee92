# What every suite shares: where the build under test is, the programs in it, and soft checks.
#
# The build directory is --build-dir, else $DT_BUILD, else build/ of the source tree; each
# program can also be named on its own (--dt, --dt-serial, --dt-sim, --dos-dir). ctest passes
# them all explicitly, so a hand run and a ctest run of the same build test the same programs.
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The golden cases' parser (tests/sim/cases.py), which the sim and DOS suites share.
sys.path.insert(0, os.path.join(SOURCE, "tests", "sim"))


def pytest_addoption(parser):
    group = parser.getgroup("dt", "the build under test")
    group.addoption("--build-dir", default=None,
                    help="the CMake build directory to test (default: $DT_BUILD, else build/)")
    group.addoption("--dt", default=None, help="the host program (default: BUILD/dt)")
    group.addoption("--dt-serial", default=None, help="dt without read-ahead (default: BUILD/dt-serial)")
    group.addoption("--dt-sim", default=None, help="the simulated platform (default: BUILD/dt-sim)")
    group.addoption("--dos-dir", default=None,
                    help="the folder of DT.COM and its test tools (default: BUILD/dos)")
    group.addoption("--case-file", action="append", default=[],
                    help="only the golden cases of tests/sim/cases/NAME.cases (repeatable)")
    group.addoption("--leak-probe", default=None,
                    help="the sanitizer build's leaking library (default: found in BUILD)")
    # ctest reads one status as "skipped"; a run in which nothing ran or everything was
    # skipped ends with it, so that a suite whose tools are missing shows as skipped there.
    group.addoption("--all-skipped-status", type=int, default=None, help=argparse.SUPPRESS)
    # The entry of a split file that takes what no group selected may well select nothing.
    group.addoption("--no-tests-ok", action="store_true", help=argparse.SUPPRESS)


class Build:
    """The build under test: its directory, its programs and what its CMake cache records."""

    def __init__(self, config):
        opt = config.getoption
        self.source = SOURCE
        self.dir = os.path.abspath(opt("--build-dir") or os.environ.get("DT_BUILD") or
                                   os.path.join(SOURCE, "build"))
        self.cache = {}
        try:
            with open(os.path.join(self.dir, "CMakeCache.txt"), encoding="utf-8") as f:
                for line in f:
                    m = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
                    if m:
                        self.cache[m.group(1)] = m.group(2)
        except OSError:
            pass
        self.dt = os.path.abspath(opt("--dt") or os.path.join(self.dir, "dt"))
        self.dt_serial = os.path.abspath(opt("--dt-serial") or os.path.join(self.dir, "dt-serial"))
        self.dt_sim = os.path.abspath(opt("--dt-sim") or os.path.join(self.dir, "dt-sim"))
        self.dos_dir = os.path.abspath(opt("--dos-dir") or os.path.join(self.dir, "dos"))
        self.leak_probe = opt("--leak-probe") or os.path.join(self.dir, "tests", "ship",
                                                              "libdt-leak-probe.so")
        self.cmake = self.cache.get("CMAKE_COMMAND", "cmake")
        self.cpack = self.cache.get("CMAKE_CPACK_COMMAND", "cpack")
        self.objdump = self.cache.get("CMAKE_OBJDUMP") or "objdump"
        self.version = self.cache.get("CMAKE_PROJECT_VERSION", "")
        self.sanitized = self.cache.get("DT_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE", "YES")
        self.sanitizer_reports = os.path.join(self.dir, "sanitizer-reports")

    def program(self, path):
        """`path` if it is built; fails the test that asked for it otherwise."""
        if not os.access(path, os.X_OK):
            pytest.fail(f"{path} is not built (build {self.dir}, or point --build-dir elsewhere)",
                        pytrace=False)
        return path


@pytest.fixture(scope="session")
def build(pytestconfig):
    return Build(pytestconfig)


@pytest.fixture(scope="session")
def dt(build):
    return build.program(build.dt)


@pytest.fixture(scope="session")
def dt_serial(build):
    return build.program(build.dt_serial)


@pytest.fixture(scope="session")
def dt_sim(build):
    return build.program(build.dt_sim)


@pytest.fixture
def scratch():
    """A fresh temporary folder for one test, removed when it ends, however it ends."""
    path = tempfile.mkdtemp(prefix="dt-test-")
    yield path
    # Modes first, so that a folder a test locked never blocks the removal.
    subprocess.run(["chmod", "-R", "u+rwx", path], stderr=subprocess.DEVNULL)
    shutil.rmtree(path, ignore_errors=True)


def pytest_generate_tests(metafunc):
    """A test that takes `golden_run` runs once per run of the golden cases
    (tests/sim/cases/*.cases, or the files --case-file names), with the id "file: case"."""
    if "golden_run" not in metafunc.fixturenames:
        return
    import cases
    wanted = metafunc.config.getoption("--case-file")
    files = cases.all_case_files()
    if wanted:
        known = {path.stem: path for path in files}
        unknown = [name for name in wanted if name not in known]
        if unknown:
            raise pytest.UsageError(f"--case-file: no tests/sim/cases/{unknown[0]}.cases")
        files = [known[name] for name in wanted]
    runs = [(f"{path.stem}: {run.name}", run) for path in files
            for case in cases.load_cases(path) for run in case.runs()]
    metafunc.parametrize("golden_run", [run for _, run in runs], ids=[name for name, _ in runs])


class Checks:
    """Checks that go on after a failure, so that one run shows every way a case went wrong:
    the test fails at its end, listing each failed check with what was found."""

    def __init__(self):
        self.failures = []

    def check(self, name, ok, detail=""):
        if not ok:
            text = f"FAIL {name}"
            if detail:
                text += "".join(f"\n     {line}" for line in str(detail).splitlines())
            self.failures.append(text)
        return bool(ok)

    def equal(self, name, got, want):
        return self.check(name, got == want, f"got:  {got!r}\nwant: {want!r}")

    def report(self):
        return f"{len(self.failures)} check(s) failed:\n" + "\n".join(self.failures)


@pytest.fixture
def checks():
    return Checks()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    soft = getattr(item, "funcargs", {}).get("checks")
    if report.when != "call" or not isinstance(soft, Checks) or not soft.failures:
        return
    if report.passed:
        report.outcome = "failed"
        report.longrepr = soft.report()
    else:
        report.sections.append(("soft checks", soft.report()))


def pytest_sessionfinish(session, exitstatus):
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and session.config.getoption("--no-tests-ok"):
        session.exitstatus = pytest.ExitCode.OK
        return
    status = session.config.getoption("--all-skipped-status")
    if status is None:
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    stats = reporter.stats if reporter else {}
    ran = sum(len(stats.get(k, ())) for k in ("passed", "failed", "error", "xfailed", "xpassed"))
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED or (exitstatus == pytest.ExitCode.OK
                                                            and not ran):
        session.exitstatus = status
