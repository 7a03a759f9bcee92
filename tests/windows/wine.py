# Shared by the Windows suite: finding Wine and MinGW-w64, building dt.exe through the
# project's toolchain file, making the template Wine prefix once and a copy of it for each
# run of the suite, running dt.exe under Wine there, and the expected figures of a tree as
# Wine presents it, computed from the host tree itself.
import contextlib
import fcntl
import os
import shutil
import stat
import subprocess
import tempfile

WINE_CANDIDATES = ("/usr/lib/wine/wine64", "wine64")
MINGW_CXX = "x86_64-w64-mingw32-g++-posix"
RUN_TIMEOUT = 120  # seconds; only so that a hung run ends the test instead of the suite
PROBES = ("order_probe", "progress_probe", "key_probe")
# Files of the template prefix at least this large below drive_c/ (Wine's own programs and
# libraries, some 700 MB in all) are hard links in each copy rather than copies.
LINK_AT = 64 * 1024


def find_wine():
    for name in WINE_CANDIDATES:
        path = name if os.path.isabs(name) else shutil.which(name)
        if path and os.access(path, os.X_OK):
            return path
    return None


def missing_tools():
    """What this suite needs and the machine lacks, as a plain sentence; None when all is there."""
    missing = []
    if find_wine() is None:
        missing.append("Wine (wine64)")
    if shutil.which(MINGW_CXX) is None:
        missing.append(f"MinGW-w64 ({MINGW_CXX})")
    return " and ".join(missing) + " not installed" if missing else None


def require_wine():
    """Skips the test that calls it where Wine or MinGW-w64 is missing; fails it under CI,
    which installs both, so that there a skip never hides a broken install step."""
    import pytest
    missing = missing_tools()
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(f"{missing}, and CI must run the Windows suite", pytrace=False)
        pytest.skip(f"{missing}; dt.exe is not built or tested")


