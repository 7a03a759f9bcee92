# dt lists directories ahead of its walk on worker threads; dt-serial lists each one on the
# walk's own thread. Both must write the same bytes to both streams for every form and tree
# shape, with few descriptors, while the tree changes under the walk, and in bounded memory.
import collections
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import warnings

import pytest

import messages  # the failure table's texts (tests/sim, on the path by tests/conftest.py)

from harness import (ARROW, BANNER, NOTICE, Measure, TempTrees, build_main_tree, dos,
                     expected_detail, free_bytes, FREE_SLACK, grouped, kb_line, kbytes,
                     make_chain, run_dt, split_detailed, write_file)

FORMS = (("detailed", []), ("-s", ["-s"]), ("-d", ["-d"]))


@pytest.fixture(scope="module")
def programs(dt, dt_serial):
    """The two programs by label, in the order of the comparisons."""
    return {"dt": dt, "dt-serial": dt_serial}

FREE_FIGURE = re.compile(r"(?m)^( Free space on drive C: = )([\d,]+)( bytes\n)\Z")
DETAIL = re.compile(r" (.*) " + ARROW + r" (\d+) files occupying ([\d,]+) bytes\n")
KB = re.compile(r" *([\d,]+) Kb " + ARROW + r" (.*)\n")

# A run under a descriptor limit it cannot raise, with `inherited` descriptors already open
# when it starts (as a shell or a build tool may leave them): set in a small exec wrapper,
# so that it also works while this process has threads of its own (preexec_fn would not be
# safe then).
LIMITED = ("import os, resource, sys; n, k = int(sys.argv[1]), int(sys.argv[2]); "
           "resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)); "
           "[os.set_inheritable(os.open(os.devnull, os.O_RDONLY), True) for _ in range(k)]; "
           "os.execv(sys.argv[3], sys.argv[3:])")


def run_redirected(prog, args, fds=None, inherited=0):
    """Runs with standard output on a regular file, so the progress line is written."""
    argv = [prog] + list(args)
    if fds is not None:
        argv = [sys.executable, "-c", LIMITED, str(fds), str(inherited)] + argv
    with tempfile.TemporaryFile() as out_file:
        status, _, err = run_dt(argv[0], argv[1:], stdout=out_file)
        out_file.seek(0)
        out = out_file.read().decode("utf-8", "surrogateescape")
    return status, out, err


def mask_free(out):
    """The report with its free-space figure blanked (the disk may change between two runs),
    and that figure; None when there is none."""
    m = FREE_FIGURE.search(out)
    if not m:
        return out, None
    return out[:m.start(2)] + "#" + out[m.end(2):], int(m.group(2).replace(",", ""))


def first_difference(a, b, sep):
    pa, pb = a.split(sep), b.split(sep)
    for i, (x, y) in enumerate(zip(pa, pb)):
        if x != y:
            return f"piece {i} of {len(pa)} and {len(pb)}:\n  {x!r}\n  {y!r}"
    return f"{len(pa)} pieces against {len(pb)}; the longer goes on with " \
           f"{(pa[len(pb):] or pb[len(pa):])[:3]!r}"


def same(checks, name, got, want, sep):
    return checks.check(name, got == want, "" if got == want else first_difference(got, want, sep))


def check_figures(checks, name, form, out, measure, start):
    """The report agrees with the tree as lstat measured it."""
    if form == "detailed":
        parts = split_detailed(out)
        if not checks.check(f"{name}: report shape", parts is not None, out[-500:]):
            return
        lines, total_record, _ = parts
        want = expected_detail(measure, start, start + "\\")
        checks.check(f"{name}: every directory's line", sorted(lines) == sorted(want),
                     f"missing {sorted(set(want) - set(lines))[:5]}\n"
                     f"unexpected {sorted(set(lines) - set(want))[:5]}")
        checks.equal(f"{name}: total line", total_record,
                     f"\n Total space in {start} and all {len(measure.dirs) - 1} subdirs = "
                     f"{grouped(measure.total())} bytes\n\n")
    elif form == "-s":
        checks.equal(f"{name}: kilobyte total", out, BANNER + kb_line(kbytes(measure.total()), start))
    else:
        want = sorted(kb_line(kbytes(measure.subtree_bytes(rel)), start + "\\" + rel[0])
                      for rel in measure.dirs if len(rel) == 1)
        lines = out[len(BANNER):].splitlines(keepends=True)
        checks.check(f"{name}: banner", out.startswith(BANNER), out[:200])
        checks.equal(f"{name}: one line per immediate subdirectory", sorted(lines[:-1]), want)
        checks.equal(f"{name}: start directory last", lines[-1:],
                     [kb_line(kbytes(measure.total()), start)])


def compare(checks, programs, name, root, measure, fds=None, inherited=0, reference=None):
    """Runs both programs in every form; their streams must match each other byte for byte
    (but for the free-space figure, checked against statvfs) and the measured figures.
    `reference` maps a form to the (stdout, stderr) another run of the same tree gave; the
    masked streams are returned in the same shape."""
    start = dos(root).upper()
    got = {}
    for form, opts in FORMS:
        streams = {}
        for label, prog in programs.items():
            before = free_bytes(root)
            status, out, err = run_redirected(prog, opts + [dos(root)], fds, inherited)
            after = free_bytes(root)
            checks.equal(f"{name} {form}, {label}: status", status, 0)
            masked, free = mask_free(out)
            if form == "detailed" and checks.check(f"{name} {form}, {label}: free space line",
                                                   free is not None, out[-300:]):
                checks.check(f"{name} {form}, {label}: free space of the file system",
                             min(before, after) - FREE_SLACK <= free <= max(before, after) + FREE_SLACK,
                             f"got {free}, statvfs gave {before} and {after}")
            streams[label] = (masked, err, out)
        (out_a, err_a, raw), (out_b, err_b, _) = streams["dt"], streams["dt-serial"]
        same(checks, f"{name} {form}: dt and dt-serial, standard output", out_a, out_b, "\n")
        same(checks, f"{name} {form}: dt and dt-serial, standard error", err_a, err_b, "\r")
        checks.check(f"{name} {form}: progress ends in the notice", err_a.endswith(NOTICE),
                     repr(err_a[-200:]))
        check_figures(checks, f"{name} {form}", form, raw, measure, start)
        if reference is not None:
            same(checks, f"{name} {form}: as with descriptors to spare, standard output",
                 out_a, reference[form][0], "\n")
            same(checks, f"{name} {form}: as with descriptors to spare, standard error",
                 err_a, reference[form][1], "\r")
        got[form] = (out_a, err_a)
    return got


# Tree builders: each fills an empty directory.

def build_empty(root):
    pass


def build_empty_dirs(root):
    # Directories with nothing to count: the workers list only more directories.
    for i in range(30):
        for j in range(3):
            os.makedirs(f"{root}/e{i}/.sub{j}")


def build_generated(root, rng, dirs, files, max_depth, max_entries=None, largest=1 << 26):
    """`dirs` directories below root, at most `max_depth` deep: some long chains, a few
    wide directories and many ordinary ones; `files` files of mixed sizes up to `largest`,
    sparse, spread unevenly. No directory gets more than `max_entries` entries."""
    rels = [()]
    entries = {(): 0}
    for i in range(dirs):
        while True:
            roll = rng.random()
            if roll < 0.35:
                parent = rels[-1]  # deepen the newest branch
            elif roll < 0.55:
                parent = rels[rng.randrange(min(len(rels), 12))]  # the first few grow wide
            else:
                parent = rng.choice(rels)
            if len(parent) < max_depth and (max_entries is None or entries[parent] < max_entries):
                break
        name = rng.choice((f"d{i}", f".d{i}", f"Dir {i}", f"LongDirectoryName{i:05d}"))
        rel = parent + (name,)
        os.mkdir(os.path.join(root, *rel))
        rels.append(rel)
        entries[rel] = 0
        entries[parent] += 1
    wide = rels[:12]
    placed = 0
    while placed < files:
        rel = rng.choice(wide) if rng.random() < 0.3 else rng.choice(rels)
        if max_entries is not None and entries[rel] >= max_entries:
            continue
        size = rng.choice((0, 0, rng.randrange(1, 5000), rng.randrange(1, largest)))
        fd = os.open(os.path.join(root, *rel, f"f{placed}.dat"), os.O_WRONLY | os.O_CREAT, 0o644)
        if size:
            os.ftruncate(fd, size)
        os.close(fd)
        entries[rel] += 1
        placed += 1
    return rels


