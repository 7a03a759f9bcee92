"""In the sanitizer build, dt really carries AddressSanitizer and UBSan, and the options that
send their reports to the folder that make test-sanitize checks: a build that lost its flags
would pass every test without checking anything. And dt and dt-serial check leaks when they
exit, though their exit is _exit: a leak (from a preloaded library that leaks at start) fails
the run with the sanitizer's status and a report, where it would pass unseen otherwise."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from shiptest import check, fail, make_sample, need_tools, run, scratch  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--dt", required=True)
parser.add_argument("--dt-serial", required=True)
parser.add_argument("--leak-probe", required=True)
parser.add_argument("--reports", required=True)
args = parser.parse_args()
(nm,) = need_tools("nm")

symbols = check([nm, args.dt]).stdout.decode()
# An instrumented program calls into both runtimes, whether they are linked as shared
# libraries (GCC) or into the program (Clang).
for runtime, mark in (("AddressSanitizer", "__asan_report_"), ("UBSan", "__ubsan_handle_")):
    if mark not in symbols:
        fail(f"{args.dt} is not instrumented by {runtime}: no {mark}* symbol")
for hook in ("__asan_default_options", "__ubsan_default_options"):
    if f" T {hook}" not in symbols:
        fail(f"{args.dt} lacks {hook}, so its reports would not reach {args.reports}")
if not os.path.isdir(args.reports):
    fail(f"the report folder {args.reports} does not exist")

# The sanitizer's exit status for a finding (tools/sanitizer_defaults.cpp.in).
FINDING = 86
with scratch() as tmp:
    work = make_sample(tmp)
    for program in (args.dt, args.dt_serial):
        for leaking in (False, True):
            logs = os.path.join(tmp, f"logs-{os.path.basename(program)}-{leaking}")
            os.mkdir(logs)
            env = dict(os.environ)
            # Reports of this run go to a folder of its own, not to the one make
            # test-sanitize checks; a preloaded library is not where ASan's order check wants it.
            env["ASAN_OPTIONS"] = f"log_path={logs}/asan:verify_asan_link_order=0"
            if leaking:
                env["LD_PRELOAD"] = args.leak_probe
            done = run([program, "-s", work], env=env)
            reports = "".join(open(os.path.join(logs, f), errors="replace").read() for f in os.listdir(logs))
            name = f"{program} {'with' if leaking else 'without'} a leak"
            if leaking and (done.returncode != FINDING or "LeakSanitizer" not in reports):
                fail(f"{name}: status {done.returncode}, reports {reports!r}: the leak went unseen")
            if not leaking and (done.returncode != 0 or reports):
                fail(f"{name}: status {done.returncode}, reports {reports!r}")
print("dt carries both sanitizers, reports to", args.reports, "and checks leaks at its exit")
