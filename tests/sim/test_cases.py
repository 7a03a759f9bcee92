"""The golden cases on dt-sim: every run of tests/sim/cases/*.cases, its standard output,
standard error and exit status checked byte for byte. One test per run, named "file: case":

    pytest tests/sim/test_cases.py -k 'walk and progress'
    pytest tests/sim/test_cases.py --case-file pager
"""

import difflib
import subprocess
from pathlib import Path

import pytest

import cases
import fixture

# Only a guard against a hang; no case comes near it.
HANG_GUARD_SECONDS = 60


def diff(label, expected, actual):
    return "\n".join(difflib.unified_diff(cases.show(expected), cases.show(actual),
                                          f"expected {label}", f"actual {label}", lineterm=""))


def check(dt_sim, run, rundir):
    """Problems found with one run, as texts; empty when it passed."""
    problems = []
    limits = fixture.dosbox_limits(run.fixture)
    if limits and run.dosbox is None:
        problems.append("fixture needs a 'dosbox: no (...)' tag: " + "; ".join(limits))

    # The machine file under one fixed name, so that the sim's own messages (which name the
    # file) are the same from run to run.
    rundir = Path(rundir)
    (rundir / "machine").write_text(fixture.machine_text(run.fixture), encoding="ascii")
    try:
        done = subprocess.run([str(Path(dt_sim).resolve()), "machine", *run.args], cwd=rundir,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD_SECONDS)
    except subprocess.TimeoutExpired:
        return problems + [f"no end after {HANG_GUARD_SECONDS} s"]
    if done.stdout != run.stdout:
        problems.append(diff("stdout", run.stdout, done.stdout))
    if done.stderr != run.stderr:
        problems.append(diff("stderr", run.stderr, done.stderr))
    if done.returncode != run.status:
        problems.append(f"status: expected {run.status}, got {done.returncode}")
    return problems


def test_case(dt_sim, golden_run, scratch):
    problems = check(dt_sim, golden_run, scratch)
    if problems:
        pytest.fail(f"{golden_run.source}: {golden_run.name}\nDT {' '.join(golden_run.args)}\n" +
                    "\n".join(problems), pytrace=False)
