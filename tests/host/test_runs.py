# Host runs of dt on real temporary trees: the three report forms, the spellings of a start
# directory, deep trees, usage errors, write failures and the progress line on a redirected run.
# Every case runs against dt and against dt-serial, which lists every directory on the walk's
# own thread: both paths must give every case the same answer.
import os
import re
import resource
import subprocess
import tempfile

import messages  # the failure table's texts (tests/sim/messages.py)
import pytest

from harness import (BANNER, NOTICE, RUN_TIMEOUT, USAGE, Measure, TempTrees, build_main_tree,
                     dos, expected_detail, free_bytes, FREE_SLACK, grouped, kb_line, kbytes,
                     make_chain, post_order_violations, run_dt, run_on_terminal, split_detailed,
                     tree_figures, write_file)


@pytest.fixture(params=["dt", "dt-serial"])
def prog(request):
    """The program under test: each case runs once with each."""
    return request.getfixturevalue(request.param.replace("-", "_"))


@pytest.fixture(scope="module")
def main_tree():
    """The mixed tree of build_main_tree and its figures, shared by the cases that only read it."""
    trees = TempTrees()
    try:
        root = trees.new()
        build_main_tree(root)
        yield root, Measure(root)
    finally:
        trees.close()


def check_detailed(checks, name, out, measure, start_shown, child_prefix, statvfs_path, before):
    parts = split_detailed(out)
    if not checks.check(f"{name}: report shape", parts is not None, out[-2000:]):
        return
    lines, total_record, free = parts
    after = free_bytes(statvfs_path)
    want = expected_detail(measure, start_shown, child_prefix)
    missing = set(want) - set(lines)
    extra = [l for l in lines if l not in want]
    checks.check(f"{name}: one line per directory with its files and bytes",
                 not missing and not extra and len(lines) == len(want),
                 f"missing: {sorted(missing)[:10]}\nunexpected: {extra[:10]}")
    if not missing and not extra:
        rels = [want[l] for l in lines]
        checks.equal(f"{name}: start directory last", rels[-1], ())
        checks.equal(f"{name}: each directory after everything below it", post_order_violations(rels), [])
    checks.equal(f"{name}: total line", total_record,
                 f"\n Total space in {start_shown} and all {len(measure.dirs) - 1} subdirs = "
                 f"{grouped(measure.total())} bytes\n\n")
    low, high = min(before, after) - FREE_SLACK, max(before, after) + FREE_SLACK
    checks.check(f"{name}: free space of the start directory's file system", low <= free <= high,
                 f"got {free}, statvfs gave {before} before and {after} after")


def test_detailed_to_a_file(checks, prog, main_tree):
    root, measure = main_tree
    start = dos(root).upper()
    before = free_bytes(root)
    out_path = os.path.join(os.path.dirname(root), os.path.basename(root) + ".out")
    try:
        with open(out_path, "wb") as out_file:
            status, _, err = run_dt(prog, [dos(root)], stdout=out_file)
        with open(out_path, encoding="utf-8", errors="surrogateescape") as f:
            out = f.read()
    finally:
        os.unlink(out_path)
    checks.equal("detailed: status", status, 0)
    check_detailed(checks, "detailed", out, measure, start, start + "\\", root, before)
    check_progress(checks, "detailed to a file", err, measure, start, start + "\\")


def test_summary(checks, prog, main_tree):
    root, measure = main_tree
    start = dos(root).upper()
    status, out, _ = run_dt(prog, ["-s", dos(root)])
    checks.equal("-s: status", status, 0)
    checks.equal("-s: banner and one kilobyte line", out, BANNER + kb_line(kbytes(measure.total()), start))


def test_subdirectory_summary(checks, prog, main_tree):
    root, measure = main_tree
    start = dos(root).upper()
    status, out, _ = run_dt(prog, [dos(root), "-d"])
    checks.equal("-d: status", status, 0)
    top = [rel for rel in measure.dirs if len(rel) == 1]
    want = {kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + rel[0]) for rel in top}
    checks.check("-d: banner first", out.startswith(BANNER), out[:200])
    lines = out[len(BANNER):].splitlines(keepends=True)
    checks.equal("-d: one line per immediate subdirectory", sorted(lines[:-1]), sorted(want))
    checks.equal("-d: start directory's line last", lines[-1:],
                 [kb_line(kbytes(measure.total()), start)])


