# Limits on address space, processes, descriptors and stack, alone and together, on deep
# chains, a wide tree and a comb: every run of dt and dt-serial ends with the exact report
# (status 0) or with the one message "Out of memory" (status 1), whatever standard error is;
# never a signal, a hang or another figure; and dt never fails where dt-serial succeeds.
import os
import subprocess

import pytest

from harness import (BANNER, detail_line, dos, grouped, kb_line, kbytes, make_chain,
                     make_temp_dir, remove_tree, split_detailed, write_file)
from limits_support import OUT_OF_MEMORY, mask_free, run_limited


def build_chain(levels):
    def build(root):
        os.close(make_chain(root, "chain", levels, file_at_each=3))
    return build


def build_wide(root):
    # 20 x 20 x 10 directories, two files in each leaf, and one directory of 3,000 files.
    for a in range(20):
        for b in range(20):
            base = f"{root}/a{a}/b{b}"
            os.makedirs(base)
            for c in range(10):
                os.mkdir(f"{base}/c{c}")
                write_file(f"{base}/c{c}/f", a + b + c)
    os.mkdir(f"{root}/many")
    for i in range(3000):
        write_file(f"{root}/many/f{i}", i % 7)


def build_comb(root):
    # 1,000 levels, each with 30 empty directories beside the next, made after it: tmpfs lists
    # the newest first, so the walk passes through them before it goes down. A record of each
    # stays as long as its parent's listing does where the walk does not let it go itself.
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(1000):
        os.mkdir("next", dir_fd=fd)
        for i in range(30):
            os.mkdir(f"side{i}", dir_fd=fd)
        f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, b"c" * 3)
        os.close(f)
        below = os.open("next", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)


TREES = {"chain 10000": build_chain(10000), "chain 100000": build_chain(100000),
         "wide": build_wide, "comb": build_comb}

MIB = 1024
# The smallest address space promised: a short tree is walked there with room to spare (about
# 6.5 MB is the floor on a build of today), a deep chain may run out of stack.
LIMITS = {
    "as 9 MiB": ("AS=%d" % (9 * MIB),),
    "as 16 MiB": ("AS=%d" % (16 * MIB),),
    "as 40 MiB": ("AS=%d" % (40 * MIB),),
    "as 120,000 KiB": ("AS=120000",),
    "one process": ("NPROC=1",),
    "4 descriptors": ("NOFILE=4",),
    "16 descriptors": ("NOFILE=16",),
    "stack 256 KiB": ("STACK=256",),
    "as 16 MiB, 4 descriptors": ("AS=%d" % (16 * MIB), "NOFILE=4"),
    "as 40 MiB, one process, stack 256 KiB": ("AS=%d" % (40 * MIB), "NPROC=1", "STACK=256"),
    "4 descriptors, stack 256 KiB": ("NOFILE=4", "STACK=256"),
}


# A deep chain is tallied with standard output on a terminal: -s writes one line, so no
# pager waits, and no progress line (a whole path per level) is written.
FORMS = {"-s": ["-s"], "detailed": []}
TREE_FORMS = {"chain 10000": ["-s"], "chain 100000": ["-s"], "wide": ["-s", "detailed"],
              "comb": ["-s"]}


@pytest.fixture(scope="module", params=list(TREES))
def tree(request, dt_serial):
    if request.param == "chain 100000" and thread_sanitized(dt_serial):
        yield None, None, None
        return
    root = make_temp_dir("dt-limits-", in_memory=True)
    try:
        TREES[request.param](root)
    except BaseException:
        # A tree that could not be made whole (no inodes left, say) goes too.
        remove_tree(root)
        raise
    dos = "C:" + root.replace("/", "\\")
    stdout = "file" if request.param == "wide" else "terminal"
    reference = {form: run_limited(dt_serial, FORMS[form] + [dos], stdout=stdout, stderr="file")
                 for form in TREE_FORMS[request.param]}
    yield dos, reference, stdout
    remove_tree(root)


def thread_sanitized(prog):
    return "libtsan" in subprocess.run(["ldd", prog], capture_output=True, text=True).stdout


