"""The simulated platform's golden cases, run again under DOSBox: the one case notation of DT.

Each run of tests/sim/cases/*.cases that is not tagged "dosbox: no (...)" becomes a DOSBox
run: every drive of its fixture is built into a FAT image mounted as that drive, in the
fixture's order (which is the search order), with the fixture's attribute bytes; the current
drive and directory are the fixture's; keys come from a file. What DT writes is then held
against the very bytes the case expects of dt-sim:

- standard output redirected to a file (device word 0x0002) is compared byte for byte;
- standard error, and standard output on the console (0x80D3), can only be seen on the
  screen: the expected bytes are played onto an 80-column screen here, and its last rows
  must be what the screen shows after the run;
- the figure of the free-space line is the image's own, not the fixture's;
- the screen is also copied at each of the first calls of one INT 21h function: while the
  report is redirected, as each of the first directories is about to be searched (AH=4Eh),
  when the screen must end in the progress line that the expected standard error has written
  by then; on the console, as each of the first keys is about to be read (AH=07h), when it
  must end in the expected report up to the pager's prompt. A case's "dosbox-snaps:" field
  picks another function or none;
- with "dosbox-memory: least", DT gets the least block of memory it accepts (loadfix takes
  the rest), so its stack is the least it starts with: the deepest tree's case shows that
  this stack holds the deepest walk.
"""

import os
import re
import sys

import dosbox
import machine

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import cases as sim  # noqa: E402  (tests/sim/cases.py)

FLOPPY_BYTES = 1440 * 1024
# What mmd, mcopy and mattrib can give an entry: read-only, hidden, system, directory, archive.
SETTABLE_ATTRIBUTES = 0x37
CLUSTER = 512


def runs():
    """(name, run) for every run of every simulated case file, in file order."""
    out = []
    for path in sim.all_case_files():
        for case in sim.load_cases(path):
            for run in case.runs():
                out.append(("%s: %s" % (path.name, run.name), run))
    return out


def tree_of(drive):
    """The drive's entries in the tree notation of dosbox.build_image, with exact attributes:
    mcopy sets a file's archive bit, so a file without it has it taken away."""
    tree = []
    for path, entry in drive.walk():
        name = path.lstrip("\\").replace("\\", "/")
        attrs = [flag for bit, flag in ((0x01, "+r"), (0x02, "+h"), (0x04, "+s"))
                 if entry.attrib & bit]
        if entry.is_dir:
            if entry.attrib & 0x20:
                attrs.append("+a")
            tree.append(" ".join([name + "/"] + attrs))
        else:
            if not entry.attrib & 0x20:
                attrs.append("-a")
            tree.append(" ".join([name, str(entry.size)] + attrs))
    return tree