def check_progress(checks, name, err, measure, start_shown, child_prefix):
    """Every directory entered shows once on standard error, padded over a longer previous
    one; the closing notice comes last."""
    if not checks.check(f"{name}: closing notice last", err.endswith(NOTICE), repr(err[-200:])):
        return
    chunks = err[:-len(NOTICE)].split("\r")
    checks.equal(f"{name}: every progress text ends in a carriage return", chunks[-1], "")
    chunks = chunks[:-1]
    shown = [c.rstrip(" ") for c in chunks]
    want = sorted(start_shown if not rel else child_prefix + "\\".join(rel) for rel in measure.dirs)
    checks.equal(f"{name}: each directory once", sorted(shown), want)
    checks.equal(f"{name}: the start directory first", shown[:1], [start_shown])
    # Lengths are in bytes, as the stream carries them: a UTF-8 name pads by its bytes.
    bad = []
    prev = 0
    for chunk, path in zip(chunks, shown):
        raw = path.encode("utf-8", "surrogateescape")
        if chunk.encode("utf-8", "surrogateescape") != raw.ljust(prev):
            bad.append((chunk, prev))
        prev = len(raw)
    checks.equal(f"{name}: padding blanks only the longer previous text", bad[:5], [])


# How the start directory may be written, and how each spelling is shown. Each row gives,
# for the tree's root: the working directory, the argument, the subtree it names, the start
# as shown and the prefix of its children.
def _up(root):
    return dos(root).upper()


SPELLINGS = {
    "host path": lambda root: (None, root, (), root.upper(), root.upper() + "\\"),
    "drive and backslashes": lambda root: (None, dos(root), (), _up(root), _up(root) + "\\"),
    "trailing backslash": lambda root: (None, dos(root) + "\\", (), _up(root) + "\\",
                                        _up(root) + "\\"),
    "dot": lambda root: (root, ".", (), dos(root), dos(root) + "\\"),
    "relative": lambda root: (os.path.dirname(root), os.path.basename(root), (),
                              os.path.basename(root).upper(), os.path.basename(root).upper() + "\\"),
    "wrong case": lambda root: (None, dos(root) + "\\mIXEDcASE", ("MixedCase",),
                                _up(root) + "\\MIXEDCASE", _up(root) + "\\MIXEDCASE\\"),
    "exact case first": lambda root: (None, dos(root) + "\\Twin", ("TWIN",), _up(root) + "\\TWIN",
                                      _up(root) + "\\TWIN\\"),
    # The working directory itself, though its name holds a backslash and back\slash exists too.
    "dot in a name with a backslash": lambda root: (
        f"{root}/back\\slash", ".", ("back\\slash",), dos(root) + "\\back\\slash",
        dos(root) + "\\back\\slash\\"),
}

# From a working directory on another file system, the free space is still the walked
# directory's, however the start is written.
ELSEWHERE = "/dev/shm"
SPELLINGS_ELSEWHERE = {
    "relative from another file system": lambda rel: (rel, rel.upper(), rel.upper() + "\\"),
    "drive-relative from another file system": lambda rel: ("C:" + rel, "C:" + rel.upper(),
                                                            "C:" + rel.upper() + "\\"),
}


@pytest.mark.parametrize("spelling", list(SPELLINGS) + list(SPELLINGS_ELSEWHERE))
def test_spellings(checks, prog, main_tree, spelling):
    root, _ = main_tree
    if spelling in SPELLINGS:
        cwd, arg, rel, shown, prefix = SPELLINGS[spelling](root)
    else:
        if not os.path.isdir(ELSEWHERE) or os.stat(ELSEWHERE).st_dev == os.stat(root).st_dev:
            pytest.skip(f"{ELSEWHERE} is not another file system here")
        cwd, rel = ELSEWHERE, ()
        arg, shown, prefix = SPELLINGS_ELSEWHERE[spelling](
            os.path.relpath(root, ELSEWHERE).replace("/", "\\"))
    sub = Measure(os.path.join(root, *rel))
    before = free_bytes(root)
    status, out, err = run_dt(prog, [arg], cwd=cwd)
    checks.equal(f"{spelling}: status", status, 0)
    check_detailed(checks, spelling, out, sub, shown, prefix, root, before)