def build_thousands(root):
    build_generated(root, random.Random(20261222), 3000, 20000, 8)


def fill_with_links(path, count, prefix, sizes=(0, 1, 511, 4097)):
    """`count` names in `path`, hard links to a few files of the given sizes: each name is
    a directory entry of its own, and far quicker to make than a file."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        per_base = -(-count // len(sizes))
        made = 0
        for k, size in enumerate(sizes):
            base = f"{prefix}base{k}"
            f = os.open(base, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.ftruncate(f, size)
            os.close(f)
            made += 1
            for i in range(1, per_base):
                if made == count:
                    break
                os.link(base, f"{prefix}{k}_{i:07d}", src_dir_fd=fd, dst_dir_fd=fd)
                made += 1
    finally:
        os.close(fd)


def build_wide(root):
    # Many getdents batches in one directory, with subdirectories among them, so that the
    # children of one listing come from many chunks. Each subdirectory is a chain deep
    # enough to keep the walk busy while the workers list further batches of the top.
    fill_with_links(root, 50000, "entry_with_a_longer_name_")
    for i in range(12):
        os.close(make_chain(root, f"sub{i:02d}", 200, file_at_each=i))


def build_deep(root):
    os.close(make_chain(root, "chain", 1500, file_at_each=3))


def build_deep_wide_foot(root):
    # A narrow chain that the walk follows level by level, then a wide level of empty
    # directories for the workers.
    fd = make_chain(root, "chain", 300, file_at_each=1)
    for i in range(3000):
        os.mkdir(f"e{i:05d}", dir_fd=fd)
    os.close(fd)


def build_wide_over_chains(root):
    # A directory listed in several batches whose subdirectories lead down chains deeper
    # than a small descriptor limit: short of descriptors inside one of them, the walk has
    # the wide directory list the rest of itself into memory, then takes those batches.
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    os.mkdir("w", dir_fd=fd)
    wide = f"{root}/w"
    for i in range(2000):
        os.mkdir(f"{wide}/s{i:04d}")
        write_file(f"{wide}/s{i:04d}/f", i)
        if i % 97 == 13:
            os.close(make_chain(f"{wide}/s{i:04d}", "c", 30, file_at_each=i % 7))
    os.close(fd)


def build_comb(root):
    # A chain with empty directories beside each level, the chain itself listed first in
    # some levels and last in others.
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(300):
        for i in range(10):
            os.mkdir(f"side{i}", dir_fd=fd)
        os.mkdir("a" if level % 2 else "zz", dir_fd=fd)
        f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, b"c" * level)
        os.close(f)
        nfd = os.open("a" if level % 2 else "zz", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    os.close(fd)


def build_brush(root):
    # Many independent chains with a file at every level.
    for i in range(40):
        os.close(make_chain(root, f"bristle{i:02d}", 25, file_at_each=i + 1))


def build_small_grid(root):
    # 4 x 4 x 3 directories, five 100-byte files in each leaf: 24,000 bytes.
    for a in range(4):
        for b in range(4):
            for c in range(3):
                leaf = f"{root}/a{a}/b{b}/c{c}"
                os.makedirs(leaf)
                for f in range(5):
                    write_file(f"{leaf}/f{f}", 100)


def build_every_length(root):
    # A subdirectory and a file of every name length from 1 to 255 bytes, side by side in one
    # directory of several batches, each subdirectory holding a file of another length: a
    # name kept with a wrong length shows as a wrong report or a subdirectory never entered.
    for n in range(1, 256):
        os.mkdir(f"{root}/{'d' * n}")
        write_file(f"{root}/{'d' * n}/{'g' * (256 - n)}", n)
        write_file(f"{root}/{'f' * n}", 1000 + n)


TREES = (
    # name, builder
    ("mixed", build_main_tree),
    ("empty start", build_empty),
    ("empty directories", build_empty_dirs),
    ("3,000 directories", build_thousands),
    ("50,000 entries in one directory", build_wide),
    ("1,500 levels", build_deep),
    ("300 levels and 3,000 beside the last", build_deep_wide_foot),
    ("comb of 300 levels", build_comb),
    ("2,000 directories over chains", build_wide_over_chains),
    ("brush of 40 chains", build_brush),
    ("4 x 4 x 3 directories", build_small_grid),
    ("names of every length", build_every_length),
)

# Trees compared again with a descriptor limit the programs cannot raise: far fewer than
# the chain has levels, and fewer than the workers would like to hold; then with most of
# them taken before the run starts, or all but a few by the standard streams.
LOW_FDS = (
    # tree, limit, descriptors already open besides the standard three
    ("3,000 directories", 64, 0),
    ("1,500 levels", 64, 0),
    ("3,000 directories", 16, 0),
    ("1,500 levels", 16, 0),
    ("3,000 directories", 64, 30),
    ("1,500 levels", 64, 30),
    ("3,000 directories", 6, 0),
    ("1,500 levels", 6, 0),
    ("comb of 300 levels", 24, 0),
    ("2,000 directories over chains", 16, 0),
    ("2,000 directories over chains", 6, 0),
    # One descriptor beside the standard three: every directory below the start is reached
    # from the start, one level at a time.
    ("4 x 4 x 3 directories", 4, 0),
    ("4 x 4 x 3 directories", 5, 0),
    ("comb of 300 levels", 4, 0),
)


@pytest.fixture(scope="module")
def trees():
    """The trees of TREES, each built on first use and shared by the rows that walk it,
    with dt's masked streams for each form once a row has them."""
    made = TempTrees()
    made.references = {}
    yield made
    made.close()