def build_exe(source, build, cmake):
    """Configures (once) and builds dt.exe with cmake/mingw-w64-x86_64.cmake in `build`."""
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run([cmake, "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "cmake", "mingw-w64-x86_64.cmake")],
                       check=True, stdout=subprocess.DEVNULL, timeout=600)
    subprocess.run([cmake, "--build", build, "-j", "4"], check=True, stdout=subprocess.DEVNULL,
                   timeout=600)
    return os.path.join(build, "dt.exe")


def build_probes(source, build, names):
    """tests/windows/tools/NAME.exe for each name: the Windows backend without the core, linked
    with a caller of its own (one breaks the search order on purpose, one writes progress
    texts). Compiled side by side, and again only when a source is newer than the program."""
    backend = os.path.join(source, "src", "platform", "windows")
    common = os.path.join(source, "src", "platform", "shared")
    shared = [os.path.join(d, f) for d in (backend, common) for f in sorted(os.listdir(d))]
    sources = [f for f in shared if f.endswith(".cpp") and not f.endswith("main.cpp")]
    jobs = {}
    for name in names:
        exe = os.path.join(build, name + ".exe")
        own = os.path.join(source, "tests", "windows", "tools", name + ".cpp")
        newest = max(os.path.getmtime(f) for f in shared + [own, os.path.join(source, "src", "platform", "dos_services.h")])
        if os.path.exists(exe) and os.path.getmtime(exe) > newest:
            continue
        jobs[name] = subprocess.Popen([MINGW_CXX, "-std=c++20", "-O1", "-static", "-Wall",
                                       "-I" + os.path.join(source, "src", "platform"), "-I" + backend,
                                       "-I" + common, own, *sources, "-lshell32", "-lntdll", "-o", exe])
    for name, job in jobs.items():
        if job.wait(timeout=600) != 0:
            raise RuntimeError(f"{name}.exe did not build")
    return {name: os.path.join(build, name + ".exe") for name in names}


@contextlib.contextmanager
def build_lock(build):
    """Held while `build` (the suite's folder of the build directory) is built or its template
    prefix made, so that pytest runs side by side (ctest entries, xdist workers) take turns."""
    os.makedirs(build, exist_ok=True)
    with open(os.path.join(build, ".suite.lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def template_prefix(build):
    return os.path.join(build, "wine-prefix")


def template_ready(build):
    return os.path.exists(os.path.join(template_prefix(build), ".dt-template"))


def prepare(source, build, cmake, refresh=True):
    """dt.exe, the probes and the template prefix in `build`, each made or brought up to date
    under the build lock: what every run of the suite starts from. With refresh false, only
    what is missing is made (the ctest entries, whose setup entry has just made them all).
    Returns dt.exe and the probes by name."""
    exe = os.path.join(build, "dt.exe")
    probes = {name: os.path.join(build, name + ".exe") for name in PROBES}
    with build_lock(build):
        if refresh or not all(os.path.exists(p) for p in [exe, *probes.values()]):
            build_exe(source, build, cmake)
            build_probes(source, build, PROBES)
        if refresh or not template_ready(build):
            make_template(template_prefix(build), exe)
    return exe, probes


def make_template(prefix, exe):
    """Creates the template prefix, or lets Wine bring it up to date (a new Wine updates a
    prefix on its first run there, and says so), with one run of dt.exe; its wineserver ends
    before any copy is made, so that each copy holds the registry as saved. A marker says the
    template is whole."""
    marker = os.path.join(prefix, ".dt-template")
    if os.path.exists(marker):
        os.unlink(marker)
    wine = Wine(prefix)
    wine.start(exe)
    wine.stop()
    with open(marker, "w"):
        pass


def copy_prefix(template, dest, owner=None):
    """A prefix of its own at `dest` (which must not exist), copied from the template: Wine's
    large programs and libraries below drive_c/ as hard links, which Wine only reads once the
    template is made (an update happens in the template itself, before any copy); the
    registry, the folders and everything small as copies. With `owner` (uid, gid), the copy's
    own folders, files and links are that user's; the linked files stay as they are, readable
    by all."""
    def own(path):
        if owner:
            os.lchown(path, *owner)

    # The file "wineserver" names the folder in /tmp where the servers of the prefix and its
    # copies keep their sockets (each in a subfolder named by its own prefix's inode); it is
    # its owner's alone, so a copy for another user leaves it out and Wine makes one anew.
    skip = [".dt-template"] + (["wineserver"] if owner else [])
    shutil.copytree(template, dest, symlinks=True, ignore=lambda d, names: skip if d == template else [],
                    copy_function=lambda src, dst: _link_or_copy(template, src, dst))
    if owner:
        for folder, dirs, files in os.walk(dest):
            own(folder)
            for name in dirs + files:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                if not (stat.S_ISREG(st.st_mode) and st.st_nlink > 1):
                    own(path)


def _link_or_copy(template, src, dst):
    rel = os.path.relpath(src, template)
    if rel.startswith("drive_c" + os.sep) and os.path.getsize(src) >= LINK_AT:
        os.link(src, dst)
    else:
        shutil.copy2(src, dst)


# The lock each live copy holds on its folder, by prefix, until remove_prefix.
_held = {}


def new_prefix(build, owner=None):
    """A fresh copy of the template in the suite's folder, for one run of the suite. The run
    holds a lock on the copy's folder while it lasts, so that the copies of runs that were
    killed (their locks gone with them) are found and removed here."""
    folder = os.path.join(build, "prefixes")
    # Under the build lock: never while the template is being made, and never while another
    # run's copy stands made but not yet locked.
    with build_lock(build):
        os.makedirs(folder, exist_ok=True)
        for name in os.listdir(folder):
            _remove_if_abandoned(os.path.join(folder, name))
        run = tempfile.mkdtemp(prefix="run-", dir=folder)
        os.chmod(run, 0o755)  # another owner's Wine must reach its prefix in it
        held = open(os.path.join(run, ".lock"), "w")
        fcntl.flock(held, fcntl.LOCK_EX)
        dest = os.path.join(run, "prefix")
        _held[dest] = held
        copy_prefix(template_prefix(build), dest, owner)
    return dest


def _remove_if_abandoned(run):
    try:
        f = open(os.path.join(run, ".lock"))
    except OSError:
        return  # not a copy's folder
    with f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return  # its run goes on
        shutil.rmtree(run, ignore_errors=True)


def server_dir(prefix):
    """Where the prefix's wineserver keeps its socket and lock, or None when Wine names no
    folder for it in the prefix."""
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            name = f.read().strip()
        st = os.stat(prefix)
    except OSError:
        return None
    if not name or "/" in name or name.startswith("."):
        return None
    return os.path.join(tempfile.gettempdir(), name, f"server-{st.st_dev:x}-{st.st_ino:x}")


def remove_prefix(prefix):
    """Removes a copy made by new_prefix (links and all: the template keeps its files) once
    its wineserver has ended, with the folder that server left in /tmp, and that folder's
    parent where the copy had one of its own."""
    server = server_dir(prefix)
    template = server_dir(template_prefix(os.path.dirname(os.path.dirname(os.path.dirname(prefix)))))
    shutil.rmtree(os.path.dirname(prefix), ignore_errors=True)
    held = _held.pop(prefix, None)
    if held:
        held.close()
    if server:
        shutil.rmtree(server, ignore_errors=True)
        if template is None or os.path.dirname(server) != os.path.dirname(template):
            with contextlib.suppress(OSError):
                os.rmdir(os.path.dirname(server))


class Wine:
    """Runs Windows programs under Wine, headless, in a prefix of its own with a wineserver
    of its own (Wine keeps one per prefix)."""

    def __init__(self, prefix, user=None):
        self.loader = find_wine()
        self.prefix = prefix
        # As another user (uid, gid): root runs the cases that need a directory it cannot read
        # so, in a prefix that user owns.
        self.as_user = dict(user=user[0], group=user[1], extra_groups=[]) if user else {}
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        # No debug chatter; no Mono or Gecko installer and no menu entries when the prefix is made.
        env.update(WINEDEBUG="-all", WINEPREFIX=prefix,
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.env = env

    def command(self, exe, args):
        return [self.loader, exe] + list(args)

    def server(self):
        server = os.path.join(os.path.dirname(self.loader), "wineserver")
        return server if os.access(server, os.X_OK) else shutil.which("wineserver") or server

    def start(self, exe):
        """Starts the prefix's wineserver for the whole run, its streams on /dev/null: a
        server that a run started would hold that run's pipes open for seconds after it ends.
        It stays up to a minute after the last run, so that even a killed suite leaves none for
        long. Then runs dt.exe once (the usage text), which creates or updates the prefix where
        that is due, so that no later run prints Wine's notes."""
        os.makedirs(self.prefix, exist_ok=True)
        quiet = dict(env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL, **self.as_user)
        subprocess.run([self.server(), "-p60"], timeout=60, **quiet)
        subprocess.run(self.command(exe, []), timeout=300, **quiet)

    def run(self, exe, args, cwd=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
        proc = subprocess.run(self.command(exe, args), cwd=cwd, env=self.env, stdin=stdin,
                              stdout=stdout, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT,
                              **self.as_user)
        return proc.returncode, proc.stdout, proc.stderr

    def stop(self):
        """Ends the prefix's wineserver and waits until it is gone (it saves the registry on
        the way out), so that nothing of the run outlives it and the prefix may be removed."""
        for flag in ("-k", "-w"):
            try:
                subprocess.run([self.server(), flag], env=self.env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60,
                               **self.as_user)
            except (OSError, subprocess.TimeoutExpired):
                pass


def z_path(host_path):
    """A host path as Wine names it: drive Z: is the host root."""
    return "Z:" + host_path.replace("/", "\\")


class WineMeasure:
    """Per-directory figures of a host tree as Wine shows it to a Windows program, from the
    host's own lstat and stat: a directory is a directory whatever its name (Wine marks names
    beginning with a dot hidden); a symbolic link to a directory is a reparse point, an entry
    of size 0 that is not a directory to enter; Wine follows a symbolic link to a file and
    reports the file's size; a dangling link Wine does not show at all. `dirs` maps a tuple
    of names below the root to (files, bytes)."""

    def __init__(self, root):
        self.dirs = {}
        pending = [()]
        while pending:
            rel = pending.pop()
            files = size = 0
            here = os.path.join(root, *rel)
            for name in os.listdir(here):
                path = os.path.join(here, name)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode):
                    try:
                        target = os.stat(path)
                    except OSError:
                        continue
                    files += 1
                    size += 0 if stat.S_ISDIR(target.st_mode) else target.st_size
                elif stat.S_ISDIR(st.st_mode):
                    pending.append(rel + (name,))
                else:
                    files += 1
                    size += st.st_size
            self.dirs[rel] = (files, size)

    def subtree_bytes(self, rel):
        n = len(rel)
        return sum(b for r, (_, b) in self.dirs.items() if r[:n] == rel)

    def total(self):
        return self.subtree_bytes(())


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize
