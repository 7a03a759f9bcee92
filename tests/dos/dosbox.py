"""Runs DOS programs under DOSBox on FAT floppy images that a test builds from a tree table.

A tree is a list of entries, created in their order (which is the order a directory search
returns them in):
    "WORK/A.TXT 1000"     a file of 1000 bytes
    "WORK/DOCS/"          a directory
    "WORK/SECRET/ +h"     a directory, then given attributes (+h +s +r +a, as mattrib takes them)
Parent directories are made on first mention.

Each run gets its own scratch folder, mounted as E:, where the programs, key files and the
files a run writes live; each image is mounted as the drive it stands for, C: unless told.
"""

import os
import re
import shutil
import subprocess
import tempfile

TOOLS = ("dosbox", "mkfs.fat", "mmd", "mcopy", "mattrib", "mdir")

# What SCREEN.COM writes per screen: rows of characters, each ended by CR LF.
SCREEN_ROWS = 25
SCREEN_COLUMNS = 80

# A crash or an unexpected key read hangs DOSBox, so every run is cut off after this long.
RUN_TIMEOUT = 60

CONF = """\
[sdl]
output=surface
waitonerror=false
[cpu]
core=normal
cycles=max
[mixer]
nosound=true
[sblaster]
sbtype=none
[gus]
gus=false
[speaker]
pcspeaker=false
tandy=off
disney=false
[midi]
mpu401=none
mididevice=none
[serial]
serial1=disabled
serial2=disabled
serial3=disabled
serial4=disabled
[ipx]
ipx=false
[joystick]
joysticktype=none
[dos]
keyboardlayout=none
[autoexec]
@echo off
mount e "{scratch}"
{mounts}
{current}:
E:\\RUN.BAT
"""

# DOSBox keeps at most 4 KB of [autoexec], so the commands of a run go in a batch file.
BATCH = "@echo off\r\n{commands}\r\nexit\r\n"

SCRATCH_DRIVE = "E"

# ERRORLEVEL N is true for any status >= N, and the shell creates a redirection's file even when
# the IF is false, so each line appends its number only when true: the status is the last one.
RC_LEVELS = list(range(10)) + [255]


class Context:
    """What a DOSBox test works with: the programs of a build's dos/ folder, and a scratch
    folder for its runs."""

    def __init__(self, out, scratch):
        self.scratch = scratch
        self.dt = os.path.join(out, "DT.COM")
        self.elf = os.path.join(out, "DT.elf")
        self.probe = os.path.join(out, "tools", "probe.COM")
        self.screen = os.path.join(out, "tools", "screen.COM")
        self.block = os.path.join(out, "tools", "block.COM")

    def programs(self):
        return [self.dt, self.probe, self.screen, self.block]


def scratch_dir(parent, name):
    """A new folder for one run under `parent`. DOSBox's mount command is given its path, so
    the name keeps to plain characters."""
    return tempfile.mkdtemp(prefix=re.sub(r"[^A-Za-z0-9]+", "_", name)[:40] + ".", dir=parent)


def screen_rows(dump):
    """The rows of a screen that SCREEN.COM wrote, trailing blanks dropped, one character per
    byte (Latin-1 keeps the CP437 bytes as they are)."""
    return [row.rstrip(b" ").decode("latin-1") for row in dump.split(b"\r\n")]


def play(data, columns=SCREEN_COLUMNS):
    """The rows that `data` leaves on a console that starts on a fresh row: CR goes to the
    first column, LF to the next row, a full row wraps, and every other byte is a glyph."""
    rows = [[]]
    col = 0
    for b in data:
        if b == 0x0D:
            col = 0
        elif b == 0x0A:
            rows.append([])
        elif b == 0x07:
            pass
        elif b == 0x08:
            col = max(col - 1, 0)
        else:
            row = rows[-1]
            while len(row) <= col:
                row.append(" ")
            row[col] = chr(b)
            col += 1
            if col == columns:
                rows.append([])
                col = 0
    return ["".join(r).rstrip(" ") for r in rows]


def screen_problems(what, dump, want_rows):
    """The screen in `dump` must end in `want_rows`, blank rows at the bottom aside. The
    last wanted row is the cursor's, so a screen shows the last 25 of them; the problem
    found, as a list of texts."""
    if dump is None:
        return ["no copy of the " + what]
    rows = screen_rows(dump)[:SCREEN_ROWS]
    want = list(want_rows)[-SCREEN_ROWS:]
    for r in (rows, want):
        while r and r[-1] == "":
            r.pop()
    if rows[len(rows) - len(want):] == want:
        return []
    return [what + " does not end in:\n    " + "\n    ".join(want) +
            "\n  it was:\n    " + "\n    ".join(rows)]


