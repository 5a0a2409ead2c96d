#!/usr/bin/env python3
"""Draws the 256 code page 437 glyphs as the browser page's VGA screen shows them into one
PNG, the glyph atlas the page tints cell by cell.

  python3 tools/glyph_atlas.py -o build/web/vga-glyphs.png [--font PSF ...]

The atlas is 16 glyphs across and 16 down, code = row x 16 + column, each 9x16 pixels as
the VGA draws them in 80x25 text mode: the font's 8 columns and a ninth that carries the
eighth on for codes C0h-DFh (the line graphics) and is blank for the others. A glyph's
pixels are white and opaque where it is drawn, transparent elsewhere. The glyphs are
tools/screen_png.py's (the same fonts, the same look-alikes, the same ninth column), so
the page and the PNGs of the tools draw the same screen pixel for pixel.

Needs Python's standard library alone, and the PSF console fonts of Debian's
console-setup-linux package.
"""
import argparse
import os
import struct
import sys
import zlib

import psf_font
import screen_png

COLUMNS = ROWS = 16
CELL_WIDTH = 9


def atlas_png(bitmaps, height):
    """The atlas as an 8-bit grey and alpha PNG: white where a glyph is drawn."""
    width = COLUMNS * CELL_WIDTH
    lines = []
    for glyph_row in range(ROWS):
        cells = [screen_png.glyph_pixels(bitmaps, glyph_row * COLUMNS + c, CELL_WIDTH)
                 for c in range(COLUMNS)]
        for y in range(height):
            line = bytearray()
            for cell in cells:
                for on in cell[y]:
                    line += b"\xff\xff" if on else b"\x00\x00"
            lines.append(bytes(line))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))
    raw = b"".join(b"\0" + line for line in lines)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, ROWS * height, 8, 4, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def load_fonts(paths):
    fonts = []
    for path in paths:
        if not os.path.exists(path):
            sys.exit(f"{path}: no such font; apt-get install console-setup-linux, "
                     "or name a PSF font with --font")
        fonts.append(psf_font.load(path))
        if fonts[-1].width != 8 or fonts[-1].height != 16:
            sys.exit(f"{path}: glyphs are {fonts[-1].width}x{fonts[-1].height}; "
                     "the VGA's text mode needs 8x16")
    return fonts


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-o", "--output", required=True, help="the PNG to write")
    parser.add_argument("--font", action="append", help="a PSF console font, 8x16; give "
                        "more than one to take missing glyphs from the next "
                        "(default: screen_png.py's)")
    args = parser.parse_args()
    fonts = load_fonts(args.font or screen_png.DEFAULT_FONTS)
    image = atlas_png(screen_png.glyph_bitmaps(fonts), fonts[0].height)
    directory = os.path.dirname(args.output)
    if directory:
        os.makedirs(directory, exist_ok=True)
    # Written whole under another name first: a build stopped half way leaves no atlas.
    partial = args.output + ".partial"
    with open(partial, "wb") as f:
        f.write(image)
    os.replace(partial, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
