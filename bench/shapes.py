#!/usr/bin/env python3
"""The shapes table and the cold-cache rounds of `make bench` (see README.md).

usage: shapes.py BENCH_DIR FLOOR DT DT_SERIAL [NAME=TREE ...]

Makes the shape trees under BENCH_DIR/shapes (once; a stamp marks each as done; the big ones
only with BIG=1), then for every shape, /usr (USR=0 leaves it out) and each NAME=TREE given
(the generated benchmark trees) runs the one-thread floor, the parallel floor, dt -s,
dt-serial -s, du -sbl, gdu and ncdu interleaved, on all cores and on two (taskset), RUNS_SHAPES
rounds (environment, default RUNS or 5; DT_BEFORE and PEERS: see tools()), and prints two
markdown tables: each tool's median against both floors, and the peak RSS of each. With
ONLY_MAKE=NAMES it only makes the slow file system's trees of those names and prints their
paths. Where the bench runs as root and
/proc/sys/vm/drop_caches takes a write, COLD_TREE (default: the tree named large) gets
COLD_RUNS (default 3) cold rounds, caches dropped before every run; otherwise it says why
they were skipped."""
import os
import shutil
import statistics
import subprocess
import sys
import time

RUNS = int(os.environ.get("RUNS_SHAPES", os.environ.get("RUNS", "5")))
COLD_RUNS = int(os.environ.get("COLD_RUNS", "3"))
STAMP = "shape-v1"


def say(msg):
    print("== " + msg, file=sys.stderr, flush=True)


# --- shape builders: each fills an empty directory -------------------------------------

def chain(fd, levels, name="d", each=None):
    """A chain `levels` deep below the directory open as `fd`; `each(fd, level)` runs in
    every level. Returns the deepest level, open."""
    fd = os.dup(fd)
    for level in range(levels):
        os.mkdir(name, dir_fd=fd)
        nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
        if each:
            each(fd, level)
    return fd


