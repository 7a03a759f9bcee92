# Shared by the Windows suite: finding Wine and MinGW-w64, building dt.exe through the
# project's toolchain file, running it under Wine with a prefix of the suite's own, and the
# expected figures of a tree as Wine presents it, computed from the host tree itself.
import os
import shutil
import stat
import subprocess

WINE_CANDIDATES = ("/usr/lib/wine/wine64", "wine64")
MINGW_CXX = "x86_64-w64-mingw32-g++-posix"
RUN_TIMEOUT = 120  # seconds; only so that a hung run ends the test instead of the suite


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


class Wine:
    """Runs Windows programs under Wine, headless, in one prefix for the whole suite."""

    def __init__(self, prefix):
        self.loader = find_wine()
        self.prefix = prefix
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
        """Starts the prefix's wineserver for the whole suite, its streams on /dev/null: a
        server that a run started would hold that run's pipes open for seconds after it ends.
        It stays up to a minute after the last run, so that even a killed suite leaves none for
        long. Then creates the prefix (some seconds, once), so that no later run prints its
        notes."""
        os.makedirs(self.prefix, exist_ok=True)
        quiet = dict(env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     stderr=subprocess.DEVNULL)
        subprocess.run([self.server(), "-p60"], timeout=60, **quiet)
        subprocess.run(self.command(exe, []), timeout=300, **quiet)

    def run(self, exe, args, cwd=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL):
        proc = subprocess.run(self.command(exe, args), cwd=cwd, env=self.env, stdin=stdin,
                              stdout=stdout, stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        return proc.returncode, proc.stdout, proc.stderr

    def stop(self):
        """Ends the prefix's wineserver, so nothing of the suite outlives it."""
        try:
            subprocess.run([self.server(), "-k"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)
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
