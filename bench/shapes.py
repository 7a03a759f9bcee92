#!/usr/bin/env python3
"""The shapes table and the cold-cache rounds of `make bench` (see README.md).

usage: shapes.py BENCH_DIR FLOOR DT DT_SERIAL [NAME=TREE ...]

Makes the shape trees under BENCH_DIR/shapes (once; a stamp marks each as done), then for
every shape and for each NAME=TREE given (the generated benchmark trees) runs dt -s,
dt-serial -s, du -sbl and gdu interleaved, RUNS rounds (environment, default 5), and prints
one markdown table: median wall time, dt -s against dt-serial -s, the same on two cores
(taskset), and the peak RSS of each. Where the bench runs as root and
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


SHAPES = (
    ("1,500-level chain, 30,000 directories at its foot", "deep-foot", deep_wide_foot),
    ("comb: 1,000 levels, 30 directories beside each", "comb", comb),
    ("brush: 300 chains of 100 levels, a file in each", "brush", brush),
    ("one directory of 1,000,000 entries", "huge-dir", one_huge_directory),
    ("100,000 empty directories side by side", "empty-dirs", empty_side_by_side),
)


def make_shapes(root):
    os.makedirs(root, exist_ok=True)
    for _, name, build in SHAPES:
        path = os.path.join(root, name)
        stamp = path + ".stamp"
        if os.path.exists(stamp) and open(stamp).read() == STAMP:
            continue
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


def shapes_table(trees, dt, serial):
    two = None
    if shutil.which("taskset") and len(os.sched_getaffinity(0)) >= 2:
        two = ["taskset", "-c", ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])]
    print("### Shapes: dt -s against dt-serial -s")
    print()
    print("Warm caches, %d interleaved rounds, median seconds; RSS is the peak of one untimed "
          "run (MiB). 2 cores: the same two commands under `%s`." % (RUNS, " ".join(two) if two else "n/a"))
    print()
    print("| shape | dt -s | dt-serial -s | dt ÷ serial | 2 cores: dt -s | 2 cores: serial | 2 cores: ÷ "
          "| du -sbl | gdu | RSS dt | RSS serial | RSS du | RSS gdu | same total |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for label, path in trees:
        say("shape %s" % label)
        commands = [("dt", [dt, "-s", path]), ("serial", [serial, "-s", path]),
                    ("du", ["du", "-sbl", path])]
        if shutil.which("gdu"):
            commands.append(("gdu", ["gdu", "-n", "-p", "-a", "--no-prefix", "-s", path]))
        rss, outs = {}, {}
        for name, argv in commands:
            rss[name], outs[name] = peak_rss_mib(argv)
        med = interleaved(commands, RUNS)
        med2 = {}
        if two:
            med2 = interleaved([("dt", two + commands[0][1]), ("serial", two + commands[1][1])], RUNS)
        ratio = med["dt"] / med["serial"] if med.get("dt") and med.get("serial") else None
        ratio2 = med2["dt"] / med2["serial"] if med2.get("dt") and med2.get("serial") else None
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            label, fmt(med.get("dt")), fmt(med.get("serial")), fmt(ratio, "%.2f"),
            fmt(med2.get("dt")), fmt(med2.get("serial")), fmt(ratio2, "%.2f"),
            fmt(med.get("du")), fmt(med.get("gdu")),
            fmt(rss.get("dt"), "%.1f"), fmt(rss.get("serial"), "%.1f"), fmt(rss.get("du"), "%.1f"),
            fmt(rss.get("gdu"), "%.1f"), "yes" if outs["dt"] == outs["serial"] else "**NO**"),
            flush=True)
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
    commands = [("floor", [floor, path]), ("dt -s", [dt, "-s", path]),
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
    make_shapes(root)
    trees = [(label, os.path.join(root, name)) for label, name, _ in SHAPES]
    trees += [("%s benchmark tree" % name, path) for name, path in generated]
    shapes_table(trees, dt, serial)
    cold = os.environ.get("COLD_TREE", "large")
    for name, path in generated:
        if name == cold:
            cold_rounds("%s benchmark tree" % name, path, floor, dt, serial)


if __name__ == "__main__":
    main()
