# Shared by the host tests (and the Windows and shipping suites): temporary trees, runs of dt,
# and the expected figures computed from the tree itself with lstat, never from dt's own
# helpers.
import os
import re
import stat
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import cases  # noqa: E402
import messages  # noqa: E402  (the failure table's texts, one copy for every suite)

ARROW = "\u2550\u25ba"  # how the host shows CP437 0xCD 0x10
# The banner and the usage text are the simulated cases' own; the host ends lines in "\n".
BANNER = "".join(line + "\n" for line in cases.BANNER)
USAGE = "".join(line + "\n" for line in cases.USAGE)
NOTICE = messages.NOTICE
FIVE_GIB = 5 * 1024 ** 3
LISTING_FILES = 1500  # enough names to need several directory reads

# Long enough to never cut a healthy run short, short enough that a hang still ends.
RUN_TIMEOUT = 300


class Runner:
    """Runs named groups of cases; a case is one check with its own verdict. For a script run
    by hand: the pytest suites take the `checks` fixture of tests/conftest.py instead."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print(f"FAIL {name}")
            if detail:
                for line in str(detail).splitlines():
                    print(f"     {line}")
        return ok

    def equal(self, name, got, want):
        return self.check(name, got == want, f"got:  {got!r}\nwant: {want!r}")

    def skip(self, name, reason):
        print(f"SKIP {name}: {reason}")

    def group(self, func, *args):
        # An exception inside a group is a failure of that group, and the others still run.
        try:
            func(self, *args)
        except Exception:
            self.check(func.__name__, False, traceback.format_exc())

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)


def grouped(n):
    return f"{n:,}"


def kbytes(n):
    return -(-n // 1024)


def dos(path):
    """A host path as DOS text on drive C:, host case kept."""
    return "C:" + path.replace("/", "\\")


def make_temp_dir(prefix="dt-host-", in_memory=False):
    # Readable by others, so a run under an unprivileged user can walk it too. Deep trees go
    # to /dev/shm where there is one: quicker to make and to remove.
    base = "/tmp"
    if in_memory and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    path = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(path, 0o755)
    return path


class TempTrees:
    """Temporary trees that a fixture keeps for the cases that walk them and removes at its
    end: `new()` makes an empty one, `get(key, build)` builds one on first use and gives the
    same tree to every later caller."""

    def __init__(self):
        self.roots = []
        self.built = {}

    def new(self, prefix="dt-host-", in_memory=False):
        root = make_temp_dir(prefix, in_memory)
        self.roots.append(root)
        return root

    def get(self, key, build, prefix="dt-host-", in_memory=False):
        if key not in self.built:
            root = self.new(prefix, in_memory)
            build(root)  # a build that fails leaves no half-made tree for the next caller
            self.built[key] = root
        return self.built[key]

    def close(self):
        for root in self.roots:
            remove_tree(root)
        self.roots, self.built = [], {}


def remove_tree(path):
    # rm copes with trees deeper than Python's recursion and PATH_MAX; restore modes first so
    # an unprivileged leftover never blocks it.
    subprocess.run(["chmod", "-R", "u+rwx", path], stderr=subprocess.DEVNULL)
    subprocess.run(["rm", "-rf", "--", path])


def write_file(path, size):
    with open(path, "wb") as f:
        f.write(b"x" * size)


class Measure:
    """Per-directory figures of a real tree, gathered with lstat by walking with chdir, so
    that depth and path length never limit it. `dirs` maps a tuple of names below the root
    to (files, bytes); symbolic links are files of their own size and never followed."""

    def __init__(self, root, unreadable=()):
        self.dirs = {}
        self.order = []
        home = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.chdir(root)
            self._walk(set(unreadable))
        finally:
            os.fchdir(home)
            os.close(home)

    def _walk(self, unreadable):
        # Explicit stack instead of recursion: each frame is (relative path, pending subdirs).
        stack = [((), self._scan((), unreadable))]
        while stack:
            rel, pending = stack[-1]
            if pending:
                name = pending.pop()
                child = rel + (name,)
                if child in unreadable:
                    self.dirs[child] = (0, 0)  # as dt finds it: a directory it cannot open
                    continue
                os.chdir(name)
                stack.append((child, self._scan(child, unreadable)))
            else:
                stack.pop()
                if stack:
                    os.chdir("..")

    def _scan(self, rel, unreadable):
        files = size = 0
        subdirs = []
        for name in os.listdir("."):
            st = os.lstat(name)
            if stat.S_ISDIR(st.st_mode):
                subdirs.append(name)
            else:
                files += 1
                size += st.st_size
        self.dirs[rel] = (files, size)
        return subdirs

    def subtree_bytes(self, rel):
        n = len(rel)
        return sum(b for r, (_, b) in self.dirs.items() if r[:n] == rel)

    def total(self):
        return self.subtree_bytes(())


def run_dt(dt, args, cwd=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, **kw):
    """Runs dt with stdout and stderr captured (so output counts as redirected)."""
    proc = subprocess.run([dt] + list(args), cwd=cwd, stdin=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, **kw)
    # Host names are bytes; surrogateescape keeps those that are no UTF-8 as os.listdir does.
    out = proc.stdout.decode("utf-8", "surrogateescape") if proc.stdout is not None else None
    return proc.returncode, out, proc.stderr.decode("utf-8", "surrogateescape")


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


# Other work on the same disk may write or delete while dt runs.
FREE_SLACK = 512 * 1024 * 1024


def detail_line(shown, files, size):
    return f" {shown} {ARROW} {files} files occupying {grouped(size)} bytes\n"


def kb_line(kb, shown):
    return f"{grouped(kb):>9} Kb {ARROW} {shown}\n"


def split_detailed(out):
    """Splits a detailed report after the banner into (dir lines, total record, free figure);
    None when it does not have that shape."""
    if not out.startswith(BANNER):
        return None
    body = out[len(BANNER):]
    at = body.find("\n Total space in ")
    m = re.fullmatch(r"(\n Total space in [^\n]*\n\n) Free space on drive C: = ([\d,]+) bytes\n",
                     body[at:]) if at >= 0 else None
    if not m:
        return None
    lines = body[:at].splitlines(keepends=True)
    return lines, m.group(1), int(m.group(2).replace(",", ""))


def expected_detail(measure, start_shown, child_prefix):
    """Maps each expected detailed line to the directory it describes."""
    want = {}
    for rel, (files, size) in measure.dirs.items():
        shown = start_shown if not rel else child_prefix + "\\".join(rel)
        want[detail_line(shown, files, size)] = rel
    return want


def post_order_violations(rels):
    """Pairs where a directory's line comes before a line of something below it."""
    bad = []
    for i, rel in enumerate(rels):
        for later in rels[i + 1:]:
            if len(later) > len(rel) and later[:len(rel)] == rel:
                bad.append((rel, later))
    return bad


