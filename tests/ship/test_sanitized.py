"""In the sanitizer build, dt really carries AddressSanitizer and UBSan, and the options that
send their reports to the folder that make test-sanitize checks: a build that lost its flags
would pass every test without checking anything."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from shiptest import check, fail, need_tools  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--dt", required=True)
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
print("dt carries both sanitizers and reports to", args.reports)