def tree_of(trees, name):
    return trees.get(name, dict(TREES)[name])


@pytest.mark.parametrize("tree", [name for name, _ in TREES])
def test_same_output(checks, programs, trees, tree):
    root = tree_of(trees, tree)
    trees.references[tree] = compare(checks, programs, tree, root, Measure(root))


@pytest.mark.parametrize("tree, fds, inherited", [
    pytest.param(*row, id=f"{row[0]}, {row[1]} descriptors" + (f", {row[2]} taken" if row[2] else ""))
    for row in LOW_FDS])
def test_low_descriptors(checks, programs, trees, tree, fds, inherited):
    root = tree_of(trees, tree)
    if tree not in trees.references:
        # dt with descriptors to spare, when this row runs without the row that compares it.
        trees.references[tree] = {}
        for form, opts in FORMS:
            _, out, err = run_redirected(programs["dt"], opts + [dos(root)])
            trees.references[tree][form] = (mask_free(out)[0], err)
    compare(checks, programs, f"{tree}, {fds} descriptors" + (f", {inherited} taken" if inherited else ""),
            root, Measure(root), fds, inherited, trees.references[tree])


RECREATED_FILES = 3


class Mutator(threading.Thread):
    """Renames directories within their parent to names never used before, and removes
    whole subtrees, recreating some as a directory of empty files and one empty
    subdirectory, for as long as `active` is set. No byte is ever added and nothing moves
    to another parent. A walk names each directory by the names its listings gave, level by
    level, and those may come from different moments; so a directory's line can only show
    a chain of names each of which some directory inside the one before it had at some
    time, with no more files or bytes than that directory had at the start (or holds as a
    recreation), and no chain twice."""

    def __init__(self, root, measure, seed):
        super().__init__(daemon=True)
        self.root = root
        # Directories are known by their position at the start (a tuple of names), or by
        # a token when recreated: what each may hold, which host path each has now, and
        # under which (parent, name) each was ever found.
        self.most_held = dict(measure.dirs)
        self.now = {os.path.join(root, *rel): rel for rel in measure.dirs}
        self.named = collections.defaultdict(set)
        for rel in measure.dirs:
            if rel:
                self.named[rel[:-1], rel[-1]].add(rel)
        self.rng = random.Random(seed)
        self.lock = threading.Lock()
        self.active = threading.Event()
        self.stop = threading.Event()
        self.changes = 0
        self.serial = 0
        self.error = None

    def run(self):
        try:
            while not self.stop.is_set():
                if self.active.wait(0.05) and len(self.now) > 1:
                    with self.lock:
                        self.step()
                    self.stop.wait(0.0002)  # pace it, so that the tree outlasts the runs
        except Exception as e:  # reported by the test, not lost with the thread
            self.error = e

    def below(self, path):
        return [p for p in self.now if p == path or p.startswith(path + "/")]

    def step(self):
        path = self.rng.choice([p for p in self.now if p != self.root])
        parent = self.now[os.path.dirname(path)]
        self.serial += 1
        if self.rng.random() < 0.6:
            new = os.path.join(os.path.dirname(path), f"m{self.serial}")
            os.rename(path, new)
            self.named[parent, os.path.basename(new)].add(self.now[path])
            for old in self.below(path):
                self.now[new + old[len(path):]] = self.now.pop(old)
        else:
            shutil.rmtree(path)
            for old in self.below(path):
                del self.now[old]
            if self.rng.random() < 0.5:
                os.makedirs(f"{path}/again")
                for i in range(RECREATED_FILES):
                    open(f"{path}/empty{i}", "wb").close()
                made, inner = ("made", self.serial), ("made", self.serial, "again")
                self.now[path], self.now[f"{path}/again"] = made, inner
                self.most_held[made], self.most_held[inner] = (RECREATED_FILES, 0), (0, 0)
                self.named[parent, os.path.basename(path)].add(made)
                self.named[made, "again"].add(inner)
        self.changes += 1

    def most(self, names):
        """The most files and bytes a line for the chain of `names` below the start may
        show; None for a chain that never was."""
        found = {()}
        for name in names:
            found = set().union(*(self.named.get((d, name), ()) for d in found))
            if not found:
                return None
        held = [self.most_held[d] for d in found]
        return max(f for f, _ in held), max(b for _, b in held)


