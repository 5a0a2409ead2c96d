"""Reads a Linux console font (PSF 1 or 2, gzipped or not) with its Unicode table.

Debian's console-setup-linux package has them in /usr/share/consolefonts/.
"""
import gzip

PSF1_MAGIC = b"\x36\x04"
PSF2_MAGIC = b"\x72\xb5\x4a\x86"


class Font:
    def __init__(self, width, height, bitmaps, unicode_map):
        self.width = width            # pixels a glyph row
        self.height = height          # rows a glyph
        self.bitmaps = bitmaps        # per glyph: a list of rows, each an int, MSB leftmost
        self.unicode_map = unicode_map  # character -> glyph index

    def glyph(self, char):
        """The bitmap rows for char, or None where the font has no glyph for it."""
        index = self.unicode_map.get(char)
        return None if index is None else self.bitmaps[index]


def _bitmaps(data, offset, count, height, row_bytes):
    size = height * row_bytes
    return [[int.from_bytes(data[offset + g * size + r * row_bytes:
                                 offset + g * size + (r + 1) * row_bytes], "big")
             for r in range(height)] for g in range(count)]


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        data = gzip.decompress(data)
    unicode_map = {}
    if data[:2] == PSF1_MAGIC:
        mode, height = data[2], data[3]
        count = 512 if mode & 1 else 256
        bitmaps = _bitmaps(data, 4, count, height, 1)
        if mode & 6:
            pos, glyph = 4 + count * height, 0
            while glyph < count and pos + 1 < len(data):
                value = int.from_bytes(data[pos:pos + 2], "little")
                pos += 2
                if value == 0xFFFF:
                    glyph += 1
                elif value == 0xFFFE:  # sequences follow; single characters are enough
                    while pos + 1 < len(data) and data[pos:pos + 2] != b"\xff\xff":
                        pos += 2
                else:
                    unicode_map.setdefault(chr(value), glyph)
        return Font(8, height, bitmaps, unicode_map)
    if data[:4] == PSF2_MAGIC:
        fields = [int.from_bytes(data[i:i + 4], "little") for i in range(4, 32, 4)]
        _, header_size, flags, count, char_size, height, width = fields
        row_bytes = (width + 7) // 8
        bitmaps = _bitmaps(data, header_size, count, height, row_bytes)
        shift = row_bytes * 8 - width
        bitmaps = [[row >> shift for row in g] for g in bitmaps]
        if flags & 1:
            table = data[header_size + count * char_size:]
            for glyph, entry in enumerate(table.split(b"\xff")[:count]):
                singles = entry.split(b"\xfe")[0].decode("utf-8", "replace")
                for char in singles:
                    unicode_map.setdefault(char, glyph)
        return Font(width, height, bitmaps, unicode_map)
    raise ValueError(f"{path}: not a PSF console font")