def build_main_tree(root):
    """The mixed tree most cases walk: dot-names, empty and nested directories, links (one a
    loop), a FIFO, a sparse file over 4 GiB, odd host names and a long listing."""
    write_file(f"{root}/a.txt", 1234)
    write_file(f"{root}/.hidden", 17)
    os.makedirs(f"{root}/.git/objects")
    write_file(f"{root}/.git/config", 50)
    os.mkdir(f"{root}/empty")
    os.makedirs(f"{root}/nested/n1/n2/n3")
    write_file(f"{root}/nested/n1/f", 3000)
    write_file(f"{root}/nested/n1/n2/g", 1)
    os.mkdir(f"{root}/MixedCase")
    write_file(f"{root}/MixedCase/inner.bin", 999)
    # Names that differ only in case: an exact match must win over a case-blind one.
    os.makedirs(f"{root}/twin/Kid")
    write_file(f"{root}/twin/Kid/k", 70)
    os.makedirs(f"{root}/TWIN/Kid")
    write_file(f"{root}/TWIN/Kid/k", 7000)
    write_file(f"{root}/TWIN/t", 1)
    os.mkdir(f"{root}/links")
    os.symlink("../a.txt", f"{root}/links/to_file")
    os.symlink("../nested", f"{root}/links/to_dir")
    os.symlink("..", f"{root}/links/up")  # a loop if it were followed
    os.symlink("nowhere", f"{root}/links/dangling")
    os.mkfifo(f"{root}/fifo")  # opening it would block the walk
    with open(f"{root}/big.sparse", "wb") as f:
        f.truncate(FIVE_GIB)  # over 4 GiB: no 32-bit wrap on the host
    # Host names that DOS could not spell: spaces, UTF-8, a backslash, the longest name,
    # bytes that are no UTF-8.
    os.mkdir(f"{root}/Caf\u00e9 au lait")
    write_file(f"{root}/Caf\u00e9 au lait/\u00fcber", 64)
    os.mkdir(f"{root}/back\\slash")
    write_file(f"{root}/back\\slash/inside", 33)
    # What "back\slash" would name if its name were split at the backslash.
    os.makedirs(f"{root}/back/slash")
    write_file(f"{root}/back/slash/decoy", 5)
    write_file(f"{root}/{'n' * 255}", 42)
    os.mkdir(os.path.join(root.encode(), b"raw\xff\xfename"))
    write_file(os.path.join(root.encode(), b"raw\xff\xfename", b"f"), 9)
    os.mkdir(f"{root}/listing")
    for i in range(LISTING_FILES):
        write_file(f"{root}/listing/file_with_a_fairly_long_name_{i:05d}", i % 7)


