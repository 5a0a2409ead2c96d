#!/usr/bin/env python3
"""Writes screen art as text for review and diffs: its rows as UTF-8 glyphs, then a map of
the attributes, one key character per cell, with a legend.

  python3 tools/art_text.py ART.bin                 print the text
  python3 tools/art_text.py ART.bin -o ART.txt      write it to ART.txt
  python3 tools/art_text.py ART.bin --check ART.txt fail (exit 1) unless ART.txt is current

Glyphs come from platform/machine/cp437.cpp. Trailing blanks of a glyph row are left off; the
attribute map still shows every cell.
"""
import argparse
import difflib
import os
import sys

import art_file
import cp437_table

COLOURS = ["black", "blue", "green", "cyan", "red", "magenta", "brown", "light grey",
           "dark grey", "light blue", "light green", "light cyan", "light red",
           "light magenta", "yellow", "white"]
KEYS = ("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
        "!#$%&*+-/<=>?@^~" + "".join(chr(c) for c in range(0xC0, 0x180)))


def describe(attribute):
    text = f"{COLOURS[attribute & 15]} on {COLOURS[attribute >> 4 & 7]}"
    return text + ", blinking" if attribute & 0x80 else text


def render(path):
    cells, sauce, _ = art_file.read_art(path)
    glyphs = cp437_table.load_glyphs()
    rows = len(cells) // art_file.ROW_BYTES
    head = f"{os.path.basename(path)}: {rows} rows of 80 cells"
    if sauce:
        named = [f'"{sauce["title"]}"' if sauce["title"] else "",
                 "by " + sauce["author"] if sauce["author"] else "",
                 "of " + sauce["group"] if sauce["group"] else "", sauce["date"]]
        head += "; " + " ".join(n for n in named if n)
    attributes = sorted(set(cells[1::2]))
    key = {a: KEYS[i] for i, a in enumerate(attributes)}
    lines = [head, ""]
    for r in range(rows):
        row = cells[r * art_file.ROW_BYTES:(r + 1) * art_file.ROW_BYTES]
        lines.append("".join(glyphs[c] for c in row[0::2]).rstrip(" "))
    lines += ["", "Attributes, one key a cell:", ""]
    for r in range(rows):
        row = cells[r * art_file.ROW_BYTES:(r + 1) * art_file.ROW_BYTES]
        lines.append("".join(key[a] for a in row[1::2]))
    lines += ["", "Key  attribute"]
    for a in attributes:
        lines.append(f"{key[a]}    {a:3d} {a:02X}h  {describe(a)}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("art", help="a BinaryText .bin with SAUCE, or a raw text memory dump")
    out = parser.add_mutually_exclusive_group()
    out.add_argument("-o", "--output", help="write the text to this file")
    out.add_argument("--check", metavar="TEXT", help="compare with this file instead")
    args = parser.parse_args()
    try:
        text = render(args.art)
    except (OSError, art_file.ArtError) as e:
        sys.exit(f"{args.art}: {e}")
    if args.check:
        try:
            with open(args.check, encoding="utf-8", newline="") as f:
                old = f.read()
        except OSError as e:
            sys.exit(f"{args.check}: {e}")
        if old != text:
            sys.stdout.writelines(difflib.unified_diff(
                old.splitlines(True), text.splitlines(True), args.check, "made from " + args.art))
            print(f"{args.check} is out of date; remake it with: "
                  f"python3 tools/art_text.py {args.art} -o {args.check}")
            return 1
        return 0
    if args.output:
        with open(args.output, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
