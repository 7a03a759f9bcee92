"""Installing: cmake --install and make install put exactly bin/dt and share/man/man1/dt.1
under the prefix (DESTDIR in front when set), and the installed dt and its page work."""
import filecmp
import os
import shutil

import pytest

from shiptest import check, fail, make_sample, need_tools

EXPECTED = {"bin/dt", "share/man/man1/dt.1"}
WAYS = [
    # name, command, extra environment, where the prefix lands
    pytest.param(["{cmake}", "--install", "{build}", "--prefix", "{prefix}"], {}, "{prefix}",
                 id="cmake --install"),
    pytest.param(["make", "-C", "{source}", "BUILD={build}", "PREFIX={prefix}", "install"], {}, "{prefix}",
                 id="make install"),
    pytest.param(["make", "-C", "{source}", "BUILD={build}", "PREFIX=/usr/local", "install"],
                 {"DESTDIR": "{prefix}"}, "{prefix}/usr/local", id="make install with DESTDIR"),
]


@pytest.mark.parametrize("command, extra, lands", WAYS)
def test_install(build, scratch, request, command, extra, lands):
    name = request.node.callspec.id
    need_tools("make")
    # The inner make must not try to join the jobserver of a make that ran ctest.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    page_source = os.path.join(build.source, "doc", "dt.1")
    work = make_sample(scratch)
    prefix = os.path.join(scratch, "prefix")
    fill = dict(cmake=build.cmake, build=build.dir, source=build.source, prefix=prefix)
    command = [part.format(**fill) for part in command]
    run_env = dict(env, **{k: v.format(**fill) for k, v in extra.items()})
    check(command, env=run_env)
    root = lands.format(**fill)

    installed = {os.path.relpath(os.path.join(d, f), root)
                 for d, _, files in os.walk(prefix) for f in files}
    if installed != EXPECTED:
        fail(f"{name} installed {sorted(installed)}, expected {sorted(EXPECTED)}")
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