def small_file(fd, name, size):
    f = os.open(name, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.ftruncate(f, size)
    os.close(f)


def deep_wide_foot(fd):
    foot = chain(fd, 1500)
    for i in range(30000):
        os.mkdir("e%05d" % i, dir_fd=foot)
    os.close(foot)


def comb(fd):
    def beside(level_fd, level):
        for i in range(30):
            os.mkdir("side%02d" % i, dir_fd=level_fd)
    os.close(chain(fd, 1000, "spine", beside))


def brush(fd):
    for i in range(300):
        os.mkdir("b%03d" % i, dir_fd=fd)
        top = os.open("b%03d" % i, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(chain(top, 100, "d", lambda f, level: small_file(f, "f", 1000 + level)))
        os.close(top)


def one_huge_directory(fd):
    # Hard links: each is an entry of its own, made far quicker than a file. A new base file
    # every 50,000, within any file system's limit on links to one inode.
    base = None
    for i in range(1000000):
        if i % 50000 == 0:
            base = "entry_with_a_name_%07d" % i
            small_file(fd, base, 4097 + i // 50000)
            continue
        os.link(base, "entry_with_a_name_%07d" % i, src_dir_fd=fd, dst_dir_fd=fd)


def empty_side_by_side(fd):
    for i in range(100000):
        os.mkdir("d%06d" % i, dir_fd=fd)


def flat_then_fan(fd):
    # "a" sorts and is created first, so every walk meets the flat directory before the fan.
    os.mkdir("a-flat", dir_fd=fd)
    flat = os.open("a-flat", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    for i in range(400000):
        os.mkdir("d%06d" % i, dir_fd=flat)
    os.close(flat)
    os.mkdir("b-fan", dir_fd=fd)
    fan = os.open("b-fan", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    for i in range(60):
        os.mkdir("%02d" % i, dir_fd=fan)
        one = os.open("%02d" % i, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fan)
        for j in range(60):
            os.mkdir("%02d" % j, dir_fd=one)
            two = os.open("%02d" % j, os.O_RDONLY | os.O_DIRECTORY, dir_fd=one)
            for k in range(60):
                os.mkdir("%02d" % k, dir_fd=two)
            os.close(two)
        os.close(one)
    os.close(fan)


def slow_chains(chains, levels):
    """The slow file system's deep tree: CHAINS chains of LEVELS levels with 20 files at each
    level (10 × 100 has the broad tree's counts, 20,000 files and 1,000 directories; the
    quick mode's 5 × 20 has 2,000 files)."""
    def build(fd):
        for c in range(chains):
            os.mkdir("chain%d" % c, dir_fd=fd)
            top = os.open("chain%d" % c, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)

            def files(level_fd, level):
                for i in range(20):
                    small_file(level_fd, "file%02d.dat" % i, 100 * (level + 1) + i)
            os.close(chain(top, levels - 1, "level", files))
            files(top, -1)
            os.close(top)
    return build


# (label, directory name, builder, big): big shapes are made and measured only with BIG=1.
SHAPES = (
    ("1,500-level chain, 30,000 directories at its foot", "deep-foot", deep_wide_foot, False),
    ("comb: 1,000 levels, 30 directories beside each", "comb", comb, False),
    ("brush: 300 chains of 100 levels, a file in each", "brush", brush, False),
    ("100,000 empty directories side by side", "empty-dirs", empty_side_by_side, False),
    ("one directory of 1,000,000 entries", "huge-dir", one_huge_directory, True),
    ("400,000 empty directories in one, then a 60 × 60 × 60 fan", "flat-fan", flat_then_fan, True),
)

def slow_flat(count):
    def build(fd):
        for i in range(count):
            small_file(fd, "file%05d.dat" % i, 1000 + i)
    return build


# Trees for the slow file system (slow.py), made here so that all shapes share one stamp.
SLOW_SHAPES = {"slow-deep": slow_chains(10, 100), "slow-deep-quick": slow_chains(5, 20),
               "slow-flat": slow_flat(5000), "slow-flat-quick": slow_flat(1000)}

BIG = os.environ.get("BIG", "0") == "1"


def make_one(root, name, build):
    path = os.path.join(root, name)
    stamp = path + ".stamp"
    if os.path.exists(stamp) and open(stamp).read() == STAMP:
        return path
    say("making shape %s" % name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        build(fd)
    finally:
        os.close(fd)
    with open(stamp, "w") as f:
        f.write(STAMP)
    return path


def make_shapes(root):
    os.makedirs(root, exist_ok=True)
    return [(label, make_one(root, name, build)) for label, name, build, big in SHAPES
            if BIG or not big]


# --- running -----------------------------------------------------------------------------

def run(argv):
    t = time.perf_counter()
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    return time.perf_counter() - t, proc.returncode


def peak_rss_mib(argv):
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = out.stderr.strip().splitlines()
    try:
        return int(lines[-1]) / 1024, out.stdout
    except (IndexError, ValueError):
        return None, out.stdout


def interleaved(commands, rounds, before_each=None):
    """Median wall time per command over `rounds`, one run of each per round, the order
    rotating from round to round."""
    times = {name: [] for name, _ in commands}
    for r in range(rounds):
        for k in range(len(commands)):
            name, argv = commands[(k + r) % len(commands)]
            if before_each:
                before_each()
            took, status = run(argv)
            if status == 0:
                times[name].append(took)
    return {n: (statistics.median(ts) if ts else None) for n, ts in times.items()}


def fmt(v, spec="%.3f"):
    return "—" if v is None else spec % v


def first_cpus(n):
    """taskset's argument for the first n CPUs the process may use, or None."""
    cpus = sorted(os.sched_getaffinity(0))
    if not shutil.which("taskset") or len(cpus) < n:
        return None
    return ["taskset", "-c", ",".join(str(c) for c in cpus[:n])]


def tools(path, floor, dt, serial):
    """(name, argv) of the floors and every tool that is there."""
    cmds = [("floor 1 thread", [floor, path]), ("floor parallel", [floor, "-j", "0", path]),
            ("dt -s", [dt, "-s", path])]
    if DT_BEFORE:
        cmds.append(("dt -s (before)", [DT_BEFORE, "-s", path]))
    cmds.append(("dt-serial -s", [serial, "-s", path]))
    if not PEERS:
        return cmds
    cmds.append(("du -sbl", ["du", "-sbl", path]))
    if shutil.which("gdu"):
        cmds.append(("gdu", ["gdu", "-n", "-p", "-a", "--no-prefix", "-s", path]))
    if shutil.which("ncdu"):
        cmds.append(("ncdu", ["ncdu", "-0", "-o", "/dev/null", path]))
    return cmds


# DT_BEFORE: another dt (say, before a change) timed beside dt in the same rounds; PEERS=0
# leaves du, gdu and ncdu out (quicker rounds when only dt is compared).
DT_BEFORE = os.environ.get("DT_BEFORE", "")
PEERS = os.environ.get("PEERS", "1") != "0"
TOOL_ORDER = (("dt -s",) + (("dt -s (before)",) if DT_BEFORE else ()) + ("dt-serial -s",) +
              (("du -sbl", "gdu", "ncdu") if PEERS else ()))


def cell(med, base1, baseN):
    """A tool's median with its ratio to the one-thread and the parallel floor."""
    if med is None:
        return "—"
    r1 = "%.2f" % (med / base1) if base1 else "—"
    rn = "%.2f" % (med / baseN) if baseN else "—"
    return "%.3f (%s / %s)" % (med, r1, rn)


def shapes_table(trees, floor, dt, serial):
    two = first_cpus(2)
    cores = len(os.sched_getaffinity(0))
    print("### Shapes: every tool against both floors")
    print()
    print("Warm caches, %d interleaved rounds (every command once a round, all-core and two-core "
          "runs in the same rounds, the order rotating), median seconds. Each cell: median "
          "(× the one-thread floor / × the parallel floor). All cores: %d; 2 cores: `%s`, "
          "where the parallel floor has 2 threads." % (RUNS, cores, " ".join(two) if two else "n/a"))
    print()
    head = "| shape | cores | floor 1 thread s | floor parallel s | " + " | ".join(TOOL_ORDER) + " |"
    print(head)
    print("|---|--:|--:|--:|" + "--:|" * len(TOOL_ORDER))
    rss_rows = []
    for label, path in trees:
        say("shape %s" % label)
        cmds = tools(path, floor, dt, serial)
        rss, outs = {}, {}
        for name, argv in cmds:
            rss[name], outs[name] = peak_rss_mib(argv)
        plan = [(("all", n), a) for n, a in cmds]
        if two:
            plan += [(("two", n), two + a) for n, a in cmds]
        med = interleaved(plan, RUNS)
        for where, nthreads in (("all", cores), ("two", 2)):
            if where == "two" and not two:
                continue
            b1, bn = med.get((where, "floor 1 thread")), med.get((where, "floor parallel"))
            print("| %s | %d | %s | %s | %s |" % (
                label, nthreads, fmt(b1), fmt(bn),
                " | ".join(cell(med.get((where, t)), b1, bn) for t in TOOL_ORDER)), flush=True)
        same = outs.get("dt -s") == outs.get("dt-serial -s")
        floors = outs.get("floor 1 thread") == outs.get("floor parallel")
        rss_rows.append((label, rss, same, floors))
    print()
    print("Peak RSS of one untimed run on all cores (MiB, GNU time %M), and whether dt and "
          "dt-serial printed the same total and the two floors the same bytes:")
    print()
    names = ("floor 1 thread", "floor parallel") + TOOL_ORDER
    print("| shape | " + " | ".join(names) + " | dt = dt-serial | floors agree |")
    print("|---|" + "--:|" * len(names) + "---|---|")
    for label, rss, same, floors in rss_rows:
        print("| %s | %s | %s | %s |" % (label, " | ".join(fmt(rss.get(n), "%.1f") for n in names),
                                         "yes" if same else "**NO**", "yes" if floors else "**NO**"))
    print()


def drop_caches():
    subprocess.run(["sync"])
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def cold_rounds(label, path, floor, dt, serial):
    print("### Cold cache: %s" % label)
    print()
    try:
        if os.geteuid() != 0:
            raise PermissionError("not root")
        drop_caches()
    except OSError as e:
        print("Cold-cache rounds skipped: /proc/sys/vm/drop_caches refused the write (%s)." % e)
        print()
        return
    commands = [("floor", [floor, path]), ("floor parallel", [floor, "-j", "0", path]),
                ("dt -s", [dt, "-s", path]),
                ("dt-serial -s", [serial, "-s", path]), ("du -sbl", ["du", "-sbl", path])]
    if shutil.which("gdu"):
        commands.append(("gdu", ["gdu", "-n", "-p", "-a", "--no-prefix", "-s", path]))
    say("cold rounds on %s" % label)
    med = interleaved(commands, COLD_RUNS, before_each=drop_caches)
    base = med.get("floor")
    print("Caches dropped (sync; echo 3 > /proc/sys/vm/drop_caches) before every run; %d "
          "interleaved rounds, median seconds." % COLD_RUNS)
    print()
    print("| tool | cold median s | × cold floor |")
    print("|---|--:|--:|")
    for name, _ in commands:
        m = med.get(name)
        print("| %s | %s | %s |" % (name, fmt(m), fmt(m / base if m and base else None, "%.2f")))
    if med.get("dt -s") and med.get("gdu"):
        print()
        print("Cold `dt -s` ÷ cold `gdu`: %.2f." % (med["dt -s"] / med["gdu"]))
    print()


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    bench_dir, floor, dt, serial = sys.argv[1:5]
    generated = [a.split("=", 1) for a in sys.argv[5:]]
    root = os.path.join(bench_dir, "shapes")
    if os.environ.get("ONLY_MAKE"):
        # slow.py asks for its deep trees by name.
        for name in os.environ["ONLY_MAKE"].split():
            print(make_one(root, name, SLOW_SHAPES[name]))
        return
    trees = make_shapes(root)
    if os.path.isdir("/usr") and os.environ.get("USR", "1") == "1":
        trees.append(("/usr", "/usr"))
    trees += [("%s benchmark tree" % name, path) for name, path in generated]
    shapes_table(trees, floor, dt, serial)
    cold = os.environ.get("COLD_TREE", "large")
    for name, path in generated:
        if name == cold and COLD_RUNS > 0:
            cold_rounds("%s benchmark tree" % name, path, floor, dt, serial)


if __name__ == "__main__":
    main()
