#!/usr/bin/env python3
"""Turns one tree's raw benchmark output into a markdown table.

usage: report.py TREE OUTDIR          table for one tree
       report.py --dt-rss OUTROOT TREE...   dt -s peak RSS per tree

Every tool's total is checked against the floor's figures, adjusted where a
tool by design counts differently (see README.md, "Agreement")."""
import json
import math
import os
import re
import statistics
import sys

GDU_DIR_SIZE = 4096  # gdu gives every directory this apparent size


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def floor_figures(out):
    fig = {}
    for line in read(os.path.join(out, "floor-v.txt")).split():
        k, v = line.split("=")
        fig[k] = int(v)
    return fig


def first_int(text):
    m = re.match(r"\s*(\d+)", text)
    return int(m.group(1)) if m else None


def dt_kb(text):
    m = re.search(r"([\d,]+)\s*Kb", text)
    return int(m.group(1).replace(",", "")) if m else None


def dt_report_total(path):
    # Last line of the detailed report:
    #  Total space in PATH and all N subdirs = 1,234,567 bytes
    subdirs = total = None
    if os.path.exists(path):
        for m in re.finditer(r"Total space in .* and all ([\d,]+) subdirs = ([\d,]+) bytes",
                             read(path)):
            subdirs = int(m.group(1).replace(",", ""))
            total = int(m.group(2).replace(",", ""))
    return subdirs, total


def ncdu_file_bytes(path):
    # Export format: [major, minor, meta, root]; a directory is a list whose
    # first element describes it; files are objects.  Every hard link is an
    # entry of its own, so summing non-directory asize counts each link.
    with open(path, encoding="utf-8", errors="replace") as f:
        data = json.load(f)
    total = 0
    stack = [data[3]]
    while stack:
        node = stack.pop()
        if isinstance(node, list):
            stack.extend(node[1:])
        else:
            total += node.get("asize", 0)
    return total


def agreement(name, prefix, out, fig):
    """(reported, expected, verdict) for one tool."""
    text = read(prefix + ".out")
    fb = fig["file_bytes"]
    if name == "floor":
        return first_int(text), fb, "reference"
    if name == "floor parallel":
        return first_int(text), fb, "exact"
    if name.endswith(" -s"):
        return (dt_kb(text), math.ceil(fb / 1024), "KiB, rounded up")
    if name.endswith(" report"):
        fname = "dt-serial-report.txt" if name.startswith("dt-serial") else "dt-report.txt"
        subdirs, total = dt_report_total(os.path.join(out, fname))
        note = "exact"
        if subdirs is not None and subdirs != fig["subdirs"]:
            note = "exact; subdirs %d vs %d" % (subdirs, fig["subdirs"])
        return total, fb, note
    if name == "du -sbl":
        return first_int(text), fb + fig["dir_bytes"], "adj.: + dir sizes"
    if name == "ncdu":
        return ncdu_file_bytes(os.path.join(out, "ncdu.json")), fb, "exact, from export"
    if name == "gdu":
        dirs = fig["subdirs"] + 1
        return (first_int(text), fig["unique_file_bytes"] + GDU_DIR_SIZE * dirs,
                "adj.: links once, 4 KiB/dir")
    return None, None, "unknown tool"


def fmt_int(v):
    return "—" if v is None else "{:,}".format(v)


def table(tree, out):
    fig = floor_figures(out)
    # One hyperfine export per interleaved round, one run per command each.
    samples, cpu = {}, {}
    for fn in sorted(os.listdir(out)):
        if fn.startswith("round-") and fn.endswith(".json"):
            for r in json.load(open(os.path.join(out, fn)))["results"]:
                samples.setdefault(r["command"], []).extend(r["times"])
                # one run per round, so the means are that run's own figures
                cpu.setdefault(r["command"], []).append(r["user"] + r["system"])
    times = {}
    for name, ts in samples.items():
        times[name] = {
            "median": statistics.median(ts),
            "min": min(ts),
            "stddev": statistics.stdev(ts) if len(ts) > 1 else None,
            "cpu": statistics.median(cpu[name]),
            "n": len(ts),
        }
    tools = []
    for line in read(os.path.join(out, "tools.tsv")).splitlines():
        cells = line.split("\t")
        tools.append((cells[0], cells[1], len(cells) > 3))
    floor_med = times.get("floor", {}).get("median")

    print("### %s tree: %s files and links, %s directories, %s apparent bytes"
          % (tree, fmt_int(fig["files"]), fmt_int(fig["subdirs"] + 1), fmt_int(fig["file_bytes"])))
    runs = sorted({r["n"] for r in times.values()})
    print()
    print("Interleaved rounds: %s." % ("/".join(map(str, runs)) if runs else "none"))
    print()
    print("| tool | median s | min s | ± s | × floor | CPU s | peak RSS MiB | reported | expected | agrees |")
    print("|---|--:|--:|--:|--:|--:|--:|--:|--:|---|")
    for name, prefix, failed in tools:
        if failed:
            print("| %s | failed | | | | | | | | |" % name)
            continue
        r = times.get(name)
        med = r["median"] if r else None
        sd = r.get("stddev") if r else None
        mn = r["min"] if r else None
        cp = r["cpu"] if r else None
        ratio = med / floor_med if med is not None and floor_med else None
        rss_kb = first_int(read(prefix + ".rss").strip().splitlines()[-1])
        got, want, note = agreement(name, prefix, out, fig)
        verdict = ("yes" if got == want else "**NO**") + " (" + note + ")"
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            name,
            "—" if med is None else "%.3f" % med,
            "—" if mn is None else "%.3f" % mn,
            "—" if sd is None else "%.3f" % sd,
            "—" if ratio is None else "%.2f" % ratio,
            "—" if cp is None else "%.2f" % cp,
            "—" if rss_kb is None else "%.1f" % (rss_kb / 1024),
            fmt_int(got), fmt_int(want), verdict))
    print()


def dt_rss(root, trees):
    shown = []
    for t in trees:
        out = os.path.join(root, t)
        got = None
        tsv = os.path.join(out, "tools.tsv")
        if os.path.exists(tsv):
            for line in read(tsv).splitlines():
                p = line.split("\t")
                if p[0] == "dt -s" and len(p) == 3:
                    got = first_int(read(p[1] + ".rss").strip().splitlines()[-1])
        shown.append("%s %s" % (t, "n/a" if got is None else "%.1f MiB" % (got / 1024)))
    print("dt -s peak RSS: " + ", ".join(shown))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--dt-rss":
        dt_rss(sys.argv[2], sys.argv[3:])
    elif len(sys.argv) == 3:
        table(sys.argv[1], sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
