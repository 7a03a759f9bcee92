"""Installing: cmake --install and make install put exactly bin/dt and share/man/man1/dt.1
under the prefix (DESTDIR in front when set), and the installed dt and its page work."""
import argparse
import filecmp
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
from shiptest import check, fail, make_sample, need_tools, scratch  # noqa: E402

parser = argparse.ArgumentParser()
parser.add_argument("--source", required=True)
parser.add_argument("--build", required=True)
parser.add_argument("--cmake", required=True)
args = parser.parse_args()
need_tools("make")

# The inner make must not try to join the jobserver of a make that ran ctest.
env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
page_source = os.path.join(args.source, "doc", "dt.1")
expected = {"bin/dt", "share/man/man1/dt.1"}

with scratch() as tmp:
    work = make_sample(tmp)
    ways = [
        # name, command, extra environment, where the prefix lands
        ("cmake --install", [args.cmake, "--install", args.build, "--prefix", "{prefix}"], {}, "{prefix}"),
        ("make install", ["make", "-C", args.source, f"BUILD={args.build}", "PREFIX={prefix}", "install"],
         {}, "{prefix}"),
        ("make install with DESTDIR", ["make", "-C", args.source, f"BUILD={args.build}", "PREFIX=/usr/local",
                                       "install"], {"DESTDIR": "{prefix}"}, "{prefix}/usr/local"),
    ]
    for n, (name, command, extra, lands) in enumerate(ways):
        prefix = os.path.join(tmp, f"prefix{n}")
        command = [part.replace("{prefix}", prefix) for part in command]
        run_env = dict(env, **{k: v.replace("{prefix}", prefix) for k, v in extra.items()})
        check(command, env=run_env)
        root = lands.replace("{prefix}", prefix)

        installed = {os.path.relpath(os.path.join(d, f), root)
                     for d, _, files in os.walk(prefix) for f in files}
        if installed != expected:
            fail(f"{name} installed {sorted(installed)}, expected {sorted(expected)}")
        dt = os.path.join(root, "bin", "dt")
        if not os.access(dt, os.X_OK):
            fail(f"{name}: {dt} is not executable")
        if not filecmp.cmp(page_source, os.path.join(root, "share/man/man1/dt.1"), shallow=False):
            fail(f"{name}: the installed page differs from doc/dt.1")

        out = check([dt, "-s", work]).stdout.decode()
        want = f"        4 Kb \u2550\u25ba {work.upper()}\n"
        if not out.endswith(want):
            fail(f"{name}: installed dt -s printed {out!r}, expected it to end {want!r}")

        # "man dt" finds the page once the prefix's manual directory is searched.
        if shutil.which("man"):
            where = check(["man", "-w", "-M", os.path.join(root, "share/man"), "dt"]).stdout.decode().strip()
            if os.path.realpath(where) != os.path.realpath(os.path.join(root, "share/man/man1/dt.1")):
                fail(f"{name}: man -w dt found {where!r}")

print("install: cmake --install, make install and DESTDIR all install dt and dt.1")
