"""cppcheck over every source file in src/, with no finding at warning level or above. The core
is checked once with each backend's platform_types.h, since that header sizes its buffers; a
finding that is justified carries an inline suppression and a comment at its line."""
import argparse
import glob
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from shiptest import fail, need_tools, run, scratch  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--source", required=True)
args = parser.parse_args()
(cppcheck,) = need_tools("cppcheck")
src = os.path.join(args.source, "src")
core_dirs = ["run", "walk", "report"]
options = ["--enable=warning,performance,portability", "--error-exitcode=1", "--inline-suppr",
           "--std=c++20", "--language=c++", "--quiet", "--template={file}:{line}: {severity} {id}: {message}"]


def sources(directory):
    return sorted(f for ext in ("c", "cpp") for f in glob.glob(os.path.join(directory, "**", f"*.{ext}"),
                                                               recursive=True))


def cppcheck_run(include_dirs, files):
    return run([cppcheck, *options, *[f"-I{d}" for d in include_dirs], *files])


# The gate must be able to fail: a plain out-of-bounds write is an error to this setup.
with scratch() as tmp:
    probe = os.path.join(tmp, "probe.cpp")
    with open(probe, "w") as f:
        f.write("int probe() { char buf[4]; buf[4] = 0; return buf[0]; }\n")
    if cppcheck_run([], [probe]).returncode == 0:
        fail("cppcheck with these options does not fail on an out-of-bounds write")

core = [f for d in core_dirs for f in sources(os.path.join(src, d))]
shared = sorted(glob.glob(os.path.join(src, "platform", "*.c*")))
backends = sorted(d for d in glob.glob(os.path.join(src, "platform", "*"))
                  if os.path.isfile(os.path.join(d, "platform_types.h")))
checked = set()
findings = []
# The code the host and Windows backends share is checked with each of them.
common = os.path.join(src, "platform", "shared")
for backend in backends:
    files = core + shared + sources(backend)
    includes = [os.path.join(src, d) for d in core_dirs] + [os.path.join(src, "platform"), backend]
    if os.path.basename(backend) in ("posix", "windows"):
        files += sources(common)
        includes.append(common)
    # A freestanding backend brings its own C library headers; its build searches them too.
    if os.path.isdir(os.path.join(backend, "include")):
        includes.append(os.path.join(backend, "include"))
    result = cppcheck_run(includes, files)
    checked.update(files)
    if result.returncode != 0 or result.stderr.strip():
        findings.append(f"with {os.path.basename(backend)}/platform_types.h:\n{result.stderr.decode()}")
if findings:
    fail("cppcheck findings\n" + "\n".join(findings))

unchecked = sorted(set(sources(src)) - checked)
if unchecked:
    fail(f"sources that no backend's check covers: {unchecked}")
print(f"cppcheck: no findings in {len(checked)} files over {len(backends)} backends")
