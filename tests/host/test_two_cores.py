# dt on two cores: its one worker and the walk share the listing, the walk taking a worker's
# turn itself where it would wait for one. The report must be dt-serial's byte for byte on
# every shape and form, and shortages met in the walk's turns must mean what they mean in a
# worker's: the exact report, or the one message where the walk's own listing runs short.
# (The sanitizer build also checks at exit that the budget balances.)
import os

import pytest

from harness import BANNER, build_main_tree, kb_line, kbytes, make_chain, make_temp_dir, remove_tree, write_file
from limits_support import OUT_OF_MEMORY, TREE_CHANGED, mask_free, preloading, run_limited

TWO_CPUS = ("CPUS=2",)
FORMS = {"detailed": [], "-s": ["-s"], "-d": ["-d"]}


def link_names(path, count, prefix, size):
    """`count` names in `path` for one file of `size` bytes: entries quick to make."""
    write_file(f"{path}/{prefix}0", size)
    for i in range(1, count):
        os.link(f"{path}/{prefix}0", f"{path}/{prefix}{i:06d}")


def build_comb(root):
    # Siblings beside every level of a chain: the walk lists its way down while the worker
    # and the walk's own turns list the siblings.
    path = root
    for level in range(150):
        for i in range(8):
            os.mkdir(f"{path}/side{i}")
            write_file(f"{path}/side{i}/f", level + i)
        path = f"{path}/{'a' if level % 2 else 'zz'}"
        os.mkdir(path)


def build_wide_comb(root):
    # More siblings beside each level than the walk looks through for the last one to list
    # itself, some of them with subdirectories of their own (listed out of the walk's order,
    # their own subdirectories then on top of the work list), the rest empty or holding a file.
    # The next level is made amid its siblings, so that a listing in any hashed order (tmpfs:
    # newest first) has siblings both before and after it.
    path = root
    for level in range(40):
        below = f"{path}/{'m' if level % 2 else 'zz'}"
        for i in range(45):
            if i == 20:
                os.mkdir(below)
            side = f"{path}/s{i:02d}"
            os.mkdir(side)
            if i % 7 == 3:
                os.close(make_chain(side, "c", 3, file_at_each=level + i))
            elif i % 2:
                write_file(f"{side}/f", level * 50 + i)
        path = below
    write_file(f"{path}/last", 5)


def build_many_empty(root):
    # Several batches of empty directories in one: each listing a handful of calls.
    for i in range(6000):
        os.mkdir(f"{root}/empty_directory_with_a_long_name_{i:05d}")
    write_file(f"{root}/last", 77)


def build_large_with_subdirectories(root):
    # One directory of many batches, whose later batches wait to be sized by whoever comes
    # first (the walk among them), with subdirectories spread through it.
    link_names(root, 40000, "entry_with_a_longer_name_", 4097)
    for i in range(0, 40, 3):
        os.close(make_chain(root, f"sub{i:02d}", 12, file_at_each=i + 1))


def build_brush(root):
    for i in range(40):
        os.close(make_chain(root, f"bristle{i:02d}", 20, file_at_each=i + 1))


SHAPES = {
    "mixed": build_main_tree,
    "comb": build_comb,
    "wide comb": build_wide_comb,
    "6,000 empty directories": build_many_empty,
    "40,000 entries with chains among them": build_large_with_subdirectories,
    "brush": build_brush,
}


@pytest.fixture(scope="module")
def shapes(dt_serial):
    """Each shape built on first use, with dt-serial's streams for each form."""
    made = {}

    def get(name, form):
        if name not in made:
            root = make_temp_dir("dt-two-", in_memory=True)
            SHAPES[name](root)
            made[name] = (root, {})
        root, reference = made[name]
        dos = "C:" + root.replace("/", "\\")
        if form not in reference:
            status, out, err = run_limited(dt_serial, FORMS[form] + [dos])
            assert status == 0, err[-300:]
            reference[form] = (mask_free(out), err)
        return dos, reference[form]

    yield get
    for root, _ in made.values():
        remove_tree(root)


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("shape", list(SHAPES))
def test_same_output_on_two_cores(shapes, shape, form, dt):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("fewer than two CPUs to run on")
    dos, (want_out, want_err) = shapes(shape, form)
    status, out, err = run_limited(dt, FORMS[form] + [dos], limits=TWO_CPUS)
    assert status == 0, err[-300:]
    assert mask_free(out) == want_out
    assert err == want_err