def _bad_start(shown):
    return messages.invalid_start(shown)


# Each row: the arguments for a directory that exists, and what standard error must say.
USAGE_ERRORS = {
    "no arguments": lambda root: ([], USAGE),
    "three arguments": lambda root: (["-s", "-d", root], USAGE),
    "unknown option": lambda root: (["-x", root], messages.invalid_argument("-x")),
    "lone dash": lambda root: (["-", root], messages.invalid_argument("-")),
    "option before a bad one wins nothing": lambda root: (["-s", "-q"],
                                                          messages.invalid_argument("-q")),
    "only -s": lambda root: (["-s"], _bad_start("")),
    "two options, no path": lambda root: (["-s", "-d"], _bad_start("")),
    "missing directory": lambda root: ([root + "/no/such"], _bad_start((root + "/no/such").upper())),
    "drive other than C": lambda root: (["d:" + dos(root)[2:]], _bad_start("D:" + dos(root)[2:].upper())),
}


@pytest.mark.parametrize("usage", USAGE_ERRORS)
def test_usage_errors(checks, prog, main_tree, usage):
    args, want_err = USAGE_ERRORS[usage](main_tree[0])
    status, out, err = run_dt(prog, args)
    checks.equal(f"usage, {usage}: status", status, 1)
    checks.equal(f"usage, {usage}: banner only on standard output", out, BANNER)
    checks.equal(f"usage, {usage}: standard error", err, want_err)


@pytest.mark.parametrize("options", [[], ["-s"]], ids=["detailed", "summary"])
def test_full_device(checks, prog, main_tree, options):
    with open("/dev/full", "wb") as full:
        status, _, err = run_dt(prog, options + [main_tree[0]], stdout=full)
    checks.equal(f"/dev/full {options}: status", status, 1)
    checks.equal(f"/dev/full {options}: the one message",
                 err, messages.WRITE_FAILURE)


def test_null_device(checks, prog, main_tree):
    # A device that is no terminal is no screen: no prompt to wait at, the run ends normally.
    status, _, err = run_dt(prog, [main_tree[0]], stdout=subprocess.DEVNULL)
    checks.equal("/dev/null: status", status, 0)
    checks.check("/dev/null: counts as redirected", err.endswith(NOTICE), repr(err[-100:]))


def run_to_file(dt, args, **kw):
    """Runs dt with standard output on a file and standard error thrown away (a deep tree's
    progress texts are huge); returns the status and the last 4 KiB of the report."""
    with tempfile.TemporaryFile() as out_file:
        proc = subprocess.run([dt] + list(args), stdin=subprocess.DEVNULL, stdout=out_file,
                              stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT, **kw)
        out_file.seek(0, os.SEEK_END)
        out_file.seek(max(0, out_file.tell() - 4096))
        return proc.returncode, out_file.read().decode("utf-8", "surrogateescape")


def under_tsan(prog):
    """Whether `prog` is a ThreadSanitizer build, which keeps the whole call stack with every
    part of its trace: tens of gigabytes for a walk 10,000 levels deep."""
    return "libtsan" in subprocess.run(["ldd", prog], capture_output=True, text=True).stdout