def check_changing_run(checks, name, form, status, out, err, root, limit, mutator):
    start = dos(root).upper()
    checks.check(f"{name}: status", status == 0, f"got status {status}; standard error ends:\n{err[-400:]}")
    if form == "-s":
        m = KB.fullmatch(out[len(BANNER):]) if out.startswith(BANNER) else None
        if checks.check(f"{name}: one kilobyte line", m and m.group(2) == start, out[-300:]):
            kb = int(m.group(1).replace(",", ""))
            checks.check(f"{name}: within the tree's kilobytes", kb <= kbytes(limit),
                         f"{kb} Kb, the tree had {kbytes(limit)}")
    else:
        parts = split_detailed(out)
        if not checks.check(f"{name}: report shape", parts is not None, out[-500:]):
            return
        lines, total_record, _ = parts
        parsed = [DETAIL.fullmatch(line) for line in lines]
        bad = [line for line, m in zip(lines, parsed) if not m]
        if not checks.equal(f"{name}: every directory line parses", bad[:5], []):
            return
        m = re.fullmatch(r"\n Total space in (.*) and all (\d+) subdirs = ([\d,]+) bytes\n\n",
                         total_record)
        if not checks.check(f"{name}: total line", m and m.group(1) == start, repr(total_record)):
            return
        total = int(m.group(3).replace(",", ""))
        checks.check(f"{name}: within the tree's bytes", total <= limit,
                     f"{total} bytes, the tree had {limit}")
        checks.equal(f"{name}: total is the sum of the lines",
                     total, sum(int(p.group(3).replace(",", "")) for p in parsed))
        checks.equal(f"{name}: subdirectories counted as lines", int(m.group(2)), len(lines) - 1)
        checks.equal(f"{name}: start directory last", parsed[-1].group(1), start)
        shown = [p.group(1) for p in parsed]
        checks.equal(f"{name}: no directory twice",
                     sorted(s for s, n in collections.Counter(shown).items() if n > 1)[:5], [])
        wrong = []
        with mutator.lock:
            for p in parsed:
                names = p.group(1)[len(start) + 1:].split("\\") if p.group(1) != start else []
                most = mutator.most(names)
                files, size = int(p.group(2)), int(p.group(3).replace(",", ""))
                if most is None or files > most[0] or size > most[1]:
                    wrong.append((p.group(0), most))
        checks.equal(f"{name}: each line a directory that was there, holding no more than it did",
                     wrong[:5], [])
    # Nothing but progress texts of paths below the start, then the notice.
    ok = err.endswith(NOTICE)
    texts = err[:-len(NOTICE)].split("\r") if ok else []
    odd = [t for t in texts[:-1] if not (t.rstrip(" ") == start or
                                          t.rstrip(" ").startswith(start + "\\")) or "\n" in t]
    checks.check(f"{name}: standard error only progress and the notice",
                 ok and texts[-1] == "" and not odd, repr(odd[:3] or err[-300:]))