def sanitized(prog):
    out = subprocess.run(["ldd", prog], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out


@pytest.mark.parametrize("stderr", ["file", "pipe", "terminal"])
@pytest.mark.parametrize("limit", list(LIMITS))
@pytest.mark.parametrize("form", list(FORMS))
def test_limit(tree, limit, form, stderr, request, programs):
    dos, reference, stdout = tree
    if reference is None:
        pytest.skip("a thread-sanitized walk 100,000 levels deep needs gigabytes of shadow memory")
    if form not in reference:
        pytest.skip("a deep chain is tallied with -s only")
    limits = LIMITS[limit]
    if any(item.startswith("NPROC") for item in limits) and os.geteuid() != 0:
        pytest.skip("a limit on processes needs a user to drop to")
    if any(item.startswith(("AS", "NPROC")) for item in limits) and sanitized(programs["dt-serial"]):
        pytest.skip("a sanitizer build reserves more address space than these limits, and "
                    "its leak check needs a thread of its own")
    ref_status, ref_out, ref_err = reference[form]
    assert ref_status == 0
    results = {}
    for label, prog in programs.items():
        status, out, err = run_limited(prog, FORMS[form] + [dos], limits, stderr, stdout)
        results[label] = status
        assert status in (0, 1), f"{label}: status {status}"
        if status == 0:
            if stdout == "terminal":
                assert ref_out in out, f"{label}: report differs: {out[-300:]!r}"
            else:
                assert mask_free(out) == mask_free(ref_out), f"{label}: report differs"
            if stderr != "terminal" and stdout != "terminal":
                assert err == ref_err, f"{label}: standard error differs"
        else:
            assert err.endswith(OUT_OF_MEMORY), f"{label}: {err[-300:]!r}"
            assert err.count("Aborting") == 1
            if stdout != "terminal":
                assert ref_out.startswith(out), f"{label}: not the start of the report"
    print(f"\nmatrix | {request.node.callspec.id} | dt {results['dt']} | "
          f"dt-serial {results['dt-serial']}")
    assert not (results["dt"] == 1 and results["dt-serial"] == 0), \
        "dt failed where dt-serial succeeded"


@pytest.fixture(scope="module")
def short_tree():
    root = make_temp_dir("dt-floor-", in_memory=True)
    try:
        for a in range(10):
            os.makedirs(f"{root}/d{a}/e")
            write_file(f"{root}/d{a}/e/f", 100 * a)
    except BaseException:
        remove_tree(root)
        raise
    yield "C:" + root.replace("/", "\\")
    remove_tree(root)


# Beneath the smallest limit promised: under about 5.7 MB the system's loader cannot map the
# C++ library beside the program, says so itself and ends with status 127 before any of the
# program runs; a little above that the program starts and runs short at once. Either way no
# signal, no report passed off as whole; from 9 MiB up a short tree gets its report.
FLOOR_LIMITS = {"as 4 MiB": 4 * MIB, "as 5 MiB": 5 * MIB, "as 6 MiB": 6 * MIB,
                "as 7 MiB": 7 * MIB, "as 9 MiB": 9 * MIB}


@pytest.mark.parametrize("stderr", ["file", "pipe", "terminal"])
@pytest.mark.parametrize("limit", list(FLOOR_LIMITS))
def test_floor(short_tree, limit, stderr, programs):
    if sanitized(programs["dt-serial"]):
        pytest.skip("a sanitizer build reserves more address space than these limits")
    reference = run_limited(programs["dt-serial"], ["-s", short_tree])
    for label, prog in programs.items():
        status, out, err = run_limited(prog, ["-s", short_tree], ("AS=%d" % FLOOR_LIMITS[limit],),
                                       stderr)
        if FLOOR_LIMITS[limit] >= 9 * MIB:
            assert status == 0, f"{label}: status {status}: {err[-300:]!r}"
        assert status in (0, 1, 127), f"{label}: status {status}"
        if status == 0:
            assert out == reference[1], f"{label}: report differs"
        elif status == 1:
            assert err.endswith(OUT_OF_MEMORY) and err.count("Aborting") == 1, f"{label}: {err!r}"
            assert reference[1].startswith(out), f"{label}: not the start of the report"
        else:
            # The loader's refusal: nothing of the program ran, not even its banner.
            assert out == "", f"{label}: {out!r}"
            assert "shared librar" in err or "cannot allocate" in err, f"{label}: {err!r}"


# The tree below each long start: each directory below it (as names) with its files' sizes.
LONG_TREE = {(): {"top": 12}, ("a",): {}, ("a", "deep"): {"f": 700}, ("b",): {"g": 5000}}
# Starts whose paths pass the few KiB the program's buffers hold before they grow: one typed
# (just under the kernel's PATH_MAX, the most a typed start may be), one the working directory
# "." (past PATH_MAX, so it is made and entered a level at a time).
LONG_LEVELS = {"typed": ["t"] + ["x" * 200] * 19, "dot": ["d"] + ["x" * 200] * 30}


@pytest.fixture(scope="module")
def long_start():
    root = make_temp_dir("dt-long-", in_memory=True)
    try:
        make_long_starts(root)
    except BaseException:
        remove_tree(root)
        raise
    yield root
    remove_tree(root)


def make_long_starts(root):
    for levels in LONG_LEVELS.values():
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
        for name in levels:
            os.mkdir(name, dir_fd=fd)
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = below
        for rel, files in LONG_TREE.items():
            if rel:
                os.mkdir("/".join(rel), dir_fd=fd)
            for name, size in files.items():
                f = os.open("/".join(rel + (name,)), os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                os.write(f, b"z" * size)
                os.close(f)
        os.close(fd)


def bytes_below(rel):
    return sum(sum(files.values()) for r, files in LONG_TREE.items() if r[:len(rel)] == rel)


FORMS_LONG = {"detailed": [], "-s": ["-s"], "-d": ["-d"]}


@pytest.mark.parametrize("limit", ["no limit", "as 9 MiB"])
@pytest.mark.parametrize("form", list(FORMS_LONG))
@pytest.mark.parametrize("spelling", list(LONG_LEVELS))
def test_long_start(long_start, spelling, form, limit, programs):
    root = long_start
    if limit != "no limit" and sanitized(programs["dt-serial"]):
        pytest.skip("a sanitizer build reserves more address space than this limit")
    levels = LONG_LEVELS[spelling]
    start = dos(root) + "".join("\\" + name for name in levels)
    assert len(start) > 3800
    if spelling == "dot":
        shown, args, limits = start, ["."], ("ENTER=" + "/".join([root] + levels),)
    else:
        shown, args, limits = start.upper(), [start], ()
    if limit != "no limit":
        limits += ("AS=%d" % (9 * MIB),)
    for label, prog in programs.items():
        status, out, err = run_limited(prog, FORMS_LONG[form] + args, limits)
        assert status == 0, f"{label}: status {status}: {err[-300:]!r}"
        if form == "detailed":
            parts = split_detailed(out)
            assert parts is not None, f"{label}: {out[-500:]!r}"
            lines, total, _ = parts
            want = [detail_line(shown + "".join("\\" + n for n in rel), len(files),
                                sum(files.values())) for rel, files in LONG_TREE.items()]
            assert sorted(lines) == sorted(want), label
            assert total == (f"\n Total space in {shown} and all {len(LONG_TREE) - 1} subdirs"
                             f" = {grouped(bytes_below(()))} bytes\n\n"), label
        elif form == "-s":
            assert out == BANNER + kb_line(kbytes(bytes_below(())), shown), label
        else:
            want = [kb_line(kbytes(bytes_below(rel)), shown + "\\" + rel[0])
                    for rel in LONG_TREE if len(rel) == 1]
            body = out[len(BANNER):].splitlines(keepends=True)
            assert out.startswith(BANNER) and sorted(body[:-1]) == sorted(want), label
            assert body[-1] == kb_line(kbytes(bytes_below(())), shown), label
