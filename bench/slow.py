#!/usr/bin/env python3
"""The slow file system table of `make bench` (see README.md, "Slow file system").

usage: slow.py BENCH_DIR SLOWFS FLOOR DT DT_SERIAL SHIM PROBE BROAD_TREE DEEP_TREE FLAT_TREE

First the server alone: PROBE (statprobe.c) over the flat tree, N threads that only stat, at
delay 0 and each delay, for what the server and the kernel's FUSE path answer at most. Then
mounts slowfs over each tree once per delay, warms the kernel's dentries with one untimed
walk (so that no tool pays for the first lookups of the mount), and runs dt -s, dt-serial -s, du -sbl, gdu, ncdu
and the parallel floor interleaved through it, counting at the server the calls each run made
and how many it kept in flight. Then dt's worker sweep: dt -s with the read-ahead sized for
1 to 128 cores (SHIM, an LD_PRELOAD that makes sched_getaffinity report that many) beside
the floor on as many threads. Every mount is undone on the way out, however the script ends. Each run's figures are
appended to BENCH_DIR/out/slow-runs.tsv.

Environment: SLOW_DELAYS (milliseconds, default "0.2 1"), SLOW_RUNS (rounds, default 3),
SLOW_TREES (default "broad deep flat"; empty: only the sweep),
DT_BEFORE (another dt timed beside dt), PEERS (0: dt and dt-serial only),
SWEEP (the worker counts, default "1 2 4 8 16 32 64 128"; empty: no sweep), SWEEP_RUNS
(default 1: the sweep is many runs, and one round shows its trend), PROBE_THREADS (default
"1 2 4 8 16 32 64"; empty: no probe), PROBE_CALLS (stats a thread, default 400)."""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

DELAYS = [float(d) for d in os.environ.get("SLOW_DELAYS", "0.2 1").split()]
RUNS = int(os.environ.get("SLOW_RUNS", "3"))
SWEEP = [int(n) for n in os.environ.get("SWEEP", "1 2 4 8 16 32 64 128").split()]
SWEEP_RUNS = int(os.environ.get("SWEEP_RUNS", "1"))
PROBE_THREADS = [int(n) for n in os.environ.get("PROBE_THREADS", "1 2 4 8 16 32 64").split()]
PROBE_CALLS = int(os.environ.get("PROBE_CALLS", "400"))
# Per delay: [(threads, server calls a second)] of the probe, for the tables' second ideal.
PROBED = {}
# DT_BEFORE: another dt (say, before a change) in the same rounds; PEERS=0 leaves out du, gdu,
# ncdu and the floor (the single-threaded ones take most of the table's time).
DT_BEFORE = os.environ.get("DT_BEFORE", "")
PEERS = os.environ.get("PEERS", "1") != "0"
TOOLS = (("dt -s",) + (("dt -s (before)",) if DT_BEFORE else ()) + ("dt-serial -s",) +
         (("du -sbl", "gdu", "ncdu", "floor parallel") if PEERS else ()))


def say(msg):
    print("== " + msg, file=sys.stderr, flush=True)


def fmt(v, spec="%.3f"):
    return "—" if v is None else spec % v