def make_chain(root, name, levels, file_at_each=None, component="d", beside=0, beside_file=None):
    """A chain root/name/d/d/... `levels` deep (each level named `component`), built relative
    to each level so that no path limit applies; files of `file_at_each` bytes go in every
    level. Each level but the deepest also holds `beside` directories s0, s1, ... (each with
    a file g of `beside_file` bytes when given), made before the level's own `component`:
    a listing in any hashed order puts some after it (tmpfs, newest first, all), so the walk
    goes down the chain, then back up through the levels to the ones beside."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    os.mkdir(name, dir_fd=fd)
    for i in range(levels + 1):
        nfd = os.open(name if i == 0 else component, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
        if file_at_each is not None:
            f = os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(f, b"z" * file_at_each)
            os.close(f)
        if i < levels:
            for b in range(beside):
                os.mkdir(f"s{b}", dir_fd=fd)
                if beside_file is not None:
                    f = os.open(f"s{b}/g", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
                    os.write(f, b"z" * beside_file)
                    os.close(f)
            os.mkdir(component, dir_fd=fd)
    return fd  # the deepest level, still open for the caller


def tree_figures(root):
    """(directories, files, bytes) of a tree of any depth, the start included: walked with
    descriptors relative to each parent and lstat sizes, links never followed. For trees too
    deep for Measure, whose keys grow with the depth."""
    dirs = files = size = 0
    stack = [os.open(root, os.O_RDONLY | os.O_DIRECTORY)]
    while stack:
        fd = stack.pop()
        dirs += 1
        try:
            with os.scandir(fd) as entries:
                subdirs = []
                for entry in entries:
                    if entry.is_dir(follow_symlinks=False):
                        subdirs.append(entry.name)
                    else:
                        files += 1
                        size += entry.stat(follow_symlinks=False).st_size
            for name in subdirs:
                stack.append(os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd))
        finally:
            os.close(fd)
    return dirs, files, size


def run_on_terminal(dt, args, cwd=None, preexec_fn=None):
    """Runs dt with standard output on a pseudo-terminal, so that no progress line is written
    (a deep tree would make it huge); standard error is captured. For reports short enough
    not to page. Returns (status, stdout text, stderr text)."""
    import pty
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([dt] + list(args), cwd=cwd, stdin=subprocess.DEVNULL, stdout=slave,
                                stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        os.close(slave)
        slave = None
        err_chunks = []
        reader = threading.Thread(target=lambda: err_chunks.append(proc.stderr.read()))
        reader.start()
        chunks = []
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO once the program has closed the terminal
                break
            if not data:
                break
            chunks.append(data)
        reader.join()
        err = b"".join(err_chunks)
        proc.wait(timeout=RUN_TIMEOUT)
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    out = b"".join(chunks).decode("utf-8", "surrogateescape").replace("\r\n", "\n")
    return proc.returncode, out, err.decode("utf-8", "surrogateescape")
