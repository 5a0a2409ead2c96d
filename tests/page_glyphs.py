#!/usr/bin/env python3
"""The browser page's glyphs: the build's glyph atlas (tools/glyph_atlas.py) has for every
code the pixels tools/screen_png.py --cell-width 9 draws, white on black; the ninth column
is the VGA's (the line graphics C0h-DFh carry their eighth on, the others are blank); and
the page's code page 437 table (web/static/kavro.js) is the program's
(platform/machine/cp437.cpp).

    python3 tests/page_glyphs.py BUILD/web/vga-glyphs.png
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kit.interpreter import need  # noqa: E402

need(["PIL"], "python3-pil is missing (make test installs it)")

from PIL import Image  # noqa: E402

from kit.checks import check, result  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TOOLS = os.path.join(ROOT, "tools")
WEB = os.path.join(ROOT, "web")
sys.path.insert(0, TOOLS)
import cp437_table  # noqa: E402


def main():
    """The build's atlas against screen_png.py's rendering of all 256 codes, white on
    black; the VGA's ninth column; the page's code page 437 table against the program's."""
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    atlas = Image.open(sys.argv[1]).convert("RGBA")
    check(atlas.size == (144, 256), f"atlas: {atlas.size}, wanted 16x16 glyphs of 9x16")
    with tempfile.TemporaryDirectory() as work:
        dump, png = os.path.join(work, "codes.scr"), os.path.join(work, "codes.png")
        cells = bytearray()
        for code in range(2000):
            cells += bytes([code % 256, 0x0F])
        with open(dump, "wb") as f:
            f.write(cells + bytes([0, 0, 0] * 15 + [63, 63, 63]))
        subprocess.run([sys.executable, "-B", os.path.join(TOOLS, "screen_png.py"),
                        "--cell-width", "9", dump, "-o", png], check=True)
        drawn = Image.open(png).convert("RGB")
    wrong = []
    for code in range(256):
        column, row = code % 80, code // 80
        for y in range(16):
            for x in range(9):
                on_atlas = atlas.getpixel(((code % 16) * 9 + x, (code // 16) * 16 + y))
                on_screen = drawn.getpixel((column * 9 + x, row * 16 + y))
                if (on_atlas[3] == 255 and on_atlas[:3] == (255, 255, 255)) != \
                        (on_screen == (255, 255, 255)) or on_atlas[3] not in (0, 255):
                    wrong.append(code)
                    break
            else:
                continue
            break
    check(not wrong, f"atlas: glyphs that differ from screen_png.py's: "
          f"{' '.join(f'{c:02X}h' for c in wrong[:16])}")

    def column(code, x):
        return [atlas.getpixel(((code % 16) * 9 + x, (code // 16) * 16 + y))[3] for y in
                range(16)]
    # The ninth column: the line graphics C0h-DFh carry their eighth on, others are blank.
    for code in (0xC4, 0xC0, 0xDB, 0xDF):
        check(column(code, 8) == column(code, 7) and any(column(code, 8)),
              f"atlas: {code:02X}h's ninth column does not carry its eighth on")
    for code in (0xB0, 0xB3, 0xDB + 0x20, ord("M")):
        check(not any(column(code, 8)), f"atlas: {code:02X}h's ninth column is not blank")

    with open(os.path.join(WEB, "static", "kavro.js"), encoding="utf-8") as f:
        script = f.read()
    body = re.search(r"const CP437 = Array\.from\(\s*((?:\"(?:[^\"\\]|\\.)*\"\s*\+?\s*)+)\);",
                     script)
    if check(body is not None, "kavro.js: no CP437 table"):
        pieces = re.findall(r"\"((?:[^\"\\]|\\.)*)\"", body.group(1))
        table = "".join(p.encode("ascii").decode("unicode_escape") for p in pieces)
        check(list(table) == cp437_table.load_glyphs(),
              "kavro.js: its CP437 table differs from platform/machine/cp437.cpp's")
    return result()


if __name__ == "__main__":
    sys.exit(main())