@pytest.mark.parametrize("fds", [20, 40])
@pytest.mark.parametrize("shape", ["comb", "wide comb", "brush", "40,000 entries with chains among them"])
def test_few_descriptors_on_two_cores(shapes, shape, fds, dt):
    # The workers' share of descriptors runs out: the walk's own turns stop at it as a
    # worker's do, and the walk gives descriptors up as it must.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("fewer than two CPUs to run on")
    dos, (want_out, want_err) = shapes(shape, "detailed")
    status, out, err = run_limited(dt, [dos], limits=TWO_CPUS + (f"NOFILE={fds}",))
    assert status == 0, err[-300:]
    assert mask_free(out) == want_out
    assert err == want_err


def build_chain_over_comb(root):
    # A chain the walk lists alone (each level's one subdirectory opened by the walk, its
    # descriptor closed at once), over a comb whose levels keep theirs open until the walk,
    # short of descriptors, gives them up: then ways down run from the start through the
    # chain, whose every level must be known for the one the walk went down through.
    path = root
    for level in range(40):
        path = f"{path}/c{level}"
        os.mkdir(path)
    for level in range(40):
        for i in range(5):
            os.mkdir(f"{path}/side{i}")
            write_file(f"{path}/side{i}/f", level * 10 + i)
        path = f"{path}/t"
        os.mkdir(path)


@pytest.mark.parametrize("cpus", [2, None], ids=["two CPUs", "every CPU"])
def test_ways_down_through_a_chain(dt, dt_serial, cpus):
    if cpus and len(os.sched_getaffinity(0)) < cpus:
        pytest.skip("fewer than two CPUs to run on")
    root = make_temp_dir("dt-two-chain-", in_memory=True)
    try:
        build_chain_over_comb(root)
        dos = "C:" + root.replace("/", "\\")
        status, want_out, want_err = run_limited(dt_serial, [dos])
        assert status == 0, want_err[-300:]
        limits = (f"CPUS={cpus}",) if cpus else ()
        for fds in (20, 24, 32):
            status, out, err = run_limited(dt, [dos], limits=limits + (f"NOFILE={fds}",))
            assert (status, mask_free(out), err) == (0, mask_free(want_out), want_err), fds
    finally:
        remove_tree(root)


def build_faulted(root):
    for i in range(30):
        os.close(make_chain(root, f"c{i}", 25, file_at_each=i + 1))
    os.mkdir(f"{root}/many")
    for i in range(3000):
        write_file(f"{root}/many/f{i}", i % 13)
        if i % 100 == 0:
            os.mkdir(f"{root}/many/d{i}")
            write_file(f"{root}/many/d{i}/g", i)


@pytest.fixture(scope="module")
def faulted(dt_serial):
    root = make_temp_dir("dt-two-faults-", in_memory=True)
    build_faulted(root)
    dos = "C:" + root.replace("/", "\\")
    status, out, err = run_limited(dt_serial, [dos])
    assert status == 0, err[-300:]
    yield dos, mask_free(out), err
    remove_tree(root)


FAULTS = {
    # the tree (a fixture), the threads that meet it, the rule, whether the walk may end
    # short of memory
    "worker opens EMFILE": ("faulted", "workers", "openat:EMFILE:3", False),
    "worker listings ENOMEM": ("faulted", "workers", "getdents64:ENOMEM:3", False),
    "worker lstat ENOMEM": ("faulted", "workers", "fstatat:ENOMEM:7", False),
    # The walk's own turns meet these as often as its own listings do.
    "walk opens EMFILE": ("faulted", "walk", "openat:EMFILE:3", False),
    "walk opens ENFILE": ("faulted", "walk", "openat:ENFILE:4", False),
    "walk listings ENOMEM": ("faulted", "walk", "getdents64:ENOMEM:40", True),
    "walk lstat ENOMEM": ("faulted", "walk", "fstatat:ENOMEM:300", True),
    # One directory of many batches, sized by the worker and by the walk in turn.
    "large dir: worker lstat ENOMEM": ("large_faulted", "workers", "fstatat:ENOMEM:997", False),
    "large dir: walk lstat ENOMEM": ("large_faulted", "walk", "fstatat:ENOMEM:997", True),
    "large dir: every thread's lstat ENOMEM": ("large_faulted", "all", "fstatat:ENOMEM:1999", True),
}


