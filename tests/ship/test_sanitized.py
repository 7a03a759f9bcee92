"""In the sanitizer build, dt really carries AddressSanitizer and UBSan, and the options that
send their reports to the folder that make test-sanitize checks: a build that lost its flags
would pass every test without checking anything. And dt and dt-serial check leaks when they
exit, though their exit is _exit: a leak (from a preloaded library that leaks at start) fails
the run with the sanitizer's status and a report, where it would pass unseen otherwise.
Registered only in the sanitizer build (DT_SANITIZE)."""
import os

import pytest

from shiptest import check, fail, make_sample, need_tools, run

# The sanitizer's exit status for a finding (tools/sanitizer_defaults.cpp.in).
FINDING = 86


@pytest.fixture(scope="module")
def sanitized_build(build):
    if not build.sanitized:
        pytest.skip(f"{build.dir} is no sanitizer build (configure with -DDT_SANITIZE=ON)")
    return build


def test_dt_is_instrumented(sanitized_build, dt):
    (nm,) = need_tools("nm")
    reports = sanitized_build.sanitizer_reports
    symbols = check([nm, dt]).stdout.decode()
    # An instrumented program calls into both runtimes, whether they are linked as shared
    # libraries (GCC) or into the program (Clang).
    for runtime, mark in (("AddressSanitizer", "__asan_report_"), ("UBSan", "__ubsan_handle_")):
        if mark not in symbols:
            fail(f"{dt} is not instrumented by {runtime}: no {mark}* symbol")
    for hook in ("__asan_default_options", "__ubsan_default_options"):
        if f" T {hook}" not in symbols:
            fail(f"{dt} lacks {hook}, so its reports would not reach {reports}")
    if not os.path.isdir(reports):
        fail(f"the report folder {reports} does not exist")


@pytest.mark.parametrize("leaking", [False, True], ids=["without a leak", "with a leak"])
@pytest.mark.parametrize("label", ["dt", "dt-serial"])
def test_leaks_are_checked_at_exit(sanitized_build, request, scratch, label, leaking):
    program = request.getfixturevalue(label.replace("-", "_"))
    work = make_sample(scratch)
    logs = os.path.join(scratch, "logs")
    os.mkdir(logs)
    env = dict(os.environ)
    # Reports of this run go to a folder of its own, not to the one make test-sanitize
    # checks; a preloaded library is not where ASan's order check wants it.
    env["ASAN_OPTIONS"] = f"log_path={logs}/asan:verify_asan_link_order=0"
    if leaking:
        env["LD_PRELOAD"] = sanitized_build.leak_probe
    done = run([program, "-s", work], env=env)
    reports = "".join(open(os.path.join(logs, f), errors="replace").read() for f in os.listdir(logs))
    name = f"{program} {'with' if leaking else 'without'} a leak"
    if leaking and (done.returncode != FINDING or "LeakSanitizer" not in reports):
        fail(f"{name}: status {done.returncode}, reports {reports!r}: the leak went unseen")
    if not leaking and (done.returncode != 0 or reports):
        fail(f"{name}: status {done.returncode}, reports {reports!r}")