def floppy_fits(drive):
    used = 0
    for _, entry in drive.walk():
        used += -(-max(entry.size, 1) // CLUSTER) * CLUSTER
    # The boot sector, two FATs and the root directory take about 16 KiB of a floppy.
    return used <= FLOPPY_BYTES - 32 * 1024


def is_root(path, cwd):
    bare = path[2:] if len(path) >= 2 and path[1] == ":" else path
    return bare in ("", "\\") or (path == "." and cwd == "\\")


def not_shown(run):
    """Why this run cannot go through DOSBox here, or None."""
    if run.dosbox is not None:
        return run.dosbox
    fix = run.fixture
    # On its FAT drives DOSBox finds no attributes for a root and does for a path with a
    # trailing backslash; a fixture that says otherwise for a path it uses is not DOSBox.
    paths = [a for a in run.args if not a.startswith("-")]
    cwd = fix.drives[fix.current_drive].cwd
    if fix.root_exists and any(is_root(p, cwd) for p in paths):
        return "the fixture has roots exist, DOSBox's FAT drives do not"
    if not fix.trailing_backslash_exists and any(
            p.endswith("\\") and not is_root(p, cwd) for p in paths):
        return "the fixture refuses a trailing backslash, DOSBox's FAT drives take it"
    if dosbox.SCRATCH_DRIVE in fix.drives:
        return "drive %s: is the DOSBox runs' scratch drive" % dosbox.SCRATCH_DRIVE
    for letter, drive in fix.drives.items():
        if not floppy_fits(drive):
            return "drive %s: holds more than a floppy image" % letter
        for path, entry in drive.walk():
            if entry.attrib & ~SETTABLE_ATTRIBUTES:
                return "%s%s has attribute bits mattrib cannot set" % (letter, path)
    return None


def with_free_bytes(data, free):
    """`data` with each free-space figure replaced by the image's own."""
    def sub(m):
        figure = free.get(m.group(1).decode())
        if figure is None:
            return m.group(0)
        return m.group(1) + b": = " + "{:,}".format(figure).encode() + b" bytes"
    return re.sub(rb"(?<= Free space on drive )([A-Z]): = [\d,]+ bytes", sub, data)


def progress_problems(snaps, stderr):
    """Each directory is shown before it is searched, so at the k-th search the screen ends
    in the k-th progress text of the expected standard error (each one ends in CR)."""
    if snaps is None:
        return ["no copies of the screen during the run"]
    size = dosbox.SCREEN_ROWS * (dosbox.SCREEN_COLUMNS + 2)
    ends = [i + 1 for i, b in enumerate(stderr) if b == 0x0D]
    problems = []
    for k in range(len(snaps) // size):
        if k >= len(ends):
            problems.append("a directory search with no progress line expected before it")
            break
        want = [row for row in dosbox.play(stderr[:ends[k]]) if row != ""][-1:]
        problems += dosbox.screen_problems("screen at directory search %d" % (k + 1),
                                           snaps[k * size:(k + 1) * size], want)
    return problems


PROMPT = b"--More-- (q = Quit)"


def prompt_problems(snaps, stdout):
    """At the k-th key read the screen ends in the expected report up to its k-th prompt."""
    if snaps is None:
        return ["no copies of the screen during the run"]
    size = dosbox.SCREEN_ROWS * (dosbox.SCREEN_COLUMNS + 2)
    ends = [m.end() for m in re.finditer(re.escape(PROMPT), stdout)][:SNAP_LIMIT]
    problems = []
    if len(snaps) // size != len(ends):
        problems.append("%d key reads copied, %d prompts expected" % (len(snaps) // size, len(ends)))
    for k, end in enumerate(ends[:len(snaps) // size]):
        problems += dosbox.screen_problems("screen at key read %d" % (k + 1),
                                           snaps[k * size:(k + 1) * size],
                                           dosbox.play(stdout[:end]))
    return problems


# SCREEN.COM keeps the copies of the first four calls.
SNAP_LIMIT = 4

def check(ctx, name, run):
    """Runs one simulated case under DOSBox; the problems found, as texts."""
    fix = run.fixture
    scratch = dosbox.scratch_dir(ctx.scratch, name)
    images, free = {}, {}
    for letter, drive in fix.drives.items():
        image = os.path.join(scratch, "drive_%s.img" % letter)
        dosbox.build_image(image, tree_of(drive), os.path.join(scratch, "staging_" + letter))
        images[letter] = image
        free[letter] = dosbox.image_free_bytes(image)

    commands = []
    for letter, drive in sorted(fix.drives.items()):
        if drive.cwd != "\\":
            commands += ["%s:" % letter, "cd " + drive.cwd]
    commands.append("%s:" % fix.current_drive)
    console = bool(fix.stdout & 0x80)
    snaps = run.dosbox_snaps or ("07" if console else "4E")
    if snaps == "none":
        snaps = None
    if snaps:
        commands.append("E:\\SCREEN.COM HOOK %s" % snaps)
    after = []
    problems = []
    if run.dosbox_memory == "least":
        if machine.block_at_one_kb(ctx, snaps) is None:
            return ["BLOCK.COM gave no block size"]
        need = machine.need_paragraphs(ctx)
        kb = machine.loadfix_kb(ctx, need, snaps)
        commands += machine.LOADFIX_SETTLE + ["loadfix -%d >NUL" % kb,
                                              "E:\\BLOCK.COM >E:\\BLOCK.TXT"]
        after.append("loadfix -f >NUL")
    args = " ".join(run.args)
    if console:
        commands.append("E:\\DT.COM %s<E:\\KEYS.TXT" % args)
    else:
        commands.append("E:\\DT.COM %s>E:\\OUT.TXT" % args)
    after.append("E:\\SCREEN.COM DUMP E:\\SCREEN.TXT")
    if snaps:
        after.append("E:\\SCREEN.COM SNAPS E:\\SNAPS.TXT")
    result = dosbox.run(scratch, images, commands,
                        {"DT.COM": ctx.dt, "SCREEN.COM": ctx.screen, "BLOCK.COM": ctx.block},
                        files={"KEYS.TXT": fix.keys}, after=after, current=fix.current_drive)

    if run.dosbox_memory == "least":
        block = (result.read("BLOCK.TXT") or b"").split()
        if not block or not need <= int(block[0], 16) < need + 64:
            problems.append("loadfix -%d left a block of %r paragraphs, not the least over %d"
                            % (kb, block, need))
    if result.status != run.status:
        problems.append("ERRORLEVEL %r, expected %d" % (result.status, run.status))
    stdout = with_free_bytes(run.stdout, free)
    on_screen = run.stderr
    if console:
        # The report and the messages share the screen, and the two expected streams do not
        # say how they interleave: this takes the messages to follow the report, as the usage
        # errors do. A case that interleaves them shows up here as a failure to look at.
        on_screen = stdout + run.stderr
        if snaps == "07":
            problems += prompt_problems(result.read("SNAPS.TXT"), stdout)
    else:
        got = result.read("OUT.TXT")
        if got != stdout:
            problems.append("standard output differs:\n  expected %r\n  got      %r"
                            % (stdout, got))
        if snaps == "4E":
            problems += progress_problems(result.read("SNAPS.TXT"), run.stderr)
    dump = result.read("SCREEN.TXT")
    if on_screen:
        problems += dosbox.screen_problems("screen after the run", dump, dosbox.play(on_screen))
    return problems