# Runs of each configuration while the tree changes; each builds its own tree.
CHANGING = (
    # program, form, descriptor limit
    ("dt", "detailed", None),
    ("dt", "-s", None),
    ("dt", "detailed", 24),
    ("dt-serial", "detailed", None),
    ("dt-serial", "-s", None),
    ("dt-serial", "detailed", 24),
)
CHANGING_RUNS = 5


@pytest.mark.parametrize("n, label, form, fds", [
    pytest.param(n, *row, id=f"{row[0]} {row[1]}" + (f", {row[2]} descriptors" if row[2] else ""))
    for n, row in enumerate(CHANGING)])
def test_changing_tree(checks, programs, temp_dir, n, label, form, fds):
    opts = dict(FORMS)
    name = f"changing tree, {label} {form}" + (f", {fds} descriptors" if fds else "")
    root = temp_dir()
    # Each directory small enough for one getdents batch, so that a rename can never show
    # the same directory to one listing under both its names. Small files, so that a
    # directory counted twice or a stranger's bytes show in the total.
    build_generated(root, random.Random(n), 2000, 8000, 6, max_entries=150, largest=4096)
    measure = Measure(root)
    limit = measure.total()
    mutator = Mutator(root, measure, seed=100 + n)
    mutator.start()
    try:
        for run in range(CHANGING_RUNS):
            changes = mutator.changes
            mutator.active.set()
            status, out, err = run_redirected(programs[label], opts[form] + [dos(root)], fds)
            mutator.active.clear()
            check_changing_run(checks, f"{name}, run {run + 1}", form, status, out, err, root,
                               limit, mutator)
            if mutator.changes == changes:
                warnings.warn(f"{name}, run {run + 1}: the tree did not change during the run")
    finally:
        mutator.stop.set()
        mutator.join()
    checks.check(f"{name}: the changes went through", mutator.error is None, repr(mutator.error))


RSS_PROBE = ("import resource, subprocess, sys; "
             "status = subprocess.run(sys.argv[2:], stdin=subprocess.DEVNULL).returncode; "
             "open(sys.argv[1], 'w').write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)); "
             "sys.exit(status)")
RSS_BOUND_KIB = 200 * 1024


def test_memory(checks, programs, temp_dir):
    """200,000 entries in one directory: read-ahead holds a bounded amount of listing, and
    the figures are right."""
    root = temp_dir()
    fill_with_links(root, 200000, "n")
    measure = Measure(root)
    files, size = measure.dirs[()]
    start = dos(root).upper()
    for label, prog in programs.items():
        for form, opts, want in (
            ("-s", ["-s"], BANNER + kb_line(kbytes(size), start)),
            ("detailed", [], f"{BANNER} {start} {ARROW} {files} files occupying "
                             f"{grouped(size)} bytes\n"),
        ):
            fd, rss_path = tempfile.mkstemp(prefix="dt-rss-", dir="/tmp")
            os.close(fd)
            try:
                status, out, err = run_redirected(
                    sys.executable, ["-c", RSS_PROBE, rss_path, prog] + opts + [dos(root)])
                with open(rss_path) as f:
                    rss = int(f.read() or 0)
            finally:
                os.unlink(rss_path)
            name = f"200,000 entries, {label} {form}"
            checks.equal(f"{name}: status", status, 0)
            checks.equal(f"{name}: figures", out if form == "-s" else out[:len(want)], want)
            checks.check(f"{name}: peak memory under {RSS_BOUND_KIB // 1024} MiB",
                         0 < rss < RSS_BOUND_KIB, f"{rss} KiB")


@pytest.mark.parametrize("label", ["dt", "dt-serial"])
def test_one_descriptor_free(checks, programs, temp_dir, label):
    """With one descriptor beside the standard streams, a worker's start-up could once take
    it and leave subtrees out with nothing said: every run must count the whole tree."""
    root = temp_dir()
    build_small_grid(root)
    want = BANNER + kb_line(kbytes(Measure(root).total()), dos(root).upper())
    got = collections.Counter()
    for _ in range(20):
        status, out, err = run_redirected(programs[label], ["-s", dos(root)], 4)
        got[status, out, err.count("\n")] += 1
    checks.equal(f"one descriptor free, {label}: every run the whole tree", dict(got),
                 {(0, want, 0): 20})


