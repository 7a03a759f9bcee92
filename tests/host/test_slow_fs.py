# A file system whose every call waits (an LD_PRELOAD shim, fault_shim.c, sleeps before each
# directory open, getdents64 and fstatat, as a network file system's round trip would): dt
# then keeps more calls in flight than it has cores, one directory's stats spread over many
# threads, and its report is still dt-serial's byte for byte; threads that cannot start, and
# shortages met on that path, change nothing either. (The sanitizer build also checks at
# exit that the budget balances and every descriptor is closed.)
import os
import subprocess

import pytest

from harness import make_chain, make_temp_dir, remove_tree, write_file
from limits_support import OUT_OF_MEMORY, mask_free, preloading, run_limited

DELAY_US = "300"
FORMS = {"detailed": [], "-s": ["-s"], "-d": ["-d"]}
CORES = len(os.sched_getaffinity(0))


def build_flat(root):
    # One directory of 3,000 files (and a few subdirectories among them, each with files).
    for i in range(3000):
        write_file(f"{root}/file_{i:05d}", i % 17)
        if i % 500 == 0:
            os.mkdir(f"{root}/sub_{i}")
            for j in range(40):
                write_file(f"{root}/sub_{i}/g{j}", j)


def build_tree(root):
    # Broad: 30 directories of 60 files, each with a few levels below; and two chains.
    for i in range(30):
        base = f"{root}/d{i:02d}"
        os.makedirs(f"{base}/x/y")
        for j in range(60):
            write_file(f"{base}/f{j}", i + j)
        for j in range(i % 7):
            write_file(f"{base}/x/y/h{j}", j)
    for c in range(2):
        os.close(make_chain(root, f"chain{c}", 40, file_at_each=c + 3))


def build_deep(root):
    # A chain of 80 levels with 20 files at each: the levels can be listed only one after
    # another, their stats side by side.
    path = root
    for level in range(80):
        path = f"{path}/L"
        os.mkdir(path)
        for j in range(20):
            write_file(f"{path}/f{j}", level + j)


SHAPES = {"flat": build_flat, "tree": build_tree, "deep": build_deep}
# The shapes with work enough side by side that more threads than cores must take part.
WIDE = ("flat", "tree")


@pytest.fixture(scope="module")
def trees(dt_serial):
    """Each shape once, with dt-serial's report of it in every form (without the delay: the
    figures do not depend on it)."""
    made = {}
    for name, build in SHAPES.items():
        root = make_temp_dir(f"dt-slow-{name}-", in_memory=True)
        build(root)
        dos = "C:" + root.replace("/", "\\")
        made[name] = (root, dos, {form: run_limited(dt_serial, args + [dos]) for form, args in FORMS.items()})
    yield made
    for root, _, _ in made.values():
        remove_tree(root)


def slow_env(shim, report, faults="", threads="workers"):
    env = dict(preloading(shim), DT_DELAY_US=DELAY_US, DT_DELAY_REPORT=str(report))
    if faults:
        env.update(DT_FAULTS=faults, DT_FAULT_THREADS=threads, DT_FAULT_REPORT=str(report) + ".faults")
    return env


def delay_report(report):
    words = open(report).read().split()
    return {k: int(v) for k, v in zip(words[::2], words[1::2])}


def stat_threads(report):
    return delay_report(report)["stat_threads"]


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_slow_calls_same_report(trees, shape, form, tmp_path, dt, fault_shim):
    _, dos, refs = trees[shape]
    ref_status, ref_out, ref_err = refs[form]
    report = tmp_path / "delays"
    status, out, err = run_limited(dt, FORMS[form] + [dos], env=slow_env(fault_shim, report))
    assert (status, mask_free(out), err) == (ref_status, mask_free(ref_out), ref_err)
    if shape in WIDE and CORES > 1:  # on one core there is no read-ahead at all
        # Before the latency rule the walk and one worker a core less one made every call.
        assert stat_threads(report) > CORES, "no more calls in flight than cores"


@pytest.mark.skipif(CORES < 3, reason="on two cores one worker, which the walk may outrun")
def test_first_slow_stat_hands_out_the_listing(trees, tmp_path, dt, fault_shim):
    """The walk's first stat that waits far past what a local disk takes decides: the rest of
    that listing's stats go to the workers at once, not after a few more round trips."""
    _, dos, refs = trees["flat"]
    report = tmp_path / "delays"
    status, out, err = run_limited(dt, ["-s", dos], env=slow_env(fault_shim, report))
    assert (status, mask_free(out), err) == (refs["-s"][0], mask_free(refs["-s"][1]), refs["-s"][2])
    # One stat decides (and the walk goes on to probe the next listing meanwhile: one or two
    # stats here, five seen on a machine whose every core was busy); a probe that waited for
    # its full count first makes eight.
    assert delay_report(report)["walk_first_stats"] < 8


def sanitized(prog):
    out = subprocess.run(["ldd", prog], capture_output=True, text=True).stdout
    return "libasan" in out or "libtsan" in out


# Processes the user may run: none but the walk's thread, a few workers, or as many as the
# cores give (so the latency rule's extra workers cannot start).
PROCESS_LIMITS = {"walk alone": 1, "three workers": 4, "the cores' workers": CORES}


@pytest.mark.parametrize("limit", list(PROCESS_LIMITS))
@pytest.mark.parametrize("shape", WIDE)
def test_threads_cannot_start(trees, shape, limit, tmp_path, dt, fault_shim):
    if os.geteuid() != 0:
        pytest.skip("a limit on processes needs a user to drop to")
    if sanitized(dt):
        pytest.skip("a sanitizer build's leak check needs a thread of its own")
    _, dos, refs = trees[shape]
    ref_status, ref_out, ref_err = refs["-s"]
    # The run drops to an unprivileged user: its report goes where that user may write.
    where = make_temp_dir("dt-slow-report-")
    os.chmod(where, 0o777)
    report = os.path.join(where, "delays")
    try:
        status, out, err = run_limited(dt, ["-s", dos], (f"NPROC={PROCESS_LIMITS[limit]}",),
                                       env=slow_env(fault_shim, report))
        assert (status, mask_free(out), err) == (ref_status, mask_free(ref_out), ref_err)
        assert stat_threads(report) <= PROCESS_LIMITS[limit]
    finally:
        remove_tree(where)


# Shortages met by the workers while one directory's stats are spread: each worker hands
# what it could not do to the walk, which does it itself.
WORKER_FAULTS = {
    "opens EMFILE": "openat:EMFILE:3",
    "listings ENOMEM": "getdents64:ENOMEM:3",
    "lstat ENOMEM": "fstatat:ENOMEM:7",
    "lstat EIO": "fstatat:EIO:5",
    # A worker's listing finds the search permission with a look-up of "." (it sizes no
    # entry): failing, the worker keeps nothing of that batch and the walk reads it again.
    "search look-up EIO": "fstatdot:EIO:2",
    "all at once": "openat:EMFILE:4,getdents64:ENOMEM:5,fstatat:ENOMEM:11",
}


@pytest.mark.parametrize("fault", list(WORKER_FAULTS))
@pytest.mark.parametrize("shape", WIDE)
def test_worker_shortages_when_slow(trees, shape, fault, tmp_path, build, dt, fault_shim):
    _, dos, refs = trees[shape]
    ref_status, ref_out, ref_err = refs["-s"]
    report = tmp_path / "delays"
    status, out, err = run_limited(dt, ["-s", dos], env=slow_env(fault_shim, report, WORKER_FAULTS[fault]))
    assert (status, mask_free(out), err) == (ref_status, mask_free(ref_out), ref_err)
    injected, dirs = open(str(report) + ".faults").read().split()[1::2]
    assert int(injected) > 0, "no fault was made"
    # Counted as the process exits: only the sanitizer build waits there until every worker
    # has closed what it let go (its balance check); elsewhere a worker may still be closing
    # the last descriptor it held as the walk's exit overtakes it.
    if build.sanitized:
        assert int(dirs) <= 1, "directory descriptors left open (the start's own may stay)"


@pytest.mark.parametrize("shape", WIDE)
def test_walk_short_of_memory_when_slow(trees, shape, tmp_path, dt, fault_shim):
    # Past its first few stats the walk sizes only the pieces nobody has taken yet: short of
    # memory there it ends with the one message; where it sized none, the report is exact.
    _, dos, refs = trees[shape]
    ref_status, ref_out, ref_err = refs["-s"]
    report = tmp_path / "delays"
    status, out, err = run_limited(dt, ["-s", dos], env=slow_env(fault_shim, report, "fstatat:ENOMEM:1:9", "walk"))
    injected = int(open(str(report) + ".faults").read().split()[1])
    if injected:
        assert status == 1 and err.endswith(OUT_OF_MEMORY) and err.count("Aborting") == 1
        assert ref_out.startswith(out)
    else:
        assert (status, mask_free(out), err) == (ref_status, mask_free(ref_out), ref_err)


# A worker's look-up of "." failing otherwise than as denied tells nothing: the walk reads
# that batch again and finds the permission itself.
SEARCH_FAULTS = {"no fault": "", "search look-ups EIO": "fstatdot:EIO:3"}


@pytest.mark.parametrize("fault", list(SEARCH_FAULTS))
def test_not_searchable_when_slow(tmp_path, dt, dt_serial, fault_shim, fault):
    """Directories listed but not searched, each beside files and with a subdirectory of its
    own, on a file system whose calls wait: a worker there sizes no entry as it lists, and
    finds the search permission before the subdirectories go out, so each such directory is
    empty to the walk and named once, as dt-serial says without the delay."""
    root = make_temp_dir("dt-slow-locked-", in_memory=True)
    try:
        for g in range(8):
            # Three levels of files above them: the calls are seen to wait before the
            # workers list the directories that hold the locked ones.
            group = f"{root}/g{g}/a/b"
            os.makedirs(group)
            for level in (f"{root}/g{g}", f"{root}/g{g}/a", group):
                for j in range(30):
                    write_file(f"{level}/f{j:02}", g + j)
            for d in range(4):
                locked = f"{group}/locked{d}"
                os.makedirs(f"{locked}/inner")
                write_file(f"{locked}/f", 40)
                write_file(f"{locked}/inner/g", 50)
                os.chmod(locked, 0o444)
        dos = "C:" + root.replace("/", "\\")
        # Root searches any directory: an unprivileged user meets the locks.
        limits = ("NPROC=4096",) if os.geteuid() == 0 else ()
        want = run_limited(dt_serial, ["-s", dos], limits)
        assert want[0] == 0 and want[2].count("\n") == 32, want
        env = slow_env(fault_shim, tmp_path / "delays", SEARCH_FAULTS[fault])
        got = run_limited(dt, ["-s", dos], limits, env=env)
        assert (got[0], mask_free(got[1]), got[2]) == (want[0], mask_free(want[1]), want[2])
    finally:
        remove_tree(root)
