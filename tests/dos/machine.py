"""What only a DOS machine shows of DT.COM: a current directory as long as DOSBox allows, and
a memory block too small or just large enough for it.

Both run on a host folder that DOSBox mounts as C:, where (unlike on a FAT image) DOSBox keeps
current directories of up to 78 characters, and check each run's ERRORLEVEL, standard output
and screen on their own.
"""

import os
import re
import subprocess
import sys
import threading

import dosbox

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim"))
import cases as sim  # noqa: E402  (tests/sim/cases.py: the banner and the usage text)
import messages  # noqa: E402  (tests/sim/messages.py: the failure table's texts)

BANNER = sim.expected_bytes(["@banner"])


def status_lines(tag):
    """DOS lines that leave the ERRORLEVEL of the command before them in E:\\R<tag>.TXT (a
    tag is at most 7 upper-case characters: DOS names are 8.3)."""
    return ["if errorlevel %d echo rc %d>>E:\\R%s.TXT" % (n, n, tag) for n in dosbox.RC_LEVELS]


def run_and_capture(tag, command, before_dump=()):
    """`command` from a clear screen, then its status, `before_dump`, and the screen it left."""
    return (["cls", command + ">E:\\O%s.TXT" % tag] + status_lines(tag) + list(before_dump)
            + ["E:\\SCREEN.COM DUMP E:\\S%s.TXT" % tag])


class Captured:
    def __init__(self, result, tag):
        self.tag = tag
        rc = result.read("R%s.TXT" % tag)
        self.status = int(rc.split()[-1]) if rc else None
        self.stdout = result.read("O%s.TXT" % tag)
        dump = result.read("S%s.TXT" % tag)
        self.screen = None
        if dump is not None:
            self.screen = dosbox.screen_rows(dump)[:dosbox.SCREEN_ROWS]
            while self.screen and self.screen[-1] == "":
                self.screen.pop()


def expect(run, status, stdout, screen):
    """The problems of a captured run against what it should have given."""
    problems = []
    if run.status != status:
        problems.append("%s: ERRORLEVEL %r, expected %d" % (run.tag, run.status, status))
    if run.stdout != stdout:
        problems.append("%s: standard output\n  expected %r\n  got      %r"
                        % (run.tag, stdout, run.stdout))
    if screen is not None:
        want = dosbox.play(screen)
        while want and want[-1] == "":
            want.pop()
        if run.screen != want:
            problems.append("%s: screen\n  expected %r\n  got      %r" % (run.tag, want, run.screen))
    return problems


# --- the current directory -------------------------------------------------------------------

CWD_LENGTHS = (63, 64, 70, 76, 77)
CWD_FILE_BYTES = 1500


def cwd_chain(length):
    """Directory names whose path, as AH=47h gives it (no drive, no leading backslash), is
    `length` characters long: L<length>, then names of up to 8 letters."""
    names = ["L%d" % length]
    left = length - len(names[0])
    while left > 0:
        n = min(8, left - 1)
        if left - 1 - n == 1:  # a lone separator cannot end the path
            n -= 1
        names.append(chr(ord("A") + len(names)) * n)
        left -= n + 1
    assert len("\\".join(names)) == length
    return names


