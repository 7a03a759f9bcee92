"""The Debian package: cpack builds dt_<version>_<arch>.deb with sound metadata, the binary
and the compressed manual page; it installs into a scratch root, its dt works there, and it
removes cleanly."""
import gzip
import os
import re

from shiptest import check, fail, make_sample, need_tools, run, skip


def field(dpkg_deb, deb, name):
    return check([dpkg_deb, "--field", deb, name]).stdout.decode().rstrip("\n")


def dependencies(text):
    """Depends as (package, operator, version) triples; alternatives are not expected."""
    deps = []
    for item in text.split(","):
        m = re.fullmatch(r"\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9]+)?\s*(?:\((<<|<=|=|>=|>>)\s*(\S+)\))?\s*",
                         item)
        if not m:
            fail(f"cannot read the dependency {item!r} of {text!r}")
        deps.append(m.groups())
    return deps


def test_package(build, scratch):
    """One run from the package to its removal: each step needs the one before."""
    if not os.access(build.cpack, os.X_OK):
        skip(f"cpack not found at {build.cpack}")
    dpkg_deb, dpkg, _, _, _ = need_tools("dpkg-deb", "dpkg", "dpkg-query", "dpkg-shlibdeps", "file")
    arch = check([dpkg, "--print-architecture"]).stdout.decode().strip()
    tmp = scratch
    out = os.path.join(tmp, "out")
    check([build.cpack, "-G", "DEB", "--config", os.path.join(build.dir, "CPackConfig.cmake"), "-B", out])
    debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
    want_name = f"dt_{build.version}_{arch}.deb"
    if debs != [want_name]:
        fail(f"cpack made {debs}, expected [{want_name!r}]")
    deb = os.path.join(out, want_name)

    # Metadata.
    for name, want in (("Package", "dt"), ("Version", build.version), ("Architecture", arch),
                       ("Section", "utils"), ("Priority", "optional")):
        if field(dpkg_deb, deb, name) != want:
            fail(f"{name} is {field(dpkg_deb, deb, name)!r}, expected {want!r}")
    maintainer = field(dpkg_deb, deb, "Maintainer")
    if not re.fullmatch(r"[^<>@]+ <[^<>@\s]+@[^<>@\s]+\.[a-z]+>", maintainer):
        fail(f"Maintainer {maintainer!r} is not 'Name <address>'")
    summary, *extended = field(dpkg_deb, deb, "Description").split("\n")
    if not summary or len(summary) > 80 or not extended:
        fail(f"Description needs a summary of at most 80 characters and an extended text: {summary!r}")
    for line in extended:
        if not line.startswith(" ") or len(line) > 80:
            fail(f"extended Description line {line!r} is not ' text' of at most 80 characters")

    # The dependencies are the ones dpkg-shlibdeps computes from the binary: the C and C++
    # runtimes, each satisfied by what this machine has installed.
    deps = dependencies(field(dpkg_deb, deb, "Depends"))
    names = {d[0] for d in deps}
    for runtime in ("libc6", "libstdc++6"):
        if runtime not in names:
            fail(f"Depends {sorted(names)} lacks {runtime}")
    for package, op, version in deps:
        have = run(["dpkg-query", "-W", "-f", "${Version}", package])
        if have.returncode != 0 or not have.stdout:
            fail(f"Depends names {package}, which this machine does not have")
        if op and run([dpkg, "--compare-versions", have.stdout.decode(),
                       {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}[op], version]).returncode:
            fail(f"Depends wants {package} ({op} {version}), this machine has {have.stdout.decode()}")

    # Contents: the binary and the page, nothing else but their directories.
    listing = check([dpkg_deb, "--contents", deb]).stdout.decode().splitlines()
    files = {line.split()[-1]: line.split()[0] for line in listing if not line.startswith("d")}
    if set(files) != {"./usr/bin/dt", "./usr/share/man/man1/dt.1.gz"}:
        fail(f"the package holds {sorted(files)}")
    if files["./usr/bin/dt"] != "-rwxr-xr-x":
        fail(f"usr/bin/dt has mode {files['./usr/bin/dt']}")

    # Installed into a scratch root of its own, so the machine's own packages stay as they are.
    # The runtimes are the host's, not the scratch root's, hence --force-depends.
    root = os.path.join(tmp, "root")
    admin = os.path.join(root, "var/lib/dpkg")
    for sub in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, sub))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    base = [dpkg, f"--root={root}", "--log=/dev/null", "--force-depends"]
    if os.geteuid() != 0:
        base.append("--force-not-root")
    check(base + ["--install", deb])
    status = check(["dpkg-query", f"--admindir={admin}", "-W", "-f", "${Status} ${Version}", "dt"])
    if status.stdout.decode() != f"install ok installed {build.version}":
        fail(f"after dpkg -i the scratch root says {status.stdout!r}")

    with gzip.open(os.path.join(root, "usr/share/man/man1/dt.1.gz")) as page, \
            open(os.path.join(build.source, "doc/dt.1"), "rb") as source:
        if page.read() != source.read():
            fail("the packaged manual page is not doc/dt.1")

    work = make_sample(tmp)
    result = check([os.path.join(root, "usr/bin/dt"), "-s", work])
    want = f"        4 Kb \u2550\u25ba {work.upper()}\n"
    if not result.stdout.decode().endswith(want):
        fail(f"the packaged dt -s printed {result.stdout!r}, expected it to end {want!r}")

    check(base + ["--remove", "dt"])
    left = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(root, "usr")) for f in fs]
    if left:
        fail(f"dpkg -r left {left}")
    status = run(["dpkg-query", f"--admindir={admin}", "-W", "-f", "${Status}", "dt"])
    if status.returncode == 0 and status.stdout.decode().split()[-1] != "not-installed":
        fail(f"after dpkg -r the scratch root says {status.stdout!r}")
