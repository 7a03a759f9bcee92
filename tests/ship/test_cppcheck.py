"""cppcheck over every source file in src/, with no finding at warning level or above. The core
is checked once with each backend's platform_types.h, since that header sizes its buffers; a
finding that is justified carries an inline suppression and a comment at its line."""
import glob
import os

import pytest

from shiptest import need_tools, run

CORE_DIRS = ["run", "walk", "report"]
OPTIONS = ["--enable=warning,performance,portability", "--error-exitcode=1", "--inline-suppr",
           "--std=c++20", "--language=c++", "--quiet", "--template={file}:{line}: {severity} {id}: {message}"]


@pytest.fixture(scope="module")
def cppcheck():
    (path,) = need_tools("cppcheck")
    return path


def sources(directory):
    return sorted(f for ext in ("c", "cpp") for f in glob.glob(os.path.join(directory, "**", f"*.{ext}"),
                                                               recursive=True))


def cppcheck_run(cppcheck, include_dirs, files):
    return run([cppcheck, *OPTIONS, *[f"-I{d}" for d in include_dirs], *files])


def test_the_gate_can_fail(cppcheck, scratch):
    # A plain out-of-bounds write is an error to this setup.
    probe = os.path.join(scratch, "probe.cpp")
    with open(probe, "w") as f:
        f.write("int probe() { char buf[4]; buf[4] = 0; return buf[0]; }\n")
    assert cppcheck_run(cppcheck, [], [probe]).returncode != 0, \
        "cppcheck with these options does not fail on an out-of-bounds write"


def test_no_findings(cppcheck, build):
    src = os.path.join(build.source, "src")
    core = [f for d in CORE_DIRS for f in sources(os.path.join(src, d))]
    shared = sorted(glob.glob(os.path.join(src, "platform", "*.c*")))
    backends = sorted(d for d in glob.glob(os.path.join(src, "platform", "*"))
                      if os.path.isfile(os.path.join(d, "platform_types.h")))
    checked = set()
    findings = []
    # The code the host and Windows backends share is checked with each of them.
    common = os.path.join(src, "platform", "shared")
    for backend in backends:
        files = core + shared + sources(backend)
        includes = [os.path.join(src, d) for d in CORE_DIRS] + [os.path.join(src, "platform"), backend]
        if os.path.basename(backend) in ("posix", "windows"):
            files += sources(common)
            includes.append(common)
        # A freestanding backend brings its own C library headers; its build searches them too.
        if os.path.isdir(os.path.join(backend, "include")):
            includes.append(os.path.join(backend, "include"))
        result = cppcheck_run(cppcheck, includes, files)
        checked.update(files)
        if result.returncode != 0 or result.stderr.strip():
            findings.append(f"with {os.path.basename(backend)}/platform_types.h:\n{result.stderr.decode()}")
    assert not findings, "cppcheck findings\n" + "\n".join(findings)
    unchecked = sorted(set(sources(src)) - checked)
    assert not unchecked, f"sources that no backend's check covers: {unchecked}"
