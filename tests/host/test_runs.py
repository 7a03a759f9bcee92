# Host runs of dt on real temporary trees: the three report forms, the spellings of a start
# directory, deep trees, usage errors, write failures and the progress line on a redirected run.
# Usage: test_runs.py <path to dt>
import os
import re
import resource
import subprocess
import sys
import tempfile

from harness import (BANNER, NOTICE, RUN_TIMEOUT, USAGE, Measure, Runner, build_main_tree,
                     dos, expected_detail, free_bytes, FREE_SLACK, grouped, kb_line, kbytes,
                     make_chain, make_temp_dir, post_order_violations, remove_tree, run_dt,
                     run_on_terminal, split_detailed, tree_figures, write_file)

DT = os.path.abspath(sys.argv[1])


def check_detailed(r, name, out, measure, start_shown, child_prefix, statvfs_path, before):
    parts = split_detailed(out)
    if not r.check(f"{name}: report shape", parts is not None, out[-2000:]):
        return
    lines, total_record, free = parts
    after = free_bytes(statvfs_path)
    want = expected_detail(measure, start_shown, child_prefix)
    missing = set(want) - set(lines)
    extra = [l for l in lines if l not in want]
    r.check(f"{name}: one line per directory with its files and bytes",
            not missing and not extra and len(lines) == len(want),
            f"missing: {sorted(missing)[:10]}\nunexpected: {extra[:10]}")
    if not missing and not extra:
        rels = [want[l] for l in lines]
        r.equal(f"{name}: start directory last", rels[-1], ())
        r.equal(f"{name}: each directory after everything below it", post_order_violations(rels), [])
    r.equal(f"{name}: total line", total_record,
            f"\n Total space in {start_shown} and all {len(measure.dirs) - 1} subdirs = "
            f"{grouped(measure.total())} bytes\n\n")
    low, high = min(before, after) - FREE_SLACK, max(before, after) + FREE_SLACK
    r.check(f"{name}: free space of the start directory's file system", low <= free <= high,
            f"got {free}, statvfs gave {before} before and {after} after")


def test_forms(r, root, measure):
    start = dos(root).upper()
    before = free_bytes(root)
    out_path = os.path.join(os.path.dirname(root), os.path.basename(root) + ".out")
    try:
        with open(out_path, "wb") as out_file:
            status, _, err = run_dt(DT, [dos(root)], stdout=out_file)
        with open(out_path, encoding="utf-8", errors="surrogateescape") as f:
            out = f.read()
    finally:
        os.unlink(out_path)
    r.equal("detailed: status", status, 0)
    check_detailed(r, "detailed", out, measure, start, start + "\\", root, before)
    check_progress(r, "detailed to a file", err, measure, start, start + "\\")

    status, out, _ = run_dt(DT, ["-s", dos(root)])
    r.equal("-s: status", status, 0)
    r.equal("-s: banner and one kilobyte line", out, BANNER + kb_line(kbytes(measure.total()), start))

    status, out, _ = run_dt(DT, [dos(root), "-d"])
    r.equal("-d: status", status, 0)
    top = [rel for rel in measure.dirs if len(rel) == 1]
    want = {kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + rel[0]) for rel in top}
    r.check("-d: banner first", out.startswith(BANNER), out[:200])
    lines = out[len(BANNER):].splitlines(keepends=True)
    r.equal("-d: one line per immediate subdirectory", sorted(lines[:-1]), sorted(want))
    r.equal("-d: start directory's line last", lines[-1:],
            [kb_line(kbytes(measure.total()), start)])


def check_progress(r, name, err, measure, start_shown, child_prefix):
    """Every directory entered shows once on standard error, padded over a longer previous
    one; the closing notice comes last."""
    if not r.check(f"{name}: closing notice last", err.endswith(NOTICE), repr(err[-200:])):
        return
    chunks = err[:-len(NOTICE)].split("\r")
    r.equal(f"{name}: every progress text ends in a carriage return", chunks[-1], "")
    chunks = chunks[:-1]
    shown = [c.rstrip(" ") for c in chunks]
    want = sorted(start_shown if not rel else child_prefix + "\\".join(rel) for rel in measure.dirs)
    r.equal(f"{name}: each directory once", sorted(shown), want)
    r.equal(f"{name}: the start directory first", shown[:1], [start_shown])
    # Lengths are in bytes, as the stream carries them: a UTF-8 name pads by its bytes.
    bad = []
    prev = 0
    for chunk, path in zip(chunks, shown):
        raw = path.encode("utf-8", "surrogateescape")
        if chunk.encode("utf-8", "surrogateescape") != raw.ljust(prev):
            bad.append((chunk, prev))
        prev = len(raw)
    r.equal(f"{name}: padding blanks only the longer previous text", bad[:5], [])


