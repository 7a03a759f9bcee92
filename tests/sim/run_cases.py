#!/usr/bin/env python3
"""Runs golden case files against dt-sim and checks stdout, stderr and status byte for byte.

    run_cases.py DT_SIM [CASE_FILE...]     (all of cases/*.cases when none is named)
"""

import difflib
import subprocess
import sys
import tempfile
from pathlib import Path

import cases
import fixture

# Only a guard against a hang; no case comes near it.
HANG_GUARD_SECONDS = 60


def diff(label, expected, actual):
    return "\n".join(difflib.unified_diff(cases.show(expected), cases.show(actual),
                                          f"expected {label}", f"actual {label}", lineterm=""))


def check(dt_sim, run, workdir, index):
    """Problems found with one run, as texts; empty when it passed."""
    problems = []
    limits = fixture.dosbox_limits(run.fixture)
    if limits and run.dosbox is None:
        problems.append("fixture needs a 'dosbox: no (...)' tag: " + "; ".join(limits))

    # Each run in a folder of its own, its machine file under one fixed name, so that the
    # sim's own messages (which name the file) are the same from run to run.
    rundir = Path(workdir) / f"run{index:03d}"
    rundir.mkdir()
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


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    dt_sim = argv[1]
    files = [Path(p) for p in argv[2:]] or cases.all_case_files()
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="dt-sim-") as workdir:
        index = 0
        for path in files:
            for case in cases.load_cases(path):
                for run in case.runs():
                    index += 1
                    problems = check(dt_sim, run, workdir, index)
                    if problems:
                        failed += 1
                        print(f"FAIL {run.source}: {run.name}")
                        print(f"     DT {' '.join(run.args)}")
                        for p in problems:
                            print("\n".join("     " + line for line in p.split("\n")))
                    else:
                        passed += 1
                        print(f"ok   {run.source}: {run.name}")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