def test_many_subdirectories(checks, programs, temp_dir):
    """400,000 empty subdirectories in one directory once hung the read-ahead (the walk
    waited for a listing that no worker would take up again), on any number of cores."""
    root = temp_dir("dt-wide-", in_memory=True)
    os.mkdir(f"{root}/w")
    fd = os.open(f"{root}/w", os.O_RDONLY | os.O_DIRECTORY)
    try:
        for i in range(400000):
            os.mkdir(f"d{i:06d}", dir_fd=fd)
    finally:
        os.close(fd)
    start = dos(root).upper()
    want = BANNER + kb_line(0, start)
    runs = [("dt", [programs["dt"]]), ("dt-serial", [programs["dt-serial"]])]
    if shutil.which("taskset") and len(os.sched_getaffinity(0)) >= 2:
        cores = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
        runs.append(("dt on two cores", ["taskset", "-c", cores, programs["dt"]]))
    for label, argv in runs:
        status, out, _ = run_dt(argv[0], argv[1:] + ["-s", dos(root)])
        checks.equal(f"400,000 subdirectories, {label}: status", status, 0)
        checks.equal(f"400,000 subdirectories, {label}: total", out, want)


class LinkSwapper(threading.Thread):
    """Swaps directories of a tree for symbolic links to a directory outside it, and back,
    for as long as it runs."""

    def __init__(self, tree, outside, names):
        super().__init__(daemon=True)
        self.tree, self.outside, self.names = tree, outside, names
        self.stop = threading.Event()
        self.swaps = 0
        self.error = None

    def run(self):
        rng = random.Random(7)
        try:
            while not self.stop.is_set():
                name = rng.choice(self.names)
                path = os.path.join(self.tree, name)
                os.rename(path, path + ".away")
                os.symlink(self.outside, path)
                self.stop.wait(0.0005)
                os.unlink(path)
                os.rename(path + ".away", path)
                self.swaps += 1
        except Exception as e:
            self.error = e


def test_links_swapped_in(checks, programs, temp_dir):
    """A directory swapped for a link to elsewhere while the walk runs, with few descriptors
    (so that directories are reopened): nothing outside the start may ever be counted."""
    root = temp_dir()
    tree, outside = f"{root}/tree", f"{root}/outside"
    os.makedirs(outside)
    with open(f"{outside}/huge", "wb") as f:
        f.truncate(1 << 40)  # a terabyte that shows at once in any total
    names = []
    for i in range(30):
        for j in range(5):
            os.makedirs(f"{tree}/d{i:02d}/s{j}")
            write_file(f"{tree}/d{i:02d}/s{j}/f", 10)
        names.append(f"d{i:02d}")
    limit = Measure(tree).total() + 30 * len(outside)  # a link counts its own size
    swapper = LinkSwapper(tree, outside, names)
    swapper.start()
    try:
        for label, prog in programs.items():
            for fds in (5, 24):
                worst = 0
                for _ in range(8):
                    status, out, err = run_redirected(prog, ["-s", dos(tree)], fds)
                    m = KB.fullmatch(out[len(BANNER):]) if out.startswith(BANNER) else None
                    kb = int(m.group(1).replace(",", "")) if m else -1
                    # Found again by name on a way down, a directory swapped for a link ends
                    # the run with the message: nothing counted, nothing lost in silence.
                    if status == 1 and err.endswith(messages.TREE_CHANGED) and out == BANNER:
                        continue
                    worst = max(worst, kb) if status == 0 and m else 1 << 62
                checks.check(f"links swapped in, {label}, {fds} descriptors: nothing from outside",
                             worst <= kbytes(limit), f"{worst} Kb, the tree holds {kbytes(limit)}")
    finally:
        swapper.stop.set()
        swapper.join()
    checks.check("links swapped in: the swaps went through", swapper.error is None and
                 swapper.swaps > 0, repr(swapper.error))