def test_spellings(r, root, measure):
    """How the start directory may be written, and how each spelling is shown."""
    parent, base = os.path.split(root)
    up = dos(root).upper()
    rows = [
        # name, cwd, argument, measured subtree, shown start, prefix of children
        ("host path", None, root, (), root.upper(), root.upper() + "\\"),
        ("drive and backslashes", None, dos(root), (), up, up + "\\"),
        ("trailing backslash", None, dos(root) + "\\", (), up + "\\", up + "\\"),
        ("dot", root, ".", (), dos(root), dos(root) + "\\"),
        ("relative", parent, base, (), base.upper(), base.upper() + "\\"),
        ("wrong case", None, dos(root) + "\\mIXEDcASE", ("MixedCase",),
         up + "\\MIXEDCASE", up + "\\MIXEDCASE\\"),
        ("exact case first", None, dos(root) + "\\Twin", ("TWIN",), up + "\\TWIN", up + "\\TWIN\\"),
        # The working directory itself, though its name holds a backslash and back\slash
        # exists too.
        ("dot in a name with a backslash", f"{root}/back\\slash", ".", ("back\\slash",),
         dos(root) + "\\back\\slash", dos(root) + "\\back\\slash\\"),
    ]
    # From a working directory on another file system, the free space is still the walked
    # directory's, however the start is written.
    elsewhere = "/dev/shm"
    if os.path.isdir(elsewhere) and os.stat(elsewhere).st_dev != os.stat(root).st_dev:
        rel = os.path.relpath(root, elsewhere).replace("/", "\\")
        rows += [
            ("relative from another file system", elsewhere, rel, (), rel.upper(), rel.upper() + "\\"),
            ("drive-relative from another file system", elsewhere, "C:" + rel, (),
             "C:" + rel.upper(), "C:" + rel.upper() + "\\"),
        ]
    for name, cwd, arg, rel, shown, prefix in rows:
        sub = Measure(os.path.join(root, *rel))
        before = free_bytes(root)
        status, out, err = run_dt(DT, [arg], cwd=cwd)
        r.equal(f"{name}: status", status, 0)
        check_detailed(r, name, out, sub, shown, prefix, root, before)


def test_usage_errors(r, root):
    bad_start = "Invalid start directory: {}\n\n" + USAGE
    rows = [
        ("no arguments", [], USAGE),
        ("three arguments", ["-s", "-d", root], USAGE),
        ("unknown option", ["-x", root], "Invalid argument: -x\n\n" + USAGE),
        ("lone dash", ["-", root], "Invalid argument: -\n\n" + USAGE),
        ("option before a bad one wins nothing", ["-s", "-q"], "Invalid argument: -q\n\n" + USAGE),
        ("only -s", ["-s"], bad_start.format("")),
        ("two options, no path", ["-s", "-d"], bad_start.format("")),
        ("missing directory", [root + "/no/such"], bad_start.format((root + "/no/such").upper())),
        ("drive other than C", ["d:" + dos(root)[2:]], bad_start.format("D:" + dos(root)[2:].upper())),
    ]
    for name, args, want_err in rows:
        status, out, err = run_dt(DT, args)
        r.equal(f"usage, {name}: status", status, 1)
        r.equal(f"usage, {name}: banner only on standard output", out, BANNER)
        r.equal(f"usage, {name}: standard error", err, want_err)