class Mount:
    """slowfs over SOURCE at MOUNTPOINT with DELAY_MS; unmounted on leaving the block."""

    def __init__(self, slowfs, source, mountpoint, delay_ms, stats):
        self.argv = [slowfs, source, mountpoint, str(delay_ms * 1000), stats]
        self.mountpoint, self.stats, self.serial = mountpoint, stats, 0

    def __enter__(self):
        os.makedirs(self.mountpoint, exist_ok=True)
        unmount(self.mountpoint)
        out = subprocess.run(self.argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if out.returncode != 0 or not mounted(self.mountpoint):
            raise OSError("FUSE is not available: slowfs did not mount (%s)"
                          % (out.stderr.strip() or "status %d" % out.returncode))
        return self

    def __exit__(self, *exc):
        unmount(self.mountpoint)
        return False

    def counters(self):
        """The server's counters since the last call (they are reset by it)."""
        self.serial += 1
        try:
            os.stat(os.path.join(self.mountpoint, ".slowfs-stats-%d" % self.serial))
        except FileNotFoundError:
            pass
        fig = {}
        with open(self.stats) as f:
            for line in f:
                k, v = line.strip().split("=")
                fig[k] = int(v)
        return fig


def mounted(path):
    """Whether PATH is a mount point, read from the mount table: a stat of a mount whose
    server has died fails, and it must still be unmounted."""
    real = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        return any(line.split()[1] == real for line in f)


def unmount(path):
    if mounted(path):
        if subprocess.run(["fusermount3", "-u", path], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", path], capture_output=True)


def fuse_unavailable(slowfs):
    """Why no FUSE mount can be made here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse does not exist"
    if not shutil.which("fusermount3"):
        return "fusermount3 is not installed (Debian package fuse3)"
    if not os.access(slowfs, os.X_OK):
        return "slowfs was not built (it needs libfuse3-dev and pkg-config)"
    return None


def commands(path, floor, dt, serial):
    cmds = {"dt -s": [dt, "-s", path], "dt-serial -s": [serial, "-s", path],
            "du -sbl": ["du", "-sbl", path], "floor parallel": [floor, "-j", "0", path]}
    if DT_BEFORE:
        cmds["dt -s (before)"] = [DT_BEFORE, "-s", path]
    if shutil.which("gdu"):
        cmds["gdu"] = ["gdu", "-n", "-p", "-a", "--no-prefix", "-s", path]
    if shutil.which("ncdu"):
        cmds["ncdu"] = ["ncdu", "-0", "-o", "/dev/null", path]
    return [(n, cmds[n]) for n in TOOLS if n in cmds]


RAW = None  # every run's figures, one line each, for reading afterwards


def timed(mount, argv, env=None):
    """(wall seconds, exit status, the server's counters, standard output) of one run."""
    mount.counters()
    t = time.perf_counter()
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, env=env)
    took = time.perf_counter() - t
    # A run through a mount that has gone (its server dead, or unmounted from outside)
    # would time an empty directory.
    if not mounted(mount.mountpoint):
        raise OSError("the slow file system at %s went away during a run" % mount.mountpoint)
    fig = mount.counters()
    if RAW:
        cores = env.get("BENCH_CORES", "") if env else ""
        RAW.write("%s\t%s\t%.4f\t%d\t%s\t%s\n" % (" ".join(argv), cores, took, proc.returncode,
                                                   " ".join("%s=%d" % kv for kv in fig.items()),
                                                   mount.argv[3]))
        RAW.flush()
    return took, proc.returncode, fig, proc.stdout


def rounds(mount, plan, runs):
    """Per name: the list of (seconds, counters) of its runs, one run of each a round, the
    order rotating; and per name the standard output of its first run that succeeded."""
    got = {name: [] for name, _, _ in plan}
    outs = {}
    for r in range(runs):
        for k in range(len(plan)):
            name, argv, env = plan[(k + r) % len(plan)]
            took, status, fig, out = timed(mount, argv, env)
            if status == 0:
                got[name].append((took, fig))
                outs.setdefault(name, out)
    return got, outs


def summary(samples, delay_ms):
    """Medians of one tool's runs: seconds, calls, peak and mean in flight, ideal times."""
    if not samples:
        return None
    secs = statistics.median(t for t, _ in samples)
    calls = statistics.median(f["calls"] for _, f in samples)
    peak = statistics.median(f["peak_in_flight"] for _, f in samples)
    mean = statistics.median(f["in_flight_ns"] / 1e9 / t for t, f in samples)
    per_call = [f["service_ns"] / 1e3 / f["calls"] for _, f in samples if f["calls"]]
    service = statistics.median(per_call) if per_call else None
    serial_ideal = calls * delay_ms / 1000
    return {"s": secs, "calls": calls, "peak": peak, "mean": mean, "service_us": service,
            "ideal1": serial_ideal, "idealpeak": serial_ideal / peak if peak else None}


def cpu_ticks():
    """(busy, all) clock ticks of the CPUs this process may use, from /proc/stat."""
    mine = {"cpu%d" % c for c in os.sched_getaffinity(0)}
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            v = line.split()
            if v[0] in mine:
                n = [int(x) for x in v[1:8]]
                total += sum(n)
                busy += sum(n) - n[3] - n[4]  # but idle and iowait
    return busy, total


def probe_rate(delay, peak):
    """Server calls a second the probe reached with PEAK threads at DELAY (linear between the
    thread counts measured, the last one's beyond them), or None."""
    pts = PROBED.get(delay)
    if not pts or not peak:
        return None
    if peak <= pts[0][0]:
        return pts[0][1] * peak / pts[0][0]
    for (n0, r0), (n1, r1) in zip(pts, pts[1:]):
        if peak <= n1:
            return r0 + (r1 - r0) * (peak - n0) / (n1 - n0)
    return pts[-1][1]


def probe(tree, slowfs, statprobe, mnt):
    print("#### The server alone: N threads that only stat")
    print()
    print("`statprobe` over the flat directory through slowfs: N threads, %d fstatat calls each on "
          "names no other thread stats at that time (a stat is a LOOKUP and a GETATTR: two calls "
          "at the server); *round trip*: a stat at the client, median and 90th percentile; "
          "*busy*: the share of the bench's CPUs not idle over the run (the tool, the kernel and "
          "the server share them)." % PROBE_CALLS)
    print()
    print("| delay | N | stats a second | round trip µs (median / p90) | server calls a second "
          "| peak in flight | µs a call at the server | busy |")
    print("|--:|--:|--:|--:|--:|--:|--:|--:|")
    for delay in [0.0] + DELAYS:
        say("the server alone at %g ms" % delay)
        got = []
        with Mount(slowfs, tree, mnt, delay, mnt + ".stats") as m:
            for n in PROBE_THREADS:
                m.counters()
                b0, t0 = cpu_ticks()
                out = subprocess.run([statprobe, "-t", str(n), "-n", str(PROBE_CALLS), mnt],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True)
                b1, t1 = cpu_ticks()
                fig = m.counters()
                if out.returncode != 0:
                    print("| %g ms | %d | failed | | | | | |" % (delay, n))
                    continue
                kv = dict(w.split("=") for w in out.stdout.split())
                secs = float(kv["seconds"])
                rate = fig["calls"] / secs
                got.append((n, rate))
                print("| %g ms | %d | %.0f | %.0f / %.0f | %.0f | %d | %.0f | %s |" % (
                    delay, n, float(kv["calls_per_s"]), float(kv["rtt_median_us"]),
                    float(kv["rtt_p90_us"]), rate, fig["peak_in_flight"],
                    fig["service_ns"] / 1e3 / fig["calls"] if fig["calls"] else 0,
                    "%d%%" % (100 * (b1 - b0) / (t1 - t0)) if t1 > t0 else "—"), flush=True)
        PROBED[delay] = got
    print()


def side_by_side(label, tree, slowfs, floor, dt, serial, mnt):
    for delay in DELAYS:
        say("slow file system: %s at %g ms" % (label, delay))
        with Mount(slowfs, tree, mnt, delay, mnt + ".stats") as m:
            plan = [(n, a, None) for n, a in commands(mnt, floor, dt, serial)]
            # The first lookups of a mount make the kernel's dentries; a walk before the
            # rounds makes them, so that whichever tool goes first does not pay for it.
            subprocess.run([floor, "-j", "0", mnt], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            got, outs = rounds(m, plan, RUNS)
        print("#### %s, %g ms a call" % (label, delay))
        print()
        print("| tool | median s | calls | peak in flight | mean in flight | µs a call at the server "
              "| one at a time s | ideal at its peak s | × that ideal | probe at its peak s "
              "| × the probe |")
        print("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
        best_peer = None
        rows = {}
        for name, _, _ in plan:
            r = rows[name] = summary(got[name], delay)
            if r and name in ("du -sbl", "gdu", "ncdu") and (best_peer is None or r["s"] < best_peer[1]):
                best_peer = (name, r["s"])
            if r is None:
                print("| %s | failed | | | | | | | | | |" % name)
                continue
            rate = probe_rate(delay, r["peak"])
            probed = r["calls"] / rate if rate else None
            print("| %s | %.3f | %d | %d | %.1f | %s | %.2f | %s | %s | %s | %s |" % (
                name, r["s"], r["calls"], r["peak"], r["mean"], fmt(r["service_us"], "%.0f"),
                r["ideal1"], fmt(r["idealpeak"]),
                fmt(r["s"] / r["idealpeak"] if r["idealpeak"] else None, "%.2f"),
                fmt(probed), fmt(r["s"] / probed if probed else None, "%.2f")), flush=True)
        print()
        dtr = rows.get("dt -s")
        notes = []
        if dtr and best_peer:
            notes.append("`dt -s` ÷ the fastest peer (%s): %.2f." % (best_peer[0], dtr["s"] / best_peer[1]))
        notes.append("dt and dt-serial printed %s." % (
            "the same total" if outs.get("dt -s") == outs.get("dt-serial -s") else "**different totals**"))
        print(" ".join(notes))
        print()


def sweep(tree, slowfs, floor, dt, shim, mnt):
    print("#### dt -s as its workers rise (broad tree)")
    print()
    print("`dt -s` with the read-ahead sized as if the process had N cores (an LD_PRELOAD that "
          "makes sched_getaffinity report N: the walk and N − 1 workers, N = 1 is no worker), "
          "beside the floor on N threads, %d interleaved rounds, median seconds; in flight as "
          "the server saw it (peak / mean)." % SWEEP_RUNS)
    print()
    head = "| N |" + "".join(" %g ms: dt -s | in flight | floor ×N | in flight |" % d for d in DELAYS)
    print(head)
    print("|--:|" + "--:|--:|--:|--:|" * len(DELAYS))
    table = {}
    for delay in DELAYS:
        say("worker sweep at %g ms" % delay)
        with Mount(slowfs, tree, mnt, delay, mnt + ".stats") as m:
            plan = []
            for n in SWEEP:
                env = dict(os.environ, BENCH_CORES=str(n), LD_PRELOAD=shim)
                plan.append((("dt", n), [dt, "-s", mnt], env))
                plan.append((("floor", n), [floor, "-j", str(n), mnt], None))
            got, _ = rounds(m, plan, SWEEP_RUNS)
        for key, samples in got.items():
            table[(delay,) + key] = summary(samples, delay)
    for n in SWEEP:
        cells = []
        for delay in DELAYS:
            for who in ("dt", "floor"):
                r = table.get((delay, who, n))
                cells += [fmt(r and r["s"]), "%d / %.1f" % (r["peak"], r["mean"]) if r else "—"]
        print("| %d | %s |" % (n, " | ".join(cells)))
    print()


def main():
    if len(sys.argv) != 11:
        sys.exit(__doc__)
    bench_dir, slowfs, floor, dt, serial, shim, statprobe, broad, deep, flat = sys.argv[1:11]
    print("### Slow file system")
    print()
    why = fuse_unavailable(slowfs)
    if why:
        print("**Slow file system table skipped: FUSE is not available here (%s).**" % why)
        print()
        say("FUSE unavailable: " + why)
        return
    mnt = os.path.join(bench_dir, "mnt", "slow")
    global RAW
    os.makedirs(os.path.join(bench_dir, "out"), exist_ok=True)
    RAW = open(os.path.join(bench_dir, "out", "slow-runs.tsv"), "a")
    # A signal ends the script through the same unwinding as an error, so the mount goes.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    try:
        print("slowfs (bench/slowfs.c) over the tree, every lookup, getattr, opendir and readdir "
              "answered after the delay, kernel caches off; %d interleaved rounds per delay, "
              "median seconds. *calls*: requests the server answered for that run; *in "
              "flight*: requests inside the server at once, the peak and the mean over the run; "
              "*one at a time*: calls × delay; *ideal at its peak*: calls × delay ÷ peak in "
              "flight, the time the run would take if it kept its peak in flight throughout; "
              "*probe at its peak*: the same calls at the rate the server alone answered "
              "statprobe's threads, as many as that peak (the table above, linear between its "
              "rows, its last row's rate past them): what the server, the kernel's FUSE path and these CPUs allow at that many "
              "in flight. Before the rounds one untimed walk makes the kernel's dentries."
              % RUNS)
        print()
        if PROBE_THREADS and os.access(statprobe, os.X_OK):
            probe(flat, slowfs, statprobe, mnt)
        wanted = os.environ.get("SLOW_TREES", "broad deep flat").split()
        for label, tree in (("Broad tree", broad), ("Deep tree", deep), ("Flat directory", flat)):
            if label.split()[0].lower() not in wanted:
                continue
            fig = subprocess.run([floor, "-v", tree], capture_output=True, text=True).stdout
            kv = dict(line.split("=") for line in fig.split())
            dirs = int(kv["subdirs"]) + 1
            side_by_side("%s (%s files, %s)" % (label, "{:,}".format(int(kv["files"])),
                                                 "one directory" if dirs == 1
                                                 else "{:,} directories".format(dirs)),
                         tree, slowfs, floor, dt, serial, mnt)
        if SWEEP and os.path.exists(shim):
            sweep(broad, slowfs, floor, dt, shim, mnt)
    except OSError as e:
        print("**Slow file system table stopped: %s.**" % e)
        print()
        say(str(e))
    finally:
        unmount(mnt)


if __name__ == "__main__":
    main()