@pytest.mark.parametrize("fault", list(FAULTS))
def test_faults_on_two_cores(request, fault, tmp_path, dt, fault_shim):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("fewer than two CPUs to run on")
    tree, threads, rule, may_fail = FAULTS[fault]
    dos, want_out, want_err = request.getfixturevalue(tree)
    report = tmp_path / "report"
    env = dict(preloading(fault_shim), DT_FAULTS=rule, DT_FAULT_THREADS=threads,
               DT_FAULT_REPORT=str(report))
    # On a loaded machine one thread may do the work before the other gets a CPU: such a run
    # meets no fault and is made again, a few times at most.
    for _ in range(5):
        status, out, err = run_limited(dt, [dos], limits=TWO_CPUS, env=env)
        if int(report.read_text().split()[1]) > 0:
            break
    assert int(report.read_text().split()[1]) > 0, "no fault was made"
    if may_fail and status != 0:
        # A shortage in the walk's own listing ends the run with the one message; one in a
        # turn it took for a worker is handed back, so the run may also end whole.
        assert status == 1 and err.endswith(OUT_OF_MEMORY) and err.count("Aborting") == 1
        assert want_out.startswith(out)
    else:
        assert (status, mask_free(out), err) == (0, want_out, want_err)
    # Descriptors left open are the sanitizer build's exit check's to find: it waits for the
    # worker to finish closing what it let go, where the shim's count at exit may see one
    # still closing.


def build_swappable_chain(root, name, levels, size):
    """root/name/d/d/... `levels` deep, a file of `size` bytes at each level and in each of the
    three directories beside it: the walk goes down the chain, back up to the ones beside."""
    os.close(make_chain(root, name, levels, file_at_each=size, beside=3, beside_file=size))


SWAP_LEVELS = 200


@pytest.mark.parametrize("fds", [20, 28])
# Every directory is opened once at least (801 of them), so each swap is made.
@pytest.mark.parametrize("at", [150, 400, 700], ids=lambda n: f"open {n}")
def test_swapped_under_ways_down(dt, fault_shim, fds, at):
    # With workers on two CPUs and few descriptors, ways down run through directories a worker
    # opened and closed, whose identities were never read; the parent of each directory
    # opened so is checked. A directory halfway down swapped for a tree of the same shape and
    # names, bigger files, must end the run with the message or leave the original's figure
    # (read through descriptors held before the swap): never a figure of the other tree's.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("fewer than two CPUs to run on")
    place = make_temp_dir("dt-two-swap-", in_memory=True)
    try:
        for top, size in (("start", 10), ("other", 1000)):
            os.mkdir(f"{place}/{top}")
            build_swappable_chain(f"{place}/{top}", "c", SWAP_LEVELS, size)
        halfway = "/".join(["c"] + ["d"] * 20)
        dos = "C:" + f"{place}/start".replace("/", "\\")
        env = dict(preloading(fault_shim), DT_SWAP_AT=str(at), DT_SWAP_FROM=f"{place}/start/{halfway}",
                   DT_SWAP_TO=f"{place}/away", DT_SWAP_PUT=f"{place}/other/{halfway}")
        status, out, err = run_limited(dt, ["-s", dos], limits=TWO_CPUS + (f"NOFILE={fds}",), env=env)
        assert os.path.lexists(f"{place}/away"), "the swap was never made"
        original = BANNER + kb_line(kbytes(10 * (4 * SWAP_LEVELS + 1)), dos.upper())
        if status == 0:
            assert out == original, out[-200:]
        else:
            assert (status, err.endswith(TREE_CHANGED), err.count("Aborting")) == (1, True, 1), err[-300:]
    finally:
        remove_tree(place)


@pytest.fixture(scope="module")
def large_faulted(dt_serial):
    # One directory of many batches: on two cores the walk, rather than wait for the batch the
    # worker sizes, sizes the next one itself, a worker's turn with a worker's rules.
    root = make_temp_dir("dt-two-large-", in_memory=True)
    os.mkdir(f"{root}/big")
    link_names(f"{root}/big", 20000, "a_name_of_some_length_", 5000)
    for i in range(0, 20, 4):
        os.mkdir(f"{root}/big/sub{i:02d}")
        write_file(f"{root}/big/sub{i:02d}/g", 100 + i)
    dos = "C:" + root.replace("/", "\\")
    status, out, err = run_limited(dt_serial, [dos])
    assert status == 0, err[-300:]
    yield dos, mask_free(out), err
    remove_tree(root)