def check_current_directories(ctx):
    """`DT -s .` in current directories of 63 to 77 characters. The dot becomes C:\\ and the
    path wherever that fits the 80-byte start directory (up to 76), and is then exactly the
    run of that path typed out; at 77 it does not fit and is refused by its own name."""
    scratch = dosbox.scratch_dir(ctx.scratch, "cwd")
    host = os.path.join(scratch, "host")
    commands = []
    paths = {}
    for length in CWD_LENGTHS:
        names = cwd_chain(length)
        folder = os.path.join(host, *names)
        os.makedirs(folder)
        with open(os.path.join(folder, "F.TXT"), "wb") as f:
            f.write(b"x" * CWD_FILE_BYTES)
        paths[length] = "C:\\" + "\\".join(names)
        commands.append("cd " + paths[length][2:])
        commands += run_and_capture("D%d" % length, "E:\\DT.COM -s .")
        commands += run_and_capture("T%d" % length, "E:\\DT.COM -s " + paths[length])
        commands.append("cd \\")
    result = dosbox.run(os.path.join(scratch, "run"), {}, commands,
                        {"DT.COM": ctx.dt, "SCREEN.COM": ctx.screen}, folders={"C": host})
    if result.status is None:
        return ["DOSBox did not finish the runs (a hang, or C: did not mount)"]

    problems = []
    for length in CWD_LENGTHS:
        dot = Captured(result, "D%d" % length)
        typed = Captured(result, "T%d" % length)
        path = paths[length].encode()
        if length + 4 > 80:
            problems += expect(dot, 1, BANNER, messages.dos(messages.invalid_start(".")))
            continue
        if len(path) + len(b"\\*.*") < 80:
            kb = b"%9d Kb \xcd\x10 " % ((CWD_FILE_BYTES + 1023) // 1024)
            problems += expect(dot, 0, BANNER + kb + path + b"\r\n", None)
        # Whatever DT does with the typed path, the dot does the same.
        problems += expect(dot, typed.status if typed.status is not None else -1, typed.stdout,
                           None)
        if dot.screen != typed.screen:
            problems.append("cwd %d: the screen of '.' differs from the typed path's:\n  %r\n  %r"
                            % (length, dot.screen, typed.screen))
    return problems


# --- the memory block ------------------------------------------------------------------------

_measure_lock = threading.Lock()
_measured = {}


def need_paragraphs(ctx):
    """The block DT.COM asks of DOS, from its link: image, data, heap and least stack."""
    out = subprocess.run(["nm", ctx.elf], check=True, capture_output=True, text=True).stdout
    m = re.search(r"^([0-9a-f]+) A __need_paragraphs$", out, re.M)
    return int(m.group(1), 16)


# DOSBox's first loadfix leaves a block some paragraphs smaller than every later one, so each
# session that uses loadfix starts with one round of it; from then on each kilobyte that
# loadfix takes is 64 paragraphs less for the next program.
LOADFIX_SETTLE = ["loadfix -1 >NUL", "loadfix -f >NUL"]


def block_at_one_kb(ctx, hook=None):
    """The block (paragraphs) a .COM gets after `loadfix -1`, in a settled session, with
    SCREEN.COM resident first when `hook` names its function (it takes memory too). Measured
    once per test run; None when BLOCK.COM could not tell."""
    with _measure_lock:
        if hook not in _measured:
            scratch = dosbox.scratch_dir(ctx.scratch, "block")
            first = ["E:\\SCREEN.COM HOOK %s" % hook] if hook else []
            result = dosbox.run(scratch, {}, first + LOADFIX_SETTLE + [
                                    "loadfix -1 >NUL", "E:\\BLOCK.COM >E:\\B.TXT",
                                    "loadfix -f >NUL"],
                                {"BLOCK.COM": ctx.block, "SCREEN.COM": ctx.screen})
            text = result.read("B.TXT")
            _measured[hook] = int(text.split()[0], 16) if text and text.strip() else None
        return _measured[hook]


def loadfix_kb(ctx, paragraphs, hook=None):
    """The loadfix size that leaves the largest block no smaller than `paragraphs`."""
    return 1 + (block_at_one_kb(ctx, hook) - paragraphs) // 64


def check_memory(ctx):
    """loadfix takes memory until DT.COM's block holds just its image, or is one kilobyte
    short of what DT needs, or just enough. Short, DT says so on standard error and ends with ERRORLEVEL 1 having
    written nothing (the failure table's out-of-memory text, from its start-up code); just
    enough, it runs as ever. DOS is intact afterwards: mem reports the
    memory it reported before, and DT still runs."""
    if block_at_one_kb(ctx) is None:
        return ["BLOCK.COM gave no block size"]
    need = need_paragraphs(ctx)
    fit = loadfix_kb(ctx, need)
    # About the least block DOSBox loads DT.COM into: its PSP and image and half a kilobyte.
    image = -(-(0x100 + os.path.getsize(ctx.dt)) // 16) + 32
    sizes = {"IMAGE": loadfix_kb(ctx, image), "SHORT": fit + 1, "FIT": fit}
    scratch = dosbox.scratch_dir(ctx.scratch, "memory")
    host = os.path.join(scratch, "host")
    os.makedirs(os.path.join(host, "W", "SUB"))
    for name, size in (("A.TXT", 1000), ("SUB/B.TXT", 3000)):
        with open(os.path.join(host, "W", name), "wb") as f:
            f.write(b"x" * size)
    commands = LOADFIX_SETTLE + ["mem >E:\\MEMB.TXT"]
    for tag, kb in sizes.items():
        commands += ["loadfix -%d >NUL" % kb, "E:\\BLOCK.COM >E:\\B%s.TXT" % tag]
        # SCREEN.COM itself needs more than the smallest block.
        commands += run_and_capture(tag, "E:\\DT.COM -d C:\\W", ["loadfix -f >NUL"])
    commands.append("mem >E:\\MEMA.TXT")
    commands += run_and_capture("AFTER", "E:\\DT.COM -d C:\\W")
    result = dosbox.run(os.path.join(scratch, "run"), {}, commands,
                        {"DT.COM": ctx.dt, "SCREEN.COM": ctx.screen, "BLOCK.COM": ctx.block},
                        folders={"C": host})
    if result.status is None:
        return ["DOSBox did not finish the runs (a hang: memory overwritten?)"]

    problems = []
    short = (result.read("BSHORT.TXT") or b"").split()
    if short and int(short[0], 16) >= need:
        problems.append("loadfix -%d gave a block of %r paragraphs, not short of the %d DT needs"
                        % (fit + 1, short, need))
    report = BANNER + b"        3 Kb \xcd\x10 C:\\W\\SUB\r\n        4 Kb \xcd\x10 C:\\W\r\n"
    block = (result.read("BFIT.TXT") or b"").split()
    if not block or int(block[0], 16) < need or int(block[0], 16) >= need + 64:
        problems.append("loadfix -%d gave a block of %r paragraphs, not just over the %d DT needs"
                        % (fit, block, need))
    problems += expect(Captured(result, "FIT"), 0, report, None)
    for tag in ("SHORT", "IMAGE"):
        problems += expect(Captured(result, tag), 1, b"", messages.dos(messages.OUT_OF_MEMORY))
    problems += expect(Captured(result, "AFTER"), 0, report, None)
    before, after = result.read("MEMB.TXT"), result.read("MEMA.TXT")
    if not before or before != after:
        problems.append("mem before and after differ:\n  %r\n  %r" % (before, after))
    return problems
