#!/usr/bin/env python3
"""Prints the two range tables of src/platform/shared/text_cells.cpp from this Python's Unicode
data: the characters a terminal or console shows two cells wide (East Asian Width W or F), and
those it shows in no cell of their own (combining marks, Mn and Me; the Hangul vowels and
finals that join a leading consonant; the zero-width space, joiners and direction marks).
Usage: tools/gen_text_cells.py > ranges.txt, then paste both tables."""
import unicodedata


def ranges(test):
    out, start = [], None
    for cp in range(0x110000):
        if test(cp):
            if start is None:
                start = cp
        elif start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def zero(cp):
    c = chr(cp)
    return (unicodedata.category(c) in ("Mn", "Me") or 0x1160 <= cp <= 0x11FF or
            0x200B <= cp <= 0x200F)


def wide(cp):
    # Unassigned code points are narrow, but for the blocks and planes that Unicode keeps
    # for ideographs, which are wide whether assigned yet or not.
    c = chr(cp)
    if unicodedata.category(c) == "Cn":
        return (0x3400 <= cp <= 0x4DBF or 0x4E00 <= cp <= 0x9FFF or 0xF900 <= cp <= 0xFAFF or
                0x20000 <= cp <= 0x2FFFD or 0x30000 <= cp <= 0x3FFFD)
    return not zero(cp) and unicodedata.east_asian_width(c) in ("W", "F")


def table(name, rs):
    print(f"// {len(rs)} ranges, Unicode {unicodedata.unidata_version}.")
    print(f"constexpr cell_range {name}[] = {{")
    line = "   "
    for a, b in rs:
        item = f" {{0x{a:X}, 0x{b:X}}},"
        if len(line) + len(item) > 100:
            print(line)
            line = "   "
        line += item
    print(line)
    print("};")


table("wide_ranges", ranges(wide))
table("zero_ranges", ranges(zero))