def limits(nofile=None, stack_kib=None):
    """A preexec_fn that sets the descriptor and stack limits dt starts with."""
    def apply():
        if nofile is not None:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            n = nofile if hard == resource.RLIM_INFINITY else min(nofile, hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        if stack_kib is not None:
            resource.setrlimit(resource.RLIMIT_STACK, (stack_kib * 1024, resource.RLIM_INFINITY))
    return apply


# Chains deeper than any stack or path the kernel takes: every level is opened relative to
# the one above it, and the walk's depth costs no stack the shell's limit decides.
DEEP = [
    # levels, name of each level, descriptor limit, stack limit (KiB), detailed too
    pytest.param(10000, "dddd", None, None, True, id="10000-levels"),
    pytest.param(10000, "dddd", 64, None, True, id="10000-levels-64-descriptors"),
    pytest.param(100000, "d", None, 640, False, id="100000-levels-640KiB-stack"),
    pytest.param(2100, "d", None, 640, True, id="2100-levels-640KiB-stack"),
]


@pytest.fixture(scope="module")
def chains():
    """The deep chains, each made once in memory for the rows that walk it."""
    trees = TempTrees()
    yield trees
    trees.close()


@pytest.mark.parametrize("levels, component, nofile, stack_kib, detailed", DEEP)
def test_deep_chain(checks, prog, chains, levels, component, nofile, stack_kib, detailed):
    name = f"{levels} levels"
    if under_tsan(prog) and levels > 2100:
        pytest.skip("too deep for ThreadSanitizer's memory")
    root = chains.get((levels, component), lambda root: os.close(
        make_chain(root, "chain", levels, file_at_each=3, component=component)),
        prefix="dt-deep-", in_memory=True)
    dirs, files, size = tree_figures(root)
    start = dos(root).upper()
    deepest = len(start) + len("\\chain") + levels * (1 + len(component))
    checks.check(f"{name}: tree as planned", dirs == levels + 2 and
                 (levels < 10000 or deepest > 40000), (dirs, deepest))
    pre = limits(nofile, stack_kib)
    status, out, err = run_on_terminal(prog, ["-s", dos(root)], preexec_fn=pre)
    checks.equal(f"{name}, -s: status", status, 0)
    checks.equal(f"{name}, -s: total", out, BANNER + kb_line(kbytes(size), start))
    checks.equal(f"{name}, -s: nothing on standard error", err, "")
    if detailed:
        status, tail = run_to_file(prog, [dos(root)], preexec_fn=pre)
        checks.equal(f"{name}, detailed: status", status, 0)
        checks.check(f"{name}, detailed: total line and directory count",
                     tail.endswith(f"\n Total space in {start} and all {dirs - 1} subdirs = "
                                   f"{grouped(size)} bytes\n\n") or
                     re.search(r"\n Total space in " + re.escape(start) + f" and all {dirs - 1} "
                               f"subdirs = {re.escape(grouped(size))} bytes\n\n Free space", tail),
                     tail[-300:])


def test_few_descriptors(checks, prog, temp_dir):
    """Far fewer descriptors than levels, in a bushy tree: the walk comes back to levels that
    gave their descriptor up and still finds every sibling after the one it went down."""
    root = temp_dir()
    for b in range(4):
        path = f"{root}/branch{b}"
        for level in range(40):
            os.makedirs(f"{path}/side")
            write_file(f"{path}/side/g", level + b)
            write_file(f"{path}/f{level}", level)
            path += "/deeper"
    measure = Measure(root)
    start = dos(root).upper()
    limit = 24
    kw = dict(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    before = free_bytes(root)
    status, out, err = run_dt(prog, [dos(root)], **kw)
    checks.equal(f"{limit} descriptors: status", status, 0)
    check_detailed(checks, f"{limit} descriptors", out, measure, start, start + "\\", root, before)
    status, out, err = run_dt(prog, ["-d", dos(root)], **kw)
    want = sorted(kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + rel[0])
                  for rel in measure.dirs if len(rel) == 1)
    checks.equal(f"{limit} descriptors, -d", sorted(out[len(BANNER):].splitlines(keepends=True)[:-1]),
                 want)


def test_too_deep_tree(checks, prog, temp_dir):
    if under_tsan(prog):
        pytest.skip("too deep for ThreadSanitizer's memory")
    root = temp_dir("dt-deep-", in_memory=True)
    write_file(f"{root}/top", 11)
    os.mkdir(f"{root}/after")
    write_file(f"{root}/after/f", 5)
    # Longest names, deeper than a 1 MiB path can name: the file at the bottom can never
    # be counted.
    name = "n" * 255
    fd = make_chain(root, "deep", (1 << 20) // 256 + 8, component=name)
    f = os.open("bottom", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(f, b"b" * 1000)
    os.close(f)
    os.close(fd)
    counted = os.lstat(f"{root}/top").st_size + os.lstat(f"{root}/after/f").st_size
    start = dos(root).upper()
    refused = re.compile(r"Path too long, not walked: " + re.escape(start) + r"\\deep(\\n+)+\n")
    status, out, err = run_on_terminal(prog, ["-s", dos(root)])
    checks.equal("too deep: status", status, 0)
    found = refused.fullmatch(err)
    checks.check("too deep: the refused path, alone on standard error", found, repr(err[-300:]))
    if found:
        shown = len(found.group(0)) - len("Path too long, not walked: \n")
        checks.check("too deep: refused where a path outgrows 1 MiB",
                     (1 << 20) - 5 <= shown + 4 and shown - 256 + 5 <= 1 << 20, shown)
    checks.equal("too deep: total of what fits", out, BANNER + kb_line(kbytes(counted), start))


def test_too_deep_beside_others(checks, dt, dt_serial, temp_dir):
    """Paths outgrow 1 MiB down a chain with directories of subdirectories beside the levels
    about where they do, listed after the level's own (tmpfs lists the newest first): workers
    list the last of them ahead of its turn, and the last below it, while the walk passes over
    them as too long, with what was listed below them. dt must end as dt-serial does; its
    sanitizer build fails a run that leaves anything charged, listed or open."""
    if under_tsan(dt):
        pytest.skip("too deep for ThreadSanitizer's memory")
    root = temp_dir("dt-deep-", in_memory=True)
    write_file(f"{root}/top", 11)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    os.mkdir("deep", dir_fd=fd)
    name = "n" * 255
    levels = (1 << 20) // 256 + 8
    for level in range(levels):
        nfd = os.open("deep" if level == 0 else name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
        # A path of 1 MiB ends about 4,096 levels down, whatever the start's own path.
        if level >= levels - 30:
            for beside in ("p", "q", "r"):
                os.mkdir(beside * 255, dir_fd=fd)
                f = os.open(f"{beside * 255}/g", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(f, b"g" * (level % 7 + 1))
                os.close(f)
                for sub in "abcd":
                    os.mkdir(f"{beside * 255}/{sub * 255}", dir_fd=fd)
        os.mkdir(name, dir_fd=fd)
    os.close(fd)
    status, want, want_err = run_on_terminal(dt_serial, ["-s", dos(root)])
    checks.equal("beside others, dt-serial: status", status, 0)
    checks.check("beside others, dt-serial: paths refused",
                 want_err.count("Path too long, not walked: ") >= 2, repr(want_err[-300:]))
    # A few runs: whether a worker lists one ahead before the walk passes it over is a race.
    for run in range(3):
        status, out, err = run_on_terminal(dt, ["-s", dos(root)])
        checks.equal(f"beside others, dt run {run}: status", status, 0)
        checks.equal(f"beside others, dt run {run}: the total as dt-serial's", out, want)
        checks.equal(f"beside others, dt run {run}: standard error as dt-serial's", err, want_err)


def test_unreadable(checks, prog, temp_dir):
    root = temp_dir()
    os.mkdir(f"{root}/open")
    write_file(f"{root}/open/f", 10)
    os.makedirs(f"{root}/locked/sub")
    write_file(f"{root}/locked/f", 20)
    write_file(f"{root}/locked/sub/g", 30)
    os.chmod(f"{root}/locked", 0)
    # Listed but not searched: its names can be read, but nothing of what they are.
    os.makedirs(f"{root}/listonly/inner")
    write_file(f"{root}/listonly/f", 40)
    write_file(f"{root}/listonly/inner/g", 50)
    os.chmod(f"{root}/listonly", 0o444)
    measure = Measure(root, unreadable={("locked",), ("listonly",)})
    kw = {}
    if os.geteuid() == 0:
        # Root reads any directory; an unprivileged user sees the lock.
        kw = dict(user=65534, group=65534, extra_groups=[])
    start = dos(root).upper()
    before = free_bytes(root)
    try:
        status, out, err = run_dt(prog, [dos(root)], **kw)
    except PermissionError as e:
        pytest.skip(f"cannot run as an unprivileged user here ({e})")
    checks.equal("unreadable: status", status, 0)
    check_detailed(checks, "unreadable counts as empty", out, measure, start, start + "\\", root, before)
    # Each said once on standard error, on a row of its own after the progress text.
    for text, name in ((messages.dir_not_readable, "locked"), (messages.dir_not_searchable, "listonly")):
        line = text(f"{start}\\{name}")
        checks.equal(f"unreadable: {name} named once on standard error", err.count(line), 1)
        checks.check(f"unreadable: {name} on a row of its own", "\r" + line in err, repr(err[-500:]))
    checks.equal("unreadable: nothing else said", err.count("\n"), 2)



@pytest.mark.parametrize("siblings", [1, 40], ids=["alone", "among-40-siblings"])
def test_many_not_searchable(checks, prog, temp_dir, siblings):
    """Directories listed but not searched, each empty to the walk, named once each however
    they are listed: among many siblings the read-ahead's workers list most of them, and the
    walk leaves such a directory without taking the pool's lock."""
    root = temp_dir()
    names = [f"d{i:02}" for i in range(siblings)]
    for name in names:
        os.makedirs(f"{root}/{name}/inner")
        write_file(f"{root}/{name}/f", 40)
        os.chmod(f"{root}/{name}", 0o444)
    write_file(f"{root}/top", 70)
    kw = {}
    if os.geteuid() == 0:
        kw = dict(user=65534, group=65534, extra_groups=[])
    start = dos(root).upper()
    try:
        status, out, err = run_dt(prog, ["-s", dos(root)], **kw)
    except PermissionError as e:
        pytest.skip(f"cannot run as an unprivileged user here ({e})")
    checks.equal("not searchable: status", status, 0)
    checks.equal("not searchable: only the top file counts", out, BANNER + kb_line(kbytes(70), start))
    for name in names:
        line = messages.dir_not_searchable(f"{start}\\{name}")
        checks.equal(f"not searchable: {name} named once", err.count(line), 1)
    checks.equal("not searchable: nothing else said", err.count("\n"), siblings)

def test_arrow_names(checks, prog, temp_dir):
    """Names that hold the arrow's bytes, CP437's (CD 10) or its UTF-8 form, are written as
    the host has them: only the program's own arrow is the UTF-8 one."""
    root = temp_dir()
    cp437 = os.path.join(root.encode(), b"\xcd\x10")
    os.mkdir(cp437)
    write_file(os.path.join(cp437, b"f"), 1500)
    os.makedirs(f"{root}/x\u2550\u25bay/in")
    write_file(f"{root}/x\u2550\u25bay/in/g", 2100)
    measure = Measure(root)
    start = dos(root).upper()
    before = free_bytes(root)
    status, out, _ = run_dt(prog, [dos(root)])
    checks.equal("arrow names, detailed: status", status, 0)
    check_detailed(checks, "arrow names, detailed", out, measure, start, start + "\\", root, before)
    raw = out.encode("utf-8", "surrogateescape")
    checks.check("arrow names, detailed: CD 10 as the host has it",
                 ("\\".encode() + b"\xcd\x10 \xe2\x95\x90\xe2\x96\xba 1 files") in raw, out)
    status, out, _ = run_dt(prog, ["-d", dos(root)])
    checks.equal("arrow names, -d: status", status, 0)
    want = sorted(kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + rel[0])
                  for rel in measure.dirs if len(rel) == 1)
    lines = out[len(BANNER):].splitlines(keepends=True)
    checks.equal("arrow names, -d: one line per subdirectory, names untouched", sorted(lines[:-1]), want)
    checks.check("arrow names, -d: CD 10 as the host has it",
                 b"\\\xcd\x10\n" in out.encode("utf-8", "surrogateescape"), out)