def test_output_targets(r, root):
    with open("/dev/full", "wb") as full:
        for args in ([root], ["-s", root]):
            status, _, err = run_dt(DT, args, stdout=full)
            r.equal(f"/dev/full {args[:-1]}: status", status, 1)
            r.equal(f"/dev/full {args[:-1]}: the one message",
                    err, "\nWrite failure on standard output.  Aborting...\n\n")
    # A device that is no terminal is no screen: no prompt to wait at, the run ends normally.
    status, _, err = run_dt(DT, [root], stdout=subprocess.DEVNULL)
    r.equal("/dev/null: status", status, 0)
    r.check("/dev/null: counts as redirected", err.endswith(NOTICE), repr(err[-100:]))


def run_to_file(dt, args, **kw):
    """Runs dt with standard output on a file and standard error thrown away (a deep tree's
    progress texts are huge); returns the status and the last 4 KiB of the report."""
    with tempfile.TemporaryFile() as out_file:
        proc = subprocess.run([dt] + list(args), stdin=subprocess.DEVNULL, stdout=out_file,
                              stderr=subprocess.DEVNULL, timeout=RUN_TIMEOUT, **kw)
        out_file.seek(0, os.SEEK_END)
        out_file.seek(max(0, out_file.tell() - 4096))
        return proc.returncode, out_file.read().decode("utf-8", "surrogateescape")


def under_tsan():
    """Whether dt is a ThreadSanitizer build, which keeps the whole call stack with every part
    of its trace: tens of gigabytes for a walk 10,000 levels deep."""
    return "libtsan" in subprocess.run(["ldd", DT], capture_output=True, text=True).stdout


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
DEEP = (
    # name, levels, name of each level, descriptor limit, stack limit (KiB), detailed too
    ("10,000 levels", 10000, "dddd", None, None, True),
    ("10,000 levels, 64 descriptors", 10000, "dddd", 64, None, True),
    ("100,000 levels, 640 KiB of stack", 100000, "d", None, 640, False),
    ("2,100 levels, 640 KiB of stack", 2100, "d", None, 640, True),
)


def test_deep_tree(r):
    chains = {}
    try:
        for name, levels, component, nofile, stack_kib, detailed in DEEP:
            if under_tsan() and levels > 2100:
                r.skip(name, "too deep for ThreadSanitizer's memory")
                continue
            if (levels, component) not in chains:
                root = make_temp_dir("dt-deep-", in_memory=True)
                chains[levels, component] = root
                os.close(make_chain(root, "chain", levels, file_at_each=3, component=component))
            root = chains[levels, component]
            dirs, files, size = tree_figures(root)
            start = dos(root).upper()
            deepest = len(start) + len("\\chain") + levels * (1 + len(component))
            r.check(f"{name}: tree as planned", dirs == levels + 2 and
                    (levels < 10000 or deepest > 40000), (dirs, deepest))
            pre = limits(nofile, stack_kib)
            status, out, err = run_on_terminal(DT, ["-s", dos(root)], preexec_fn=pre)
            r.equal(f"{name}, -s: status", status, 0)
            r.equal(f"{name}, -s: total", out, BANNER + kb_line(kbytes(size), start))
            r.equal(f"{name}, -s: nothing on standard error", err, "")
            if detailed:
                status, tail = run_to_file(DT, [dos(root)], preexec_fn=pre)
                r.equal(f"{name}, detailed: status", status, 0)
                r.check(f"{name}, detailed: total line and directory count",
                        tail.endswith(f"\n Total space in {start} and all {dirs - 1} subdirs = "
                                      f"{grouped(size)} bytes\n\n") or
                        re.search(r"\n Total space in " + re.escape(start) + f" and all {dirs - 1} "
                                  f"subdirs = {re.escape(grouped(size))} bytes\n\n Free space", tail),
                        tail[-300:])
    finally:
        for root in chains.values():
            remove_tree(root)


def test_few_descriptors(r):
    """Far fewer descriptors than levels, in a bushy tree: the walk comes back to levels that
    gave their descriptor up and still finds every sibling after the one it went down."""
    root = make_temp_dir()
    try:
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
        status, out, err = run_dt(DT, [dos(root)], **kw)
        r.equal(f"{limit} descriptors: status", status, 0)
        check_detailed(r, f"{limit} descriptors", out, measure, start, start + "\\", root, before)
        status, out, err = run_dt(DT, ["-d", dos(root)], **kw)
        want = sorted(kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + rel[0])
                      for rel in measure.dirs if len(rel) == 1)
        r.equal(f"{limit} descriptors, -d", sorted(out[len(BANNER):].splitlines(keepends=True)[:-1]),
                want)
    finally:
        remove_tree(root)


