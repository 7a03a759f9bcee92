"""DT.COM's start-up, up to its processor check, must run on an 8086: it is disassembled as
8086 code, and any operand- or address-size prefix (66h, 67h), 0Fh opcode or instruction the
80186 added there fails.
DOSBox emulates nothing older than a 386, so this is how the path an older processor takes
is checked; the 386 path runs in every DOSBox test. The objdump is the one the build found.
"""

import os
import re
import shutil
import subprocess

import pytest

# Prefixes an 8086 has: the segment overrides, LOCK, REPNE and REP.
PREFIXES_8086 = {0x26, 0x2E, 0x36, 0x3E, 0xF0, 0xF2, 0xF3}
NOT_8086 = {0x66: "operand-size prefix", 0x67: "address-size prefix"}
# Opcodes the 80186 added (PUSHA, POPA, BOUND, PUSH and IMUL with an immediate, INS, OUTS,
# shifts by an immediate, ENTER, LEAVE): an 8086 runs 60h-6Fh as the jumps 70h-7Fh and C0h/C1h
# as returns, so any of them before the check would misbehave there instead of failing.
for opcode in list(range(0x60, 0x70)) + [0xC0, 0xC1, 0xC8, 0xC9]:
    NOT_8086[opcode] = "80186 instruction"


def symbol(objdump, elf, name):
    out = subprocess.run([objdump, "-t", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[-1] == name:
            return int(fields[0], 16)
    pytest.fail("%s has no symbol %s" % (elf, name), pytrace=False)


def instructions(objdump, elf, start, stop):
    """(address, bytes, text) of each instruction in [start, stop), as an 8086 sees them."""
    out = subprocess.run([objdump, "-d", "-m", "i8086", "--start-address=%#x" % start,
                          "--stop-address=%#x" % stop, elf],
                         check=True, capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*(?:\t(.*))?$", line)
        if not m:
            continue
        data = [int(b, 16) for b in m.group(2).split()]
        if m.group(3) is None and found:
            # objdump carries the bytes of a long instruction onto a line of their own.
            found[-1][1].extend(data)
        else:
            found.append((int(m.group(1), 16), data, m.group(3) or ""))
    return found


def problems_of(found):
    problems = []
    for address, data, text in found:
        i = 0
        while i < len(data) and data[i] in PREFIXES_8086:
            i += 1
        if i < len(data) and data[i] in NOT_8086:
            problems.append("%#06x %s: %s" % (address, text, NOT_8086[data[i]]))
        elif i < len(data) and data[i] == 0x0F:
            problems.append("%#06x %s: 0Fh opcode (286 or later)" % (address, text))
    return problems


def jumps_out(found, start, stop):
    """Jumps and calls that leave the checked code anywhere but at its end."""
    out = []
    for address, _, text in found:
        m = re.match(r"^(j\w+|call|loop\w*)\s+(0x)?([0-9a-f]+)\b", text)
        if m and not start <= int(m.group(3), 16) <= stop:
            out.append("%#06x %s: leaves the checked code" % (address, text))
    return out


@pytest.fixture(scope="module")
def startup(build):
    """objdump, DT.elf, and the instructions from _start to cpu_ok as an 8086 sees them."""
    objdump = build.objdump
    if shutil.which(objdump) is None:
        pytest.skip("no objdump")
    elf = os.path.join(build.dos_dir, "DT.elf")
    if not os.path.isfile(elf):
        pytest.fail(f"{elf} is not built (the build makes it)", pytrace=False)
    start = symbol(objdump, elf, "_start")
    stop = symbol(objdump, elf, "cpu_ok")
    return objdump, elf, start, stop, instructions(objdump, elf, start, stop)


def test_startup_is_8086_code(startup):
    _, _, start, stop, found = startup
    failures = problems_of(found) + jumps_out(found, start, stop)
    assert not failures, ("DT.COM's start-up before its processor check is not 8086 code:\n  " +
                          "\n  ".join(failures))


def test_the_checker_reads_the_disassembly(startup):
    """The code right after the check is 386 code and must be caught, and the checked code is
    where DOS enters."""
    objdump, elf, start, stop, found = startup
    after = instructions(objdump, elf, stop, stop + 8)
    assert problems_of(after), "the code after cpu_ok shows no 386 instruction: the disassembly is not read"
    assert start == 0x100 and len(found) >= 10 and any("int" in text for _, _, text in found), \
        "the start-up (%d instructions from %#x) is not where DOS enters" % (len(found), start)
