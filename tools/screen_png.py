#!/usr/bin/env python3
"""Draws screen art as a PNG, the way a colour VGA text screen shows it, for a person to
look at. A developer tool: the build and the tests do not use it.

  python3 tools/screen_png.py ART [-o OUT.png] [--cell-width 9] [--palette FILE] [--font PSF]

ART is a BinaryText .bin with its SAUCE record, or a raw text memory dump (4000 bytes, or
any whole number of 160-byte rows of character/attribute pairs), which may be followed by
16 colours, 48 bytes of 6-bit red, green, blue, as kavro-snapshot writes them.

Cells are 8x16 pixels, or 9x16 with --cell-width 9, where codes C0h-DFh carry their last
column on, as VGA does. Colours are those --palette names (16 colours in 6-bit DAC values,
0-63: text, three numbers a line, or 48 raw bytes), else those the dump carries, else the
standard VGA ones. Bit 7 of an attribute (blink) is drawn in its visible phase.

Needs PSF console fonts with a Unicode table; the default ones come from Debian's
console-setup-linux package (apt-get install console-setup-linux).
"""
import argparse
import os
import struct
import sys
import zlib

import art_file
import cp437_table
import psf_font

# Between them these two have every glyph of code page 437 but two, drawn VGA-like.
DEFAULT_FONTS = ["/usr/share/consolefonts/FullGreek-VGA16.psf.gz",
                 "/usr/share/consolefonts/Uni2-VGA16.psf.gz"]
# Glyphs console fonts tend to lack, and the look-alikes they have.
LOOK_ALIKES = {"\u25ba": "\u25b6", "\u25c4": "\u25c0"}
VGA_PALETTE = [(0, 0, 0), (0, 0, 42), (0, 42, 0), (0, 42, 42), (42, 0, 0), (42, 0, 42),
               (42, 21, 0), (42, 42, 42), (21, 21, 21), (21, 21, 63), (21, 63, 21),
               (21, 63, 63), (63, 21, 21), (63, 21, 63), (63, 63, 21), (63, 63, 63)]


def read_palette(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        lines = [l.split("#")[0].split() for l in data.decode("ascii").splitlines()]
        values = [[int(v) for v in l] for l in lines if l]
        if len(values) != 16 or any(len(v) != 3 for v in values):
            raise ValueError
    except ValueError:
        if len(data) != 48:
            raise ValueError(f"{path}: not 16 lines of three numbers, nor 48 bytes")
        values = [list(data[i:i + 3]) for i in range(0, 48, 3)]
    if any(not 0 <= c <= 63 for v in values for c in v):
        raise ValueError(f"{path}: DAC values run from 0 to 63")
    return [tuple(v) for v in values]


def png(width, height, rows):
    """A PNG of 8-bit RGB rows (bytes of width*3 each)."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def glyph_bitmaps(fonts):
    """The bitmap of each code, from the first font that has its glyph."""
    glyphs = cp437_table.load_glyphs()
    bitmaps, missing = [], []
    for code in range(256):
        char = glyphs[code]
        bitmap = None
        for wanted in (char, LOOK_ALIKES.get(char)):
            for font in fonts:
                bitmap = bitmap or (font.glyph(wanted) if wanted else None)
        if bitmap is None and char in " \u00a0":
            bitmap = [0] * fonts[0].height
        if bitmap is None:
            missing.append(code)
            bitmap = fonts[0].glyph("?")
        bitmaps.append(bitmap)
    if missing:
        print("the fonts have no glyph for codes " + " ".join(f"{c:02X}h" for c in missing) +
              "; drawn as ?", file=sys.stderr)
    return bitmaps


def glyph_pixels(bitmaps, code, cell_width):
    """The glyph of code as rows of 0 and 1, cell_width a row (tools/glyph_atlas.py draws
    the page's glyphs with it too)."""
    rows = []
    for bits in bitmaps[code]:
        row = [bits >> (7 - x) & 1 for x in range(8)]
        if cell_width == 9:  # the ninth column: line graphics carry on, others are blank
            row.append(bits & 1 if 0xC0 <= code <= 0xDF else 0)
        rows.append(row)
    return rows


def render(cells, fonts, palette, cell_width):
    rgb = [bytes((c * 255 + 31) // 63 for c in colour) for colour in palette]
    bitmaps = glyph_bitmaps(fonts)
    pixels = [glyph_pixels(bitmaps, code, cell_width) for code in range(256)]
    height = fonts[0].height
    rows = len(cells) // art_file.ROW_BYTES
    out = []
    for r in range(rows):
        row = cells[r * art_file.ROW_BYTES:(r + 1) * art_file.ROW_BYTES]
        for y in range(height):
            line = bytearray()
            for code, attribute in zip(row[0::2], row[1::2]):
                fg, bg = rgb[attribute & 15], rgb[attribute >> 4 & 7]
                for on in pixels[code][y]:
                    line += fg if on else bg
            out.append(bytes(line))
    return png(80 * cell_width, rows * height, out)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Its default fonts need Debian's console-setup-linux package.")
    parser.add_argument("art", help="a BinaryText .bin with SAUCE, or a raw text memory dump")
    parser.add_argument("-o", "--output", help="the PNG to write (default: ART with .png)")
    parser.add_argument("--cell-width", type=int, choices=(8, 9), default=8)
    parser.add_argument("--palette", help="16 colours in 6-bit DAC values")
    parser.add_argument("--font", action="append", help="a PSF console font, 8 wide; "
                        "give more than one to take missing glyphs from the next")
    args = parser.parse_args()
    try:
        cells, _, carried = art_file.read_art(args.art)
        palette = read_palette(args.palette) if args.palette else carried or VGA_PALETTE
        fonts = []
        for path in args.font or DEFAULT_FONTS:
            if not os.path.exists(path):
                sys.exit(f"{path}: no such font; apt-get install console-setup-linux, "
                         "or name a PSF font with --font")
            fonts.append(psf_font.load(path))
            if fonts[-1].width != 8 or fonts[-1].height != fonts[0].height:
                sys.exit(f"{path}: glyphs are {fonts[-1].width}x{fonts[-1].height}; "
                         f"these need 8x{fonts[0].height}")
        image = render(cells, fonts, palette, args.cell_width)
    except art_file.ArtError as e:
        sys.exit(f"{args.art}: {e}")
    except (OSError, ValueError) as e:
        sys.exit(str(e))
    output = args.output or os.path.splitext(args.art)[0] + ".png"
    with open(output, "wb") as f:
        f.write(image)
    return 0


if __name__ == "__main__":
    sys.exit(main())
