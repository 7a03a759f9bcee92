"""The golden cases of tests/sim/cases under DOSBox: every run that DOSBox can show, checked
as sim_cases.py describes; a run it cannot show is skipped with the reason, so it is listed,
not hidden. One test per run, named "file: case", as on the simulated platform:

    pytest tests/dos/test_cases.py -k 'arguments and unknown'
"""

import pytest

import sim_cases


def test_case(dos_ctx, golden_run):
    reason = sim_cases.not_shown(golden_run)
    if reason is not None:
        pytest.skip(f"not under DOSBox ({reason})")
    problems = sim_cases.check(dos_ctx, f"{golden_run.source} {golden_run.name}", golden_run)
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)