def test_too_deep_tree(r):
    if under_tsan():
        r.skip("too deep", "too deep for ThreadSanitizer's memory")
        return
    root = make_temp_dir("dt-deep-", in_memory=True)
    try:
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
        for label, run in (("dt", DT),):
            status, out, err = run_on_terminal(run, ["-s", dos(root)])
            r.equal("too deep: status", status, 0)
            found = refused.fullmatch(err)
            r.check("too deep: the refused path, alone on standard error", found, repr(err[-300:]))
            if found:
                shown = len(found.group(0)) - len("Path too long, not walked: \n")
                r.check("too deep: refused where a path outgrows 1 MiB",
                        (1 << 20) - 5 <= shown + 4 and shown - 256 + 5 <= 1 << 20, shown)
            r.equal("too deep: total of what fits", out, BANNER + kb_line(kbytes(counted), start))
    finally:
        remove_tree(root)


def test_unreadable(r):
    root = make_temp_dir()
    try:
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
            status, out, err = run_dt(DT, [dos(root)], **kw)
        except PermissionError as e:
            r.skip("unreadable directory", f"cannot run as an unprivileged user here ({e})")
            return
        r.equal("unreadable: status", status, 0)
        check_detailed(r, "unreadable counts as empty", out, measure, start, start + "\\", root, before)
        # Each said once on standard error, on a row of its own after the progress text.
        for what, name in (("not readable", "locked"), ("not searchable", "listonly")):
            line = f"Directory {what}, counted as empty: {start}\\{name}\n"
            r.equal(f"unreadable: {name} named once on standard error", err.count(line), 1)
            r.check(f"unreadable: {name} on a row of its own", "\r" + line in err, repr(err[-500:]))
        r.equal("unreadable: nothing else said", err.count("\n"), 2)
    finally:
        remove_tree(root)


def test_arrow_names(r):
    """Names that hold the arrow's bytes, CP437's (CD 10) or its UTF-8 form, are written as
    the host has them: only the program's own arrow is the UTF-8 one."""
    root = make_temp_dir()
    try:
        cp437 = os.path.join(root.encode(), b"\xcd\x10")
        os.mkdir(cp437)
        write_file(os.path.join(cp437, b"f"), 1500)
        os.makedirs(f"{root}/x\u2550\u25bay/in")
        write_file(f"{root}/x\u2550\u25bay/in/g", 2100)
        measure = Measure(root)
        start = dos(root).upper()
        before = free_bytes(root)
        status, out, _ = run_dt(DT, [dos(root)])
        r.equal("arrow names, detailed: status", status, 0)
        check_detailed(r, "arrow names, detailed", out, measure, start, start + "\\", root, before)
        raw = out.encode("utf-8", "surrogateescape")
        r.check("arrow names, detailed: CD 10 as the host has it",
                ("\\".encode() + b"\xcd\x10 \xe2\x95\x90\xe2\x96\xba 1 files") in raw, out)
        status, out, _ = run_dt(DT, ["-d", dos(root)])
        r.equal("arrow names, -d: status", status, 0)
        want = sorted(kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + rel[0])
                      for rel in measure.dirs if len(rel) == 1)
        lines = out[len(BANNER):].splitlines(keepends=True)
        r.equal("arrow names, -d: one line per subdirectory, names untouched", sorted(lines[:-1]), want)
        r.check("arrow names, -d: CD 10 as the host has it",
                b"\\\xcd\x10\n" in out.encode("utf-8", "surrogateescape"), out)
    finally:
        remove_tree(root)


def main():
    r = Runner()
    root = make_temp_dir()
    try:
        build_main_tree(root)
        measure = Measure(root)
        r.group(test_forms, root, measure)
        r.group(test_spellings, root, measure)
        r.group(test_usage_errors, root)
        r.group(test_output_targets, root)
    finally:
        remove_tree(root)
    r.group(test_deep_tree)
    r.group(test_few_descriptors)
    r.group(test_too_deep_tree)
    r.group(test_unreadable)
    r.group(test_arrow_names)
    r.finish()


if __name__ == "__main__":
    main()
