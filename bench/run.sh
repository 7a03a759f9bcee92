#!/usr/bin/env bash
# Benchmark dt against a one-thread and a parallel floor walk and general
# disk-usage tools on synthetic sparse trees, on shapes that trouble a
# read-ahead, and through a slow FUSE file system.  See bench/README.md.
#
# Environment (all optional):
#   QUICK          1 (default): fewer rounds and small slow-file-system trees,
#                  a few minutes in all; 0: the full bench
#   BIG            1 adds the big shapes: the large tree (a million files),
#                  a directory of a million entries, 400,000 directories then
#                  a wide fan (0)
#   BENCH_DIR      scratch dir for trees, binaries and results (/tmp/dt-bench)
#   DT_BIN         dt binary        (default: ../build/dt relative to bench/)
#   DT_SERIAL_BIN  dt-serial binary (default: ../build/dt-serial)
#   TREES          which generated trees ("small", "small large" with BIG=1)
#   RUNS           timed rounds (quick 3, full 9), after WARMUP warm-up
#                  rounds (1); each round runs every command once, so load
#                  from elsewhere on the machine hits all of them alike
#   RUNS_SHAPES    rounds of the shapes table (quick 3, full 5)
#   COLD_RUNS      cold-cache rounds on the large tree (quick 0, full 3);
#                  COLD_TREE which tree
#   SHAPES         0 leaves out the shapes table and the cold rounds
#   LIMIT          0 leaves out the runs under `ulimit -v 120000` (limit_cost.py)
#   SLOW           0 leaves out the slow file system; SLOW_DELAYS (ms, "0.2 1"),
#                  SLOW_RUNS (3), SWEEP (dt's worker counts), SWEEP_RUNS,
#                  PROBE_THREADS (the server alone), PROBE_CALLS
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_DIR=${BENCH_DIR:-/tmp/dt-bench}
DT_BIN=${DT_BIN:-$here/../build/dt}
DT_SERIAL_BIN=${DT_SERIAL_BIN:-$here/../build/dt-serial}
QUICK=${QUICK:-1}
BIG=${BIG:-0}
if [ "$BIG" = 1 ]; then TREES=${TREES:-small large}; else TREES=${TREES:-small}; fi
if [ "$QUICK" = 1 ]; then
    RUNS=${RUNS:-3}
    export RUNS_SHAPES=${RUNS_SHAPES:-3} COLD_RUNS=${COLD_RUNS:-0}
    export SWEEP=${SWEEP-1 2 4 8 16 32 64}
    slow_broad=tiny slow_deep=slow-deep-quick slow_flat=slow-flat-quick
else
    RUNS=${RUNS:-9}
    export RUNS_SHAPES=${RUNS_SHAPES:-5} COLD_RUNS=${COLD_RUNS:-3}
    slow_broad=slow slow_deep=slow-deep slow_flat=slow-flat
fi
export BIG
WARMUP=${WARMUP:-1}
CC=${CC:-cc}
CXX=${CXX:-c++}

say() { printf '== %s\n' "$*" >&2; }

# --- peers ---------------------------------------------------------------
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v ncdu >/dev/null || need+=(ncdu)
command -v gdu >/dev/null || need+=(gdu)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
    say "installing ${need[*]}"
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null ||
            say "apt-get failed; tools still missing are skipped"
    else
        say "not root: cannot install; tools still missing are skipped"
    fi
fi
command -v hyperfine >/dev/null || { say "hyperfine is required"; exit 1; }
[ -x /usr/bin/time ] || { say "GNU time (/usr/bin/time) is required"; exit 1; }

# --- our helpers -----------------------------------------------------------
mkdir -p "$BENCH_DIR/bin"
bin=$BENCH_DIR/bin
if [ ! -x "$bin/floor" ] || [ "$here/floor.c" -nt "$bin/floor" ]; then
    say "building floor"
    $CC -O2 -pthread -o "$bin/floor" "$here/floor.c"
fi
if [ ! -x "$bin/statprobe" ] || [ "$here/statprobe.c" -nt "$bin/statprobe" ]; then
    say "building statprobe"
    $CC -O2 -pthread -o "$bin/statprobe" "$here/statprobe.c"
fi
if [ ! -x "$bin/gen" ] || [ "$here/gen.cpp" -nt "$bin/gen" ]; then
    say "building gen"
    $CXX -O2 -std=c++17 -pthread -o "$bin/gen" "$here/gen.cpp"