def sanitized(prog):
    """Whether `prog` is a sanitizer build, which reserves more address space than any
    small limit allows."""
    out = subprocess.run(["ldd", prog], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out


# A run with a limit on its address space: set in an exec wrapper, like LIMITED.
ADDRESS_LIMITED = ("import resource, sys, os; n = int(sys.argv[1]) * 1024; "
                   "resource.setrlimit(resource.RLIMIT_AS, (n, n)); os.execv(sys.argv[2], sys.argv[2:])")


# A run as an unprivileged user allowed no more processes than it has: no thread starts.
NO_THREADS = ("import os, resource, sys; os.setgid(65534); os.setgroups([]); os.setuid(65534); "
              "resource.setrlimit(resource.RLIMIT_NPROC, (1, 1)); "
              "resource.setrlimit(resource.RLIMIT_STACK, (640 * 1024, resource.RLIM_INFINITY)); "
              "os.execv(sys.argv[1], sys.argv[1:])")


def test_threads_cannot_start(checks, programs, temp_dir):
    """With too little address space for every thread it would like, or no thread at all
    (the walk then runs on the main thread, within a small stack limit the shell set), dt
    runs with fewer workers or none: the same report, never an abort."""
    dt = programs["dt"]
    # A sanitizer build needs more address space than these limits, and threads of its own.
    if sanitized(dt):
        pytest.skip("a sanitizer build needs more address space and threads of its own")
    root = temp_dir()
    build_thousands(root)
    os.close(make_chain(root, "chain", 2100, file_at_each=1))
    for form, opts in FORMS:
        want = run_redirected(programs["dt-serial"], opts + [dos(root)])
        if os.geteuid() == 0:
            for label, prog in programs.items():
                status, out, err = run_redirected(sys.executable, ["-c", NO_THREADS, prog] +
                                                  opts + [dos(root)])
                name = f"no thread can start, {label} {form}"
                checks.equal(f"{name}: status", status, 0)
                same(checks, f"{name}: standard output as with threads", mask_free(out)[0],
                     mask_free(want[1])[0], "\n")
                same(checks, f"{name}: standard error as with threads", err, want[2], "\r")
        for kib in (120000, 40000):
            status, out, err = run_redirected(sys.executable, ["-c", ADDRESS_LIMITED, str(kib), dt] +
                                              opts + [dos(root)])
            name = f"{kib} KiB of address space, {form}"
            checks.equal(f"{name}: status", status, 0)
            same(checks, f"{name}: standard output as dt-serial", mask_free(out)[0],
                 mask_free(want[1])[0], "\n")
            same(checks, f"{name}: standard error as dt-serial", err, want[2], "\r")


# The walk's prefetch (prefetch.h) for each kind of x86 target: written out as an instruction
# where the target has it (GCC drops the builtin there), never where the target lacks SSE (a
# 32-bit build for a processor without it, or 16-bit code), where the builtin makes nothing.
PREFETCH_TARGETS = {
    "x86-64": (["-m64"], True),
    "32-bit with SSE": (["-m32", "-march=pentium3"], True),
    "32-bit without SSE": (["-m32", "-march=i686"], False),
    "16-bit": (["-m16", "-march=i386"], False),
}


@pytest.mark.parametrize("target", list(PREFETCH_TARGETS))
def test_prefetch_instruction(build, tmp_path, target):
    flags, expected = PREFETCH_TARGETS[target]
    cxx = build.cache.get("CMAKE_CXX_COMPILER") or "c++"
    # Only the compiler's own headers: a 32-bit library may not be installed.
    include = subprocess.run([cxx, "-print-file-name=include"], capture_output=True, text=True,
                             check=True).stdout.strip()
    (tmp_path / "cstddef").write_text("#include <stddef.h>\nnamespace std { using ::size_t; }\n")
    source = tmp_path / "probe.cpp"
    source.write_text(f'#include "{build.source}/src/platform/posix/prefetch.h"\n'
                      "void probe(const char* at) { prefetch_line(at); }\n")
    obj = tmp_path / "probe.o"
    compiled = subprocess.run([cxx, *flags, "-O2", "-std=c++20", "-nostdinc", "-isystem", include,
                               "-I", str(tmp_path), "-c", str(source), "-o", str(obj)],
                              capture_output=True, text=True)
    if compiled.returncode != 0:
        pytest.skip(f"the compiler does not build for {target}: {compiled.stderr.strip()[:200]}")
    listing = subprocess.run([build.objdump, "-d", str(obj)], capture_output=True, text=True,
                             check=True).stdout
    # An instruction's mnemonic follows a tab (the file's own path names the test).
    assert ("\tprefetch" in listing) == expected, listing