def missing_tools():
    return [t for t in TOOLS if shutil.which(t) is None]


def _mtools(*args):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    subprocess.run(args, check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def build_image(image, tree, staging):
    """Builds a 1.44 MB FAT12 image holding `tree`."""
    subprocess.run(["mkfs.fat", "-C", image, "1440"], check=True, stdout=subprocess.DEVNULL)
    made = set()
    os.makedirs(staging, exist_ok=True)

    def make_dir(path):
        parts = path.split("/")
        for i in range(1, len(parts) + 1):
            sub = "/".join(parts[:i])
            if sub and sub not in made:
                _mtools("mmd", "-i", image, "::/" + sub)
                made.add(sub)

    for n, entry in enumerate(tree):
        fields = entry.split()
        path, rest = fields[0], fields[1:]
        attrs = [f for f in rest if f[0] in "+-"]
        sizes = [f for f in rest if f[0] not in "+-"]
        if path.endswith("/"):
            path = path.rstrip("/")
            make_dir(path)
        else:
            if "/" in path:
                make_dir(path.rsplit("/", 1)[0])
            local = os.path.join(staging, "f%d" % n)
            with open(local, "wb") as f:
                f.write(b"x" * int(sizes[0]))
            _mtools("mcopy", "-i", image, local, "::/" + path)
        if attrs:
            _mtools("mattrib", "-i", image, *attrs, "::/" + path)


def image_free_bytes(image):
    """Free bytes of the image as mtools counts them, independent of any DOS program."""
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    out = subprocess.run(["mdir", "-i", image, "::/"], check=True, env=env,
                         capture_output=True, text=True).stdout
    m = re.search(r"([\d ]+) bytes free", out)
    return int(m.group(1).replace(" ", ""))


class RunResult:
    def __init__(self, scratch, status, log):
        self.scratch = scratch
        self.status = status
        self.log = log

    def read(self, name):
        path = os.path.join(self.scratch, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()


def run(scratch, images, commands, programs, files=None, after=(), current="C", folders=None):
    """Runs `commands` (DOS command lines) in one DOSBox session, then `after`.

    `images` maps a drive letter to the image mounted as that drive, `folders` one to a host
    folder that DOSBox mounts as that drive; `current` is the drive
    the commands start on. `programs` maps a DOS file name on E: to the host file to copy
    there, `files` a name to its bytes. The ERRORLEVEL of the last of `commands` is written
    to E:\\RC.TXT before `after` runs; `status` is None when DOSBox timed out or an image did
    not mount (DOSBox says so only on its screen, so the run checks every drive itself).
    """
    os.makedirs(scratch, exist_ok=True)
    for name, src in programs.items():
        shutil.copy(src, os.path.join(scratch, name))
    for name, data in (files or {}).items():
        with open(os.path.join(scratch, name), "wb") as f:
            f.write(data)
    # Mounting checks itself from inside: a drive that failed to mount has no NUL device.
    mounts = []
    drives = dict(images)
    for letter, image in sorted(images.items()):
        mounts.append('imgmount %s "%s" -t floppy' % (letter.lower(), image))
    for letter, folder in sorted((folders or {}).items()):
        mounts.append('mount %s "%s"' % (letter.lower(), folder))
        drives[letter] = folder
    for letter in sorted(drives):
        mounts.append("if exist %s:\\NUL echo %s>>E:\\MOUNTED.TXT" % (letter, letter))
    lines = list(commands)
    lines += ["if errorlevel %d echo rc %d>>E:\\RC.TXT" % (n, n) for n in RC_LEVELS]
    lines += list(after)
    conf = os.path.join(scratch, "dosbox.conf")
    with open(conf, "w") as f:
        f.write(CONF.format(scratch=scratch, mounts="\n".join(mounts), current=current))
    with open(os.path.join(scratch, "RUN.BAT"), "w", newline="") as f:
        f.write(BATCH.format(commands="\r\n".join(lines)))
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy", HOME=scratch)
    try:
        proc = subprocess.run(["dosbox", "-conf", conf], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=RUN_TIMEOUT)
        log = proc.stdout + proc.stderr
        timed_out = False
    except subprocess.TimeoutExpired as e:
        log = (e.stdout or b"") + (e.stderr or b"")
        timed_out = True
    status = None
    result = RunResult(scratch, None, log)
    rc = result.read("RC.TXT")
    mounted = (result.read("MOUNTED.TXT") or b"").split()
    if not timed_out and sorted(mounted) == sorted(l.encode() for l in drives) and rc:
        status = int(rc.split()[-1])
    result.status = status
    return result
