# Shortages driven into the listing threads with an LD_PRELOAD shim (fault_shim.c): a worker
# that meets EMFILE, ENFILE, ENOMEM or EIO hands its directory to the walk, so dt's report is
# dt-serial's, byte for byte, and no directory descriptor is left open; the walk itself short
# of memory ends with the one message. And peak memory within the documented bound on
# several shapes. (The sanitizer build also checks at exit that the budget balances.)
import os
import resource
import subprocess
import sys
import tempfile

import pytest

from harness import make_chain, make_temp_dir, remove_tree, write_file
from limits_support import OUT_OF_MEMORY, PROGRAMS, mask_free, preloading, run_limited

RSS_BOUND_KIB = 72 * 1024  # README: 64 MiB ahead, the program and its threads' stacks


def build_mixed(root):
    for i in range(40):
        os.close(make_chain(root, f"c{i}", 30, file_at_each=i + 1))
    os.mkdir(f"{root}/many")
    for i in range(4000):
        write_file(f"{root}/many/f{i}", i % 13)
        if i % 100 == 0:
            os.mkdir(f"{root}/many/d{i}")


@pytest.fixture(scope="module")
def mixed(dt_serial):
    root = make_temp_dir("dt-budget-", in_memory=True)
    build_mixed(root)
    dos = "C:" + root.replace("/", "\\")
    yield dos, run_limited(dt_serial, [dos])
    remove_tree(root)


WORKER_FAULTS = {
    "opens EMFILE": "openat:EMFILE:3",
    "opens ENFILE": "openat:ENFILE:4",
    "opens ENOMEM": "openat:ENOMEM:2",
    "listings ENOMEM": "getdents64:ENOMEM:3",
    "listings EIO": "getdents64:EIO:5",
    "lstat ENOMEM": "fstatat:ENOMEM:7",
    "all at once": "openat:EMFILE:4,getdents64:ENOMEM:5,fstatat:ENOMEM:11",
    "every call": "openat:EMFILE:1,getdents64:ENOMEM:1,fstatat:ENOMEM:1",
}


def with_shim(shim, faults, threads, report):
    return dict(preloading(shim), DT_FAULTS=faults, DT_FAULT_THREADS=threads,
                DT_FAULT_REPORT=report)


@pytest.mark.parametrize("fault", list(WORKER_FAULTS))
def test_worker_faults_change_nothing(mixed, fault, tmp_path, build, dt, fault_shim):
    dos, (ref_status, ref_out, ref_err) = mixed
    report = str(tmp_path / "report")
    status, out, err = run_limited(dt, [dos], env=with_shim(fault_shim, WORKER_FAULTS[fault], "workers",
                                                           report))
    assert (status, mask_free(out), err) == (ref_status, mask_free(ref_out), ref_err)
    injected, dirs = open(report).read().split()[1::2]
    assert int(injected) > 0, "no fault was made"
    # Counted as the process exits: only the sanitizer build waits there until every worker
    # has closed what it let go; elsewhere the walk's exit may overtake a worker's last close.
    if build.sanitized:
        assert int(dirs) <= 1, "directory descriptors left open (the start's own may stay)"


WALK_FAULTS = {
    # fault, whether the run ends short of memory
    "opens EMFILE": ("openat:EMFILE:3", False),
    "listings ENOMEM": ("getdents64:ENOMEM:40", True),
    "lstat ENOMEM": ("fstatat:ENOMEM:500", True),
    "opens ENOMEM": ("openat:ENOMEM:20", True),
}


@pytest.mark.parametrize("program", list(PROGRAMS))
@pytest.mark.parametrize("fault", list(WALK_FAULTS))
def test_walk_faults(mixed, program, fault, tmp_path, programs, fault_shim):
    dos, (ref_status, ref_out, ref_err) = mixed
    spec, fails = WALK_FAULTS[fault]
    status, out, err = run_limited(programs[program], [dos],
                                   env=with_shim(fault_shim, spec, "walk", str(tmp_path / "report")))
    if fails:
        assert status == 1 and err.endswith(OUT_OF_MEMORY) and err.count("Aborting") == 1
        assert ref_out.startswith(out)
    else:
        assert (status, mask_free(out), err) == (ref_status, mask_free(ref_out), ref_err)


def fill_with_links(path, count):
    f = os.open(f"{path}/base", os.O_WRONLY | os.O_CREAT, 0o644)
    os.close(f)
    for i in range(1, count):
        os.link(f"{path}/base", f"{path}/entry_with_a_longer_name_{i:07d}")


def build_flat_files(root):
    fill_with_links(root, 200000)


def build_flat_dirs_then_fan(root):
    # The shape that once held far past the cap: a huge directory of subdirectories, then a
    # wide fan, both listed ahead.
    os.mkdir(f"{root}/a")
    fd = os.open(f"{root}/a", os.O_RDONLY)
    for i in range(150000):
        os.mkdir(f"d{i:06d}", dir_fd=fd)
    os.close(fd)
    for a in range(40):
        for b in range(40):
            base = f"{root}/b/{a}/{b}"
            os.makedirs(base)
            for c in range(40):
                os.mkdir(f"{base}/{c}")


def build_deep(root):
    os.close(make_chain(root, "chain", 20000, file_at_each=1))


SHAPES = {"200,000 files in one directory": build_flat_files,
          "150,000 subdirectories, then a 40 x 40 x 40 fan": build_flat_dirs_then_fan,
          "20,000 levels": build_deep}
RSS_PROBE = ("import resource, subprocess, sys; "
             "status = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, "
             "stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode; "
             "print(status, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")


@pytest.mark.parametrize("shape", list(SHAPES))
def test_peak_memory(shape, dt):
    if any(lib in subprocess.run(["ldd", dt], capture_output=True, text=True).stdout
           for lib in ("libasan", "libtsan")):
        pytest.skip("a sanitizer build holds far more memory of its own")
    root = make_temp_dir("dt-rss-", in_memory=True)
    try:
        SHAPES[shape](root)
        dos = "C:" + root.replace("/", "\\")
        for form in (["-s"], ["-d"]):
            probe = subprocess.run([sys.executable, "-c", RSS_PROBE, dt] + form + [dos],
                                   capture_output=True, text=True, timeout=300)
            status, rss = map(int, probe.stdout.split())
            assert status == 0
            assert rss < RSS_BOUND_KIB, f"{form}: peak {rss} KiB"
    finally:
        remove_tree(root)