fi
if [ ! -x "$bin/cores_shim.so" ] || [ "$here/cores_shim.c" -nt "$bin/cores_shim.so" ]; then
    say "building cores_shim.so"
    $CC -O2 -shared -fPIC -o "$bin/cores_shim.so" "$here/cores_shim.c" -ldl
fi
# The slow file system needs libfuse3 (Debian libfuse3-dev); without it slow.py says so.
if [ "${SLOW:-1}" = 1 ] && { [ ! -x "$bin/slowfs" ] || [ "$here/slowfs.c" -nt "$bin/slowfs" ]; }; then
    say "building slowfs"
    if ! fuse_flags=$(pkg-config --cflags --libs fuse3 2>/dev/null) ||
        ! $CC -O2 -pthread -o "$bin/slowfs" "$here/slowfs.c" $fuse_flags; then
        say "cannot build slowfs (libfuse3-dev and pkg-config needed)"
        rm -f "$bin/slowfs"
    fi
fi
# Whatever ends the bench, the slow file system is not left mounted (only once this run has
# started it: another bench in the same BENCH_DIR may be using the mount point).
slow_mnt=$BENCH_DIR/mnt/slow
slow_started=0
cleanup() {
    if [ $slow_started = 1 ] && grep -qs " $slow_mnt " /proc/self/mounts; then
        fusermount3 -u "$slow_mnt" 2>/dev/null || umount -l "$slow_mnt" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

make_tree() {
    local t=$1 rc
    set +e
    "$bin/gen" "$t" "$BENCH_DIR/$t"
    rc=$?
    set -e
    if [ $rc = 3 ]; then
        # Stale layout or an interrupted run: only ever our own tree.
        say "removing stale $BENCH_DIR/$t"
        rm -rf -- "${BENCH_DIR:?}/$t" "${BENCH_DIR:?}/$t.partial" "${BENCH_DIR:?}/$t.stamp"
        "$bin/gen" "$t" "$BENCH_DIR/$t"
    elif [ $rc != 0 ]; then
        exit $rc
    fi
}
for t in $TREES; do make_tree "$t"; done

# --- the runs --------------------------------------------------------------
q() { printf '%q' "$1"; }
have_dt=0; have_dt_serial=0
[ -x "$DT_BIN" ] && have_dt=1 || say "no dt at $DT_BIN: dt rows skipped"
[ -x "$DT_SERIAL_BIN" ] && have_dt_serial=1 || say "no dt-serial at $DT_SERIAL_BIN: dt-serial rows skipped"

results=$BENCH_DIR/results.md
{
    echo "Machine: $(nproc) cores, $(uname -sr), $(date -u +%Y-%m-%dT%H:%MZ); quick=$QUICK big=$BIG runs=$RUNS warmup=$WARMUP"
    echo
} >"$results"

for t in $TREES; do
    tree=$BENCH_DIR/$t
    out=$BENCH_DIR/out/$t
    rm -rf -- "$out"
    mkdir -p "$out"
    T=$(q "$tree")
    O=$(q "$out")

    # name | timed command | check command (same work, output kept)
    names=(); timed=(); check=()
    add() { names+=("$1"); timed+=("$2"); check+=("${3:-$2}"); }
    add floor "$(q "$bin/floor") $T"
    add "floor parallel" "$(q "$bin/floor") -j 0 $T"
    if [ $have_dt = 1 ]; then
        add "dt -s" "$(q "$DT_BIN") -s $T"
        add "dt report" "$(q "$DT_BIN") $T > $O/dt-report.txt"
    fi
    if [ $have_dt_serial = 1 ]; then
        add "dt-serial -s" "$(q "$DT_SERIAL_BIN") -s $T"
        add "dt-serial report" "$(q "$DT_SERIAL_BIN") $T > $O/dt-serial-report.txt"
    fi
    add "du -sbl" "du -sbl $T"
    command -v ncdu >/dev/null &&
        add ncdu "ncdu -0 -o /dev/null $T" "ncdu -0 -o $O/ncdu.json $T"
    command -v gdu >/dev/null &&
        add gdu "gdu -n -p -a --no-prefix -s $T"

    say "$t: reference figures"
    "$bin/floor" -v "$tree" >"$out/floor-v.txt"

    # One untimed pass per tool: its figures, its peak RSS, and warm caches.
    # A tool that fails here is left out of the timed run rather than
    # aborting it.
    ok=()
    : >"$out/tools.tsv"
    for i in "${!names[@]}"; do
        n=${names[$i]}
        f=$out/$(printf '%02d' "$i")
        say "$t: checking $n"
        if /usr/bin/time -f %M -o "$f.rss" bash -c "${check[$i]}" >"$f.out" 2>"$f.err"; then
            printf '%s\t%s\t%s\n' "$n" "$f" "${timed[$i]}" >>"$out/tools.tsv"
            ok+=("$i")
        else
            say "$t: $n failed (see $f.err); left out"
            printf '%s\t%s\t%s\tFAILED\n' "$n" "$f" "${timed[$i]}" >>"$out/tools.tsv"
        fi
    done

    # hyperfine runs each command's runs back to back; to interleave, every
    # round is one hyperfine call with one run per command, and the order
    # rotates between rounds so no tool always follows the same one.
    m=${#ok[@]}
    [ "$m" -gt 0 ] || { say "$t: every tool failed"; exit 1; }
    for ((r = 1 - WARMUP; r <= RUNS; r++)); do
        hf=()
        for ((k = 0; k < m; k++)); do
            i=${ok[$((((k + r) % m + m) % m))]}
            hf+=(-n "${names[$i]}" "${timed[$i]}")
        done
        if [ $r -le 0 ]; then
            say "$t: warm-up round"
            json=/dev/null
        else
            say "$t: round $r of $RUNS"
            json=$out/round-$(printf '%02d' "$r").json
        fi
        hyperfine --shell=bash --runs 1 --style none --export-json "$json" "${hf[@]}" >/dev/null
    done

    python3 "$here/report.py" "$t" "$out" | tee -a "$results"
    echo >>"$results"
done

python3 "$here/report.py" --dt-rss "$BENCH_DIR/out" $TREES | tee -a "$results"
echo >>"$results"

# --- shapes and cold caches -------------------------------------------------
# dt -s against dt-serial -s on trees shaped to trouble a read-ahead, beside the generated
# trees, and cold-cache rounds on the large tree where caches may be dropped (SHAPES=0 skips).
if [ "${SHAPES:-1}" = 1 ] && [ $have_dt = 1 ] && [ $have_dt_serial = 1 ]; then
    generated=()
    for t in $TREES; do generated+=("$t=$BENCH_DIR/$t"); done
    python3 "$here/shapes.py" "$BENCH_DIR" "$bin/floor" "$DT_BIN" "$DT_SERIAL_BIN" "${generated[@]}" |
        tee -a "$results"
fi

# --- a limit on address space ---------------------------------------------------
# dt -s and dt-serial -s with `ulimit -v 120000` against none, interleaved, the ratio per tree
# (LIMIT=0 skips): the big trees with BIG=1 (400,000 directories then a fan, and the large
# tree), else the 100,000 empty directories and the small tree, made above.
if [ "${LIMIT:-1}" = 1 ] && [ $have_dt = 1 ] && [ $have_dt_serial = 1 ]; then
    limited=()
    if [ "$BIG" = 1 ]; then
        for t in "flat-fan=$BENCH_DIR/shapes/flat-fan" "large=$BENCH_DIR/large"; do
            [ -d "${t#*=}" ] && limited+=("$t")
        done
    else
        for t in "empty-dirs=$BENCH_DIR/shapes/empty-dirs" "small=$BENCH_DIR/small"; do
            [ -d "${t#*=}" ] && limited+=("$t")
        done
    fi
    if [ ${#limited[@]} -gt 0 ]; then
        echo "### Under a limit on address space" | tee -a "$results"
        echo | tee -a "$results"
        RUNS=$RUNS python3 "$here/limit_cost.py" "$DT_BIN" "$DT_SERIAL_BIN" "${limited[@]}" |
            tee -a "$results"
        echo >>"$results"
    fi
fi

# --- a slow file system ------------------------------------------------------
if [ "${SLOW:-1}" = 1 ] && [ $have_dt = 1 ] && [ $have_dt_serial = 1 ]; then
    make_tree "$slow_broad"
    deep=$(ONLY_MAKE=$slow_deep python3 "$here/shapes.py" "$BENCH_DIR" - - -)
    flat=$(ONLY_MAKE=$slow_flat python3 "$here/shapes.py" "$BENCH_DIR" - - -)
    slow_started=1
    python3 "$here/slow.py" "$BENCH_DIR" "$bin/slowfs" "$bin/floor" "$DT_BIN" "$DT_SERIAL_BIN" \
        "$bin/cores_shim.so" "$bin/statprobe" "$BENCH_DIR/$slow_broad" "$deep" "$flat" | tee -a "$results"
fi
say "results in $results"
